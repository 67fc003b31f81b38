// The worker's three window messages as posted Qt events: the g_hMainWnd sink of the desktop program.
#pragma once

#include "core/RunRecords.h"

#include <QEvent>
#include <QObject>

#include <cstdint>
#include <mutex>

// One worker message (WM_ANALYSE_PROGRESS, WM_ANALYSE_FOLDER or WM_ANALYSE_DONE) with its parameters.
class AnalyseEvent final : public QEvent {
public:
    AnalyseEvent(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
    static QEvent::Type EventType();

    std::uint32_t message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
};

// Posts each message as an AnalyseEvent to one receiver on its own thread. Qt delivers events posted
// to one receiver with the same priority in posting order. Post may be called from any thread; after
// SetReceiver(nullptr) messages are dropped, so a worker that outlives the window posts into nothing.
class QtMainWindowSink final : public MainWindowSink {
public:
    void SetReceiver(QObject* receiver);
    void Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override;

private:
    std::mutex m_lock;
    QObject* m_pReceiver = nullptr;
};

// The process's one sink; it lives until the process ends, as a late worker may still post to it.
QtMainWindowSink& TheMainWindowSink();
