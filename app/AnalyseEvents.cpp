// SPDX-License-Identifier: GPL-3.0-or-later
// Delivery of the worker's messages to the main dialog on the window thread.
#include "app/AnalyseEvents.h"

#include <QCoreApplication>

AnalyseEvent::AnalyseEvent(std::uint32_t message_, std::uintptr_t wParam_, std::intptr_t lParam_)
    : QEvent(EventType()), message(message_), wParam(wParam_), lParam(lParam_) {}

QEvent::Type AnalyseEvent::EventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// Lives on the receiver's thread and turns the wake-up event into the delivery of the queue.
class QtMainWindowSink::Dispatcher final : public QObject {
public:
    explicit Dispatcher(QtMainWindowSink& sink) : m_sink(sink) {}

    bool event(QEvent* event) override {
        if (event->type() == WakeEventType()) {
            m_sink.DeliverPending();
            return true;
        }
        return QObject::event(event);
    }

private:
    QtMainWindowSink& m_sink;
};

QtMainWindowSink::QtMainWindowSink() = default;
QtMainWindowSink::~QtMainWindowSink() = default;

QEvent::Type QtMainWindowSink::WakeEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

void QtMainWindowSink::SetReceiver(QObject* receiver) {
    if (receiver && !m_pDispatcher) {
        m_pDispatcher = std::make_unique<Dispatcher>(*this);
    }
    m_delivering.clear();
    const std::lock_guard lock(m_lock);
    m_pReceiver = receiver;
    m_pending.clear();
}

void QtMainWindowSink::Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    const std::lock_guard lock(m_lock);
    if (!m_pReceiver) {
        return;
    }
    m_pending.push_back({message, wParam, lParam});
    if (m_bWakePosted) {
        return;
    }
    // A progress message wakes the window thread at most once per kProgressWakeInterval; one that
    // does not is delivered with the next message that does (at the latest the folder's or the run's
    // end), so the bar lags by one message at most.
    const auto now = std::chrono::steady_clock::now();
    if (message == WM_ANALYSE_PROGRESS && now - m_lastWake < kProgressWakeInterval) {
        return;
    }
    m_bWakePosted = true;
    m_lastWake = now;
    QCoreApplication::postEvent(m_pDispatcher.get(), new QEvent(WakeEventType()));
}

void QtMainWindowSink::DeliverPending() {
    for (;;) {
        if (m_delivering.empty()) {
            // The whole queue at once, so the worker meets the lock free nearly always.
            const std::lock_guard lock(m_lock);
            if (m_pending.empty() || !m_pReceiver) {
                m_bWakePosted = false;
                return;
            }
            m_delivering.swap(m_pending);
        }
        // Taken one at a time from a member: a handler that runs a nested event loop delivers the
        // ones after it from there, still in order.
        const Message next = m_delivering.front();
        m_delivering.pop_front();
        // The receiver is set and cleared on this thread only, so reading it here needs no lock, and
        // one cleared by a handler gets nothing more.
        if (!m_pReceiver) {
            m_delivering.clear();
            return;
        }
        AnalyseEvent event(next.message, next.wParam, next.lParam);
        QCoreApplication::sendEvent(m_pReceiver, &event);
    }
}

QtMainWindowSink& TheMainWindowSink() {
    // Never destroyed: a worker left running when the dialog ended may post during process exit.
    static auto* sink = new QtMainWindowSink;
    return *sink;
}
