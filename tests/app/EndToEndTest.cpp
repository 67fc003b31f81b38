// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop program end to end: the dialog started on a Maildir++ store written by the test, a run of
// the whole period, and the arrays that the chart page in the web view then holds, compared with the
// chart data script of the same run; the log says what became of the summary cache each time. And a
// setting of two stores, as the store chooser writes it: the chart shows their sum.
#include "AppTestSupport.h"

#include "Util/Log.h"
#include "app/QuilletDlg.h"
#include "core/AnalysisRun.h"
#include "core/ChartScript.h"
#include "mailstore/DiscoveryContext.h"
#include "mailstore/StoreSettingWriter.h"
#include "ui/UIContainer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

#include <cstdlib>

namespace {

struct FixtureMail {
    const char* folder; // "" the Inbox, ".Sent" the Sent folder
    const char* from;
    const char* to;
    int daysAgo;
};

// Writes a Maildir++ with an Inbox and a .Sent folder; the mails are dated relative to now.
bool WriteMaildir(const QString& root, const std::vector<FixtureMail>& mails) {
    for (const char* sub : {"", "/.Sent"}) {
        for (const char* part : {"/cur", "/new", "/tmp"}) {
            if (!QDir().mkpath(root + QString::fromLatin1(sub) + QString::fromLatin1(part))) {
                return false;
            }
        }
    }
    const QDateTime now = QDateTime::currentDateTime();
    int n = 0;
    for (const FixtureMail& mail : mails) {
        const QDateTime when = now.addDays(-mail.daysAgo).addSecs(-60 * n);
        const QString name = QStringLiteral("%1.M%2P1.fixture:2,S").arg(when.toSecsSinceEpoch()).arg(n);
        QFile file(root + QLatin1Char('/') + QString::fromLatin1(mail.folder) + QStringLiteral("/cur/") + name);
        if (!file.open(QIODevice::WriteOnly)) {
            return false;
        }
        const QByteArray text = "From: " + QByteArray(mail.from) + "\r\nTo: " + QByteArray(mail.to) +
                                "\r\nSubject: fixture " + QByteArray::number(n) +
                                "\r\nDate: " + when.toString(Qt::RFC2822Date).toLatin1() + "\r\nMessage-ID: <" +
                                QByteArray::number(n) + "@fixture>\r\n\r\nBody\r\n";
        file.write(text);
        ++n;
    }
    return true;
}

// The summary cache's lines of the log from byte `from` on.
QString CacheLog(qint64 from) {
    QFile file(QString::fromStdString(LogFilePath().string()));
    if (!file.open(QIODevice::ReadOnly) || !file.seek(from)) {
        return {};
    }
    QString lines;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.contains("summary cache")) {
            lines += QString::fromUtf8(line) + QLatin1Char('\n');
        }
    }
    return lines;
}

qint64 LogSize() {
    return QFileInfo(QString::fromStdString(LogFilePath().string())).size();
}

QString RunJavaScript(QWebEnginePage* page, const QString& script) {
    QString result;
    bool done = false;
    page->runJavaScript(script, [&](const QVariant& value) {
        result = value.toString();
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, 20000)) {
        return QStringLiteral("<no answer>");
    }
    return result;
}

const QString kArrays = QStringLiteral(
    "JSON.stringify([GeneralLabel, DataSent, DataReceived, SenderLabel, DataSender, ReceiverLabel, DataReceiver])");

