// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop's keyring path against a real gnome-keyring-daemon in a private D-Bus session
// (tests/imap/keyring_session.sh starts both) and a real Dovecot over TLS with a CA made by the test:
// the store setting names the account, the password dialog is answered "store it in the keyring", the
// run counts what the server itself counts, other programs then find the password where they look for
// it, and the next start counts again without asking.
#include "AppTestSupport.h"

#include "ImapTestSupport.h"
#include "app/QuilletDlg.h"
#include "mailstore/StoreProblem.h"
#include "mailstore/imap/ImapCredentials.h"

#include <QScopeGuard>
#include <QtTest>

#include <cstdlib>

namespace {

using namespace imaptest;

constexpr int kInboxCount = 45;
constexpr int kSentCount = 9;

} // namespace

class AppKeyringTest : public QObject {
    Q_OBJECT

private slots:
    void aPasswordKeptInTheKeyringIsFoundByTheNextStart() {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            QSKIP("no D-Bus session: run through tests/imap/keyring_session.sh");
        }
        TempDir dir;
        Dovecot server(dir.path());
        const std::string why = server.Start();
        if (!why.empty()) {
            if (!server.Available()) {
                QSKIP(why.c_str());
            }
            QFAIL(why.c_str());
        }
        RawImap filler(server.plainPort(), "tester", "secret");
        QVERIFY2(filler.ok(), server.Log().c_str());
        QVERIFY(filler.Append("INBOX", MakeMessages(0, kInboxCount)));
        QVERIFY(filler.Append(Dovecot::kSentName, MakeMessages(100, kSentCount)));
        // The independent count: the server's own SEARCH ALL of each folder.
        const std::optional<std::pair<int, int>> inbox = filler.Counts("INBOX");
        const std::optional<std::pair<int, int>> sent = filler.Counts(Dovecot::kSentName);
        QVERIFY(inbox && sent);
        QCOMPARE(inbox->first, kInboxCount);

        // The account as a user who never opened a terminal names it: in the setting file.
        const fs::path config = dir.path() / "config";
        WriteFile(config / "quillet/store", "imap://tester@127.0.0.1:" + std::to_string(server.tlsPort()) +
                                                "\nca-file = " + server.certificates().caCert.string() + "\n");
        const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.string()));
        const auto restore = qScopeGuard([&] {
            qputenv("XDG_CONFIG_HOME", oldConfig);
            mailstore::SetPasswordPrompt(nullptr);
        });
        QVERIFY(!mailstore::LookupKeyringPassword("127.0.0.1", "tester"));

        RecordingMessageBoxes boxes;
        ScriptedPasswordAsker asker;
        asker.answer = PasswordAnswer{"secret", true};
        ScriptedChooser chooser;
        // The keyring, the environment and the worker are the real ones.
        ShellServices services;
        services.messageBoxes = &boxes;
        services.passwordAsker = &asker;
        services.saveFileChooser = &chooser;

        const auto countOneStart = [&](const fs::path& csv) -> std::pair<int, int> {
            CQuilletDlg dlg(services);
            dlg.show();
            if (!QTest::qWaitForWindowExposed(&dlg)) {
                return {-1, -1};
            }
            QTest::mouseClick(&dlg.m_rbWholePeriod, Qt::LeftButton);
            chooser.answer = QString::fromStdString(csv.string());
            QTest::mouseClick(&dlg.m_btnExport, Qt::LeftButton);
            if (!QTest::qWaitFor([&] { return dlg.m_bAnalysing == 0; }, 60000)) {
                return {-2, -2};
            }
            return SentAndReceivedInCsv(ReadFile(csv));
        };

        const std::pair<int, int> first = countOneStart(dir.path() / "first.csv");
        QCOMPARE(asker.asked, 1);
        QCOMPARE(asker.accounts, QStringList{QStringLiteral("tester@127.0.0.1")});
        QVERIFY2(boxes.shown.isEmpty(), qPrintable(boxes.shown.join(QLatin1Char('\n'))));
        QCOMPARE(first, std::make_pair(sent->first, inbox->first));

        // Kept under the schema other programs (and the lookup) use: server, user and protocol.
        const ChildResult lookup =
            RunChild({"/usr/bin/secret-tool", "lookup", "server", "127.0.0.1", "user", "tester", "protocol", "imap"});
        QCOMPARE(lookup.status, 0);
        QCOMPARE(lookup.out, std::string("secret"));
        QCOMPARE(mailstore::LookupKeyringPassword("127.0.0.1", "tester"), std::optional<std::string>("secret"));

        // The next start (the first one's password gone with it) finds the keyring's and asks nothing.
        mailstore::SetPasswordPrompt(nullptr);
        const std::pair<int, int> second = countOneStart(dir.path() / "second.csv");
        QCOMPARE(asker.asked, 1);
        QVERIFY2(boxes.shown.isEmpty(), qPrintable(boxes.shown.join(QLatin1Char('\n'))));
        QCOMPARE(second, first);
        QVERIFY(!mailstore::TakeStoreProblem());
    }
};

QUILLET_QTEST_MAIN(AppKeyringTest)
#include "AppKeyringTest.moc"
