// Posted-event delivery of the worker's messages to the main dialog.
#include "app/AnalyseEvents.h"

#include <QCoreApplication>

AnalyseEvent::AnalyseEvent(std::uint32_t message_, std::uintptr_t wParam_, std::intptr_t lParam_)
    : QEvent(EventType()), message(message_), wParam(wParam_), lParam(lParam_) {}

QEvent::Type AnalyseEvent::EventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

void QtMainWindowSink::SetReceiver(QObject* receiver) {
    const std::lock_guard lock(m_lock);
    m_pReceiver = receiver;
}

void QtMainWindowSink::Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    // The lock keeps the receiver alive for the post: it is cleared under the same lock before the
    // receiver goes, and Qt drops an object's pending events when it is destroyed.
    const std::lock_guard lock(m_lock);
    if (m_pReceiver) {
        QCoreApplication::postEvent(m_pReceiver, new AnalyseEvent(message, wParam, lParam));
    }
}

QtMainWindowSink& TheMainWindowSink() {
    // Never destroyed: a worker left running when the dialog ended may post during process exit.
    static auto* sink = new QtMainWindowSink;
    return *sink;
}
