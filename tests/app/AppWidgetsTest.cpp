// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop program's building blocks without a main dialog: dialog units, the progress bar's cheap
// repaint path, the colour buttons, the icons, the export save dialog, and the in-order delivery of the
// worker's messages through the g_hMainWnd sink.
#include "AppTestSupport.h"

#include "app/AnalyseEvents.h"
#include "app/AppIcons.h"
#include "app/ButtonST.h"
#include "app/ControlIds.h"
#include "app/DialogUnits.h"
#include "app/TextProgressCtrl.h"

#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <thread>

namespace {

class Recorder final : public QObject {
public:
    bool event(QEvent* event) override {
        if (event->type() == AnalyseEvent::EventType()) {
            const auto* message = static_cast<const AnalyseEvent*>(event);
            received.push_back({message->message, message->wParam, message->lParam});
            threads.push_back(QThread::currentThread());
            return true;
        }
        return QObject::event(event);
    }
    struct Entry {
        std::uint32_t message;
        std::uintptr_t wParam;
        std::intptr_t lParam;
    };
    std::vector<Entry> received;
    std::vector<QThread*> threads;
};

} // namespace

// Counts the posted events that wake the window thread for the sink.
class WakeCounter final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QtMainWindowSink::WakeEventType()) {
            ++wakes;
        }
        return QObject::eventFilter(watched, event);
    }
    int wakes = 0;
};

class AppWidgetsTest : public QObject {
    Q_OBJECT

private slots:
    void dialogUnitsMapEachEdgeRounded_data() {
        QTest::addColumn<int>("baseX");
        QTest::addColumn<int>("baseY");
        QTest::addColumn<QRect>("du");
        QTest::addColumn<QRect>("pixels");
        // The classic 8-point base units 6 x 13 and a 10-point pair 7 x 16.
        QTest::newRow("origin") << 6 << 13 << QRect(0, 0, 4, 8) << QRect(0, 0, 6, 13);
        QTest::newRow("rounded-edges") << 6 << 13 << QRect(3, 2, 17, 17) << QRect(5, 3, 25, 28);
        QTest::newRow("main-template") << 7 << 16 << QRect(0, 0, 463, 300) << QRect(0, 0, 810, 600);
        QTest::newRow("progress-bar") << 7 << 16 << QRect(124, 163, 247, 14) << QRect(217, 326, 432, 28);
    }
    void dialogUnitsMapEachEdgeRounded() {
        QFETCH(int, baseX);
        QFETCH(int, baseY);
        QFETCH(QRect, du);
        QFETCH(QRect, pixels);
        const QRect mapped = MapDialogRect(DialogBaseUnits{baseX, baseY}, du.x(), du.y(), du.width(), du.height());
        QCOMPARE(mapped, pixels);
    }

    void templateFontGivesPlausibleBaseUnits() {
        const DialogBaseUnits units = BaseUnitsOf(DialogTemplateFont());
        // A 10-point sans-serif face at 96 dpi: about 7 pixels wide and 16 high.
        QVERIFY2(units.x >= 6 && units.x <= 9, qPrintable(QString::number(units.x)));
        QVERIFY2(units.y >= 14 && units.y <= 19, qPrintable(QString::number(units.y)));
        // The chart view's 760 x 400 rectangle at (30, 130) fits inside the main template and ends above
        // the "ABout" button, whatever the font.
        const DialogBaseUnits layout = TemplateBaseUnits(DialogTemplateFont());
        QVERIFY(layout.x >= units.x && layout.y >= units.y);
        const QRect chart(kChartViewX, kChartViewY, kChartViewWidth, kChartViewHeight);
        QVERIFY(MapDialogRect(layout, 0, 0, kMainDialogWidthDu, kMainDialogHeightDu).contains(chart));
        QVERIFY(MapDialogRect(layout, 335, 280, 50, 16).top() > chart.bottom());
        QFont small = DialogTemplateFont();
        small.setPixelSize(8);
        QCOMPARE(TemplateBaseUnits(small).y, 16);
    }

