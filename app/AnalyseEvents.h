// SPDX-License-Identifier: GPL-3.0-or-later
// The worker's three window messages as Qt events: the g_hMainWnd sink of the desktop program.
#pragma once

#include "core/RunRecords.h"

#include <QEvent>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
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

// Hands each message to one receiver on the thread that set it, as an AnalyseEvent, in posting order.
// Post may be called from any thread and never waits for the receiver. The worker posts one progress
// message per mail, so the messages are queued here and the receiver's thread is woken once for all
// that arrive before it gets round to them, and for progress at most every few milliseconds, not once
// per message: waking the window thread was the largest cost on the walk's path. After SetReceiver(nullptr) messages
// are dropped, so a worker that outlives the window posts into nothing.
class QtMainWindowSink final : public MainWindowSink {
public:
    QtMainWindowSink();
    ~QtMainWindowSink() override;
    QtMainWindowSink(const QtMainWindowSink&) = delete;
    QtMainWindowSink& operator=(const QtMainWindowSink&) = delete;

    // Receiver's thread only.
    void SetReceiver(QObject* receiver);
    void Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override;
    // Sends every queued message to the receiver now, one AnalyseEvent each. Receiver's thread; the
    // event loop calls it when woken.
    void DeliverPending();
    // The type of the posted event that wakes the receiver's thread to deliver (tests flush it).
    static QEvent::Type WakeEventType();

private:
    class Dispatcher;
    struct Message {
        std::uint32_t message;
        std::uintptr_t wParam;
        std::intptr_t lParam;
    };

    std::mutex m_lock;
    QObject* m_pReceiver = nullptr;
    static constexpr std::chrono::milliseconds kProgressWakeInterval{10};

    std::deque<Message> m_pending; // posted, not yet taken by the receiver's thread
    bool m_bWakePosted = false;
    std::chrono::steady_clock::time_point m_lastWake;
    std::deque<Message> m_delivering; // taken, being delivered; receiver's thread only
    std::unique_ptr<Dispatcher> m_pDispatcher;
};

// The process's one sink; it lives until the process ends, as a late worker may still post to it.
QtMainWindowSink& TheMainWindowSink();
