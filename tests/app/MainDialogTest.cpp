// SPDX-License-Identifier: GPL-3.0-or-later
// The main dialog: its start-up state and order, layout and colours, the period choice and the
// Start/Stop cycle through a settable clock, the worker's messages, export, the about box, dragging and
// the close button. Starts the real chart server and web view; worker runs go over an in-memory store,
// and those of a refused login over real Dovecot servers (the IMAP tests' support; skipped without them).
#include "AppTestSupport.h"

#include "ImapTestSupport.h"
#include "Util/Log.h"
#include "Util/MiniHttpd.h"
#include "app/AboutDlg.h"
#include "app/AnalyseEvents.h"
#include "app/ControlIds.h"
#include "app/QuilletDlg.h"
#include "core/AnalysisRun.h"
#include "mailstore/StoreProblem.h"
#include "mailstore/imap/ImapCredentials.h"
#include "tests/support/Files.h"
#include "tests/support/StoreFixtures.h"
#include "ui/UIContainer.h"

#include <QCalendarWidget>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>
#include <QtTest>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Range gives the pickers dates with a time of day, RangeDates dates alone, as the calendar does.
enum class Action { WholePeriod, ThisMonth, ThisWeek, Today, Range, RangeDates, RangeOff };

// A dialog whose background presses are counted instead of handed to the window system.
class DragCountingDlg final : public CQuilletDlg {
public:
    using CQuilletDlg::CQuilletDlg;
    // A running total of the presses taken as the start of a window move. The drag test reads it
    // before and after a press and works with the difference, so it needs no reset between
    // presses.
    int moves = 0;

protected:
    // Returns true, as for a move that began, without moving anything, so widget positions
    // measured before one press still hold for the next.
    bool BeginSystemMove() override {
        ++moves;
        return true;
    }
};

// The about box with the same counter. It is built without a parent window, so its drag test needs
// no main dialog and with it no chart server.
class DragCountingAbout final : public CAboutDlg {
public:
    explicit DragCountingAbout(ShellOpener& shell) : CAboutDlg(shell, nullptr) {}
    int moves = 0;

protected:
    bool BeginSystemMove() override {
        ++moves;
        return true;
    }
};

// Holds the scripted services and the dialog built on them. A test sets the clock, the answers and
// the environment it needs first and calls Make afterwards, because the dialog already reads the
// clock and the store setting while it starts up. It builds the page address from the one and the
// store line from the other.
struct Harness {
    FixedClock clock;
    RecordingMessageBoxes boxes;
    RecordingShell shell;
    ScriptedChooser chooser;
    ScriptedPasswordAsker asker;
    RecordingPasswordKeeper keeper;
    ScriptedProbe probe;
    RecordingEnvironment environment;
    RecordingStarter starter;
    // Declared last on purpose: members are destroyed in reverse order, so the dialog goes first
    // and its pointers to the services above stay valid to its end. A new service belongs above
    // this line.
    std::unique_ptr<CQuilletDlg> dlg;

    // realWorker: runs go to StartAnalysis; otherwise they are recorded and the test plays the worker.
    CQuilletDlg& Make(bool realWorker = false) {
        // The services are handed over as raw pointers into this object, so a Harness has to stay
        // where it is once Make has run. The reference returned is good until dlg is reset or
        // replaced.
        ShellServices services;
        services.clock = &clock;
        services.messageBoxes = &boxes;
        services.shellOpener = &shell;
        services.saveFileChooser = &chooser;
        services.passwordAsker = &asker;
        services.passwordKeeper = &keeper;
        services.serverProbe = &probe;
        services.environment = &environment.environment;
        // A null starter selects the real worker thread, and the test then has to wait for
        // m_bAnalysing to fall to 0. With the recorder no worker exists: a run stays open until
        // the test itself posts WM_ANALYSE_DONE.
        services.analysisStarter = realWorker ? nullptr : &starter;
        dlg = std::make_unique<CQuilletDlg>(services);
        // Shown at once, because Qt reports a child as not visible while its window is hidden. The
        // checks on the chart, the range labels and the pickers would otherwise pass or fail for
        // the wrong reason.
        dlg->show();
        return *dlg;
    }
};

// Reads the file afresh on each call, so it can be polled while the server still writes. A log
// that is not set up or cannot be opened counts as 0, which a polling check takes as "not there
// yet".
int CountInLog(const QByteArray& text) {
    if (LogFilePath().empty()) {
        return 0;
    }
    QFile file(QString::fromStdString(LogFilePath().string()));
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    return static_cast<int>(file.readAll().count(text));
}

// Queues a message through the global window handle, without needing a dialog: one test calls it
// after its dialog has gone. The message waits in the queue until Deliver or the event loop takes
// it, so nothing changes on the screen at this point.
void Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    g_hMainWnd->Post(message, wParam, lParam);
}

// Handles the queued messages before it returns, so a test can compare the bar and its label on
// the next line without a timeout.
void Deliver(QObject*) {
    // Progress posted soon after a wake-up waits for the next one, so the test takes the queue itself.
    TheMainWindowSink().DeliverPending();
}

using testsupport::ReadFile;

// Sends a press and a release to the middle of the button and returns after the click's handler
// has run, so results can be checked at once. A handler that runs an event loop of its own, as the
// about box or the wait for the keyring does, keeps this call from returning until that loop ends.
void Click(QAbstractButton& button) {
    QTest::mouseClick(&button, Qt::LeftButton);
}

// Counts occurrences anywhere in the text, not just at line starts. The search goes on behind the
// match, so "aa" is found twice in "aaaa". The prefix must not be empty: it would match without
// moving at, and the loop would not end.
int CountLines(const std::string& text, std::string_view prefix) {
    int count = 0;
    std::size_t at = 0;
    while ((at = text.find(prefix, at)) != std::string::npos) {
        ++count;
        at += prefix.size();
    }
    return count;
}

// Sum of the "Received:N" counts of the CSV's period lines.
int ReceivedInCsv(const std::string& text) {
    int total = 0;
    std::size_t at = 0;
    while ((at = text.find(",Received:", at)) != std::string::npos) {
        // The mark ",Received:" is ten characters long, so at now stands on the first digit. atoi
        // stops at the first character that is no digit: ",Received:12,Sent" adds 12.
        at += 10;
        total += std::atoi(text.c_str() + at);
    }
    return total;
}

} // namespace