    void progressBarShowsTextThenPercentAndClamps() {
        CTextProgressCtrl bar;
        bar.SetRange(0, 100);
        QCOMPARE(bar.DisplayedText(), QStringLiteral("0%"));
        bar.SetWindowText(QStringLiteral("Now Analysing Inbox:"));
        bar.SetPos(42);
        QCOMPARE(bar.DisplayedText(), QStringLiteral("Now Analysing Inbox:42%"));
        bar.SetPos(250);
        QCOMPARE(bar.GetPos(), 100);
        bar.SetPos(-3);
        QCOMPARE(bar.GetPos(), 0);
        bar.SetShowPercent(false);
        QCOMPARE(bar.DisplayedText(), QStringLiteral("Now Analysing Inbox:"));
    }

    void progressBarRepaintsOnlyWhenWhatItShowsChanges() {
        CTextProgressCtrl bar;
        bar.SetRange(0, 100);
        bar.resize(400, 24);
        bar.show();
        const int before = bar.RepaintRequests();
        // One position and one label per message of a folder of 5000 mails, as the dialog sets them.
        for (int i = 1; i <= 5000; ++i) {
            bar.SetPos(static_cast<int>(static_cast<double>(i) / 5000 * 100));
            bar.SetWindowText(QStringLiteral("Now Analysing Sent Items:"));
        }
        const int requests = bar.RepaintRequests() - before;
        // 100 percentage steps and one label change, not one repaint per message.
        QVERIFY2(requests <= 101, qPrintable(QString::number(requests)));
        QVERIFY(requests >= 100);
    }

