// SPDX-License-Identifier: GPL-3.0-or-later
// quillet-desktop-run: times the desktop program's run as its user sees it. It builds the real main
// dialog with its real services (log, chart server, chart view, the store named by MAILDIR), chooses
// "Whole period", presses Start and stops the clock when the dialog has handled the run's last message
// (WM_ANALYSE_DONE). It also accounts for the UI thread's share: the time spent handling progress
// messages and how many repaints of the bar they asked for. With --screenshot it saves the window after
// the run (the picture of the AppStream metainfo, docs/screenshots/main-window.png).
#include "app/AnalyseEvents.h"
#include "app/QuilletDlg.h"
#include "core/OutLookHelper.h"
#include "core/RunRecords.h"
#include "mailstore/cache/ReadAhead.h"
#include "mailstore/cache/SummaryCache.h"
#include "ui/UIContainer.h"

#include "bench/CommandLine.h"

#include <CLI/CLI.hpp>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWebEngineView>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

// The dialog with a stopwatch around its own message handling; the dialog's code is untouched.
class TimedDialog final : public CQuilletDlg {
public:
    QEventLoop* waiting = nullptr;
    bool done = false;
    SteadyClock::time_point doneAt;
    long long progressEvents = 0;
    SteadyClock::duration progressTime{};

protected:
    bool event(QEvent* event) override {
        if (event->type() != AnalyseEvent::EventType()) {
            return CQuilletDlg::event(event);
        }
        const std::uint32_t message = static_cast<const AnalyseEvent*>(event)->message;
        const SteadyClock::time_point before = SteadyClock::now();
        const bool handled = CQuilletDlg::event(event);
        const SteadyClock::time_point after = SteadyClock::now();
        if (message == WM_ANALYSE_PROGRESS) {
            ++progressEvents;
            progressTime += after - before;
        } else if (message == WM_ANALYSE_DONE) {
            done = true;
            doneAt = after;
            if (waiting) {
                waiting->quit();
            }
        }
        return handled;
    }
};

// For comparison only (--percent-steps): passes a progress message on only when the percentage the
// dialog would show changes, and every other message as it comes. It shows what the run costs when
// the worker no longer wakes the UI thread once per message.
class PercentStepSink final : public MainWindowSink {
public:
    explicit PercentStepSink(MainWindowSink& next) : m_next(next) {}
    void Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override {
        if (message == WM_ANALYSE_PROGRESS) {
            // The dialog's own rounding, so that the bar passes through the same steps.
            int percent = 0;
            if (wParam != 0) {
                percent = static_cast<int>(
                    std::trunc(static_cast<float>(static_cast<double>(lParam) / static_cast<double>(wParam) * 100.0)));
            }
            if (m_hasLast && wParam == m_lastTotal && percent == m_lastPercent) {
                return;
            }
            m_hasLast = true;
            m_lastTotal = wParam;
            m_lastPercent = percent;
        } else {
            m_hasLast = false;
        }
        m_next.Post(message, wParam, lParam);
    }

private:
    MainWindowSink& m_next;
    // Only the one running worker posts.
    bool m_hasLast = false;
    std::uintptr_t m_lastTotal = 0;
    int m_lastPercent = 0;
};

struct RunFigures {
    double seconds = 0;
    std::uint64_t messages = 0;
    long long progressEvents = 0;
    double progressSeconds = 0;
    int repaints = 0;
};

// Runs the event loop until the page in the chart view has loaded (or the limit has passed), so that
// the web view's work after a run does not overlap the next timed run.
bool WaitForChartLoad(QWebEngineView* view, int alreadyLoaded, int& loads, int limitMs) {
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    const QMetaObject::Connection watch = QObject::connect(view, &QWebEngineView::loadFinished, &loop, [&] {
        if (loads > alreadyLoaded) {
            loop.quit();
        }
    });
    if (loads <= alreadyLoaded) {
        limit.start(limitMs);
        loop.exec();
    }
    QObject::disconnect(watch);
    return loads > alreadyLoaded;
}

void Settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool RunOnce(TimedDialog& dlg, RunFigures& figures) {
    dlg.done = false;
    dlg.progressEvents = 0;
    dlg.progressTime = {};
    const int repaintsBefore = dlg.m_progress.RepaintRequests();
    const WalkTotals before = GetWalkTotals();

    dlg.m_rbWholePeriod.click();
    QEventLoop loop;
    dlg.waiting = &loop;
    const SteadyClock::time_point pressed = SteadyClock::now();
    dlg.m_btnStart.click();
    if (dlg.m_bAnalysing != 1) {
        dlg.waiting = nullptr;
        std::fprintf(stderr, "quillet-desktop-run: the run did not start (see the log)\n");
        return false;
    }
    if (!dlg.done) {
        loop.exec();
    }
    dlg.waiting = nullptr;

    figures.seconds = std::chrono::duration<double>(dlg.doneAt - pressed).count();
    figures.progressEvents = dlg.progressEvents;
    figures.progressSeconds = std::chrono::duration<double>(dlg.progressTime).count();
    figures.repaints = dlg.m_progress.RepaintRequests() - repaintsBefore;
    // The worker empties its tallies after its last message; the next run waits for it.
    if (const std::shared_ptr<WorkerHandle> worker = g_hAnalyseThread) {
        while (!worker->WaitFor(std::chrono::seconds(1))) {
        }
    }
    figures.messages = GetWalkTotals().opened - before.opened;
    return true;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    int repeat = 1;
    int warmUp = 0;
    int settleMs = 1500;
    bool percentSteps = false;
    std::string screenshot;
    CLI::App cli("Times the desktop program's whole-period run over the store named by MAILDIR, from the press "
                 "of Start to the dialog's handling of the run's end.",
                 "quillet-desktop-run");
    cli.add_option("--repeat", repeat, "Timed runs; with more than one the median is printed too")
        ->check(CLI::Range(1, 1000));
    cli.add_option("--warm-up", warmUp, "Untimed runs before the timed ones")->check(CLI::Range(0, 100));
    cli.add_option("--settle-ms", settleMs, "Pause after each run once the chart page has loaded")
        ->check(CLI::Range(0, 60000));
    cli.add_flag("--percent-steps", percentSteps,
                 "For comparison: pass progress messages to the dialog only when its percentage changes");
    cli.add_option("--screenshot", screenshot, "After the last run, save a picture of the main window as PNG")
        ->type_name("FILE");
    if (const int parsed = ParseBenchCommandLine(cli, argc, argv); parsed >= 0) {
        return parsed;
    }

    const char* maildir = std::getenv("MAILDIR");
    if (maildir == nullptr || *maildir == '\0') {
        std::fprintf(stderr, "quillet-desktop-run: set MAILDIR to the store to analyse\n");
        return 2;
    }
    // No display is needed; QtWebEngine's sandbox cannot run as root and is switched off only then.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (::geteuid() == 0) {
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    app.setQuitOnLastWindowClosed(false);
    // The programs' own (load-based) read-ahead, unless the comparison sets one for both.
    mailstore::SetReadAheadThreadsFromText(std::getenv("QUILLET_READAHEAD"));
    // Every message read, as quillet-report --no-cache does: the comparison is of the walks.
    mailstore::SetSummaryCacheEnabled(false);

    int code = 0;
    {
        TimedDialog dlg;
        QWebEngineView* view = dlg.m_pChartView->WebView();
        int loads = 0;
        QObject::connect(view, &QWebEngineView::loadFinished, [&loads](bool) { ++loads; });
        PercentStepSink steps(TheMainWindowSink());
        MainWindowSink* const dialogSink = g_hMainWnd;
        if (percentSteps) {
            g_hMainWnd = &steps;
        }
        dlg.show();
        // The start-up navigation of the hidden chart view is done before the first press.
        if (!WaitForChartLoad(view, 0, loads, 60000)) {
            std::fprintf(stderr, "quillet-desktop-run: the chart view's first page did not load in 60 s\n");
        }
        Settle(settleMs);

        std::vector<double> seconds;
        std::vector<double> rates;
        for (int i = 0; i < warmUp + repeat; ++i) {
            RunFigures figures;
            const int loadedBefore = loads;
            if (!RunOnce(dlg, figures)) {
                code = 1;
                break;
            }
            const double rate = figures.seconds > 0 ? static_cast<double>(figures.messages) / figures.seconds : 0;
            const bool timed = i >= warmUp;
            std::printf("%s %d: %.3f s, %llu messages, %.0f messages/s; UI thread: %lld progress messages in "
                        "%.3f s (%.2f us each), %d repaints asked\n",
                        timed ? "run" : "warm-up", timed ? i - warmUp + 1 : i + 1, figures.seconds,
                        static_cast<unsigned long long>(figures.messages), rate, figures.progressEvents,
                        figures.progressSeconds,
                        figures.progressEvents > 0 ? figures.progressSeconds * 1e6 / figures.progressEvents : 0.0,
                        figures.repaints);
            std::fflush(stdout);
            if (timed) {
                seconds.push_back(figures.seconds);
                rates.push_back(rate);
            }
            WaitForChartLoad(view, loadedBefore, loads, 60000);
            Settle(settleMs);
        }
        if (seconds.size() > 1) {
            std::printf("median of %zu: %.3f s, %.0f messages/s\n", seconds.size(), Median(seconds), Median(rates));
        }
        // The settling pause after the run has let the bars grow to their full height.
        if (code == 0 && !screenshot.empty() && !dlg.grab().save(QString::fromStdString(screenshot), "PNG")) {
            std::fprintf(stderr, "quillet-desktop-run: cannot write %s\n", screenshot.c_str());
            code = 1;
        }
        dlg.OnCloseButton();
        // The dialog lets go of its own sink only.
        g_hMainWnd = dialogSink;
    }
    return code;
}