// QtTest runs the private slots as tests; a slot ending in _data fills the table for the slot of
// the same name without it. Much of the state is global to the process: run flags, store opener,
// environment variables, default locale, application style. It is put back by init, cleanup or
// scope guards. Guards are needed because a failed QVERIFY returns from the function at once and
// would skip plain clean-up code at its end.
class MainDialogTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test and each data row, so no run state comes over from the one before. An
    // export flag left raised, for instance, would make the next run write a file, as
    // exportWithNoPeriodKeepsTheFlagForTheNextRun shows.
    void init() {
        g_bExport = 0;
        g_bStopAnalyse = 0;
        g_hAnalyseThread.reset();
        SetStoreOpener(nullptr);
    }
    // Openers set by the tests can hold references to a test's local variables, such as the vector
    // of passwords given, which no longer exist once the test function has returned.
    void cleanup() { SetStoreOpener(nullptr); }

    // Looks at the window before any click. The page load behind the hidden chart cannot be seen
    // directly, so it is followed through the line the server logs when it is asked for a chart
    // without data.
    void startsUpInItsInitialState() {
        Harness h;
        // A data folder of its own: the log the dialog sets up can only be there, and starts empty.
        QTemporaryDir data;
        const QByteArray oldData = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
        // Made after the folder and so run before the folder is deleted. The variable is put back
        // first and InitLog then opens the log at the old place; in the other order InitLog would
        // choose the temporary folder again.
        const auto restore = qScopeGuard([&] {
            qputenv("XDG_DATA_HOME", oldData);
            InitLog();
        });
        const int chartLogBefore = 0;
        CQuilletDlg& dlg = h.Make();
        // The line counts below rest on this: in a log kept elsewhere, the lines written by other
        // tests would be counted too.
        QVERIFY2(QString::fromStdString(LogFilePath().string()).startsWith(data.path()),
                 LogFilePath().string().c_str());
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));

        QCOMPARE(dlg.windowTitle(), QStringLiteral("Quillets"));
        QVERIFY(!dlg.windowIcon().isNull());
        QVERIFY(dlg.windowFlags().testFlag(Qt::Window));
        QVERIFY(dlg.windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(dlg.m_rbThisWeek.isChecked());
        QVERIFY(!dlg.m_rbWholePeriod.isChecked() && !dlg.m_rbThisMonth.isChecked() && !dlg.m_rbToday.isChecked());
        QVERIFY(!dlg.m_chkTimeRange.isChecked());
        // The casts give the labels and pickers, which are of different types, one common pointer
        // type. Without it the type of the braced list could not be deduced.
        for (QWidget* hidden : {static_cast<QWidget*>(&dlg.m_lblFrom), static_cast<QWidget*>(&dlg.m_dtFrom),
                                static_cast<QWidget*>(&dlg.m_lblTo), static_cast<QWidget*>(&dlg.m_dtTo)}) {
            QVERIFY(!hidden->isVisible());
        }
        QVERIFY(!dlg.m_pChartView->isVisible());
        QVERIFY(dlg.m_progress.isVisible());
        QCOMPARE(dlg.m_progress.DisplayedText(), QStringLiteral("0%"));
        QCOMPARE(dlg.m_btnStart.text(), QStringLiteral("Start analyse"));
        QCOMPARE(dlg.m_bAnalysing, 0);
        QCOMPARE(dlg.m_nCurFolder, 0);

        // Log, then server, then the first navigation: the log is set up, the URL carries the port the
        // server listens on, and the hidden first load is answered with the sample and logged once.
        QVERIFY(!LogFilePath().empty());
        QVERIFY(g_pChartServer && g_pChartServer->isListening());
        QCOMPARE(int(g_pChartServer->serverPort()), g_nChartPort);
        QVERIFY(dlg.m_pChartView->m_szUrl.startsWith(QStringLiteral("Http://127.0.0.1:%1/").arg(g_nChartPort)));
        QCOMPARE(dlg.m_pChartView->m_szUrl, ChartPageUrl(ChartStampOf(h.clock.now)));
        // The load is asynchronous, so the count is polled; QTRY keeps the event loop turning
        // between two looks. The limit is long because the web engine has to start processes of
        // its own before the first request goes out.
        QTRY_COMPARE_WITH_TIMEOUT(CountInLog("No Chart Data found!!!"), chartLogBefore + 1, 30000);
        // Once the page has loaded, one navigation made that one request: no second load is on its way.
        QWebEngineView* view = dlg.m_pChartView->WebView();
        QTRY_VERIFY_WITH_TIMEOUT(!view->page()->isLoading(), 30000);
        QCOMPARE(view->history()->count(), 1);
        QCOMPARE(CountInLog("No Chart Data found!!!"), chartLogBefore + 1);

        // The chart view's place, over the progress bar.
        QCOMPARE(dlg.m_pChartView->geometry(), QRect(30, 130, 760, 400));
        // Chart and bar share one place. That is why Start hides the chart and the end of the run
        // shows it again.
        QVERIFY(dlg.m_pChartView->geometry().contains(dlg.m_progress.geometry()));
        SaveArtefact(dlg, QStringLiteral("main-window-start"));
    }

    // Compares the dialog with its template in four passes: texts by control id, tab order, places
    // in dialog units, and the position of controls to one another. A control is covered only if
    // it has a row in the tables here, so a new one needs its row in each table that applies.
    void controlsFollowTheTemplate() {
        Harness h;
        CQuilletDlg& dlg = h.Make();
        struct Expected {
            int id;
            const char* text;
        };
        const Expected controls[] = {
            {IDC_ABOUT, "ABout"},
            {IDC_START_ANALYSE, "Start analyse"},
            {IDC_CLOSE_BUTTON, ""},
            {IDC_MINIMIZE_BUTTON, ""},
            {IDC_WHOLE_PERIOD, "Whole period"},
            {IDC_THIS_MONTH, "This Month"},
            {IDC_THIS_WEEK, "This Week"},
            {IDC_TODAY, "Today"},
            {IDC_SELECT_TIME_RANGE, "Select Time Range:"},
            {IDC_EXPORT, "Export"},
        };
        // qobject_cast passes a null pointer on and gives null for a widget that is no button. The
        // one check therefore catches a missing id as well as an id given to the wrong kind of
        // control, and the message names the id.
        for (const Expected& c : controls) {
            auto* button = qobject_cast<QAbstractButton*>(dlg.GetDlgItem(c.id));
            QVERIFY2(button, qPrintable(QString::number(c.id)));
            QCOMPARE(button->text(), QString::fromUtf8(c.text));
        }
        QCOMPARE(qobject_cast<QLabel*>(dlg.GetDlgItem(IDC_FROM_LABEL))->text(), QStringLiteral("From"));
        QCOMPARE(qobject_cast<QLabel*>(dlg.GetDlgItem(IDC_TO_LABEL))->text(), QStringLiteral("To"));
        QVERIFY(dlg.GetDlgItem(IDC_DATETIME_FROM) == &dlg.m_dtFrom);
        QVERIFY(dlg.GetDlgItem(IDC_PROGRESS) == &dlg.m_progress);
        QVERIFY(dlg.m_btnAbout.isDefault());

        // Tab order is template order, except that the caption's close and minimise buttons come last.
        const QList<int> templateOrder = {IDC_ABOUT,         IDC_DATETIME_FROM, IDC_DATETIME_TO,
                                          IDC_START_ANALYSE, IDC_WHOLE_PERIOD,  IDC_THIS_MONTH,
                                          IDC_THIS_WEEK,     IDC_TODAY,         IDC_SELECT_TIME_RANGE,
                                          IDC_EXPORT,        IDC_CLOSE_BUTTON,  IDC_MINIMIZE_BUTTON};
        QList<int> chain;
        QWidget* w = &dlg.m_btnAbout;
        // Walks Qt's focus chain, which is a ring, once round from the About button; do/while is
        // needed because start and end are the same widget. objectName holds the control id as a
        // decimal number. Widgets with other names, such as the line edits inside the pickers, are
        // passed over.
        do {
            bool isId = false;
            const int id = w->objectName().toInt(&isId);
            if (isId && templateOrder.contains(id) && !chain.contains(id)) {
                chain << id;
            }
            w = w->nextInFocusChain();
        } while (w != &dlg.m_btnAbout);
        QCOMPARE(chain, templateOrder);

        // Places and sizes as the template gives them in dialog units of the dialog's font.
        struct Place {
            int id, x, y, width, height;
        };
        const Place places[] = {
            {IDC_ABOUT, 335, 280, 50, 16},         {IDC_FROM_LABEL, 103, 43, 17, 8},
            {IDC_DATETIME_FROM, 124, 41, 50, 15},  {IDC_TO_LABEL, 180, 44, 9, 8},
            {IDC_DATETIME_TO, 192, 41, 50, 15},    {IDC_START_ANALYSE, 268, 31, 72, 30},
            {IDC_PROGRESS, 124, 163, 247, 14},     {IDC_CLOSE_BUTTON, 438, 2, 17, 17},
            {IDC_MINIMIZE_BUTTON, 413, 2, 17, 17}, {IDC_WHOLE_PERIOD, 21, 30, 59, 10},
            {IDC_THIS_MONTH, 83, 30, 59, 10},      {IDC_THIS_WEEK, 145, 30, 59, 10},
            {IDC_TODAY, 207, 30, 59, 10},          {IDC_SELECT_TIME_RANGE, 21, 42, 81, 10},
            {IDC_TITLE_RULE, 2, 20, 460, 1},       {IDC_EXPORT, 346, 31, 72, 30},
        };
        const DialogBaseUnits units = TemplateBaseUnits(dlg.font());
        // The pickers widen by as much as a four-digit year needs, the To label and picker moving along.
        const int grow = dlg.m_dtFrom.width() - MapDialogRect(units, 124, 41, 50, 15).width();
        // Zero is fine: the template's width then already holds a four-digit year. A negative
        // value would mean a picker narrower than the template asks for.
        QVERIFY(grow >= 0);
        for (const Place& p : places) {
            QRect expected = MapDialogRect(units, p.x, p.y, p.width, p.height);
            if (p.id == IDC_DATETIME_FROM) {
                expected.adjust(0, 0, grow, 0);
            } else if (p.id == IDC_TO_LABEL) {
                expected.translate(grow, 0);
            } else if (p.id == IDC_DATETIME_TO) {
                // The To picker takes both changes: it moves right by the growth of the From
                // picker and widens by its own. With grow at 12, its left edge lies 12 pixels
                // further right and its right edge 24.
                expected = expected.translated(grow, 0).adjusted(0, 0, grow, 0);
            }
            QCOMPARE(dlg.GetDlgItem(p.id)->geometry(), expected);
        }
        QCOMPARE(dlg.size(), MapDialogRect(units, 0, 0, 463, 300).size());
        const auto* frame = dlg.findChild<QGroupBox*>();
        QVERIFY(frame && frame->title().isEmpty());
        QCOMPARE(frame->geometry(), MapDialogRect(units, 15, 23, 411, 40));
        const QList<QLabel*> labels = dlg.findChildren<QLabel*>();
        const auto title = std::find_if(labels.begin(), labels.end(),
                                        [](QLabel* l) { return l->text() == QStringLiteral("Visual Quillet"); });
        QVERIFY(title != labels.end());
        QCOMPARE((*title)->geometry(), MapDialogRect(units, 26, 5, 383, 8));

        // Relative placement: the title row above the rule, the period frame, the buttons on its right.
        QVERIFY(dlg.m_rule.geometry().top() > dlg.m_btnClose.geometry().top());
        QVERIFY(dlg.m_btnMinimize.geometry().right() < dlg.m_btnClose.geometry().left());
        QVERIFY(dlg.m_btnStart.geometry().right() < dlg.m_btnExport.geometry().left());
        QVERIFY(dlg.m_rbWholePeriod.geometry().bottom() < dlg.m_chkTimeRange.geometry().bottom());
        QVERIFY(dlg.m_btnAbout.geometry().top() > dlg.m_pChartView->geometry().bottom());
    }

    // Fill colours are read as single pixels from a picture of the window, at points near a corner
    // or edge that the caption's letters do not reach. Text colours are taken from the palette
    // instead, as smoothed letters offer no one pixel that is sure to have the exact colour.
    void paintsTheColoursOfTheTemplate() {
        Harness h;
        CQuilletDlg& dlg = h.Make();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        const QImage image = dlg.grab().toImage();
        const QRect rule = dlg.m_rule.geometry();
        QCOMPARE(image.pixelColor(rule.center()), QColor(255, 0, 0));
        QCOMPARE(image.pixelColor(dlg.width() / 2, dlg.height() - 5), QColor(248, 248, 248));
        QCOMPARE(image.pixelColor(dlg.m_btnStart.geometry().topLeft() + QPoint(2, 2)), QColor(40, 182, 249));
        QCOMPARE(image.pixelColor(dlg.m_btnExport.geometry().topLeft() + QPoint(2, 2)), QColor(40, 182, 249));
        // The close button is transparent: the background shows in its corner.
        QCOMPARE(image.pixelColor(dlg.m_btnClose.geometry().topLeft() + QPoint(1, 1)), QColor(248, 248, 248));
        QCOMPARE(dlg.m_lblFrom.palette().color(QPalette::WindowText), QColor(0, 0, 0));
        QCOMPARE(dlg.m_rbToday.palette().color(QPalette::WindowText), QColor(0, 0, 0));
    }

    // One row for each choice tried. With an empty error column a run is expected and start, end
    // and type are compared. Otherwise error is the text of the message box and the last three
    // columns are not looked at. A zero start or end expects FileTime 0 in the request, as the
    // whole period gives it.
    void periodChoiceStartsTheRightRun_data() {
        QTest::addColumn<SystemTime>("now");
        QTest::addColumn<int>("action");
        QTest::addColumn<SystemTime>("from"); // Range only; a zero year keeps the pickers as created
        QTest::addColumn<SystemTime>("to");
        QTest::addColumn<QString>("error");
        QTest::addColumn<SystemTime>("start");
        QTest::addColumn<SystemTime>("end");
        QTest::addColumn<int>("type");
        const SystemTime none{};
        const SystemTime now = Fields(2026, 12, 22, 9, 15, 30, 250);
        QTest::newRow("whole period") << now << int(Action::WholePeriod) << none << none << QString() << none << none
                                      << ANALYSE_BY_YEAR;
        // Each named period ends now and starts at 00:00 of its first day.
        QTest::newRow("this month on the 1st at 10:00")
            << Fields(2026, 3, 1, 10) << int(Action::ThisMonth) << none << none << QString() << Fields(2026, 3, 1)
            << Fields(2026, 3, 1, 10) << ANALYSE_BY_DAY;
        QTest::newRow("this month on the 31st")
            << Fields(2026, 12, 31, 23, 59, 59, 999) << int(Action::ThisMonth) << none << none << QString()
            << Fields(2026, 12, 1) << Fields(2026, 12, 31, 23, 59, 59, 999) << ANALYSE_BY_DAY;
        // "This week" is the last seven days with today as the seventh, not the calendar week: 22
        // December less 6 days is the 16th, taken from 00:00.
        QTest::newRow("this week") << now << int(Action::ThisWeek) << none << none << QString() << Fields(2026, 12, 16)
                                   << now << ANALYSE_BY_DAY;
        // Seven local days also over the switch to summer time (29 March in Berlin).
        QTest::newRow("this week over summer time")
            << Fields(2026, 3, 31, 12) << int(Action::ThisWeek) << none << none << QString() << Fields(2026, 3, 25)
            << Fields(2026, 3, 31, 12) << ANALYSE_BY_DAY;
        QTest::newRow("today at 14:35:20")
            << Fields(2026, 12, 22, 14, 35, 20) << int(Action::Today) << none << none << QString()
            << Fields(2026, 12, 22) << Fields(2026, 12, 22, 14, 35, 20) << ANALYSE_BY_HOUR;
        // Twenty minutes into the day the start has to be this midnight and not the one before.
        // The run covers just those 20 minutes and still counts by the hour.
        QTest::newRow("today just after midnight")
            << Fields(2026, 12, 22, 0, 20) << int(Action::Today) << none << none << QString() << Fields(2026, 12, 22)
            << Fields(2026, 12, 22, 0, 20) << ANALYSE_BY_HOUR;
        // A range is whole days whatever the time of day the pickers were given; its end is given as its
        // last millisecond.
        QTest::newRow("range as created")
            << now << int(Action::Range) << none << none << QString() << Fields(2026, 12, 22)
            << Fields(2026, 12, 22, 23, 59, 59, 999) << ANALYSE_BY_HOUR;
        // Adds a row that expects 00:00 of From's day and 23:59:59.999 of To's day, whatever times
        // the pickers are given. In the row of one day From is 14:02 and To is 08:00 of 15 June:
        // the whole day is meant, and To's earlier time must not be taken for a range that runs
        // backwards.
        const auto range = [&](const char* name, SystemTime from, SystemTime to, AnalysisType type) {
            QTest::newRow(name) << now << int(Action::Range) << from << to << QString()
                                << Fields(from.wYear, from.wMonth, from.wDay)
                                << Fields(to.wYear, to.wMonth, to.wDay, 23, 59, 59, 999) << type;
        };
        range("range of one day", Fields(2026, 6, 15, 14, 2), Fields(2026, 6, 15, 8), ANALYSE_BY_HOUR);
        range("range of two days", Fields(2026, 5, 1, 8), Fields(2026, 5, 2, 7, 59, 59, 999), ANALYSE_BY_DAY);
        // This row and the next hold the border between days and months. From 1 January to 1 March
        // 2026 it is 31 + 28 = 59 days, still counted by day; one day more makes 60 and counts by
        // month.
        range("range 59 days", Fields(2026, 1, 1, 10), Fields(2026, 3, 1, 10), ANALYSE_BY_DAY);
        range("range 60 days", Fields(2026, 1, 1, 10), Fields(2026, 3, 2, 10), ANALYSE_BY_MONTH);
        // The border between months and years. 2024 has 366 days, so 1 January 2024 to 30 December
        // 2025 is 366 + 363 = 729 days and counts by month; the 31st makes it 730 and counts by
        // year.
        range("range 729 days", Fields(2024, 1, 1), Fields(2025, 12, 30), ANALYSE_BY_MONTH);
        range("range 730 days", Fields(2024, 1, 1), Fields(2025, 12, 31), ANALYSE_BY_YEAR);
        range("range of centuries", Fields(1700, 6, 1), Fields(2026, 6, 1), ANALYSE_BY_YEAR);
        // Started at 02:30; 29 March 2026 has no 02:30 in Berlin, nor does the range need one.
        QTest::newRow("range dates over summer time")
            << Fields(2026, 3, 20, 2, 30) << int(Action::RangeDates) << Fields(2026, 3, 1) << Fields(2026, 3, 29)
            << QString() << Fields(2026, 3, 1) << Fields(2026, 3, 29, 23, 59, 59, 999) << ANALYSE_BY_DAY;
        QTest::newRow("from after to") << now << int(Action::Range) << Fields(2026, 5, 2) << Fields(2026, 5, 1)
                                       << QStringLiteral("Time range seems incorrect") << none << none << 0;
        // Checking the range box takes the radio choice away, and unchecking it does not bring the
        // choice back. No period is chosen after that, and Start has to refuse.
        QTest::newRow("range checked then unchecked")
            << now << int(Action::RangeOff) << none << none << QStringLiteral("Please Select a analyse type first")
            << none << none << 0;
    }
    // Makes the choice of the row with real clicks, presses Start and reads the request the
    // recorder received. There are two outcomes: one box with the expected text and no request, or
    // no box and exactly one request.
    void periodChoiceStartsTheRightRun() {
        QFETCH(SystemTime, now);
        QFETCH(int, action);
        QFETCH(SystemTime, from);
        QFETCH(SystemTime, to);
        QFETCH(QString, error);
        QFETCH(SystemTime, start);
        QFETCH(SystemTime, end);
        QFETCH(int, type);

        Harness h;
        // Set before Make, because the pickers are filled with the clock's date when the dialog is
        // built. The row "range as created" leaves them untouched and expects that date in the
        // request.
        h.clock.now = now;
        CQuilletDlg& dlg = h.Make();
        switch (static_cast<Action>(action)) {
        case Action::WholePeriod:
            Click(dlg.m_rbWholePeriod);
            break;
        case Action::ThisMonth:
            Click(dlg.m_rbThisMonth);
            break;
        case Action::ThisWeek:
            break; // checked at start-up
        case Action::Today:
            Click(dlg.m_rbToday);
            break;
        case Action::Range:
            Click(dlg.m_chkTimeRange);
            QVERIFY(dlg.m_dtFrom.isVisible() && dlg.m_lblTo.isVisible());
            QVERIFY(!dlg.m_rbThisWeek.isChecked());
            if (from.wYear != 0) {
                // The pickers keep dates as UTC, which has no clock changes.
                dlg.m_dtFrom.setDateTime(QDateTime(QDate(from.wYear, from.wMonth, from.wDay),
                                                   QTime(from.wHour, from.wMinute, from.wSecond, from.wMilliseconds),
                                                   Qt::UTC));
                dlg.m_dtTo.setDateTime(QDateTime(QDate(to.wYear, to.wMonth, to.wDay),
                                                 QTime(to.wHour, to.wMinute, to.wSecond, to.wMilliseconds), Qt::UTC));
            }
            break;
        case Action::RangeDates:
            Click(dlg.m_chkTimeRange);
            dlg.m_dtFrom.setDate(QDate(from.wYear, from.wMonth, from.wDay));
            dlg.m_dtTo.setDate(QDate(to.wYear, to.wMonth, to.wDay));
            break;
        case Action::RangeOff:
            Click(dlg.m_chkTimeRange);
            Click(dlg.m_chkTimeRange);
            QVERIFY(!dlg.m_dtFrom.isVisible());
            break;
        }
        // The clock moves on between the choice and the click; "now" is read at the click.
        h.clock.now = now;
        Click(dlg.m_btnStart);

        if (!error.isEmpty()) {
            QCOMPARE(h.boxes.shown, QStringList{error});
            QVERIFY(h.starter.requests.empty());
            QCOMPARE(dlg.m_bAnalysing, 0);
            QCOMPARE(dlg.m_btnStart.text(), QStringLiteral("Start analyse"));
            QVERIFY(!dlg.m_pChartView->isVisible());
            return;
        }
        QVERIFY(h.boxes.shown.isEmpty());
        // Has to come before front(), which must not be called on an empty vector; a failed
        // QCOMPARE leaves the function here.
        QCOMPARE(h.starter.requests.size(), std::size_t{1});
        const AnalysisRequest& request = h.starter.requests.front();
        QCOMPARE(request.type, type);
        QCOMPARE(request.start, start.wYear == 0 ? FileTime{0} : Instant(start));
        // Both range actions choose whole days, whose end is the last tick before midnight: the
        // instant of 23:59:59.999 plus the rest of that millisecond. The named periods end at the
        // clock's own instant, so nothing is added to them.
        const bool range = action == int(Action::Range) || action == int(Action::RangeDates);
        // A range holds every tick of its last millisecond.
        QCOMPARE(request.end, end.wYear == 0 ? FileTime{0} : Instant(end) + (range ? kTicksPerMillisecond - 1 : 0));
        QCOMPARE(dlg.m_bAnalysing, 1);
        QCOMPARE(dlg.m_btnStart.text(), QStringLiteral("Stop Analyse"));
        QVERIFY(dlg.m_btnStart.isEnabled());
    }

    // The range's pickers in the C and the German locale: four-digit years in a field wide enough for
    // them, and a date typed after a click, set with the arrow keys or picked in the calendar is the
    // date the run covers.
    void pickersGiveTheDateEnteredInEachLocale_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<int>("way"); // 0 typed at the start, 1 in the middle, 2 at the end; 3 arrows; 4 popup
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown"); // the field's text before the run, From and To alike
        QTest::addColumn<QDate>("from");
        QTest::addColumn<QDate>("to");
        // Three click places in two locales must lead to the same date, so the spot where the user
        // clicks may not decide which part of the date gets overwritten. The German rows type the
        // year with two digits, 26, and expect 2026; the ISO rows type all four.
        for (int way = 0; way < 3; ++way) {
            const QByteArray at = QByteArray::number(way);
            QTest::newRow("de typed " + at) << QStringLiteral("de_DE") << way << QStringLiteral("15.06.26")
                                            << QStringLiteral("15.06.2026") << QDate(2026, 6, 15) << QDate(2026, 6, 15);
            QTest::newRow("C typed " + at) << QStringLiteral("C") << way << QStringLiteral("2026-06-15")
                                           << QStringLiteral("2026-06-15") << QDate(2026, 6, 15) << QDate(2026, 6, 15);
        }
        // Up, Up, Down on the first section, then Tab and Up on the second: the day and month in
        // German, the year and month in the C locale's ISO form.
        QTest::newRow("de arrows") << QStringLiteral("de_DE") << 3 << QString() << QStringLiteral("05.02.2027")
                                   << QDate(2027, 2, 5) << QDate(2027, 2, 5);
        // The pickers start at 4 January 2027. Here the year is the first section: 2028, 2029,
        // back to 2028, then the month goes from 1 to 2. In the German row the same keys take the
        // day through 5, 6 and 5, then the month to 2, giving 05.02.2027.
        QTest::newRow("C arrows") << QStringLiteral("C") << 3 << QString() << QStringLiteral("2028-02-04")
                                  << QDate(2028, 2, 4) << QDate(2028, 2, 4);
        // From nine days back in the calendar (Left, Left, Up), To as it was.
        QTest::newRow("de popup") << QStringLiteral("de_DE") << 4 << QString() << QStringLiteral("26.12.2026")
                                  << QDate(2026, 12, 26) << QDate(2027, 1, 4);
        // Two days left from 4 January is the 2nd, and one week up from there is 26 December of
        // the year before, so the calendar has to cross a year's end as well.
        QTest::newRow("C popup") << QStringLiteral("C") << 4 << QString() << QStringLiteral("2026-12-26")
                                 << QDate(2026, 12, 26) << QDate(2027, 1, 4);
    }
    // Two loops over the pickers: the first checks that the fields are wide enough while both
    // still hold the clock's date, the second enters the dates. Then Start is clicked straight
    // from the field, and the text, the picker's date and the request all have to agree.
    void pickersGiveTheDateEnteredInEachLocale() {
        QFETCH(QString, locale);
        QFETCH(int, way);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(QDate, from);
        QFETCH(QDate, to);
        // A QLocale built without arguments copies the default of the moment, so this one has to
        // be made before setDefault is called.
        const QLocale localeBefore;
        const auto restore = qScopeGuard([&] { QLocale::setDefault(localeBefore); });
        // Comes before Make, since the pickers are created there and the form of their text
        // follows the locale.
        QLocale::setDefault(QLocale(locale));

        Harness h;
        h.clock.now = Fields(2027, 1, 4, 9, 30);
        CQuilletDlg& dlg = h.Make();
        dlg.activateWindow();
        // Typing needs the keyboard focus, and that needs an active window; one that is merely
        // exposed would not do.
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        Click(dlg.m_chkTimeRange);
        for (CDatePicker* picker : {&dlg.m_dtFrom, &dlg.m_dtTo}) {
            // The whole date with its four-digit year fits the field, and the field the dialog.
            auto* edit = picker->findChild<QLineEdit*>();
            QVERIFY(edit);
            QCOMPARE(edit->text(), QDate(2027, 1, 4)
                                       .toString(locale == QStringLiteral("C") ? QStringLiteral("yyyy-MM-dd")
                                                                               : QStringLiteral("dd.MM.yyyy")));
            // Measured with 28 December 2088, a date of wide digits, in the picker's own format
            // and with 4 pixels to spare. The check therefore speaks for dates entered later and
            // not just for the one shown now.
            const int widest =
                edit->fontMetrics().horizontalAdvance(QDate(2088, 12, 28).toString(picker->displayFormat()));
            QVERIFY2(widest + 4 <= edit->width(),
                     qPrintable(QStringLiteral("%1 in %2").arg(widest).arg(edit->width())));
            QVERIFY(picker->geometry().right() < dlg.m_btnStart.geometry().left());
        }
        QVERIFY(dlg.m_dtFrom.geometry().right() < dlg.m_lblTo.geometry().left());
        QVERIFY(dlg.m_lblTo.geometry().right() < dlg.m_dtTo.geometry().left());

        for (CDatePicker* picker : {&dlg.m_dtFrom, &dlg.m_dtTo}) {
            auto* edit = picker->findChild<QLineEdit*>();
            const QFontMetrics metrics = edit->fontMetrics();
            const QString text = edit->text();
            if (way <= 3) {
                // The click place sets the caret: 3 pixels from the left edge is the start, half
                // of the text's width plus 4 the middle, the whole width plus 6 the end. The arrow
                // rows (way 3) take the start too, so that their first keys change the first
                // section.
                const int x = way == 1   ? 4 + metrics.horizontalAdvance(text.left(text.size() / 2))
                              : way == 2 ? 6 + metrics.horizontalAdvance(text)
                                         : 3;
                QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(x, edit->height() / 2));
                QTRY_VERIFY(picker->hasFocus());
            }
            if (way < 3) {
                QTest::keyClicks(picker, typed);
            } else if (way == 3) {
                // Inside a picker Tab goes from one section of the date to the next before it
                // leaves the control. The last Up therefore changes the second section and not the
                // next widget.
                for (const Qt::Key key : {Qt::Key_Up, Qt::Key_Up, Qt::Key_Down, Qt::Key_Tab, Qt::Key_Up}) {
                    QTest::keyClick(picker, key);
                }
            } else if (picker == &dlg.m_dtFrom) {
                // The arrow of the drop-down box opens the calendar.
                QTest::mouseClick(picker, Qt::LeftButton, {}, QPoint(picker->width() - 6, picker->height() / 2));
                QCalendarWidget* calendar = picker->calendarWidget();
                QTRY_VERIFY(calendar->isVisible());
                QCOMPARE(calendar->selectedDate(), QDate(2027, 1, 4));
                // The keys go to the table view inside the calendar, which moves the selected day.
                // Return takes that day over into the picker and closes the popup.
                QWidget* days = calendar->findChild<QTableView*>();
                QVERIFY(days);
                for (const Qt::Key key : {Qt::Key_Left, Qt::Key_Left, Qt::Key_Up, Qt::Key_Return}) {
                    QTest::keyClick(days, key);
                }
                QTRY_VERIFY(!calendar->isVisible());
            }
        }
        // Straight from the To field to the Start button: a typing there counts as well.
        Click(dlg.m_btnStart);
        QCOMPARE(dlg.m_dtFrom.findChild<QLineEdit*>()->text(), shown);
        QCOMPARE(dlg.m_dtFrom.date(), from);
        QCOMPARE(dlg.m_dtTo.date(), to);
        QVERIFY(h.boxes.shown.isEmpty());
        QCOMPARE(h.starter.requests.size(), std::size_t{1});
        const AnalysisRequest& request = h.starter.requests.front();
        QCOMPARE(request.start, Instant(Fields(from.year(), from.month(), from.day())));
        QCOMPARE(request.end,
                 Instant(Fields(to.year(), to.month(), to.day(), 23, 59, 59, 999)) + kTicksPerMillisecond - 1);
        // The typed and arrow rows give both pickers the same day, a range of one day counted by
        // the hour. The popup rows leave To nine days after From and so count by day.
        QCOMPARE(request.type, from == to ? ANALYSE_BY_HOUR : ANALYSE_BY_DAY);
        SaveArtefact(dlg, QStringLiteral("main-window-range-") + locale + QLatin1Char('-') + QString::number(way));
    }

    // The range box and the radio buttons exclude each other although they are different kinds of
    // control. Checking the box clears the radio choice; here a radio click clears the box and
    // hides its fields.
    void radioChoiceHidesTheRange() {
        Harness h;
        CQuilletDlg& dlg = h.Make();
        Click(dlg.m_chkTimeRange);
        QVERIFY(dlg.m_dtTo.isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        SaveArtefact(dlg, QStringLiteral("main-window-time-range"));
        Click(dlg.m_rbToday);
        QVERIFY(dlg.m_rbToday.isChecked());
        QVERIFY(!dlg.m_chkTimeRange.isChecked());
        QVERIFY(!dlg.m_dtTo.isVisible() && !dlg.m_lblFrom.isVisible());
    }

    // The test plays the worker. One button both starts and stops, and m_bAnalysing decides which.
    // A stop raises g_bStopAnalyse and disables the button, but the dialog stays in its analysing
    // state until the end message arrives, since the worker may still be at work until then.
    void startStopAndDoneFollowTheRun() {
        Harness h;
        CQuilletDlg& dlg = h.Make();
        const QString firstUrl = dlg.m_pChartView->m_szUrl;
        Click(dlg.m_btnStart);
        QCOMPARE(g_bStopAnalyse.load(), 0);
        QVERIFY(!dlg.m_pChartView->isVisible());

        // Stop: disabled at once, the text stays, no second worker.
        Click(dlg.m_btnStart);
        QVERIFY(!dlg.m_btnStart.isEnabled());
        QCOMPARE(dlg.m_btnStart.text(), QStringLiteral("Stop Analyse"));
        QCOMPARE(g_bStopAnalyse.load(), 1);
        QCOMPARE(h.starter.requests.size(), std::size_t{1});
        QCOMPARE(dlg.m_bAnalysing, 1);

        // The worker's last progress, then its end.
        g_bExport = 1;
        Post(WM_ANALYSE_FOLDER, MAIL_RECEIVED, 0);
        // The first value is the total and the second the current count: 3 of 10 shows as 30%.
        Post(WM_ANALYSE_PROGRESS, 10, 3);
        Deliver(&dlg);
        QCOMPARE(dlg.m_progress.DisplayedText(), QStringLiteral("Now Analysing Inbox:30%"));
        // The page address carries a stamp made from the clock. The clock has to move on, or the
        // address after the run would equal the first one and the comparison below would show
        // nothing.
        h.clock.now.wSecond = static_cast<std::uint16_t>(h.clock.now.wSecond + 1);
        Post(WM_ANALYSE_DONE, ANALYSE_BY_DAY, 0);
        Deliver(&dlg);
        QVERIFY(dlg.m_btnStart.isEnabled());
        QCOMPARE(dlg.m_btnStart.text(), QStringLiteral("Start Analyse"));
        QCOMPARE(dlg.m_bAnalysing, 0);
        // The end of a run lowers the export flag the test raised above. Left up, it would make a
        // following plain run write a file.
        QCOMPARE(g_bExport.load(), 0);
        QCOMPARE(dlg.m_progress.GetPos(), 100);
        QCOMPARE(dlg.m_progress.DisplayedText(), QStringLiteral("100%"));
        QVERIFY(dlg.m_pChartView->isVisible());
        QCOMPARE(dlg.m_pChartView->geometry(), QRect(30, 130, 760, 400));
        QVERIFY(dlg.m_pChartView->m_szUrl != firstUrl);
        QCOMPARE(dlg.m_pChartView->m_szUrl, ChartPageUrl(ChartStampOf(h.clock.now)));

        // A refused start hides the chart again and leaves the rest as it was.
        Click(dlg.m_chkTimeRange);
        Click(dlg.m_chkTimeRange);
        Click(dlg.m_btnStart);
        QCOMPARE(h.boxes.shown.size(), qsizetype{1});
        QVERIFY(!dlg.m_pChartView->isVisible());
        QCOMPARE(dlg.m_btnStart.text(), QStringLiteral("Start Analyse"));
        QCOMPARE(dlg.m_bAnalysing, 0);
    }

    // The recorder notes the request and then fails, so one request is seen although no worker
    // exists. The dialog must not wait in its analysing state for an end message that will not
    // come.
    void aWorkerThatCannotStartLeavesTheDialogIdle() {
        Harness h;
        h.starter.fail = true;
        CQuilletDlg& dlg = h.Make();
        Click(dlg.m_btnStart);
        QCOMPARE(h.starter.requests.size(), std::size_t{1});
        QCOMPARE(dlg.m_bAnalysing, 0);
        QVERIFY(dlg.m_btnStart.isEnabled());
        // Still idle before any run: the template's text.
        QCOMPARE(dlg.m_btnStart.text(), QStringLiteral("Start analyse"));
    }

    // Qt passes the focus on when the widget that holds it is disabled, which is what Stop does to
    // its own button. If the focus landed on the close button, someone who starts and stops with
    // Space would close the window with the next press.
    void stopLeavesNoFocusOnTheCloseButton() {
        Harness h;
        CQuilletDlg& dlg = h.Make();
        dlg.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        dlg.m_btnStart.setFocus();
        QTest::keyClick(&dlg.m_btnStart, Qt::Key_Space); // Start
        QCOMPARE(dlg.m_bAnalysing, 1);
        QTest::keyClick(&dlg.m_btnStart, Qt::Key_Space); // Stop
        QVERIFY(!dlg.m_btnStart.isEnabled());
        QVERIFY(dlg.focusWidget() != &dlg.m_btnClose && dlg.focusWidget() != &dlg.m_btnMinimize);
        // The next key presses do not end the window.
        QSignalSpy finished(&dlg, &QDialog::finished);
        // focusWidget() is null when no widget of the application has the focus; the key then goes
        // to the dialog itself.
        QWidget* focused = QApplication::focusWidget() ? QApplication::focusWidget() : static_cast<QWidget*>(&dlg);
        QTest::keyClick(focused, Qt::Key_Space);
        QCOMPARE(finished.count(), 0);
        // Closing by the button takes the chart server down, so a server still there is a second
        // sign that the close steps have not run.
        QVERIFY(g_pChartServer != nullptr);
    }

    // Percentages are cut, not rounded: 1 of 3 gives 33 and 2 of 3 gives 66. A total of 0 shows 0%
    // rather than dividing by zero, and a count past the total is held at 100%.
    void progressMessagesSetBarAndLabel_data() {
        QTest::addColumn<int>("folder"); // 0: no folder message before
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("current");
        QTest::addColumn<QString>("shown");
        // With no folder message yet the current folder is 0, and the label falls back to the
        // Inbox.
        QTest::newRow("before any folder") << 0 << 4 << 1 << QStringLiteral("Now Analysing Inbox:25%");
        QTest::newRow("sent items") << MAIL_SENT << 10 << 5 << QStringLiteral("Now Analysing Sent Items:50%");
        QTest::newRow("inbox") << MAIL_RECEIVED << 3 << 1 << QStringLiteral("Now Analysing Inbox:33%");
        QTest::newRow("truncated") << MAIL_RECEIVED << 3 << 2 << QStringLiteral("Now Analysing Inbox:66%");
        // 29 / 100 * 100 is 28.999999999999996 in double precision and exactly 29 in single precision.
        QTest::newRow("single precision") << MAIL_SENT << 100 << 29 << QStringLiteral("Now Analysing Sent Items:29%");
        QTest::newRow("total 0") << MAIL_SENT << 0 << 0 << QStringLiteral("Now Analysing Sent Items:0%");
        QTest::newRow("past the end") << MAIL_SENT << 5 << 9 << QStringLiteral("Now Analysing Sent Items:100%");
        QTest::newRow("all done") << MAIL_RECEIVED << 7 << 7 << QStringLiteral("Now Analysing Inbox:100%");
    }
    void progressMessagesSetBarAndLabel() {
        QFETCH(int, folder);
        QFETCH(int, total);
        QFETCH(int, current);
        QFETCH(QString, shown);
        Harness h;
        CQuilletDlg& dlg = h.Make();
        dlg.m_progress.SetPos(80); // a value the message must replace
        if (folder != 0) {
            Post(WM_ANALYSE_FOLDER, static_cast<std::uintptr_t>(folder), 0);
        }
        Post(WM_ANALYSE_PROGRESS, static_cast<std::uintptr_t>(total), current);
        Deliver(&dlg);
        QCOMPARE(dlg.m_progress.DisplayedText(), shown);
    }

    // A folder message sets m_nCurFolder and leaves the label alone; the next progress message
    // writes it. After the switch the label therefore still reads "Sent Items:100%", until 2 of 8
    // turns it into "Inbox:25%".
    void folderSwitchShowsWithTheNextProgress() {
        Harness h;
        CQuilletDlg& dlg = h.Make();
        Post(WM_ANALYSE_FOLDER, MAIL_SENT, 0);
        Post(WM_ANALYSE_PROGRESS, 2, 2);
        Post(WM_ANALYSE_FOLDER, MAIL_RECEIVED, 0);
        Deliver(&dlg);
        QCOMPARE(dlg.m_nCurFolder, 2);
        QCOMPARE(dlg.m_progress.DisplayedText(), QStringLiteral("Now Analysing Sent Items:100%"));
        Post(WM_ANALYSE_PROGRESS, 8, 2);
        Deliver(&dlg);
        QCOMPARE(dlg.m_progress.DisplayedText(), QStringLiteral("Now Analysing Inbox:25%"));
    }

    // Keeps a large folder from flooding the window with paint requests. With 5000 mails one
    // percent step spans 50 messages, and 49 of them have nothing new to show.
    void progressOfAFolderRepaintsTheBarOncePerPercent() {
        Harness h;
        CQuilletDlg& dlg = h.Make();
        constexpr int kMails = 5000;
        Post(WM_ANALYSE_FOLDER, MAIL_SENT, 0);
        // The counter runs on from what the dialog did before, so only the difference to this
        // value belongs to the progress messages below.
        const int before = dlg.m_progress.RepaintRequests();
        for (int i = 1; i <= kMails; ++i) {
            Post(WM_ANALYSE_PROGRESS, kMails, i);
        }
        Deliver(&dlg);
        // The label once and each of the 100 percentage steps once, not one repaint per mail.
        const int requests = dlg.m_progress.RepaintRequests() - before;
        QVERIFY2(requests <= 101, qPrintable(QString::number(requests)));
        QCOMPARE(dlg.m_progress.DisplayedText(), QStringLiteral("Now Analysing Sent Items:100%"));
    }

    // The gate makes the timing certain. The worker stops inside the run at a chosen mail, the
    // test clicks Stop while it is held there, and then lets it go. Without the gate these few
    // mails could all be read before the click, and the second click would start a new run
    // instead.
    void realRunStopsEarlyAndEndsIdle() {
        MailGate gate;
        gate.HoldAt(3);
        UseFakeStore(RecentMails(4, u"sent"), RecentMails(40, u"anna"), &gate);
        Harness h;
        CQuilletDlg& dlg = h.Make(true);
        Click(dlg.m_rbWholePeriod);
        Click(dlg.m_btnStart);
        QTRY_VERIFY_WITH_TIMEOUT(gate.Reached(), 10000);
        Click(dlg.m_btnStart);
        QVERIFY(!dlg.m_btnStart.isEnabled());
        QCOMPARE(g_bStopAnalyse.load(), 1);
        gate.Release();
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        QVERIFY(dlg.m_btnStart.isEnabled());
        QCOMPARE(dlg.m_btnStart.text(), QStringLiteral("Start Analyse"));
        // m_bAnalysing falls when the end message is handled, which can be shortly before the
        // worker's thread itself is over. Waiting for the handle keeps the thread from outliving
        // the gate, a local variable of this test.
        QVERIFY(g_hAnalyseThread && g_hAnalyseThread->WaitFor(std::chrono::seconds(10)));
        // The label showed the Inbox, where the run stopped, until the end cleared it.
        QCOMPARE(dlg.m_progress.DisplayedText(), QStringLiteral("100%"));
        QVERIFY(dlg.m_pChartView->isVisible());
    }

    // Export asks for the file before anything else happens, so a cancelled choice must leave the
    // earlier path, the flag and the dialog's state as they were.
    void exportCancelledChangesNothing() {
        Harness h;
        CQuilletDlg& dlg = h.Make();
        {
            // The path is shared with the worker thread and guarded by this lock. The block lets
            // go of it before the click, so that the handler can take the lock itself.
            const std::lock_guard lock(g_csExportPath);
            g_szExportPath = "/tmp/earlier.csv";
        }
        // No answer from the chooser plays the user who cancels the file dialog.
        h.chooser.answer.reset();
        Click(dlg.m_btnExport);
        QCOMPARE(h.chooser.asked, 1);
        QVERIFY(h.starter.requests.empty());
        QCOMPARE(g_bExport.load(), 0);
        QCOMPARE(g_szExportPath, std::filesystem::path("/tmp/earlier.csv"));
        QCOMPARE(dlg.m_bAnalysing, 0);
    }

    // With no run going, Export starts one by itself for the chosen period and has the file
    // written at its end.
    void exportWhileIdleWritesTheFileOfTheRun() {
        QTemporaryDir dir;
        // A path longer than 255 characters is kept whole.
        QString folder = dir.path();
        // The length comes from several nested folders, as common file systems refuse a single
        // name of that length.
        while (folder.size() < 260) {
            folder += QStringLiteral("/a-rather-long-folder-name-for-the-export");
        }
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/Quillet.csv");
        UseFakeStore(RecentMails(3, u"sent"), RecentMails(12, u"anna"));
        Harness h;
        h.chooser.answer = path;
        CQuilletDlg& dlg = h.Make(true);
        Click(dlg.m_rbWholePeriod);
        Click(dlg.m_btnExport);
        QCOMPARE(g_szExportPath, std::filesystem::path(path.toStdString()));
        // The test reads the file straight after this line and so relies on an order in the run:
        // the file has to be complete before the message that ends the run is handled.
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        QCOMPARE(g_bExport.load(), 0);
        const std::string csv = ReadFile(path.toStdString());
        QVERIFY2(csv.find("Time:") != std::string::npos, csv.c_str());
        // The 12 Inbox mails may fall into several periods, so the sum over the lines is compared
        // and not a single line. The 3 sent mails must not be in it.
        QCOMPARE(ReceivedInCsv(csv), 12);
        QVERIFY(CountLines(csv, "anna@example.org") >= 1);
        QVERIFY(dlg.m_pChartView->isVisible());
    }

    // The ending of the chosen name selects the format, whatever its case: "Quillet.HTML" gives
    // the report. The format is set at the click and chosen afresh for the next export, so the
    // first choice must not stick.
    void exportToAnHtmlNameWritesTheReportOfTheRun() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Quillet.HTML"));
        UseFakeStore(RecentMails(3, u"sent"), RecentMails(12, u"anna"));
        Harness h;
        h.chooser.answer = path;
        CQuilletDlg& dlg = h.Make(true);
        Click(dlg.m_rbWholePeriod);
        Click(dlg.m_btnExport);
        QCOMPARE(g_nExportFormat.load(), EXPORT_HTML);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        QVERIFY(g_hAnalyseThread->WaitFor(std::chrono::seconds(10)));
        const std::string html = ReadFile(path.toStdString());
        QVERIFY2(html.rfind("<!DOCTYPE html>", 0) == 0, html.substr(0, 200).c_str());
        QVERIFY(html.find("anna@example.org") != std::string::npos);
        // Twelve is the number of mails in the Inbox, so this shows that the report holds the
        // counts of the run and not just an empty frame.
        QVERIFY(html.find("<b>12</b>") != std::string::npos);
        // The next export to a CSV name writes CSV again.
        const QString csvPath = dir.filePath(QStringLiteral("Quillet.csv"));
        h.chooser.answer = csvPath;
        Click(dlg.m_btnExport);
        QCOMPARE(g_nExportFormat.load(), EXPORT_CSV);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        QCOMPARE(ReceivedInCsv(ReadFile(csvPath.toStdString())), 12);
    }

    // During a run Export acts as a Stop with the export flag raised. It begins no second run: the
    // one under way ends early and writes the counts it has.
    void exportDuringARunStopsItAndWritesWhatWasCounted() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("partial.csv"));
        MailGate gate;
        gate.HoldAt(5);
        UseFakeStore({}, RecentMails(50, u"anna"), &gate);
        Harness h;
        h.chooser.answer = path;
        CQuilletDlg& dlg = h.Make(true);
        Click(dlg.m_rbWholePeriod);
        Click(dlg.m_btnStart);
        QTRY_VERIFY_WITH_TIMEOUT(gate.Reached(), 10000);
        Click(dlg.m_btnExport);
        QVERIFY(!dlg.m_btnStart.isEnabled());
        QCOMPARE(g_bStopAnalyse.load(), 1);
        QCOMPARE(g_bExport.load(), 1);
        gate.Release();
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        QVERIFY(g_hAnalyseThread->WaitFor(std::chrono::seconds(10)));
        const int counted = ReceivedInCsv(ReadFile(path.toStdString()));
        // The worker is held at the fifth mail, so four have been counted for certain, and it may
        // still count the one in hand before it sees the stop. That makes the lower bound 4;
        // reaching 50 would mean that the stop had no effect.
        QVERIFY2(counted >= 4 && counted < 50, qPrintable(QString::number(counted)));
        QCOMPARE(g_bExport.load(), 0);
    }

    // Path and flag are set before the period is checked. A start refused for want of a period
    // therefore leaves both in place, and the file is written by whichever run comes next.
    void exportWithNoPeriodKeepsTheFlagForTheNextRun() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("later.csv"));
        UseFakeStore(RecentMails(2, u"sent"), RecentMails(6, u"anna"));
        Harness h;
        h.chooser.answer = path;
        CQuilletDlg& dlg = h.Make(true);
        Click(dlg.m_chkTimeRange);
        Click(dlg.m_chkTimeRange);
        Click(dlg.m_btnExport);
        QCOMPARE(h.boxes.shown, QStringList{QStringLiteral("Please Select a analyse type first")});
        QCOMPARE(dlg.m_bAnalysing, 0);
        QCOMPARE(g_bExport.load(), 1);
        QVERIFY(!QFile::exists(path));

        // The next run, from "Start analyse", writes the file chosen last.
        Click(dlg.m_rbWholePeriod);
        Click(dlg.m_btnStart);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        QCOMPARE(ReceivedInCsv(ReadFile(path.toStdString())), 6);
        QCOMPARE(g_bExport.load(), 0);
    }

    // A store can fail in two ways: the opener gives none, or a transfer breaks off and some mail
    // has been read. Both reach the user through the problem noted with NoteStoreProblem, but with
    // a different box and a different store line.
    void aStoreThatRefusesOrStopsEarlySaysWhyInAnErrorBox() {
        // A found store that refuses (an IMAP server and a wrong password): its reason, not "not found".
        SetStoreOpener([] {
            // The opener notes its reason and returns no store. That note lets the run tell a
            // store that refused from one that was not found; without it the text would be the one
            // checked in withoutAStoreTheRunSaysWhereItLookedAndEndsIdle.
            mailstore::NoteStoreProblem({mailstore::StoreProblem::Kind::WrongPassword,
                                         "the server imap.example.org refused the password of me"});
            return std::unique_ptr<mailstore::Store>();
        });
        Harness h;
        CQuilletDlg& dlg = h.Make(true);
        Click(dlg.m_btnStart);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        // Waited for separately, since the box need not have been shown yet at the moment
        // m_bAnalysing falls.
        QTRY_COMPARE_WITH_TIMEOUT(h.boxes.shown.size(), qsizetype{1}, 10000);
        QVERIFY2(h.boxes.shown.front().startsWith(QStringLiteral("The mail store could not be opened")),
                 qPrintable(h.boxes.shown.front()));
        QVERIFY(h.boxes.shown.front().contains(QStringLiteral("refused the password of me")));
        QCOMPARE(dlg.m_lblStore.text(), QStringLiteral("Mail store not opened"));
        QVERIFY(dlg.m_btnStart.isEnabled());

        // A transfer cut short: the run fails, the user is told why in one box, and the store's line
        // says that the counts are partial.
        UseFakeStore({}, RecentMails(3, u"anna"));
        // Noted by the test itself before the click, as the in-memory store reads its mails
        // without trouble. The run finds the note and counts as failed although the three mails
        // were there.
        mailstore::NoteStoreProblem({mailstore::StoreProblem::Kind::ConnectionLost,
                                     "the server closed the connection during the transfer of INBOX", true});
        h.boxes.shown.clear();
        Click(dlg.m_btnStart);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(h.boxes.shown.size(), qsizetype{1}, 10000);
        QCOMPARE(h.boxes.shown.front(), QStringLiteral("The analysis failed: the server closed the connection during "
                                                       "the transfer of INBOX.\n\nThe charts show only what was "
                                                       "read before it."));
        QVERIFY2(dlg.m_lblStore.text().startsWith(QStringLiteral("Failed: partial counts  ·  Mail read: ")),
                 qPrintable(dlg.m_lblStore.text()));
        // Taking a problem also removes it. An empty result shows that the run has already taken
        // the note, so the next run will not report it again.
        QVERIFY(!mailstore::TakeStoreProblem());
    }

    // Three clicks: the first is cancelled at the password prompt, the second gets a password, the
    // third has to do without asking. Between them the test reads what the prompt, the store and
    // the probe of the server have seen.
    void anImapAccountWithoutAStoredPasswordIsAskedForOnce() {
        QTemporaryDir home; // no ~/.netrc; the tests run without a keyring
        const QByteArray oldHome = qgetenv("HOME");
        qputenv("HOME", home.path().toUtf8());
        const auto restore = qScopeGuard([&] {
            qputenv("HOME", oldHome);
            mailstore::SetStoreLocation(std::nullopt);
            mailstore::SetPasswordPrompt(nullptr);
        });
        mailstore::StoreLocation location;
        std::string error;
        QVERIFY(mailstore::ParseStoreLocation("imap://me@imap.example.org", location, error));
        mailstore::SetStoreLocation(location);
        // The store the worker opens asks the credential sources, as the IMAP store does.
        std::vector<std::string> given;
        // Runs on the worker's thread. The test reads given only while no run is going, so the
        // vector needs no lock. A failed lookup is entered with its reason, so that the comparison
        // at the end shows why a password was missing.
        SetStoreOpener([&given, location]() -> std::unique_ptr<mailstore::Store> {
            std::string reason;
            const std::optional<mailstore::Credential> found = mailstore::FindImapPassword(location.imap, reason);
            given.push_back(found ? found->password : "(none: " + reason + ")");
            return std::make_unique<FakeStore>(std::vector<FakeMail>{}, RecentMails(2, u"anna"), nullptr,
                                               mailstore::StoreInfo{});
        });
        Harness h;
        CQuilletDlg& dlg = h.Make(true);

        // Cancelled: no run.
        Click(dlg.m_btnStart);
        QCOMPARE(h.asker.asked, 1);
        QCOMPARE(h.asker.accounts, QStringList{QStringLiteral("me@imap.example.org")});
        QCOMPARE(dlg.m_bAnalysing, 0);
        QVERIFY(given.empty());

        // Given (not to be kept): the run's store gets it, and the next run is not asked again.
        h.asker.answer = PasswordAnswer{"s3cret", false};
        Click(dlg.m_btnStart);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        Click(dlg.m_btnStart);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        // One prompt was cancelled and one answered. The third click adds none: a password that is
        // not to be kept in the keyring is still remembered for later runs.
        QCOMPARE(h.asker.asked, 2);
        QCOMPARE(given, (std::vector<std::string>{"s3cret", "s3cret"}));
        QVERIFY(h.boxes.shown.isEmpty());
        // The server was reached before each password asked for; the run with the password given asks
        // nothing before it starts.
        QCOMPARE(h.probe.Asked().size(), std::size_t{2});
    }

    // A server that does not answer is told before any password is asked for or the keyring is asked.
    void anImapServerThatDoesNotAnswerIsToldBeforeAnyPassword() {
        const auto restore = qScopeGuard([&] { mailstore::SetStoreLocation(std::nullopt); });
        mailstore::StoreLocation location;
        std::string error;
        QVERIFY(mailstore::ParseStoreLocation("imap://me@imap.example.org", location, error));
        mailstore::SetStoreLocation(location);
        Harness h;
        // A text from the probe is the reason why the server cannot be used. The dialog shows it
        // in a box and goes no further.
        h.probe.Answer("cannot connect to imap.example.org:993: Connection refused");
        // A password is ready although it must not be used. A dialog that asked in the wrong order
        // would receive it and go on, and the counts below would show that.
        h.asker.answer = PasswordAnswer{"s3cret", true};
        CQuilletDlg& dlg = h.Make();
        Click(dlg.m_btnStart);
        QCOMPARE(h.probe.Asked(), std::vector<std::string>{"me@imap.example.org"});
        QCOMPARE(h.asker.asked, 0);
        // The keyring comes after the probe as well, so that no one is made to unlock it for a
        // server that does not answer.
        QVERIFY(h.keeper.Lookups().empty());
        QVERIFY(h.starter.requests.empty());
        QCOMPARE(dlg.m_bAnalysing, 0);
        QCOMPARE(h.boxes.shown.size(), qsizetype{1});
        QVERIFY2(h.boxes.shown.front().contains(QStringLiteral("Connection refused")),
                 qPrintable(h.boxes.shown.front()));
        // The recorder keeps the text and shows no window, so a box is built here to have a
        // picture of the message together with its second button.
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), h.boxes.shown.front(), QMessageBox::Ok, &dlg);
        box.addButton(QStringLiteral("Choose mail store…"), QMessageBox::ActionRole);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        SaveArtefact(box, QStringLiteral("error-imap-server-does-not-answer"));
    }

    // The column "stored" lists what was handed to the keyring, not what it accepted: in the last
    // row the attempt is recorded although the keyring refuses it.
    void anImapStoreOfTheSettingFileIsAskedForOnce_data() {
        QTest::addColumn<bool>("keep");
        QTest::addColumn<QString>("keyringError");
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QStringList>("boxes");
        const QStringList none;
        const QStringList kept{QStringLiteral("me@imap.example.org s3cret")};
        QTest::newRow("not kept") << false << QString() << none << none;
        QTest::newRow("kept in the keyring") << true << QString() << kept << none;
        // The run goes on with the password given; the user hears why the next start will ask again.
        QTest::newRow("the keyring refuses") << true << QStringLiteral("the keyring is locked") << kept
                                             << QStringList{QStringLiteral("the keyring is locked")};
    }

    // The account comes from the setting file here and not from SetStoreLocation. Of the two runs,
    // the first asks the keyring and then the user; the second uses the remembered password and
    // asks neither.
    void anImapStoreOfTheSettingFileIsAskedForOnce() {
        QFETCH(bool, keep);
        QFETCH(QString, keyringError);
        QFETCH(QStringList, stored);
        QFETCH(QStringList, boxes);
        QTemporaryDir home;
        const QByteArray oldHome = qgetenv("HOME");
        qputenv("HOME", home.path().toUtf8());
        const auto restore = qScopeGuard([&] {
            qputenv("HOME", oldHome);
            mailstore::SetPasswordPrompt(nullptr);
        });
        const QString config = home.filePath(QStringLiteral("config"));
        QVERIFY(QDir().mkpath(config + QStringLiteral("/quillet")));
        testsupport::WriteFile((config + QStringLiteral("/quillet/store")).toStdString(),
                               "# the account at work\nimap://me@imap.example.org\n");
        mailstore::StoreLocation location;
        std::string error;
        QVERIFY(mailstore::ParseStoreLocation("imap://me@imap.example.org", location, error));
        // The worker's store asks the credential sources, as the IMAP store does.
        std::vector<std::string> given;
        SetStoreOpener([&given, location]() -> std::unique_ptr<mailstore::Store> {
            std::string reason;
            const std::optional<mailstore::Credential> found = mailstore::FindImapPassword(location.imap, reason);
            given.push_back(found ? found->password : "(none: " + reason + ")");
            return std::make_unique<FakeStore>(std::vector<FakeMail>{}, RecentMails(2, u"anna"), nullptr,
                                               mailstore::StoreInfo{});
        });
        Harness h;
        // The dialog looks up its setting folder through the environment service, so the folder is
        // given there. HOME was changed in the process itself, for code that reads the real
        // variable.
        h.environment.Set("XDG_CONFIG_HOME", config.toStdString());
        // The keyring has no password for the account, which leads on to the prompt. The second
        // value is the error for storing one; when empty, storing succeeds.
        h.keeper.Answer(false, keyringError.toStdString());
        h.asker.answer = PasswordAnswer{"s3cret", keep};
        CQuilletDlg& dlg = h.Make(true);

        for (int run = 0; run < 2; ++run) {
            Click(dlg.m_btnStart);
            QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        }
        QCOMPARE(h.asker.asked, 1);
        QCOMPARE(h.asker.accounts, QStringList{QStringLiteral("me@imap.example.org")});
        QCOMPARE(given, (std::vector<std::string>{"s3cret", "s3cret"}));
        QCOMPARE(h.keeper.Lookups(), std::vector<std::string>{"me@imap.example.org"});
        QStringList keptNow;
        for (const std::string& entry : h.keeper.Stored()) {
            keptNow << QString::fromStdString(entry);
        }
        QCOMPARE(keptNow, stored);
        QCOMPARE(h.boxes.shown, boxes);
        // The keyring was asked, and written, only off the window's thread.
        for (const std::thread::id thread : h.keeper.Threads()) {
            // The keyring may take long or wait for the user to unlock it, and the window would
            // stand still if it were asked from here. The keeper notes the thread of its calls so
            // that this can be compared.
            QVERIFY(thread != std::this_thread::get_id());
        }
    }

    // A setting of two IMAP accounts: each is asked for its own password before the run, and each server
    // is given its own only, the first account's never going to the second's server.
    void eachImapAccountOfSeveralGetsItsOwnPassword() {
        QTemporaryDir home;
        const QByteArray oldHome = qgetenv("HOME");
        qputenv("HOME", home.path().toUtf8());
        const auto restore = qScopeGuard([&] {
            qputenv("HOME", oldHome);
            mailstore::SetPasswordPrompt(nullptr);
        });
        const QString config = home.filePath(QStringLiteral("config"));
        QVERIFY(QDir().mkpath(config + QStringLiteral("/quillet")));
        testsupport::WriteFile((config + QStringLiteral("/quillet/store")).toStdString(),
                               "imap://me@work.example.org\nimap://me@home.example.net\n");
        std::vector<mailstore::StoreLocation> locations(2);
        std::string error;
        QVERIFY(mailstore::ParseStoreLocation("imap://me@work.example.org", locations[0], error));
        QVERIFY(mailstore::ParseStoreLocation("imap://me@home.example.net", locations[1], error));
        std::vector<std::string> given;
        SetStoreOpener([&given, locations]() -> std::unique_ptr<mailstore::Store> {
            for (const mailstore::StoreLocation& location : locations) {
                std::string reason;
                const std::optional<mailstore::Credential> found = mailstore::FindImapPassword(location.imap, reason);
                // Host and password are entered as a pair, so a password that went to the wrong
                // server appears as a wrong pair and not merely in a different order.
                given.push_back(location.imap.host + " " + (found ? found->password : "(none)"));
            }
            return std::make_unique<FakeStore>(std::vector<FakeMail>{}, RecentMails(2, u"anna"), nullptr,
                                               mailstore::StoreInfo{});
        });
        Harness h;
        h.environment.Set("XDG_CONFIG_HOME", config.toStdString());
        h.keeper.Answer(false);
        // The answers are set by account, because one common answer would hide a mix-up of the two
        // passwords.
        h.asker.answers[QStringLiteral("me@work.example.org")] = PasswordAnswer{"work-pw", false};
        h.asker.answers[QStringLiteral("me@home.example.net")] = PasswordAnswer{"home-pw", false};
        CQuilletDlg& dlg = h.Make(true);
        QVERIFY2(dlg.m_lblStore.text().startsWith(QStringLiteral("Mail to read: 2 stores, summed: ")),
                 qPrintable(dlg.m_lblStore.text()));
        for (int run = 0; run < 2; ++run) {
            Click(dlg.m_btnStart);
            QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        }
        QCOMPARE(h.asker.accounts,
                 (QStringList{QStringLiteral("me@work.example.org"), QStringLiteral("me@home.example.net")}));
        QCOMPARE(given, (std::vector<std::string>{"work.example.org work-pw", "home.example.net home-pw",
                                                  "work.example.org work-pw", "home.example.net home-pw"}));
        // Two runs but one probe for each server: in the second run both passwords are known, so
        // there is nothing to find out beforehand.
        QCOMPARE(h.probe.Asked(), (std::vector<std::string>{"me@work.example.org", "me@home.example.net"}));
    }

    // Two accounts, each on a real Dovecot of its own, the second given a password it refuses: only that
    // one is forgotten and asked for again, and the next run reads both with the first account's
    // password still kept.
    void aRefusedLoginForgetsThatAccountsPasswordOnly() {
        QTemporaryDir home;
        imaptest::TempDir servers; // open to the servers' own user, as a home is not
        imaptest::Dovecot work(servers.path() / "work");
        imaptest::Dovecot other(servers.path() / "home");
        for (imaptest::Dovecot* server : {&work, &other}) {
            const std::string why = server->Start();
            if (!why.empty()) {
                // A machine without Dovecot skips the test. A server that is available but does
                // not start is a failure, so that a broken set-up is not passed over in silence.
                if (!server->Available()) {
                    QSKIP(why.c_str());
                }
                QFAIL(why.c_str());
            }
        }
        // A message in each folder read, so that each account has mail to sum.
        for (const auto& [server, user] : {std::pair{&work, "work"}, std::pair{&other, "home"}}) {
            imaptest::RawImap filler(server->plainPort(), user, "secret");
            QVERIFY2(filler.ok(), server->Log().c_str());
            QVERIFY2(filler.Append("INBOX", imaptest::MakeMessages(0, 1)), server->Log().c_str());
            QVERIFY2(filler.Append(imaptest::Dovecot::kSentName, imaptest::MakeMessages(10, 1)), server->Log().c_str());
        }
        const QString config = home.filePath(QStringLiteral("config"));
        const QByteArray oldHome = qgetenv("HOME");
        const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", config.toUtf8());
        const auto restore = qScopeGuard([&] {
            qputenv("HOME", oldHome);
            // A null value means the variable was not set, which is different from being empty.
            // Putting back an empty value would leave it set, so it has to be removed instead.
            if (oldConfig.isNull()) {
                qunsetenv("XDG_CONFIG_HOME");
            } else {
                qputenv("XDG_CONFIG_HOME", oldConfig);
            }
            mailstore::SetPasswordPrompt(nullptr);
        });
        QVERIFY(QDir().mkpath(config + QStringLiteral("/quillet")));
        testsupport::WriteFile((config + QStringLiteral("/quillet/store")).toStdString(),
                               "imap+plain://work@127.0.0.1:" + std::to_string(work.plainPort()) +
                                   "\nimap+plain://home@127.0.0.1:" + std::to_string(other.plainPort()) + "\n");
        Harness h;
        // Set a second time, beside the process's own variable above. The dialog asks this service
        // for the setting file, while this run opens real stores and not an in-memory one, so both
        // places have to name the same folder.
        h.environment.Set("XDG_CONFIG_HOME", config.toStdString());
        h.keeper.Answer(false);
        // The logins that filled the folders above used "secret" for both accounts, so this answer
        // is right and the next one is refused by a real server.
        h.asker.answers[QStringLiteral("work@127.0.0.1")] = PasswordAnswer{"secret", false};
        h.asker.answers[QStringLiteral("home@127.0.0.1")] = PasswordAnswer{"wrong", false};
        CQuilletDlg& dlg = h.Make(true);
        Click(dlg.m_btnStart);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(h.boxes.shown.size(), qsizetype{1}, 10000);
        QVERIFY2(h.boxes.shown.front().contains(QStringLiteral("home@127.0.0.1")), qPrintable(h.boxes.shown.front()));
        // The refused store is named once, by the line of the setting that names it.
        QVERIFY2(h.boxes.shown.front().count(QStringLiteral("(from ")) == 1, qPrintable(h.boxes.shown.front()));
        QCOMPARE(dlg.m_lblStore.text(), QStringLiteral("Mail store not opened"));

        h.asker.answers[QStringLiteral("home@127.0.0.1")] = PasswordAnswer{"secret", false};
        Click(dlg.m_btnStart);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 20000);
        QCOMPARE(h.asker.accounts, (QStringList{QStringLiteral("work@127.0.0.1"), QStringLiteral("home@127.0.0.1"),
                                                QStringLiteral("home@127.0.0.1")}));
        // This is still the box of the first run: the second run, with the right password for
        // both, adds none. If it does, all the texts are printed.
        QVERIFY2(h.boxes.shown.size() == 1, qPrintable(h.boxes.shown.join(QStringLiteral("\n---\n"))));
        // Both read (their mail is older than the period shown).
        QVERIFY2(dlg.m_lblStore.text().contains(QStringLiteral("Mail read: 2 stores: ")),
                 qPrintable(dlg.m_lblStore.text()));
    }

    void theWindowsThreadNeverSearchesForAStore() {
        // A Maildir the discovery finds (MAILDIR comes first): the run reads it, but the search is the
        // worker's, never the window's.
        UseFakeStore({}, RecentMails(2, u"anna"));
        Harness h;
        QTemporaryDir home;
        QVERIFY(QDir().mkpath(home.filePath(QStringLiteral("Maildir/cur"))));
        h.environment.Set("HOME", home.path().toStdString());
        // nullopt removes the name, so the dialog has to fall back on the setting folder below
        // HOME. Both names may then appear in the list checked below.
        h.environment.Set("XDG_CONFIG_HOME", std::nullopt);
        h.environment.Set("MAILDIR", home.filePath(QStringLiteral("Maildir")).toStdString());
        CQuilletDlg& dlg = h.Make(true);
        // Building the window has already asked for names of its own. Forgetting them here leaves
        // just what the click and the run ask for.
        h.environment.Forget();
        Click(dlg.m_btnStart);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        const std::vector<std::string> asked = h.environment.AskedOn(std::this_thread::get_id());
        // The setting file was looked for (so the environment is the one the dialog reads), nothing else.
        QVERIFY(!asked.empty());
        for (const std::string& name : asked) {
            QVERIFY2(name == "HOME" || name == "XDG_CONFIG_HOME", name.c_str());
        }
        QVERIFY(h.keeper.Lookups().empty()); // not an IMAP store: no keyring either
    }

    // The first click does not return while the keyring is held: it turns an event loop of its
    // own, and from there the timer plays two more clicks. They have to be dropped, neither acting
    // at once nor being kept for later. After the release the first click goes on to the prompt
    // and starts its run.
    void aClickWhileTheKeyringIsAskedIsIgnored() {
        const auto restore = qScopeGuard([] {
            mailstore::SetStoreLocation(std::nullopt);
            mailstore::SetPasswordPrompt(nullptr);
        });
        mailstore::StoreLocation location;
        std::string error;
        QVERIFY(mailstore::ParseStoreLocation("imap://me@imap.example.org", location, error));
        mailstore::SetStoreLocation(location);
        Harness h;
        h.asker.answer = PasswordAnswer{"s3cret", false};
        // An answer is ready so that an Export click which got through would have everything it
        // needs to go on; the chooser's count of 0 shows that it did not.
        h.chooser.answer = QStringLiteral("/tmp/never.csv");
        CQuilletDlg& dlg = h.Make();
        const QString idleText = dlg.m_btnStart.text();
        h.keeper.Hold();

        // The timer fires only if the window's events go on while the keyring is asked. Polled, not
        // waited for inside the timer: the server's probe before the lookup must be able to end first.
        bool checked = false;
        QTimer poll;
        poll.setInterval(5);
        // The lambda refers to local variables of this function. That is sound because the timer
        // is a local as well and is stopped as soon as the first click returns.
        connect(&poll, &QTimer::timeout, &dlg, [&] {
            // The keeper counts a lookup when it arrives, while it is still held. Until then, as
            // during the probe of the server, the timer just comes back later.
            if (checked || h.keeper.Lookups().size() != 1) {
                return;
            }
            poll.stop();
            // Lets the keyring go on every way out of the lambda. A failed QVERIFY returns from
            // the lambda alone, and without this the click below would go on waiting for the held
            // lookup.
            const auto letGo = qScopeGuard([&] { h.keeper.Release(); });
            QVERIFY(QGuiApplication::overrideCursor() != nullptr);
            QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::BusyCursor);
            Click(dlg.m_btnStart);
            Click(dlg.m_btnExport);
            QVERIFY(h.starter.requests.empty());
            QCOMPARE(h.asker.asked, 0);
            QCOMPARE(h.chooser.asked, 0);
            QCOMPARE(g_bStopAnalyse.load(), 0);
            QCOMPARE(dlg.m_btnStart.text(), idleText);
            // Set as the last step, so a check that fails above leaves it false and the test fails
            // after the click has returned.
            checked = true;
        });
        poll.start();
        Click(dlg.m_btnStart);
        poll.stop();
        h.keeper.Release();
        QVERIFY(checked);
        QCOMPARE(h.keeper.Lookups().size(), std::size_t{1});
        QCOMPARE(h.asker.asked, 1);
        QCOMPARE(h.chooser.asked, 0);
        QCOMPARE(h.starter.requests.size(), std::size_t{1});
        // Qt keeps override cursors on a stack for the whole application; null means the busy
        // cursor has been taken off again. One left behind would cover each window opened later.
        QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
        // One run, started and not stopped: no click was kept for later.
        QCoreApplication::processEvents();
        QCOMPARE(dlg.m_bAnalysing, 1);
        QCOMPARE(dlg.m_btnStart.text(), QStringLiteral("Stop Analyse"));
        QVERIFY(dlg.m_btnStart.isEnabled());
        QCOMPARE(g_bStopAnalyse.load(), 0);
        // Ends the run by hand, as no worker exists to do it, so that the dialog is idle when it
        // is destroyed.
        Post(WM_ANALYSE_DONE, ANALYSE_BY_DAY, 0);
        Deliver(&dlg);
        QCOMPARE(dlg.m_bAnalysing, 0);
    }

    // Two ways for the window to go, each at two moments: while the password is looked up, before
    // the user is asked, and while it is being stored, after the user has answered.
    void closedOrDestroyedWhileTheKeyringIsAskedStartsNothing_data() {
        QTest::addColumn<bool>("destroy");
        QTest::addColumn<bool>("storing"); // held while the password is written, not while it is looked up
        QTest::newRow("closed during the lookup") << false << false;
        QTest::newRow("destroyed during the lookup") << true << false;
        QTest::newRow("closed while it is stored") << false << true;
        QTest::newRow("destroyed while it is stored") << true << true;
    }

    // The dialog can vanish inside its own OnStartAnalyse, because the wait for the keyring lets
    // events through. After such a wait the code has to find out whether the dialog still exists
    // and is still open before it touches a member or starts a run.
    void closedOrDestroyedWhileTheKeyringIsAskedStartsNothing() {
        QFETCH(bool, destroy);
        QFETCH(bool, storing);
        const auto restore = qScopeGuard([] {
            mailstore::SetStoreLocation(std::nullopt);
            mailstore::SetPasswordPrompt(nullptr);
        });
        mailstore::StoreLocation location;
        std::string error;
        QVERIFY(mailstore::ParseStoreLocation("imap://me@imap.example.org", location, error));
        mailstore::SetStoreLocation(location);
        Harness h;
        // The password is to be kept, so that it is handed to the keyring; otherwise the rows that
        // hold the storing would have no call to hold.
        h.asker.answer = PasswordAnswer{"s3cret", true};
        CQuilletDlg& dlg = h.Make();
        if (storing) {
            h.keeper.HoldStores();
        } else {
            h.keeper.Hold();
        }
        // Polled rather than waited for inside a timer: the lookup's wait must be able to end first.
        bool done = false;
        QTimer poll;
        poll.setInterval(5);
        // Connected without a context object, so the connection does not hang on the dialog, which
        // the handler itself may destroy.
        connect(&poll, &QTimer::timeout, [&] {
            // Waits for the call that the row holds: the first stored entry where the writing is
            // held, the first lookup otherwise.
            if (done || (storing ? h.keeper.Stored().size() : h.keeper.Lookups().size()) != 1) {
                return;
            }
            // Set before the dialog goes, so that a further timeout during the close cannot run
            // these steps a second time.
            done = true;
            if (destroy) {
                h.dlg.reset();
            } else {
                Click(h.dlg->m_btnClose);
            }
            h.keeper.Release();
        });
        poll.start();
        dlg.OnStartAnalyse(); // what the click runs; the dialog may be gone when it returns
        poll.stop();
        h.keeper.Release();
        QVERIFY(done);
        QVERIFY(h.starter.requests.empty());
        // In the destroy rows dlg refers to an object that is gone, so from here on the dialog is
        // looked at through its owning pointer, which reset() has made null.
        QCOMPARE(h.dlg == nullptr, destroy);
        // The prompt lies between the two calls to the keyring. A window that goes during the
        // lookup must not ask the user any more; one that goes during the storing has asked once.
        QCOMPARE(h.asker.asked, storing ? 1 : 0);
        QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    }

    // No store and no noted problem means that none was found. The box then has to help by naming
    // the places searched, unlike the box for a store that was found but refused.
    void withoutAStoreTheRunSaysWhereItLookedAndEndsIdle() {
        SetStoreOpener([] { return std::unique_ptr<mailstore::Store>(); });
        Harness h;
        CQuilletDlg& dlg = h.Make(true);
        Click(dlg.m_btnStart);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(h.boxes.shown.size(), qsizetype{1}, 10000);
        const QString& text = h.boxes.shown.front();
        QVERIFY2(text.startsWith(QStringLiteral("No mail store was found")), qPrintable(text));
        // "MAIL (" is sought with its bracket, because "MAIL" alone would already be found inside
        // "MAILDIR".
        for (const char* place : {"MAILDIR", "~/Maildir", "Thunderbird", "MAIL ("}) {
            QVERIFY2(text.contains(QString::fromUtf8(place)), place);
        }
        QCOMPARE(dlg.m_lblStore.text(), QStringLiteral("No mail store found"));
        QVERIFY(dlg.m_lblStore.isVisible());
        QVERIFY(dlg.m_btnStart.isEnabled());
        QCOMPARE(dlg.m_btnStart.text(), QStringLiteral("Start Analyse"));
        QVERIFY(dlg.m_pChartView->isVisible());
        // The chart page of the empty run, loaded.
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.m_pChartView->WebView()->page()->isLoading(), 30000);
        SaveArtefact(dlg, QStringLiteral("main-window-no-store"));
        {
            // The box as the real message box service shows it.
            QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, &dlg);
            box.show();
            QVERIFY(QTest::qWaitForWindowExposed(&box));
            SaveArtefact(box, QStringLiteral("no-store-error-box"));
        }

        // A run that finds a store says nothing more; its label names the store.
        mailstore::StoreInfo info;
        info.kind = "Maildir";
        info.origin = "MAILDIR";
        info.location = "/home/ann/Maildir";
        // The Sent path is left empty, which the store line has to report as "no Sent folder
        // found".
        info.inbox = "/home/ann/Maildir";
        UseFakeStore({}, RecentMails(3, u"anna"), nullptr, info);
        Click(dlg.m_btnStart);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        QCOMPARE(h.boxes.shown.size(), qsizetype{1});
        // (None of its mail lies in this week of the fixed clock, and the line says so first.)
        QVERIFY2(dlg.m_lblStore.text().startsWith(
                     QStringLiteral("No mail in this period  ·  Mail read: /home/ann/Maildir (Maildir, MAILDIR)\n")),
                 qPrintable(dlg.m_lblStore.text()));
        QVERIFY2(dlg.m_lblStore.text().endsWith(QStringLiteral("no Sent folder found   Inbox: /home/ann/Maildir")),
                 qPrintable(dlg.m_lblStore.text()));
        QVERIFY(dlg.m_pChartView->toolTip().contains(QStringLiteral("no Sent folder found")));
    }

    // Where the store is named the window tells what it will read and what a run counted: before the
    // first run the store the setting or the discovery names (the generated demo store as one of
    // made-up mail), after a stopped run "Stopped: partial counts", after a run that counted nothing
    // "No mail in this period", and nothing more after a whole run with mail. Pictures of the stopped
    // and the empty run in the C and the German locale.
    void theStoreLineSaysWhatARunCounted_data() {
        QTest::addColumn<QString>("locale");
        QTest::newRow("C") << QStringLiteral("C");
        QTest::newRow("de") << QStringLiteral("de_DE");
    }

    // One window goes through four states: before any run, after a stopped run, after a run
    // without mail and after a whole one. Each text has to replace the one before, so a remark
    // such as "Stopped" must not stay in the line of the next run.
    void theStoreLineSaysWhatARunCounted() {
        QFETCH(QString, locale);
        const QLocale localeBefore;
        const auto restore = qScopeGuard([&] { QLocale::setDefault(localeBefore); });
        QLocale::setDefault(QLocale(locale));
        QTemporaryDir dir;
        const std::filesystem::path root = std::filesystem::path(dir.path().toStdString()) / "demo-store";
        // A Maildir is a folder with cur, new and tmp in it, and a subfolder such as Sent is a
        // Maildir again whose name begins with a dot.
        for (const char* sub : {"cur", "new", "tmp", ".Sent/cur", ".Sent/new", ".Sent/tmp"}) {
            std::filesystem::create_directories(root / sub);
        }
        testsupport::WriteFile(root / ".quillet-demo-store", "made-up mail\n");
        Harness h;
        h.environment.Set("MAILDIR", root.string());
        // Points to a folder that is not created, so no setting file of the machine the test runs
        // on can name another store, and MAILDIR decides.
        h.environment.Set("XDG_CONFIG_HOME", (root.parent_path() / "config").string());
        CQuilletDlg& dlg = h.Make(true);
        QVERIFY2(dlg.m_lblStore.text().startsWith(QStringLiteral("Mail to read: the demo store of made-up mail\n")),
                 qPrintable(dlg.m_lblStore.text()));
        QVERIFY2(dlg.m_lblStore.toolTip().contains(QString::fromStdString("maildir:" + root.string() + " (MAILDIR)")),
                 qPrintable(dlg.m_lblStore.toolTip()));

        mailstore::StoreInfo info;
        info.kind = "Maildir";
        info.origin = "MAILDIR";
        info.location = root;
        info.inbox = root;
        info.sent = root / ".Sent";
        const QString read = QStringLiteral("Mail read: the demo store of made-up mail at ") +
                             QString::fromStdString(root.string()) + QStringLiteral(" (Maildir, MAILDIR)");
        const auto waitForChart = [&dlg] {
            // The page draws after the view is shown; the picture waits for it, the checks do not.
            QVERIFY(QTest::qWaitFor([&dlg] { return dlg.m_pChartView->isVisible(); }, 5000));
            QTest::qWait(2500);
        };

        // Stopped while the Sent folder is read: its first row counts, the line says the counts are partial.
        MailGate gate;
        gate.HoldAt(2);
        UseFakeStore(RecentMails(4, u"sent"), RecentMails(4, u"anna"), &gate, info);
        Click(dlg.m_rbWholePeriod);
        Click(dlg.m_btnStart);
        QTRY_VERIFY_WITH_TIMEOUT(gate.Reached(), 10000);
        Click(dlg.m_btnStart);
        gate.Release();
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        QVERIFY(h.boxes.shown.isEmpty());
        QCOMPARE(LastRunResult().end, RunResult::End::Stopped);
        // The tooltip holds the full text with the whole path. The label may have to shorten the
        // path to fit its width, so of the label only the part before the path is compared.
        QVERIFY2(dlg.m_lblStore.toolTip().startsWith(QStringLiteral("Stopped: partial counts  ·  ") + read),
                 qPrintable(dlg.m_lblStore.toolTip()));
        QVERIFY2(dlg.m_lblStore.text().startsWith(QStringLiteral("Stopped: partial counts  ·  Mail read: ")),
                 qPrintable(dlg.m_lblStore.text()));
        waitForChart();
        SaveArtefact(dlg, QStringLiteral("main-window-stopped-") + locale);

        // Nothing in the period: said beside the store.
        UseFakeStore({}, {}, nullptr, info);
        Click(dlg.m_btnStart);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        QVERIFY(h.boxes.shown.isEmpty());
        QVERIFY2(dlg.m_lblStore.toolTip().startsWith(QStringLiteral("No mail in this period  ·  ") + read),
                 qPrintable(dlg.m_lblStore.toolTip()));
        waitForChart();
        SaveArtefact(dlg, QStringLiteral("main-window-empty-") + locale);

        // A whole run with mail: the store's line alone.
        UseFakeStore(RecentMails(2, u"sent"), RecentMails(3, u"anna"), nullptr, info);
        Click(dlg.m_btnStart);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        QVERIFY2(dlg.m_lblStore.toolTip().startsWith(read), qPrintable(dlg.m_lblStore.toolTip()));
    }

    // The store line of a run over every folder says so, before the run and after it, of one store and
    // of several; a run of the Inbox and Sent folder says what it always said.
    void theStoreLineSaysWhenEveryFolderWasRead_data() {
        QTest::addColumn<int>("stores");
        QTest::addColumn<bool>("everyFolder");
        QTest::addColumn<QString>("before"); // the line's end before the first run
        QTest::addColumn<QString>("after");  // the start of the line's tooltip after it: %1 the first store
        QTest::newRow("one store, every folder")
            << 1 << true << QStringLiteral("\"Start analyse\" reads every folder of it")
            << QStringLiteral("Mail read: every folder of %1 (Maildir, ");
        QTest::newRow("two stores, every folder")
            << 2 << true << QStringLiteral("\"Start analyse\" reads every folder of them")
            << QStringLiteral("Mail read: every folder of 2 stores, summed\n1. %1 (Maildir)");
        QTest::newRow("one store, Inbox and Sent folder")
            << 1 << false << QStringLiteral("\"Start analyse\" reads it") << QStringLiteral("Mail read: %1 (Maildir, ");
        QTest::newRow("two stores, Inbox and Sent folder")
            << 2 << false << QStringLiteral("\"Start analyse\" reads them")
            << QStringLiteral("Mail read: 2 stores, summed\n1. %1 (Maildir)");
    }

    // No store opener is set, so the run reads real Maildirs written below, and the line "folders
    // = all" has to take effect all the way from the setting file to the label.
    void theStoreLineSaysWhenEveryFolderWasRead() {
        QFETCH(int, stores);
        QFETCH(bool, everyFolder);
        QFETCH(QString, before);
        QFETCH(QString, after);
        QTemporaryDir home;
        const std::filesystem::path root = home.path().toStdString();
        const QString config = home.filePath(QStringLiteral("config"));
        const QByteArray oldHome = qgetenv("HOME");
        const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", config.toUtf8());
        const auto restore = qScopeGuard([&] {
            qputenv("HOME", oldHome);
            if (oldConfig.isNull()) {
                qunsetenv("XDG_CONFIG_HOME");
            } else {
                qputenv("XDG_CONFIG_HOME", oldConfig);
            }
        });
        std::string setting;
        for (int i = 0; i < stores; ++i) {
            const std::filesystem::path store = root / ("mail" + std::to_string(i));
            testsupport::MakeMaildirWithSent(store);
            // The name follows the Maildir form: seconds since 1970, a unique part, the host, and
            // ":2,S" for a message that has been seen. 1700000000 is the moment in the Date line,
            // 14 November 2023 22:13:20 UTC. The Message-ID carries the store's number, so two
            // stores hold two different mails.
            testsupport::WriteFile(store / "cur/1700000000.M1P1.host:2,S",
                                   "From: anna@example.org\nTo: me@example.org\nMessage-ID: <" + std::to_string(i) +
                                       "@example.org>\nDate: Tue, 14 Nov 2023 22:13:20 +0000\nSubject: hi\n\nhi\n");
            setting += "maildir:" + store.string() + "\n";
        }
        if (everyFolder) {
            setting += "folders = all\n";
        }
        testsupport::WriteFile((config + QStringLiteral("/quillet/store")).toStdString(), setting);
        Harness h;
        h.environment.Set("XDG_CONFIG_HOME", config.toStdString());
        CQuilletDlg& dlg = h.Make(true);
        QVERIFY2(dlg.m_lblStore.text().endsWith(QLatin1Char('\n') + before), qPrintable(dlg.m_lblStore.text()));
        Click(dlg.m_rbWholePeriod);
        Click(dlg.m_btnStart);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        QVERIFY2(h.boxes.shown.isEmpty(), qPrintable(h.boxes.shown.join(QLatin1Char('\n'))));
        const QString first = QString::fromStdString((root / "mail0").string());
        QVERIFY2(dlg.m_lblStore.toolTip().startsWith(after.arg(first)), qPrintable(dlg.m_lblStore.toolTip()));
        // The line itself, as short as it must be, starts as its tooltip does.
        const QString lead = after.left(after.indexOf(stores > 1 ? QStringLiteral(" stores") : QStringLiteral("%1")));
        // lead is the expected text cut off before the part that may be shortened. For two stores
        // with all folders it is "Mail read: every folder of 2"; for one store it ends before the
        // path, "Mail read: every folder of ".
        QVERIFY2(dlg.m_lblStore.text().startsWith(lead), qPrintable(dlg.m_lblStore.text()));
    }

    // A run that fails part-way: an error box with the reason, the line says so, and no export file.
    void aFailedRunSaysWhyAndWritesNoExport() {
        QTemporaryDir dir;
        SetStoreOpener([] {
            // A store whose Inbox cannot be listed (a folder that became unreadable).
            class Broken final : public mailstore::Store {
            public:
                Broken() {
                    m_info.kind = "Maildir";
                    m_info.location = "/home/ann/Maildir";
                    m_info.inbox = "/home/ann/Maildir";
                }
                // No Sent folder is not an error: the run goes on to the Inbox, and it is the
                // failure there that the box names.
                std::unique_ptr<mailstore::Folder> OpenSentItems() override { return nullptr; }
                std::unique_ptr<mailstore::Folder> OpenInbox() override {
                    class Folder final : public mailstore::Folder {
                    public:
                        std::unique_ptr<mailstore::ContentsTable> GetContentsTable() override { return nullptr; }
                        std::unique_ptr<mailstore::Message> OpenEntry(const mailstore::EntryId&) override {
                            return nullptr;
                        }
                        // A folder without a contents table gives its reason here. The text
                        // appears in the box behind "could not be read: ", while the folder's path
                        // in front of it comes from the store's info.
                        std::string LastError() const override { return "cannot list /home/ann/Maildir/cur"; }
                    };
                    return std::make_unique<Folder>();
                }
            };
            return std::unique_ptr<mailstore::Store>(std::make_unique<Broken>());
        });
        Harness h;
        CQuilletDlg& dlg = h.Make(true);
        const QString path = dir.filePath(QStringLiteral("Quillet.csv"));
        h.chooser.answer = path;
        Click(dlg.m_btnExport);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(h.boxes.shown.size(), qsizetype{1}, 10000);
        QCOMPARE(h.boxes.shown.front(),
                 QStringLiteral("The analysis failed: the Inbox /home/ann/Maildir could not be read: cannot list "
                                "/home/ann/Maildir/cur.\n\nThe charts show only what was read before it; no export "
                                "was written."));
        QVERIFY(!QFile::exists(path));
        QVERIFY2(dlg.m_lblStore.text().startsWith(QStringLiteral("Failed: partial counts  ·  Mail read: ")),
                 qPrintable(dlg.m_lblStore.text()));
        QVERIFY(dlg.m_btnStart.isEnabled());
    }

    // The store's name has to show while its mail is still being read. The gate keeps the run
    // inside the reading, so the end of the run cannot be what wrote the line.
    void theStoreIsShownWhileItIsRead() {
        MailGate gate;
        gate.HoldAt(2);
        mailstore::StoreInfo info;
        info.kind = "mbox";
        info.origin = "MAIL";
        info.location = "/var/mail/ann";
        info.inbox = "/var/mail/ann";
        info.sent = "/home/ann/mail/sent";
        UseFakeStore(RecentMails(2, u"sent"), RecentMails(4, u"anna"), &gate, info);
        Harness h;
        CQuilletDlg& dlg = h.Make(true);
        Click(dlg.m_rbWholePeriod);
        Click(dlg.m_btnStart);
        QTRY_VERIFY_WITH_TIMEOUT(gate.Reached(), 10000);
        // The worker can stand at the gate before its message with the store's name has been
        // handled in this thread, so the text is waited for as well.
        QTRY_VERIFY_WITH_TIMEOUT(
            dlg.m_lblStore.text().startsWith(QStringLiteral("Mail read: /var/mail/ann (mbox, MAIL)")), 10000);
        QVERIFY(dlg.m_lblStore.text().contains(QStringLiteral("Sent: /home/ann/mail/sent")));
        QVERIFY(dlg.m_progress.toolTip().contains(QStringLiteral("Inbox: /var/mail/ann")));
        SaveArtefact(dlg, QStringLiteral("main-window-during-run"));
        gate.Release();
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        QVERIFY(h.boxes.shown.isEmpty());
    }

    // Three exports one after the other: the first cannot be written, the other two can. The
    // chooser notes the folder it was opened with each time, and the list is compared at the end.
    void aFailedExportIsReportedAndTheDialogOpensWhereTheLastOneWent() {
        QTemporaryDir dir;
        UseFakeStore(RecentMails(1, u"sent"), RecentMails(2, u"anna"));
        Harness h;
        CQuilletDlg& dlg = h.Make(true);
        Click(dlg.m_rbWholePeriod);
        // A folder that does not exist; as root no folder is read-only.
        const QString path = dir.filePath(QStringLiteral("missing/Quillet.csv"));
        h.chooser.answer = path;
        Click(dlg.m_btnExport);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(h.boxes.shown.size(), qsizetype{1}, 10000);
        QVERIFY2(h.boxes.shown.front().contains(path), qPrintable(h.boxes.shown.front()));
        QVERIFY2(h.boxes.shown.front().contains(QStringLiteral("No such file or directory")),
                 qPrintable(h.boxes.shown.front()));
        QVERIFY(!QFile::exists(path));
        QVERIFY(dlg.m_pChartView->isVisible());
        {
            QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), h.boxes.shown.front(), QMessageBox::Ok,
                            &dlg);
            box.show();
            QVERIFY(QTest::qWaitForWindowExposed(&box));
            SaveArtefact(box, QStringLiteral("failed-export-error-box"));
        }

        // The first dialog opened in the home folder, the next where the last export was to go.
        const QString good = dir.filePath(QStringLiteral("Quillet.csv"));
        h.chooser.answer = good;
        Click(dlg.m_btnExport);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        QCOMPARE(h.boxes.shown.size(), qsizetype{1});
        QVERIFY(QFile::exists(good));
        Click(dlg.m_btnExport);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        // The first export was to go to a folder that does not exist, and the second dialog opens
        // in the home folder again. The third opens where the good file was written.
        QCOMPARE(h.chooser.folders, (QStringList{QDir::homePath(), QDir::homePath(), dir.path()}));
    }

    // A new user may press Tab twice and then Space without looking. That must not close the
    // window, which is why the caption's buttons stand at the end of the tab order although they
    // are drawn at the top.
    void tabTabSpaceFromAFreshWindowDoesNotClose() {
        Harness h;
        CQuilletDlg& dlg = h.Make();
        QVERIFY(QTest::qWaitForWindowActive(&dlg) || QTest::qWaitForWindowExposed(&dlg));
        dlg.m_btnAbout.setFocus(Qt::TabFocusReason);
        QList<QWidget*> visited;
        for (int i = 0; i < 8; ++i) {
            // The target is looked up again at each step, because the Tab before it has moved the
            // focus.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << QApplication::focusWidget();
        }
        // The controls first, the caption's buttons last.
        const qsizetype close = visited.indexOf(&dlg.m_btnClose);
        // indexOf gives -1 for a button that was not reached. Requiring Export to lie above 0 and
        // the close button behind it therefore also proves that both were visited.
        QVERIFY2(close > visited.indexOf(&dlg.m_btnExport) && visited.indexOf(&dlg.m_btnExport) > 0,
                 qPrintable(QString::number(close)));
        QCOMPARE(visited.indexOf(&dlg.m_btnMinimize), close + 1);
        dlg.m_btnAbout.setFocus(Qt::TabFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(QApplication::focusWidget() != &dlg.m_btnClose);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QVERIFY(dlg.isVisible());
    }

    // A button that paints itself shows no focus mark unless its own code draws one. Two pictures
    // of the same button, with the focus on the radio button and then on the button itself, have
    // to differ. The events are processed in between so that the change of focus has taken effect.
    void everyOwnerDrawnButtonShowsItsFocus() {
        Harness h;
        CQuilletDlg& dlg = h.Make();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        for (CButtonST* button :
             {&dlg.m_btnClose, &dlg.m_btnMinimize, &dlg.m_btnStart, &dlg.m_btnExport, &dlg.m_btnAbout}) {
            dlg.m_rbToday.setFocus(Qt::TabFocusReason);
            QApplication::processEvents();
            const QImage without = button->grab().toImage();
            button->setFocus(Qt::TabFocusReason);
            QApplication::processEvents();
            QVERIFY(button->hasFocus());
            const QImage with = button->grab().toImage();
            QVERIFY2(with != without, qPrintable(button->objectName()));
        }
        dlg.m_btnClose.setFocus(Qt::TabFocusReason);
        SaveArtefact(dlg, QStringLiteral("main-window-close-focused"));
    }

    void aDarkStyleDrawsTheDialogsAsDesigned() {
        // Adwaita-Dark, which scripts/setup.sh installs; Fusion with a dark palette where it is missing.
        const QString styleBefore = QApplication::style()->name();
        const QPalette paletteBefore = QApplication::palette();
        const auto restore = qScopeGuard([&] {
            QApplication::setStyle(styleBefore);
            QApplication::setPalette(paletteBefore);
        });
        // create gives null for a style that is not installed, which leads to the Fusion branch
        // below.
        QStyle* dark = QStyleFactory::create(QStringLiteral("Adwaita-Dark"));
        QPalette darkPalette;
        if (dark != nullptr) {
            darkPalette = dark->standardPalette();
        } else {
            dark = QStyleFactory::create(QStringLiteral("Fusion"));
            darkPalette = QPalette(QColor(53, 53, 53), QColor(45, 45, 45));
            darkPalette.setColor(QPalette::Base, QColor(30, 30, 30));
            darkPalette.setColor(QPalette::Text, Qt::white);
            darkPalette.setColor(QPalette::WindowText, Qt::white);
            darkPalette.setColor(QPalette::ButtonText, Qt::white);
        }
        // The application takes over ownership of the style object. Style and palette are set
        // before the dialog is made, so that it is built under the dark look from the start.
        QApplication::setStyle(dark);
        QApplication::setPalette(darkPalette);

        // Made after the guard, so the dialog is gone before the old style and palette come back.
        Harness h;
        CQuilletDlg& dlg = h.Make();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        // An unchecked radio button is light inside, as on the light background it was designed for.
        for (QRadioButton* radio : {&dlg.m_rbWholePeriod, &dlg.m_rbThisMonth, &dlg.m_rbToday}) {
            // Where the circle lies depends on the style, so the style is asked for it, with an
            // option filled from the button's own state. The centre pixel of that rectangle shows
            // the inside of an unchecked button.
            QStyleOptionButton option;
            option.initFrom(radio);
            option.text = radio->text();
            const QRect indicator = radio->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, radio);
            const QColor inside = radio->grab().toImage().pixelColor(indicator.center());
            // Compared by lightness, which runs from 0 to 255, because the exact shade differs
            // from style to style.
            QVERIFY2(inside.lightness() > 180, qPrintable(radio->text() + QLatin1Char(' ') + inside.name()));
        }
        QVERIFY(dlg.palette().color(QPalette::Window).lightness() > 200);
        QVERIFY(dlg.palette().color(QPalette::Button).lightness() > 200);

        // The pickers show the whole date in the field the style leaves them.
        Click(dlg.m_chkTimeRange);
        for (QDateTimeEdit* picker : {&dlg.m_dtFrom, &dlg.m_dtTo}) {
            const auto* edit = picker->findChild<QLineEdit*>();
            QVERIFY(edit);
            QVERIFY2(edit->text().contains(QStringLiteral("12")) && edit->text().contains(QStringLiteral("26")),
                     qPrintable(edit->text()));
            const int textWidth = edit->fontMetrics().horizontalAdvance(edit->text());
            QVERIFY2(textWidth + 4 <= edit->width(),
                     qPrintable(QStringLiteral("%1: %2 in %3").arg(edit->text()).arg(textWidth).arg(edit->width())));
            QVERIFY(picker->geometry().right() < dlg.m_btnStart.geometry().left());
        }
        QVERIFY(dlg.m_dtFrom.geometry().right() < dlg.m_lblTo.geometry().left());
        QVERIFY(dlg.m_lblTo.geometry().right() < dlg.m_dtTo.geometry().left());
        SaveArtefact(dlg, QStringLiteral("main-window-dark-style"));

        RecordingShell shell;
        CAboutDlg about(shell, nullptr);
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        QVERIFY(about.palette().color(QPalette::Window).lightness() > 200);
        SaveArtefact(about, QStringLiteral("about-box-dark-style"));
    }

    // One click on the close button has to do four things: raise the stop flag, wait for the
    // worker's end, take down the chart server and end the dialog once.
    void closeButtonWaitsForTheWorkerAndStopsTheServer() {
        MailGate gate;
        gate.HoldAt(2);
        UseFakeStore({}, RecentMails(30, u"anna"), &gate);
        Harness h;
        CQuilletDlg& dlg = h.Make(true);
        QSignalSpy finished(&dlg, &QDialog::finished);
        Click(dlg.m_rbWholePeriod);
        Click(dlg.m_btnStart);
        QTRY_VERIFY_WITH_TIMEOUT(gate.Reached(), 10000);
        // A copy of the shared handle, so the worker can still be asked whether it has ended even
        // if closing lets go of the global one.
        const std::shared_ptr<WorkerHandle> worker = g_hAnalyseThread;
        // The close button blocks the window's thread; the worker is let go from another thread.
        // The worker is let go once the close button has asked it to stop: a close that did not wait
        // for it would return with the worker still held.
        std::atomic<bool> released{false};
        std::thread releaser([&] {
            while (g_bStopAnalyse.load() == 0) {
                std::this_thread::yield();
            }
            released = true;
            gate.Release();
        });
        Click(dlg.m_btnClose);
        QVERIFY(worker->HasEnded());
        releaser.join();
        QVERIFY(released);
        QCOMPARE(g_bStopAnalyse.load(), 1);
        QVERIFY(g_pChartServer == nullptr);
        QVERIFY(!dlg.isVisible());
        QCOMPARE(finished.count(), 1);
    }

    void closeButtonWithoutARunClosesAtOnce() {
        Harness h;
        CQuilletDlg& dlg = h.Make();
        QSignalSpy finished(&dlg, &QDialog::finished);
        QElapsedTimer timer;
        timer.start();
        Click(dlg.m_btnClose);
        // The limit just has to tell a close that returns at once from one that waits for a worker
        // although none was started.
        QVERIFY(timer.elapsed() < 2000);
        QCOMPARE(finished.count(), 1);
        QVERIFY(g_pChartServer == nullptr);
    }

    // The queue belongs to the process and outlives the dialog. Messages still in it when the
    // dialog goes, and those posted later, must not reach the deleted object. There is nothing to
    // compare for that: delivering them without a crash is the result.
    void messagesAfterTheDialogHasGoneGoNowhere() {
        {
            Harness h;
            h.Make();
            // Queued for the dialog, which goes before they are delivered (Escape with a worker left running).
            Post(WM_ANALYSE_FOLDER, MAIL_RECEIVED, 0);
            Post(WM_ANALYSE_PROGRESS, 2, 1);
        }
        Post(WM_ANALYSE_PROGRESS, 2, 2);
        Post(WM_ANALYSE_DONE, ANALYSE_BY_DAY, 0);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        // The server goes with the dialog even when the close button was not used, so its port is
        // free for the next dialog.
        QVERIFY(g_pChartServer == nullptr);
    }

    void minimizeButtonMinimizes() {
        Harness h;
        CQuilletDlg& dlg = h.Make();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        Click(dlg.m_btnMinimize);
        // Polled, because the window system carries out the request and reports the new state back
        // later.
        QTRY_VERIFY(dlg.isMinimized());
        QVERIFY(!dlg.m_btnMinimize.icon().isNull() && !dlg.m_btnClose.icon().isNull());
        QVERIFY(dlg.m_btnMinimize.IsTransparent() && dlg.m_btnClose.IsTransparent());
    }

    void escapeEndsTheDialogDirectly() {
        Harness h;
        CQuilletDlg& dlg = h.Make();
        QSignalSpy finished(&dlg, &QDialog::finished);
        QTest::keyClick(&dlg, Qt::Key_Escape);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toInt(), int(QDialog::Rejected));
        // Escape skips the close button's steps.
        QCOMPARE(g_bStopAnalyse.load(), 0);
    }

    // Needs the counting dialog instead of the one the Harness makes, so it sets up its services
    // itself.
    void pressOnTheBackgroundDragsTheWindow() {
        FixedClock clock;
        RecordingStarter starter;
        // Sets just a clock and a starter. The recorder matters here: one of the presses below
        // lands on Start and would otherwise begin a real run.
        ShellServices services;
        services.clock = &clock;
        services.analysisStarter = &starter;
        DragCountingDlg dlg(services);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        // The presses go to the native window and not to a widget, so that Qt itself finds the
        // child under the point. That is what is tested: labels, rule and frame have to pass the
        // press on to the dialog, while buttons keep it. The handle exists because the window has
        // been shown.
        QWindow* window = dlg.windowHandle();
        const auto pressAt = [&](QPoint at) {
            const int before = dlg.moves;
            QTest::mousePress(window, Qt::LeftButton, {}, at);
            QTest::mouseRelease(window, Qt::LeftButton, {}, at);
            return dlg.moves - before;
        };
        QCOMPARE(pressAt(QPoint(dlg.width() / 2, dlg.height() - 4)), 1);                      // background
        QCOMPARE(pressAt(dlg.GetDlgItem(IDC_TITLE_RULE)->geometry().center()), 1);            // the red rule
        QCOMPARE(pressAt(dlg.m_progress.geometry().center() + QPoint(0, 60)), 1);             // under the chart place
        QCOMPARE(pressAt(QPoint(dlg.m_rbToday.geometry().left() - 2, dlg.height() / 12)), 1); // group frame area
        QCOMPARE(pressAt(dlg.m_btnStart.geometry().center()), 0);
        QCOMPARE(starter.requests.size(), std::size_t{1}); // the press on Start was a click
        QCOMPARE(pressAt(dlg.m_rbToday.geometry().center()), 0);
        QVERIFY(dlg.m_rbToday.isChecked());
        // Once shown, the chart view keeps its presses.
        dlg.m_pChartView->show();
        // Presses reach the page once the web view has put its render widget there.
        const QPoint chartCentre = dlg.m_pChartView->geometry().center();
        QWebEngineView* view = dlg.m_pChartView->WebView();
        QTRY_VERIFY_WITH_TIMEOUT(view->isAncestorOf(dlg.childAt(chartCentre)), 30000);
        QCOMPARE(pressAt(chartCentre), 0);
    }

    void aboutBoxIsDraggedByItsBackgroundOnly() {
        RecordingShell shell;
        DragCountingAbout about(shell);
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        QWindow* window = about.windowHandle();
        const auto pressAt = [&](QPoint at) {
            const int before = about.moves;
            QTest::mousePress(window, Qt::LeftButton, {}, at);
            QTest::mouseRelease(window, Qt::LeftButton, {}, at);
            return about.moves - before;
        };
        QCOMPARE(pressAt(QPoint(4, about.height() - 4)), 1);
        QCOMPARE(pressAt(QPoint(about.width() / 4, about.height() / 2 - 2)), 1); // the name text
        QCOMPARE(pressAt(about.m_btnLogFile.geometry().center()), 0);
        // The press that did not move the box was taken as a click: the button opened the log
        // folder once.
        QCOMPARE(shell.opened.size(), std::size_t{1});
    }

    void aboutBoxOffersMailAndLogFolder() {
        RecordingShell shell;
        CAboutDlg about(shell, nullptr);
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        QVERIFY(about.windowFlags().testFlag(Qt::FramelessWindowHint));
        QCOMPARE(qobject_cast<QAbstractButton*>(about.GetDlgItem(IDOK))->text(), QStringLiteral("OK"));
        QCOMPARE(about.m_btnSupportMail.text(), QStringLiteral("Send Support Mail"));
        QCOMPARE(about.m_btnLogFile.text(), QStringLiteral("Get Log File"));
        QVERIFY(about.m_btnOK.isDefault());
        QVERIFY(about.findChildren<QAbstractButton*>().size() == 3); // no product-page button
        const DialogBaseUnits units = TemplateBaseUnits(about.font());
        QCOMPARE(about.size(), MapDialogRect(units, 0, 0, 182, 74).size());
        QCOMPARE(about.m_btnOK.geometry(), MapDialogRect(units, 22, 48, 40, 14));
        QCOMPARE(about.m_btnSupportMail.geometry(), MapDialogRect(units, 106, 33, 68, 14));
        QCOMPARE(about.m_btnLogFile.geometry(), MapDialogRect(units, 106, 14, 68, 14));
        const QList<QLabel*> labels = about.findChildren<QLabel*>();
        const auto name = std::find_if(labels.begin(), labels.end(),
                                       [](QLabel* l) { return l->text() == QStringLiteral("Visual Quillet 1.0"); });
        QVERIFY(name != labels.end());
        QCOMPARE((*name)->geometry(), MapDialogRect(units, 14, 32, 70, 8));
        // Tab order: OK, then the two action buttons in template order.
        QList<QWidget*> tabs;
        // The focus chain also runs through widgets that Tab passes over, such as labels, so these
        // are sorted out by their focus policy. The loop starts at OK and ends with the third
        // widget found.
        for (QWidget* w = &about.m_btnOK; tabs.size() < 3; w = w->nextInFocusChain()) {
            if (w->focusPolicy() & Qt::TabFocus) {
                tabs << w;
            }
        }
        QCOMPARE(tabs, (QList<QWidget*>{&about.m_btnOK, &about.m_btnSupportMail, &about.m_btnLogFile}));

        const QImage image = SaveArtefact(about, QStringLiteral("about-box"));
        const auto at = [&](QWidget& w) { return image.pixelColor(w.geometry().topLeft() + QPoint(2, 2)); };
        QCOMPARE(at(about.m_btnOK), QColor(40, 182, 249));
        QCOMPARE(at(about.m_btnSupportMail), QColor(167, 218, 60));
        QCOMPARE(at(about.m_btnLogFile), QColor(20, 120, 80));
        QCOMPARE(image.pixelColor(about.width() / 2, about.height() - 4), QColor(248, 248, 248));
        // These colours apply while the pointer is over the button, which the picture taken above
        // cannot show, so they are read from the button itself.
        QCOMPARE(about.m_btnSupportMail.GetColor(CButtonST::BTNST_COLOR_BK_IN), QColor(20, 120, 80));
        QCOMPARE(about.m_btnLogFile.GetColor(CButtonST::BTNST_COLOR_FG_IN), QColor(0, 0, 0));

        Click(about.m_btnSupportMail);
        QCOMPARE(shell.opened.size(), std::size_t{1});
        // In a mailto address the recipient is the path. The empty query means that no subject or
        // body is filled in for the user.
        QCOMPARE(shell.opened[0].scheme(), QStringLiteral("mailto"));
        QCOMPARE(shell.opened[0].path(), QStringLiteral(QUILLET_SUPPORT_ADDRESS));
        QVERIFY(shell.opened[0].query().isEmpty());

        // The folder is created even before any log line was written, and it is the folder that is opened.
        std::filesystem::path folder;
        GetLogFolder(folder);
        std::filesystem::remove_all(folder);
        Click(about.m_btnLogFile);
        QCOMPARE(shell.opened.size(), std::size_t{2});
        QVERIFY(shell.opened[1].isLocalFile());
        const QString opened = shell.opened[1].toLocalFile();
        QVERIFY2(opened.endsWith(QStringLiteral("/fenwold/Tovane/")), qPrintable(opened));
        QVERIFY(QFileInfo(opened).isDir());

        QSignalSpy finished(&about, &QDialog::finished);
        Click(about.m_btnOK);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toInt(), int(QDialog::Accepted));
        // OK has closed the box, so it is shown again to see that Escape ends it too; the counter
        // then stands at 2.
        about.show();
        QTest::keyClick(&about, Qt::Key_Escape);
        QCOMPARE(finished.count(), 2);
    }

    void aboutButtonShowsTheBoxModally() {
        Harness h;
        CQuilletDlg& dlg = h.Make();
        bool sawBox = false;
        // Started before the click, because the modal box keeps Click from returning until it is
        // closed. What has to happen while the box is open can come only from a timer, and that
        // includes closing it.
        QTimer::singleShot(200, [&] {
            auto* box = dynamic_cast<CAboutDlg*>(QApplication::activeModalWidget());
            sawBox = box != nullptr;
            if (box) {
                // The main dialog keeps handling the worker's messages under the box.
                Post(WM_ANALYSE_FOLDER, MAIL_RECEIVED, 0);
                Post(WM_ANALYSE_PROGRESS, 2, 1);
                // The short delay leaves the event loop time to deliver the two messages while the
                // box is still open. Closing it at once would not show that the main dialog works
                // on beneath it.
                QTimer::singleShot(100, box, &QDialog::accept);
            }
        });
        Click(dlg.m_btnAbout);
        QVERIFY(sawBox);
        QCOMPARE(dlg.m_progress.DisplayedText(), QStringLiteral("Now Analysing Inbox:50%"));
    }
};

QUILLET_QTEST_MAIN(MainDialogTest)
#include "MainDialogTest.moc"