    void buttonDrawsItsStateColours() {
        QWidget parent;
        parent.resize(200, 100);
        CButtonST button(&parent);
        button.setText(QStringLiteral("Start analyse"));
        button.setGeometry(10, 10, 120, 50);
        button.SetColor(CButtonST::BTNST_COLOR_BK_OUT, QColor(40, 182, 249));
        button.SetColor(CButtonST::BTNST_COLOR_FG_OUT, QColor(255, 255, 255));
        button.SetColor(CButtonST::BTNST_COLOR_BK_IN, QColor(167, 218, 60));
        button.SetColor(CButtonST::BTNST_COLOR_FG_IN, QColor(0, 0, 0));
        button.SetColor(CButtonST::BTNST_COLOR_BK_FOCUS, QColor(20, 120, 80));
        button.SetColor(CButtonST::BTNST_COLOR_FG_FOCUS, QColor(255, 255, 255));
        QCOMPARE(button.SetColor(6, Qt::red), 1);
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        const auto corner = [&] { return button.grab().toImage().pixelColor(1, 1); };
        button.setFocus();
        QCOMPARE(button.DrawState(), 2);
        QCOMPARE(corner(), QColor(20, 120, 80));
        // Pointer over it wins over the focus.
        QEnterEvent enter(QPointF(5, 5), QPointF(15, 15), QPointF(15, 15));
        QApplication::sendEvent(&button, &enter);
        QCOMPARE(button.DrawState(), 1);
        QCOMPARE(corner(), QColor(167, 218, 60));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&button, &leave);
        QCOMPARE(button.DrawState(), 2);
        button.clearFocus();
        QCOMPARE(button.DrawState(), 0);
        QCOMPARE(corner(), QColor(40, 182, 249));
    }

    void transparentButtonShowsItsParentBehindTheIcon() {
        QWidget parent;
        QPalette palette = parent.palette();
        palette.setColor(QPalette::Window, QColor(248, 248, 248));
        parent.setPalette(palette);
        parent.setAutoFillBackground(true);
        parent.resize(60, 60);
        CButtonST button(&parent);
        button.setGeometry(10, 10, 30, 30);
        button.DrawTransparent();
        button.SetIcon(LoadAppIcon(IDI_CLOSE), QSize(16, 16));
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        const QImage image = parent.grab().toImage();
        QCOMPARE(image.pixelColor(11, 11), QColor(248, 248, 248));
    }

    void iconsAreDrawnForTheirIds() {
        for (const int id : {IDR_MAINFRAME, IDI_MINIMIZE, IDI_CLOSE}) {
            const QIcon icon = LoadAppIcon(id);
            QVERIFY(!icon.isNull());
            QVERIFY(icon.availableSizes().contains(QSize(16, 16)));
            QVERIFY(icon.availableSizes().contains(QSize(32, 32)));
        }
        QVERIFY(LoadAppIcon(999).isNull());
        // The minimize icon is a red bar.
        const QImage bar = LoadAppIcon(IDI_MINIMIZE).pixmap(16, 16).toImage();
        QCOMPARE(bar.pixelColor(8, 11), QColor(255, 0, 0));
        QCOMPARE(bar.pixelColor(8, 4).alpha(), 0);
    }

    void exportDialogOpensInTheLastFolderElseHome() {
        // Never the working folder, wherever the program was started from.
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("exports")));
        const QString folder = dir.filePath(QStringLiteral("exports"));
        QCOMPARE(ExportStartFolder(QString()), QDir::homePath());
        QCOMPARE(ExportStartFolder(folder + QStringLiteral("/march.csv")), folder);
        QCOMPARE(ExportStartFolder(dir.filePath(QStringLiteral("gone/march.csv"))), QDir::homePath());
        const auto dialog = MakeExportFileDialog(nullptr, folder);
        QCOMPARE(dialog->directory().absolutePath(), folder);
    }

    void exportDialogIsASaveDialogForCsvOrHtml() {
        const auto dialog = MakeExportFileDialog(nullptr, QDir::homePath());
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Save As"));
        QCOMPARE(dialog->nameFilters(),
                 (QStringList{QStringLiteral("csv Files (*.csv)"), QStringLiteral("HTML report (*.html)")}));
        QCOMPARE(dialog->defaultSuffix(), QStringLiteral("csv"));
        // Choosing the HTML report makes a bare name an .html file, and back.
        dialog->selectNameFilter(QStringLiteral("HTML report (*.html)"));
        emit dialog->filterSelected(QStringLiteral("HTML report (*.html)"));
        QCOMPARE(dialog->defaultSuffix(), QStringLiteral("html"));
        emit dialog->filterSelected(QStringLiteral("csv Files (*.csv)"));
        QCOMPARE(dialog->defaultSuffix(), QStringLiteral("csv"));
        QVERIFY(!dialog->testOption(QFileDialog::DontConfirmOverwrite));
        QVERIFY2(dialog->selectedFiles().join(QLatin1Char(',')).contains(QStringLiteral("Quillet")),
                 qPrintable(dialog->selectedFiles().join(QLatin1Char(','))));
        // What the user sees in the name field once the dialog is up.
        dialog->show();
        const auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        QCOMPARE(name->text(), QStringLiteral("Quillet"));
    }

    void exportDialogAsksBeforeReplacingTheNameWithItsSuffix() {
        QTemporaryDir dir;
        QFile existing(dir.filePath(QStringLiteral("Quillet.csv")));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("earlier export\r\n");
        existing.close();

        const auto dialog = MakeExportFileDialog(nullptr, QDir::homePath());
        // Native dialogs would ask about "Quillet" only, before the suffix is appended.
        QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
        dialog->setDirectory(dir.path());
        dialog->selectFile(QStringLiteral("Quillet")); // typed without its extension
        dialog->show();
        QString question;
        const auto answerWith = [&](QMessageBox::StandardButton answer) {
            QTimer::singleShot(100, [&question, answer] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    question = box->text();
                    box->button(answer)->click();
                }
            });
        };
        answerWith(QMessageBox::No);
        static_cast<QDialog*>(dialog.get())->accept(); // the Save button
        QVERIFY2(question.contains(QStringLiteral("Quillet.csv")), qPrintable(question));
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Rejected));

        question.clear();
        answerWith(QMessageBox::Yes);
        static_cast<QDialog*>(dialog.get())->accept(); // the Save button
        QVERIFY(!question.isEmpty());
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QCOMPARE(dialog->selectedFiles(), QStringList{dir.filePath(QStringLiteral("Quillet.csv"))});
    }

    void errorBoxIsCaptionedErrorWithTheErrorIcon() {
        const ShellServices services = WithDefaults({});
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        QTimer::singleShot(100, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                title = box->windowTitle();
                text = box->text();
                icon = box->icon();
                buttons = box->standardButtons();
                box->button(QMessageBox::Ok)->click();
            }
        });
        services.messageBoxes->ShowError(nullptr, QStringLiteral("Time range seems incorrect"));
        QCOMPARE(title, QStringLiteral("Error"));
        QCOMPARE(text, QStringLiteral("Time range seems incorrect"));
        QCOMPARE(icon, QMessageBox::Critical);
        QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }

    void workerMessagesArriveInPostingOrderOnTheWindowThread() {
        Recorder receiver;
        QtMainWindowSink sink;
        sink.SetReceiver(&receiver);
        constexpr int kMessages = 3000;
        std::thread worker([&] {
            sink.Post(WM_ANALYSE_FOLDER, MAIL_SENT, 0);
            for (int i = 1; i <= kMessages; ++i) {
                sink.Post(WM_ANALYSE_PROGRESS, kMessages, i);
            }
            sink.Post(WM_ANALYSE_DONE, ANALYSE_BY_DAY, 0);
        });
        worker.join();
        WakeCounter counter;
        QCoreApplication::instance()->installEventFilter(&counter);
        QCoreApplication::sendPostedEvents(nullptr, QtMainWindowSink::WakeEventType());
        QCoreApplication::instance()->removeEventFilter(&counter);
        // A burst posted while the window thread was busy wakes it once, not once per message.
        QCOMPARE(counter.wakes, 1);
        QCOMPARE(receiver.received.size(), std::size_t{kMessages + 2});
        QCOMPARE(receiver.received.front().message, WM_ANALYSE_FOLDER);
        for (int i = 1; i <= kMessages; ++i) {
            QCOMPARE(receiver.received[static_cast<std::size_t>(i)].lParam, std::intptr_t{i});
        }
        QCOMPARE(receiver.received.back().message, WM_ANALYSE_DONE);
        for (QThread* thread : receiver.threads) {
            QCOMPARE(thread, QThread::currentThread());
        }
        // Once the window is gone, late messages go nowhere.
        sink.SetReceiver(nullptr);
        sink.Post(WM_ANALYSE_DONE, 0, 0);
        QCoreApplication::sendPostedEvents(nullptr, QtMainWindowSink::WakeEventType());
        QCOMPARE(receiver.received.size(), std::size_t{kMessages + 2});
    }

    void progressWithoutItsOwnWakeUpComesWithTheNextMessage() {
        Recorder receiver;
        QtMainWindowSink sink;
        sink.SetReceiver(&receiver);
        const auto deliver = [] { QCoreApplication::sendPostedEvents(nullptr, QtMainWindowSink::WakeEventType()); };
        sink.Post(WM_ANALYSE_FOLDER, MAIL_RECEIVED, 0);
        deliver();
        QCOMPARE(receiver.received.size(), std::size_t{1});
        // Right after a wake-up a progress message waits in the queue rather than wake the thread again
        // (unless the test was slow to get here); the run's end, which always wakes it, brings it along,
        // still first.
        sink.Post(WM_ANALYSE_PROGRESS, 2, 1);
        deliver();
        sink.Post(WM_ANALYSE_DONE, ANALYSE_BY_DAY, 0);
        deliver();
        QCOMPARE(receiver.received.size(), std::size_t{3});
        QCOMPARE(receiver.received[1].message, WM_ANALYSE_PROGRESS);
        QCOMPARE(receiver.received[2].message, WM_ANALYSE_DONE);
        sink.SetReceiver(nullptr);
    }
};

QUILLET_QTEST_MAIN(AppWidgetsTest)
#include "AppWidgetsTest.moc"