bool HasColour(const QImage& image, QColor colour) {
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            if (image.pixelColor(x, y) == colour) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

class EndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void chartShowsTheCountsOfTheRun() {
        QTemporaryDir home;
        const QString maildir = home.filePath(QStringLiteral("Maildir"));
        std::vector<FixtureMail> mails;
        const char* senders[] = {"Anna <anna@example.org>", "ben@example.net", "Clara <clara@example.com>"};
        for (int i = 0; i < 12; ++i) {
            mails.push_back({"", senders[i % 3], "me@example.org", i % 4});
        }
        for (int i = 0; i < 5; ++i) {
            mails.push_back({".Sent", "me@example.org", i % 2 ? "Dora <dora@example.org>" : "emil@example.org", i});
        }
        QVERIFY(WriteMaildir(maildir, mails));
        ::setenv("MAILDIR", maildir.toLocal8Bit().constData(), 1);
        const QString cacheHome = home.filePath(QStringLiteral("cache"));
        ::setenv("XDG_CACHE_HOME", cacheHome.toLocal8Bit().constData(), 1);
        // The fixture's files are minutes old; the cache takes only settled files, as a store's are.
        for (const QString& sub : {QStringLiteral("/cur"), QStringLiteral("/.Sent/cur")}) {
            QDir dir(maildir + sub);
            for (const QString& name : dir.entryList(QDir::Files)) {
                QFile file(dir.filePath(name));
                QVERIFY(file.open(QIODevice::ReadWrite));
                QVERIFY(
                    file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
            }
        }

        ShellServices services;
        CQuilletDlg dlg(services);
        QWebEngineView* view = dlg.m_pChartView->WebView();
        QSignalSpy loads(view, &QWebEngineView::loadFinished);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        // The hidden first load shows the sample data.
        QTRY_COMPARE_WITH_TIMEOUT(loads.count(), 1, 60000);
        QVERIFY(loads.first().first().toBool());
        SaveArtefact(dlg, QStringLiteral("main-window-before-run"));

        // The script this store gives for the whole period, built by a run of its own outside the window.
        MainWindowSink* sink = g_hMainWnd;
        g_hMainWnd = nullptr;
        qint64 logFrom = LogSize();
        AnalysisThreadProc(std::make_unique<AnalysisRequest>(AnalysisRequest{0, 0, ANALYSE_BY_YEAR}));
        g_hMainWnd = sink;
        // The first run over the store writes its cache: both folders' sections.
        QString cacheLog = CacheLog(logFrom);
        QVERIFY2(cacheLog.contains(QStringLiteral("/.Sent: rebuilt, 0 of 5 messages")), qPrintable(cacheLog));
        QVERIFY2(cacheLog.contains(QStringLiteral("Maildir: rebuilt, 0 of 12 messages")), qPrintable(cacheLog));
        logFrom = LogSize();
        const std::unique_ptr<std::u16string> expected = g_chartScriptSlot.Take();
        QVERIFY(expected);
        const QString expectedScript = QString::fromStdU16String(*expected);
        QVERIFY2(expectedScript.contains(QStringLiteral("\"anna\"")), qPrintable(expectedScript));

        QTest::mouseClick(&dlg.m_rbWholePeriod, Qt::LeftButton);
        QTest::mouseClick(&dlg.m_btnStart, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(loads.count(), 2, 60000);
        // The window's run took every message from the cache.
        cacheLog = CacheLog(logFrom);
        QVERIFY2(cacheLog.contains(QStringLiteral("/.Sent: used, 5 of 5 messages")), qPrintable(cacheLog));
        QVERIFY2(cacheLog.contains(QStringLiteral("Maildir: used, 12 of 12 messages")), qPrintable(cacheLog));
        QVERIFY(loads.last().first().toBool());
        QVERIFY(dlg.m_pChartView->isVisible());
        QCOMPARE(dlg.m_pChartView->geometry(), QRect(30, 130, 760, 400));

        const QString shown = RunJavaScript(view->page(), kArrays);
        const QString wanted =
            RunJavaScript(view->page(), QStringLiteral("(function () {\n") + expectedScript +
                                            QStringLiteral("\nreturn ") + kArrays + QStringLiteral(";\n})()"));
        QVERIFY(!wanted.isEmpty());
        QCOMPARE(shown, wanted);
        // 12 received and 5 sent mails over the years shown.
        QCOMPARE(RunJavaScript(view->page(), QStringLiteral("String(DataReceived.reduce((a, b) => a + b, 0))")),
                 QStringLiteral("12"));
        QCOMPARE(RunJavaScript(view->page(), QStringLiteral("String(DataSent.reduce((a, b) => a + b, 0))")),
                 QStringLiteral("5"));

        // The General chart is drawn: both bar colours appear once the animation has run.
        QImage chart;
        QTRY_VERIFY_WITH_TIMEOUT(
            (chart = dlg.m_pChartView->grab().toImage(),
             HasColour(chart, QColor(0xF7, 0x46, 0x4A)) && HasColour(chart, QColor(0x4D, 0x53, 0x60))),
            20000);
        // The bars grow for about a second; the screenshot shows them at full height.
        QTest::qWait(2500);
        SaveArtefact(dlg, QStringLiteral("main-window-after-run"));
        QCOMPARE(dlg.m_progress.DisplayedText(), QStringLiteral("100%"));

        // A cache file left with zeros (a power loss after it was written): ignored, said in the log,
        // the same chart, and the file written anew.
        const QStringList caches =
            QDir(cacheHome + QStringLiteral("/quillet")).entryList({QStringLiteral("*.summary")});
        QCOMPARE(caches.size(), 1);
        QFile cache(cacheHome + QStringLiteral("/quillet/") + caches.first());
        QVERIFY(cache.open(QIODevice::ReadWrite));
        const qint64 cacheBytes = cache.size();
        QVERIFY(cache.write(QByteArray(cacheBytes, '\0')) == cacheBytes);
        cache.close();
        logFrom = LogSize();
        QTest::mouseClick(&dlg.m_btnStart, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(loads.count(), 3, 60000);
        cacheLog = CacheLog(logFrom);
        QVERIFY2(cacheLog.contains(QStringLiteral("/.Sent: ignored, damaged")), qPrintable(cacheLog));
        QVERIFY2(cacheLog.contains(QStringLiteral("/.Sent: rebuilt, 0 of 5 messages")), qPrintable(cacheLog));
        QCOMPARE(RunJavaScript(view->page(), kArrays), wanted);
        QVERIFY(cache.open(QIODevice::ReadOnly));
        QVERIFY(cache.read(8) == QByteArray("QLSUMMRY"));
    }

    // Two Maildirs named by the setting file, one line each as the chooser writes them: the run reads
    // both, the chart holds their sum, and the store's line names both before and after the run.
    void aSettingOfTwoStoresChartsTheirSum() {
        QTemporaryDir home;
        const QString work = home.filePath(QStringLiteral("Work"));
        const QString private_ = home.filePath(QStringLiteral("Private"));
        std::vector<FixtureMail> workMails;
        std::vector<FixtureMail> privateMails;
        for (int i = 0; i < 7; ++i) {
            workMails.push_back({"", "Anna <anna@example.org>", "me@example.org", i % 3});
        }
        for (int i = 0; i < 2; ++i) {
            workMails.push_back({".Sent", "me@example.org", "ben@example.net", i});
        }
        for (int i = 0; i < 4; ++i) {
            privateMails.push_back({"", "clara@example.com", "me@example.org", i});
        }
        for (int i = 0; i < 3; ++i) {
            privateMails.push_back({".Sent", "me@example.org", "Dora <dora@example.org>", i});
        }
        QVERIFY(WriteMaildir(work, workMails));
        QVERIFY(WriteMaildir(private_, privateMails));
        const QString config = home.filePath(QStringLiteral("config"));
        const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
        const QByteArray oldCache = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
        qputenv("XDG_CACHE_HOME", home.filePath(QStringLiteral("cache")).toLocal8Bit());
        const auto restore = qScopeGuard([&] {
            oldConfig.isEmpty() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", oldConfig);
            oldCache.isEmpty() ? qunsetenv("XDG_CACHE_HOME") : qputenv("XDG_CACHE_HOME", oldCache);
        });
        std::string error;
        QVERIFY2(mailstore::WriteStoreSettings(
                     mailstore::SystemEnvironment(),
                     {mailstore::StoreLocation(mailstore::StoreLocation::Kind::Maildir, work.toStdString()),
                      mailstore::StoreLocation(mailstore::StoreLocation::Kind::Maildir, private_.toStdString())},
                     mailstore::FolderScope::InboxAndSent, error),
                 error.c_str());

        ShellServices services;
        CQuilletDlg dlg(services);
        QWebEngineView* view = dlg.m_pChartView->WebView();
        QSignalSpy loads(view, &QWebEngineView::loadFinished);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QTRY_COMPARE_WITH_TIMEOUT(loads.count(), 1, 60000);
        QVERIFY2(dlg.m_lblStore.toolTip().startsWith(QStringLiteral("Mail to read: 2 stores, summed: maildir:") + work +
                                                     QStringLiteral(" + maildir:") + private_),
                 qPrintable(dlg.m_lblStore.toolTip()));
        QTest::mouseClick(&dlg.m_rbWholePeriod, Qt::LeftButton);
        QTest::mouseClick(&dlg.m_btnStart, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(loads.count(), 2, 60000);
        QCOMPARE(RunJavaScript(view->page(), QStringLiteral("String(DataReceived.reduce((a, b) => a + b, 0))")),
                 QStringLiteral("11"));
        QCOMPARE(RunJavaScript(view->page(), QStringLiteral("String(DataSent.reduce((a, b) => a + b, 0))")),
                 QStringLiteral("5"));
        // The contacts of both stores.
        const QString senders = RunJavaScript(view->page(), QStringLiteral("JSON.stringify(SenderLabel)"));
        QVERIFY2(senders.contains(QStringLiteral("anna")) && senders.contains(QStringLiteral("clara")),
                 qPrintable(senders));
        QVERIFY2(dlg.m_lblStore.toolTip().startsWith(QStringLiteral("Mail read: 2 stores, summed\n1. ") + work),
                 qPrintable(dlg.m_lblStore.toolTip()));
        QVERIFY2(dlg.m_lblStore.toolTip().contains(QStringLiteral("\n2. ") + private_),
                 qPrintable(dlg.m_lblStore.toolTip()));
        SaveArtefact(dlg, QStringLiteral("main-window-two-stores"));
    }
};

QUILLET_QTEST_MAIN(EndToEndTest)
#include "EndToEndTest.moc"
