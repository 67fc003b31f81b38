// SPDX-License-Identifier: GPL-3.0-or-later
// The keyring path of the IMAP store against a real gnome-keyring-daemon in a private D-Bus session
// (keyring_session.sh starts both): a password stored the way other programs store it is found by
// server and user, and the account is counted over TLS with it; a password we store is found by
// other programs; quillet-report does the same as a user runs it, and counts what the server counts.
#include "ImapTestSupport.h"

#include "mailstore/StoreProblem.h"
#include "mailstore/imap/ImapCredentials.h"
#include "mailstore/imap/ImapStore.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace mailstore;
using namespace imaptest;

namespace {

constexpr int kInboxCount = 60;
constexpr int kSentCount = 12;

class ImapKeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            GTEST_SKIP() << "no D-Bus session: run through keyring_session.sh";
        }
        ::setenv("HOME", m_dir.path().c_str(), 1); // no ~/.netrc
        TakeStoreProblem();
        const std::string why = m_server.Start();
        if (!why.empty()) {
            if (!m_server.Available()) {
                GTEST_SKIP() << why;
            }
            FAIL() << why;
        }
        RawImap filler(m_server.plainPort(), "tester", "secret");
        ASSERT_TRUE(filler.ok()) << m_server.Log();
        ASSERT_TRUE(filler.Append("INBOX", MakeMessages(0, kInboxCount)));
        ASSERT_TRUE(filler.Append(Dovecot::kSentName, MakeMessages(100, kSentCount)));
    }

    ImapAccount Account() {
        ImapAccount a;
        a.security = ImapAccount::Security::Tls;
        a.user = "tester";
        a.host = "127.0.0.1";
        a.port = static_cast<std::uint16_t>(m_server.tlsPort());
        a.caFile = m_server.certificates().caCert;
        a.timeout = std::chrono::seconds(20);
        return a;
    }

    static int SecretTool(const std::vector<std::string>& args, const std::string& input, std::string& out) {
        std::vector<std::string> argv = {"/usr/bin/secret-tool"};
        argv.insert(argv.end(), args.begin(), args.end());
        const ChildResult r = RunChild(argv, {}, input);
        out = r.out;
        return r.status;
    }

    static std::uint32_t Rows(Folder& folder) {
        const std::unique_ptr<ContentsTable> table = folder.GetContentsTable();
        std::uint32_t rows = 0;
        std::uint32_t read = 0;
        if (table && table->GetRowCount(rows)) {
            std::vector<EntryId> one;
            while (read < rows && table->QueryRows(1, one) && one.size() == 1 && folder.OpenEntry(one[0])) {
                ++read;
            }
        }
        return read;
    }

    TempDir m_dir;
    Dovecot m_server{m_dir.path()};
};

TEST_F(ImapKeyringTest, PasswordFromTheKeyringCountsTheAccountOverTls) {
    EXPECT_EQ(LookupKeyringPassword("127.0.0.1", "tester"), std::nullopt);
    std::string out;
    ASSERT_EQ(SecretTool({"store", "--label=Mail", "xdg:schema", "org.gnome.keyring.NetworkPassword", "server",
                          "127.0.0.1", "user", "tester", "protocol", "imap"},
                         "secret", out),
              0);
    // Found by server and user; another user of the same server is not given it.
    EXPECT_EQ(LookupKeyringPassword("127.0.0.1", "tester"), "secret");
    EXPECT_EQ(LookupKeyringPassword("127.0.0.1", "somebody"), std::nullopt);

    const std::unique_ptr<Store> store = OpenImapStore(Account());
    ASSERT_NE(store, nullptr) << TakeStoreProblem().value_or(StoreProblem{}).message;
    const std::unique_ptr<Folder> sent = store->OpenSentItems();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(Rows(*sent), static_cast<std::uint32_t>(kSentCount));
    const std::unique_ptr<Folder> inbox = store->OpenInbox();
    ASSERT_NE(inbox, nullptr);
    EXPECT_EQ(Rows(*inbox), static_cast<std::uint32_t>(kInboxCount));

    // quillet-report, with no password but the keyring's.
    const fs::path csv = m_dir.path() / "counts.csv";
    const ChildResult r =
        RunChild({QUILLET_REPORT_PATH, "--store", "imap://tester@127.0.0.1:" + std::to_string(m_server.tlsPort()),
                  "--ca-file", m_server.certificates().caCert.string(), "--whole", "--csv", csv.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(std::to_string(kInboxCount + kSentCount) + " messages read"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    // The counts exported are the server's own (SEARCH ALL of each folder).
    RawImap checker(m_server.plainPort(), "tester", "secret");
    const std::optional<std::pair<int, int>> inboxCount = checker.Counts("INBOX");
    const std::optional<std::pair<int, int>> sentCount = checker.Counts(Dovecot::kSentName);
    ASSERT_TRUE(inboxCount && sentCount);
    EXPECT_EQ(SentAndReceivedInCsv(ReadFile(csv)), std::make_pair(sentCount->first, inboxCount->first));
}

TEST_F(ImapKeyringTest, StoredPasswordIsFoundByOtherPrograms) {
    std::string error;
    ASSERT_TRUE(StoreKeyringPassword("imap.example.org", "me", "p\xc3\xa4ss word", error)) << error;
    std::string out;
    ASSERT_EQ(SecretTool({"lookup", "server", "imap.example.org", "user", "me", "protocol", "imap"}, "", out), 0);
    EXPECT_EQ(out, "p\xc3\xa4ss word");
    EXPECT_EQ(LookupKeyringPassword("imap.example.org", "me"), "p\xc3\xa4ss word");
}

} // namespace
