// SPDX-License-Identifier: GPL-3.0-or-later
// The IMAP store against a real Dovecot on 127.0.0.1: filled over APPEND with generated messages, read
// in the clear, over TLS and with STARTTLS, its counts compared with what the generator says; the
// certificate checks; a wrong password; the server's answer cut or stalled by a proxy; and broken
// answers from a scripted server. Also quillet-report as a user runs it against the same server.
#include "ImapTestSupport.h"

#include "mailstore/StoreProblem.h"
#include "mailstore/cache/SummaryCache.h"
#include "mailstore/headers/HeaderDecode.h"
#include "mailstore/headers/TextCodec.h"
#include "mailstore/imap/ImapCredentials.h"
#include "mailstore/imap/ImapStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

using namespace mailstore;
using namespace imaptest;

namespace {

// The three folders hold different numbers of messages, so a row count alone tells which one was
// opened: opening the decoy by mistake would give 5 rows where 40 are expected.
constexpr int kInboxCount = 150;
// The cut-connection test looks for the literal text "of 40" in the problem message, so a change
// here has to be made there too.
constexpr int kSentCount = 40;
constexpr int kDecoyCount = 5;
// The access token the test's OAuth endpoint takes for "tester".
constexpr const char* kGoodToken = "ya29.good-token-of-tester";

// Walk reads the answers by position: index 4 must stay the sender's address and index 5 the
// delivery time, and the length 6 is repeated in its calls.
const std::uint32_t kTags[6] = {PR_DISPLAY_TO_W,  PR_RECEIVED_BY_NAME_W,     PR_RECEIVED_BY_EMAIL_ADDRESS_W,
                                PR_SENDER_NAME_W, PR_SENDER_EMAIL_ADDRESS_W, PR_MESSAGE_DELIVERY_TIME};

// What a test compares of one message. A time of -1 means that no delivery time came back, as for
// a scripted message whose header has no date.
struct Seen {
    std::string sender;
    std::int64_t unix = -1;
    // Orders by sender and then by time, over the same two fields that operator== compares, so
    // binary_search finds a value exactly when an equal one is in the list.
    friend bool operator<(const Seen& a, const Seen& b) {
        return std::tie(a.sender, a.unix) < std::tie(b.sender, b.unix);
    }
    friend bool operator==(const Seen&, const Seen&) = default;
};

// Moves the start from the FileTime epoch to 1970 and drops any fraction of a second:
// kUnixEpochTicks plus five and a half times kTicksPerSecond gives 5.
std::int64_t ToUnix(FileTime t) {
    return static_cast<std::int64_t>((t - kUnixEpochTicks) / kTicksPerSecond);
}

// What one pass over a folder gave. A pass that breaks off sets failed and leaves ended false, so
// the two are never true together; both stay false when the folder gives no table.
struct WalkResult {
    bool tableOpened = false;
    // The count the table announces before any row is read; seen can be shorter if the transfer
    // breaks off.
    std::uint32_t rowCount = 0;
    std::vector<Seen> seen;
    bool ended = false; // QueryRows gave the end of the table after the counted rows
    bool failed = false;
};

// Walks a folder as the analysis does; `beforeRow(i)` runs before row i is asked for.
template <typename BeforeRow> WalkResult Walk(Folder& folder, BeforeRow beforeRow) {
    // No table leaves the defaults in place, so a caller that expects either ended or failed to be
    // true still notices.
    WalkResult result;
    std::unique_ptr<ContentsTable> table = folder.GetContentsTable();
    if (!table) {
        return result;
    }
    result.tableOpened = true;
    EXPECT_TRUE(table->SetColumns(PR_ENTRYID));
    EXPECT_TRUE(table->GetRowCount(result.rowCount));
    for (std::uint32_t i = 0; i < result.rowCount; ++i) {
        // The hook runs before the query that may block, which lets a test start something that
        // acts while the row is being waited for.
        beforeRow(i);
        std::vector<EntryId> rows;
        // Rows are asked for one at a time, so a break in the transfer loses none of the rows
        // before it. An empty answer counts as a failure here, since the announced count promised
        // another row.
        if (!table->QueryRows(1, rows) || rows.size() != 1) {
            // The early return keeps the rows read so far, in the order they arrived: the sort at
            // the end is not reached.
            result.failed = true;
            return result;
        }
        std::unique_ptr<Message> message = folder.OpenEntry(rows[0]);
        EXPECT_NE(message, nullptr);
        // A row that cannot be opened fails the test through the EXPECT above, but the walk goes
        // on, so the comparison afterwards also shows which messages are absent.
        if (!message) {
            continue;
        }
        std::vector<PropValue> values;
        // Any result but Error is accepted, because a message may lack some of the six properties
        // and still be read.
        EXPECT_NE(message->GetProps(kTags, 6, values), PropsResult::Error);
        Seen one;
        // The tag is compared before the value is used: a slot whose tag differs from the one
        // asked for does not hold that property, and the field then keeps its default.
        if (values.size() == 6 && values[4].tag == kTags[4]) {
            one.sender = Utf16ToUtf8(values[4].text);
        }
        if (values.size() == 6 && values[5].tag == kTags[5]) {
            one.unix = ToUnix(values[5].time);
        }
        result.seen.push_back(one);
    }
    // One query past the counted rows must succeed and give nothing. A false return would mean a
    // failure, and a row would mean that the announced count was too low.
    std::vector<EntryId> rest;
    result.ended = table->QueryRows(1, rest) && rest.empty();
    // Sorted as Expected sorts its list, so the order in which the server sends the messages does
    // not matter.
    std::sort(result.seen.begin(), result.seen.end());
    return result;
}

// The plain walk, for tests that have nothing to do between rows.
WalkResult Walk(Folder& folder) {
    return Walk(folder, [](std::uint32_t) {});
}

// The list a complete walk must equal. Duplicates are kept, so a message read twice or left out
// makes the two lists differ even if its sender and time occur elsewhere.
std::vector<Seen> Expected(const std::vector<TestMessage>& messages) {
    std::vector<Seen> out;
    for (const TestMessage& m : messages) {
        out.push_back({m.senderAddress, m.deliveryUnix});
    }
    std::sort(out.begin(), out.end());
    return out;
}

class ImapDovecotTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", m_dir.path().c_str(), 1); // no ~/.netrc of the developer's
        TakeStoreProblem();
        const std::string why = m_server.Start();
        if (!why.empty()) {
            if (!m_server.Available()) {
                GTEST_SKIP() << why;
            }
            FAIL() << why;
        }
        m_inbox = MakeMessages(0, kInboxCount);
        m_sent = MakeMessages(1000, kSentCount);
        RawImap filler(m_server.plainPort(), "tester", "secret");
        ASSERT_TRUE(filler.ok()) << m_server.Log();
        ASSERT_TRUE(filler.Append("INBOX", m_inbox)) << m_server.Log();
        ASSERT_TRUE(filler.Append(Dovecot::kSentName, m_sent)) << m_server.Log();
        ASSERT_TRUE(filler.Append(Dovecot::kDecoyName, MakeMessages(5000, kDecoyCount))) << m_server.Log();
    }
    void TearDown() override {
        SetStoreStopFlag(nullptr);
        SetSummaryCacheEnabled(true);
        TakeStoreProblem();
    }

    // A working account on the fixture's server, which the tests then spoil in one respect. With
    // withCa false no CA file is named, so the server's certificate has nothing to be checked
    // against but the defaults.
    ImapAccount Account(ImapAccount::Security security, bool withCa = true) {
        ImapAccount a;
        a.security = security;
        a.user = "tester";
        a.host = "127.0.0.1";
        // STARTTLS shares the plain port, because that connection begins in the clear and is
        // upgraded afterwards; implicit TLS alone needs the other port.
        a.port = static_cast<std::uint16_t>(security == ImapAccount::Security::Tls ? m_server.tlsPort()
                                                                                   : m_server.plainPort());
        if (withCa) {
            a.caFile = m_server.certificates().caCert;
        }
        // echo ends its output with a newline that is not part of the password, so a successful
        // login also shows that the line end was dropped.
        a.passwordCommand = "echo secret";
        a.timeout = std::chrono::seconds(20);
        return a;
    }

    // Every message is still unseen: reading never changed a flag.
    void ExpectUnseen() {
        // A separate connection asks the server itself. Both numbers of the pair are the same
        // because the appended messages start unseen, so a single flag set by reading would make
        // them differ.
        RawImap checker(m_server.plainPort(), "tester", "secret");
        EXPECT_EQ(checker.Counts("INBOX"), (std::pair<int, int>(kInboxCount, kInboxCount)));
        EXPECT_EQ(checker.Counts(Dovecot::kSentName), (std::pair<int, int>(kSentCount, kSentCount)));
    }

    // The order of these members matters: the server is built from the directory's path and the
    // token endpoint's port, and as members are destroyed in reverse, it goes away before both.
    TempDir m_dir;
    IntrospectionServer m_tokens{kGoodToken, "tester"};
    Dovecot m_server{m_dir.path(), m_tokens.port()};
    std::vector<TestMessage> m_inbox;
    std::vector<TestMessage> m_sent;
};

TEST_F(ImapDovecotTest, CountsEqualTheAppendedMessagesInEachSecurity) {
    // The three rounds read the same mailboxes, so the later ones would also notice if an earlier
    // one had changed the messages.
    for (const auto security :
         {ImapAccount::Security::Plain, ImapAccount::Security::Tls, ImapAccount::Security::StartTls}) {
        SCOPED_TRACE(static_cast<int>(security));
        const std::unique_ptr<Store> store = OpenImapStore(Account(security));
        // The streamed part is evaluated only when the assertion fails, so on success
        // TakeStoreProblem is not called here and a problem would still be there for the check at
        // the end of the round.
        ASSERT_NE(store, nullptr) << TakeStoreProblem().value_or(StoreProblem{}).message << m_server.Log();
        // The \Sent mailbox under its Russian name, not the decoy named "Sent".
        const std::unique_ptr<Folder> sent = store->OpenSentItems();
        ASSERT_NE(sent, nullptr);
        const WalkResult sentWalk = Walk(*sent);
        EXPECT_EQ(sentWalk.rowCount, static_cast<std::uint32_t>(kSentCount));
        EXPECT_TRUE(sentWalk.ended);
        EXPECT_EQ(sentWalk.seen, Expected(m_sent));
        const std::unique_ptr<Folder> inbox = store->OpenInbox();
        ASSERT_NE(inbox, nullptr);
        const WalkResult inboxWalk = Walk(*inbox);
        EXPECT_EQ(inboxWalk.rowCount, static_cast<std::uint32_t>(kInboxCount));
        EXPECT_TRUE(inboxWalk.ended);
        EXPECT_EQ(inboxWalk.seen, Expected(m_inbox));
        // A complete read must leave no problem behind, not even one that did not stop the walk.
        EXPECT_EQ(TakeStoreProblem(), std::nullopt);
    }
    // Checked once, after three full reads of both folders.
    ExpectUnseen();
}

TEST_F(ImapDovecotTest, CertificateMustBeTrustedAndNameTheServer) {
    struct Case {
        const char* name;
        ImapAccount account;
    };
    ImapAccount noCa = Account(ImapAccount::Security::Tls, false);
    ImapAccount noCaStartTls = Account(ImapAccount::Security::StartTls, false);
    // The certificate names 127.0.0.1, not localhost.
    ImapAccount otherName = Account(ImapAccount::Security::Tls);
    // The same server on the same port with the right CA, so the name is the one thing that can
    // fail.
    otherName.host = "localhost";
    ImapAccount otherCa = Account(ImapAccount::Security::Tls);
    std::string error;
    // A second CA is made in a directory of its own, so the files the running server uses are not
    // overwritten. It is well formed but did not sign the server's certificate.
    const std::optional<TestCertificates> stranger = MakeCertificates(m_dir.path() / "stranger", error);
    ASSERT_TRUE(stranger) << error;
    otherCa.caFile = stranger->caCert;
    for (const Case& c : {Case{"no CA", noCa}, Case{"STARTTLS, no CA", noCaStartTls}, Case{"other name", otherName},
                          Case{"another CA", otherCa}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OpenImapStore(c.account), nullptr);
        // Taking the problem also clears it, so the next case cannot pass on the problem of this
        // one.
        const std::optional<StoreProblem> problem = TakeStoreProblem();
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->kind, StoreProblem::Kind::Untrusted) << problem->message;
        EXPECT_NE(problem->message.find("not trusted"), std::string::npos) << problem->message;
    }
    ImapAccount missingCa = Account(ImapAccount::Security::Tls);
    missingCa.caFile = m_dir.path() / "nowhere.pem";
    EXPECT_EQ(OpenImapStore(missingCa), nullptr);
    // With value_or a missing problem becomes a default one, in which the text is not found: the
    // check fails instead of reading an empty optional.
    EXPECT_NE(TakeStoreProblem().value_or(StoreProblem{}).message.find("nowhere.pem"), std::string::npos);
}

TEST_F(ImapDovecotTest, WrongPasswordIsToldAndNeverShown) {
    ImapAccount account = Account(ImapAccount::Security::Tls);
    account.passwordCommand = "echo 'not-the-secret'";
    EXPECT_EQ(OpenImapStore(account), nullptr);
    const std::optional<StoreProblem> problem = TakeStoreProblem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->kind, StoreProblem::Kind::WrongPassword) << problem->message;
    EXPECT_EQ(problem->message.find("not-the-secret"), std::string::npos) << problem->message;

    // A command that fails is told apart from a password the server refused, though the store
    // fails to open in both cases.
    account.passwordCommand = "exit 4";
    EXPECT_EQ(OpenImapStore(account), nullptr);
    EXPECT_NE(TakeStoreProblem().value_or(StoreProblem{}).message.find("password command failed"), std::string::npos);
}

// The store chooser's account form: a login is tried with the password typed, and each failure is
// told in the server's words where it gave any; nothing is noted for a run, and no other source of a
// password is asked.
TEST_F(ImapDovecotTest, LoginCheckTellsEachFailureInTheServersWords) {
    ImapAccount noCa = Account(ImapAccount::Security::StartTls, false);
    ImapAccount nobody = Account(ImapAccount::Security::Plain);
    nobody.port = static_cast<std::uint16_t>(FreePort());
    nobody.timeout = std::chrono::seconds(5);
    struct Case {
        const char* name;
        ImapAccount account;
        std::string password;
        std::optional<StoreProblem::Kind> kind;
        std::string words;
    };
    const Case cases[] = {
        {"TLS", Account(ImapAccount::Security::Tls), "secret", std::nullopt, ""},
        {"STARTTLS", Account(ImapAccount::Security::StartTls), "secret", std::nullopt, ""},
        {"plain on the loopback", Account(ImapAccount::Security::Plain), "secret", std::nullopt, ""},
        // Dovecot's own answer to a wrong password.
        {"wrong password", Account(ImapAccount::Security::Tls), "wrong", StoreProblem::Kind::WrongPassword,
         "Authentication failed"},
        {"certificate of an unknown CA", noCa, "secret", StoreProblem::Kind::Untrusted, "not trusted"},
        {"nobody listens", nobody, "secret", StoreProblem::Kind::Unreachable, "127.0.0.1"},
    };
    int asked = 0;
    SetPasswordPrompt([&asked](const std::string&, const std::string&) -> std::optional<std::string> {
        ++asked;
        return std::string("secret");
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreProblem problem;
        const bool ok = CheckImapLogin(c.account, c.password, problem);
        EXPECT_EQ(ok, !c.kind.has_value()) << problem.message;
        if (c.kind) {
            EXPECT_EQ(problem.kind, *c.kind) << problem.message;
            EXPECT_NE(problem.message.find(c.words), std::string::npos) << problem.message;
            EXPECT_EQ(problem.message.find(c.password), std::string::npos) << problem.message;
        }
        // The probe alone needs no password: it fails only where the server or its certificate does.
        StoreProblem probed;
        const bool reached = ProbeImapServer(c.account, probed);
        const bool serverFault = c.kind && *c.kind != StoreProblem::Kind::WrongPassword;
        EXPECT_EQ(reached, !serverFault) << probed.message;
    }
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(TakeStoreProblem(), std::nullopt);
    SetPasswordPrompt(nullptr);
}

// A run asks for no password before the server has answered: a server that does not answer, or one
// whose certificate is refused, is told without the prompt (or the password command) being asked.
TEST_F(ImapDovecotTest, NoPasswordIsSoughtBeforeTheServerAnswers) {
    const fs::path asked = m_dir.path() / "command-ran";
    ImapAccount nobody = Account(ImapAccount::Security::Plain);
    nobody.port = static_cast<std::uint16_t>(FreePort());
    nobody.timeout = std::chrono::seconds(5);
    ImapAccount untrusted = Account(ImapAccount::Security::Tls, false);
    for (ImapAccount* account : {&nobody, &untrusted}) {
        account->passwordCommand = "touch '" + asked.string() + "'; echo secret";
        EXPECT_EQ(OpenImapStore(*account), nullptr);
        const std::optional<StoreProblem> problem = TakeStoreProblem();
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->kind, StoreProblem::Kind::NoPassword) << problem->message;
        EXPECT_FALSE(fs::exists(asked)) << problem->message;
    }
    // Once the server answers, the command gives the password as before.
    ImapAccount good = Account(ImapAccount::Security::Tls);
    good.passwordCommand = "touch '" + asked.string() + "'; echo secret";
    EXPECT_NE(OpenImapStore(good), nullptr) << TakeStoreProblem().value_or(StoreProblem{}).message;
    EXPECT_TRUE(fs::exists(asked));
}

TEST_F(ImapDovecotTest, OAuthTokenFromTheCommandLogsInAndARefusedOneIsTold) {
    ImapAccount account = Account(ImapAccount::Security::Tls);
    // Account sets a password command; it is emptied so that the login can come from the token
    // alone.
    account.passwordCommand.clear();
    account.tokenCommand = std::string("echo ") + kGoodToken;
    {
        const std::unique_ptr<Store> store = OpenImapStore(account);
        ASSERT_NE(store, nullptr) << TakeStoreProblem().value_or(StoreProblem{}).message << m_server.Log();
        const std::unique_ptr<Folder> inbox = store->OpenInbox();
        ASSERT_NE(inbox, nullptr);
        EXPECT_EQ(Walk(*inbox).seen, Expected(m_inbox));
    }
    // Dovecot asked the endpoint about the token the command gave (XOAUTH2, which it offers first).
    EXPECT_EQ(m_tokens.Asked(), std::vector<std::string>{kGoodToken});
    EXPECT_NE(m_server.Log().find("method=XOAUTH2"), std::string::npos) << m_server.Log();

    // A token the endpoint does not know: the server's challenge is answered and its reason told;
    // the token itself is never part of the message.
    account.tokenCommand = "printf 'expired-token-123\\n'";
    EXPECT_EQ(OpenImapStore(account), nullptr);
    std::optional<StoreProblem> problem = TakeStoreProblem();
    ASSERT_TRUE(problem);
    // A refused token has the same kind as a refused password; only the message tells them apart.
    EXPECT_EQ(problem->kind, StoreProblem::Kind::WrongPassword) << problem->message;
    EXPECT_NE(problem->message.find("refused the OAuth token of tester"), std::string::npos) << problem->message;
    EXPECT_NE(problem->message.find("\"status\":\"401\""), std::string::npos) << problem->message;
    EXPECT_EQ(problem->message.find("expired-token-123"), std::string::npos) << problem->message;
    EXPECT_EQ(m_tokens.Asked().back(), "expired-token-123");

    // A token command that fails is told as such, before any connection.
    account.tokenCommand = "exit 5";
    EXPECT_EQ(OpenImapStore(account), nullptr);
    problem = TakeStoreProblem();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->message.find("the token command failed (exit status 5)"), std::string::npos) << problem->message;
    // One question for the good token and one for the expired one. A third would mean that a login
    // was tried although the command had failed.
    EXPECT_EQ(m_tokens.Asked().size(), 2u);
}

TEST_F(ImapDovecotTest, OAuthBearerWhereTheServerOffersNoXOAuth2) {
    TempDir dir;
    // A second server with its own directory, sharing the fixture's token endpoint, so the same
    // good token is valid on both.
    Dovecot bearerOnly(dir.path(), m_tokens.port(), "oauthbearer");
    ASSERT_EQ(bearerOnly.Start(), "");
    ImapAccount account = Account(ImapAccount::Security::StartTls);
    // Account filled in the fixture's port and CA. Both must be replaced, since this server has
    // its own certificates.
    account.port = static_cast<std::uint16_t>(bearerOnly.plainPort());
    account.caFile = bearerOnly.certificates().caCert;
    account.passwordCommand.clear();
    account.tokenCommand = std::string("echo ") + kGoodToken;
    {
        const std::unique_ptr<Store> store = OpenImapStore(account);
        ASSERT_NE(store, nullptr) << TakeStoreProblem().value_or(StoreProblem{}).message << bearerOnly.Log();
        EXPECT_EQ(store->Info().sent, Dovecot::kSentName);
    }
    // The server's own log proves which mechanism was used; a successful login alone would not.
    EXPECT_NE(bearerOnly.Log().find("method=OAUTHBEARER"), std::string::npos) << bearerOnly.Log();

    account.tokenCommand = "echo not-a-token";
    EXPECT_EQ(OpenImapStore(account), nullptr);
    const std::optional<StoreProblem> problem = TakeStoreProblem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->kind, StoreProblem::Kind::WrongPassword) << problem->message;
    EXPECT_NE(problem->message.find("invalid_token"), std::string::npos) << problem->message;

    // A server that takes no token at all says so, rather than "wrong password".
    Dovecot passwordsOnly(dir.path() / "plain", -1);
    ASSERT_EQ(passwordsOnly.Start(), "");
    account.port = static_cast<std::uint16_t>(passwordsOnly.plainPort());
    account.caFile = passwordsOnly.certificates().caCert;
    // The good token is put back, so that the refusal comes from the server's lack of a mechanism
    // and not from the token.
    account.tokenCommand = std::string("echo ") + kGoodToken;
    EXPECT_EQ(OpenImapStore(account), nullptr);
    EXPECT_NE(TakeStoreProblem().value_or(StoreProblem{}).message.find("takes no OAuth token"), std::string::npos);
}

TEST_F(ImapDovecotTest, ConnectionCutDuringTheTransferKeepsWhatWasRead) {
    // Past the login, the folder list and the EXAMINE, inside the Sent folder's answer.
    FaultProxy proxy(m_server.plainPort(), FaultProxy::Fault::Cut, 9000);
    ImapAccount account = Account(ImapAccount::Security::Plain);
    // The client talks to the proxy, which stands in front of the plain port and ends the answer
    // partway.
    account.port = static_cast<std::uint16_t>(proxy.port());
    const std::unique_ptr<Store> store = OpenImapStore(account);
    ASSERT_NE(store, nullptr) << TakeStoreProblem().value_or(StoreProblem{}).message;
    const std::unique_ptr<Folder> sent = store->OpenSentItems();
    ASSERT_NE(sent, nullptr);
    const WalkResult walk = Walk(*sent);
    EXPECT_TRUE(walk.failed);
    // Together these bounds check that the cut fell inside the Sent folder's answer: zero rows
    // would mean it came too early, 40 that it came too late. If the generated messages change in
    // size, the proxy's limit may have to move.
    EXPECT_GT(walk.seen.size(), 0u);
    EXPECT_LT(walk.seen.size(), static_cast<std::size_t>(kSentCount));
    // What came is right: each row read is one of the folder's messages.
    const std::vector<Seen> all = Expected(m_sent);
    for (const Seen& one : walk.seen) {
        // Only the expected list has to be sorted for this search; the rows of a broken walk are
        // not.
        EXPECT_TRUE(std::binary_search(all.begin(), all.end(), one)) << one.sender;
    }
    const std::optional<StoreProblem> problem = TakeStoreProblem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->kind, StoreProblem::Kind::ConnectionLost);
    EXPECT_TRUE(problem->duringTransfer);
    // The number in the message must agree with the rows handed out: after 12 rows it has to say
    // "after 12 of 40".
    EXPECT_NE(problem->message.find("after " + std::to_string(walk.seen.size()) + " of 40"), std::string::npos)
        << problem->message;
    // The run ends as a stopped one: the Inbox is not asked for again.
    EXPECT_EQ(store->OpenInbox(), nullptr);
    // The problem taken above is not told a second time by the refused Inbox.
    EXPECT_EQ(TakeStoreProblem(), std::nullopt);
}

// Over TLS, a connection cut without the closing alert is told as broken with GnuTLS's own words,
// whether the cut fell between two records or inside one, and where.
TEST_F(ImapDovecotTest, TlsConnectionCutMidTransferIsToldAlikeOnEitherSideOfARecord) {
    struct Case {
        const char* label;
        FaultProxy::Fault fault;
        const char* library; // GnuTLS's text
    };
    const Case cases[] = {
        {"between two records", FaultProxy::Fault::CutAtRecord, "The TLS connection was non-properly terminated."},
        {"inside a record", FaultProxy::Fault::Cut, ""},
    };
    // Each cut falls at the same place of a whole transfer: no rows from the cache a cut one left.
    SetSummaryCacheEnabled(false);
    FaultProxy proxy(m_server.tlsPort(), FaultProxy::Fault::None, -1);
    ImapAccount account = Account(ImapAccount::Security::Tls);
    account.port = static_cast<std::uint16_t>(proxy.port());
    long long sentEnd = 0;
    {
        const std::unique_ptr<Store> store = OpenImapStore(account);
        ASSERT_NE(store, nullptr) << TakeStoreProblem().value_or(StoreProblem{}).message;
        const long long before = proxy.passed();
        const std::unique_ptr<Folder> sent = store->OpenSentItems();
        ASSERT_NE(sent, nullptr);
        ASSERT_EQ(Walk(*sent).seen.size(), static_cast<std::size_t>(kSentCount));
        sentEnd = (before + proxy.passed()) / 2;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Past the handshake, the login and the folder list, halfway through the Sent folder's answer.
        proxy.SetFault(c.fault, sentEnd);
        const std::unique_ptr<Store> store = OpenImapStore(account);
        ASSERT_NE(store, nullptr) << TakeStoreProblem().value_or(StoreProblem{}).message;
        const std::unique_ptr<Folder> sent = store->OpenSentItems();
        ASSERT_NE(sent, nullptr);
        const WalkResult walk = Walk(*sent);
        EXPECT_TRUE(walk.failed);
        EXPECT_LT(walk.seen.size(), static_cast<std::size_t>(kSentCount));
        const std::optional<StoreProblem> problem = TakeStoreProblem();
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->kind, StoreProblem::Kind::ConnectionLost);
        EXPECT_TRUE(problem->duringTransfer);
        const std::string head = "the connection broke: " + std::string(c.library);
        EXPECT_EQ(problem->message.substr(0, head.size()), head) << problem->message;
        EXPECT_NE(problem->message.find(" during the transfer of " + std::string(Dovecot::kSentName) + ", after " +
                                        std::to_string(walk.seen.size()) + " of 40 messages"),
                  std::string::npos)
            << problem->message;
    }
}

// The Sent folder read whole, then the connection fails as the Inbox is opened: the message names the
// Inbox as the folder not counted, and the Sent folder's rows stay counted.
TEST_F(ImapDovecotTest, InboxLostAfterTheSentFolderNamesTheFolderNotCounted) {
    // Both runs transfer the Sent folder whole, so that its answer ends at the same place.
    SetSummaryCacheEnabled(false);
    FaultProxy proxy(m_server.plainPort(), FaultProxy::Fault::None, -1);
    ImapAccount account = Account(ImapAccount::Security::Plain);
    account.port = static_cast<std::uint16_t>(proxy.port());
    long long sentEnd = 0;
    {
        const std::unique_ptr<Store> store = OpenImapStore(account);
        ASSERT_NE(store, nullptr);
        const std::unique_ptr<Folder> sent = store->OpenSentItems();
        ASSERT_NE(sent, nullptr);
        ASSERT_EQ(Walk(*sent).seen.size(), static_cast<std::size_t>(kSentCount));
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the proxy counts after it passes bytes on
        sentEnd = proxy.passed();
    }
    // Inside the answer to the Inbox's EXAMINE, past the end of the Sent folder's transfer (whose
    // closing line tells the server's timing, a few bytes longer or shorter from run to run).
    proxy.SetFault(FaultProxy::Fault::Cut, sentEnd + 30);
    const std::unique_ptr<Store> store = OpenImapStore(account);
    ASSERT_NE(store, nullptr);
    {
        const std::unique_ptr<Folder> sent = store->OpenSentItems();
        ASSERT_NE(sent, nullptr);
        const WalkResult walk = Walk(*sent);
        EXPECT_FALSE(walk.failed);
        EXPECT_EQ(walk.seen.size(), static_cast<std::size_t>(kSentCount));
    }
    EXPECT_EQ(store->OpenInbox(), nullptr);
    const std::optional<StoreProblem> problem = TakeStoreProblem();
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->duringTransfer);
    EXPECT_EQ(problem->message, "the server 127.0.0.1 closed the connection before the transfer of INBOX, which was "
                                "not counted");
}

TEST_F(ImapDovecotTest, StalledServerTimesOutAndStopEndsTheWait) {
    FaultProxy proxy(m_server.plainPort(), FaultProxy::Fault::Stall, 9000);
    ImapAccount account = Account(ImapAccount::Security::Plain);
    account.port = static_cast<std::uint16_t>(proxy.port());
    account.timeout = std::chrono::milliseconds(1500);
    // Both walks stall at the same place of a whole transfer: no rows from the cache the first left.
    SetSummaryCacheEnabled(false);
    {
        const std::unique_ptr<Store> store = OpenImapStore(account);
        ASSERT_NE(store, nullptr);
        const std::unique_ptr<Folder> sent = store->OpenSentItems();
        ASSERT_NE(sent, nullptr);
        EXPECT_TRUE(Walk(*sent).failed);
        const std::optional<StoreProblem> problem = TakeStoreProblem();
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->kind, StoreProblem::Kind::TimedOut) << problem->message;
    }
    // With a long timeout, Stop ends the wait: no problem is told, the walk just ends.
    account.timeout = std::chrono::minutes(10);
    std::atomic<int> stop{0};
    SetStoreStopFlag(&stop);
    const std::unique_ptr<Store> store = OpenImapStore(account);
    ASSERT_NE(store, nullptr);
    const std::unique_ptr<Folder> sent = store->OpenSentItems();
    ASSERT_NE(sent, nullptr);
    std::thread stopper;
    const WalkResult walk = Walk(*sent, [&](std::uint32_t i) {
        if (i == 1) {
            stopper = std::thread([&stop] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                stop = 1;
            });
        }
    });
    stopper.join();
    EXPECT_TRUE(walk.failed);
    EXPECT_EQ(TakeStoreProblem(), std::nullopt);
    // The Inbox after Stop ends at its first row, as a local store's does.
    const std::unique_ptr<Folder> inbox = store->OpenInbox();
    ASSERT_NE(inbox, nullptr);
    const WalkResult inboxWalk = Walk(*inbox);
    EXPECT_TRUE(inboxWalk.failed);
    EXPECT_TRUE(inboxWalk.seen.empty());
}

TEST(ImapScriptedServerTest, VanishedMailboxAndBrokenAnswers) {
    struct Case {
        const char* name;
        // What the scripted server answers to EXAMINE; fetch below is its answer to the FETCH that
        // follows, and stays empty where the folder must not open.
        std::string examine;
        std::string fetch;
        bool folderOpens;
        StoreProblem::Kind kind;
        // A piece of the message that tells this case from others of the same kind: four cases are
        // Malformed or differ from one only in wording.
        const char* messagePart;
    };
    // Two messages are announced but oneGood delivers one, so in the cases that open the folder it
    // is the second row that meets the broken answer.
    const std::string examined = "* 2 EXISTS\r\nTAG OK [READ-ONLY] done\r\n";
    const std::string oneGood = "* 1 FETCH (UID 5 BODY[HEADER.FIELDS (FROM)] {23}\r\nFrom: a@example.org\r\n\r\n)\r\n";
    // The first two cases fail at EXAMINE, one with a refusal and one with no EXISTS line. The
    // other four send a good message first and then a quoted string that does not close, an item
    // name without a value, a literal of 2000000000 bytes, and a NO in place of the rest. No bytes
    // follow the huge literal, so it has to be refused on its announced size, which is far above
    // 16 MiB (16777216).
    const std::vector<Case> cases = {
        {"vanished", "TAG NO [NONEXISTENT] Mailbox doesn't exist: INBOX\r\n", "", false,
         StoreProblem::Kind::MailboxGone, "not on the server"},
        {"no size", "TAG OK [READ-ONLY] done\r\n", "", false, StoreProblem::Kind::Malformed, "size"},
        {"garbage", examined, oneGood + "* 2 FETCH (UID 6 BODY[HEADER.FIELDS (FROM)] \"cut\r\n", true,
         StoreProblem::Kind::Malformed, "not IMAP"},
        {"not pairs", examined, oneGood + "* 2 FETCH (UID 6 BODY[HEADER])\r\n", true, StoreProblem::Kind::Malformed,
         "not IMAP"},
        {"huge", examined, oneGood + "* 2 FETCH (UID 6 BODY[HEADER.FIELDS (FROM)] {2000000000}\r\n", true,
         StoreProblem::Kind::Malformed, "larger than 16 MiB"},
        {"refused", examined, oneGood + "TAG NO [SERVERBUG] Internal error\r\n", true, StoreProblem::Kind::Refused,
         "ended the transfer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // There is no fixture here to clear what an earlier test left.
        TakeStoreProblem();
        ScriptedServer server(c.examine, c.fetch);
        ImapAccount account;
        account.security = ImapAccount::Security::Plain;
        account.user = "u";
        account.host = "127.0.0.1";
        account.port = static_cast<std::uint16_t>(server.port());
        account.passwordCommand = "echo pw";
        account.timeout = std::chrono::seconds(10);
        const std::unique_ptr<Store> store = OpenImapStore(account);
        ASSERT_NE(store, nullptr) << TakeStoreProblem().value_or(StoreProblem{}).message;
        EXPECT_EQ(store->OpenSentItems(), nullptr); // no Sent mailbox listed
        const std::unique_ptr<Folder> inbox = store->OpenInbox();
        // Compared as booleans, so a folder that opens when it should not is caught as well as one
        // that does not open.
        ASSERT_EQ(inbox != nullptr, c.folderOpens);
        if (inbox) {
            const WalkResult walk = Walk(*inbox);
            EXPECT_TRUE(walk.failed);
            // The good row before the break must survive. Its header has no date, so the time
            // stays at -1.
            EXPECT_EQ(walk.seen, (std::vector<Seen>{{"a@example.org", -1}}));
        }
        const std::optional<StoreProblem> problem = TakeStoreProblem();
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->kind, c.kind) << problem->message;
        EXPECT_NE(problem->message.find(c.messagePart), std::string::npos) << problem->message;
    }
}

// The CSV's counts per sender and the totals of a whole-period run.
std::map<std::string, int> SenderCounts(const std::string& csv) {
    std::map<std::string, int> counts;
    std::istringstream lines(csv);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Sender:", 0) == 0) {
            const std::size_t comma = line.find(',');
            counts[line.substr(7, comma - 7)] = std::stoi(line.substr(comma + 1));
        }
    }
    return counts;
}

TEST_F(ImapDovecotTest, ReportCountsTheAccountAndGivesExitCodes) {
    const fs::path csv = m_dir.path() / "counts.csv";
    const std::string store = "imap://tester@127.0.0.1:" + std::to_string(m_server.tlsPort());
    const std::map<std::string, std::string> env = {{"HOME", m_dir.path().string()}};
    ChildResult r =
        RunChild({QUILLET_REPORT_PATH, "--store", store, "--ca-file", m_server.certificates().caCert.string(),
                  "--password-command", "echo secret", "--whole", "--csv", csv.string()},
                 env);
    ASSERT_EQ(r.status, 0) << r.err;
    // The independent count: received mail per sender, from the generator.
    std::map<std::string, int> expected;
    for (const TestMessage& m : m_inbox) {
        ++expected[m.senderAddress];
    }
    EXPECT_EQ(SenderCounts(ReadFile(csv)), expected);
    EXPECT_NE(r.err.find(std::to_string(kInboxCount + kSentCount) + " messages read"), std::string::npos) << r.err;

    // A wrong password: exit 3, told, never shown.
    r = RunChild({QUILLET_REPORT_PATH, "--store", store, "--ca-file", m_server.certificates().caCert.string(),
                  "--password-command", "echo hunter2", "--whole", "--quiet"},
                 env);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("refused the password"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    EXPECT_EQ(
        ReadFile(fs::path(std::getenv("XDG_DATA_HOME")) / "fenwold" / "Tovane" / "Quillet_Log.txt").find("hunter2"),
        std::string::npos);

    // An OAuth token from a command; a refused one is exit 3 as a wrong password is.
    r = RunChild({QUILLET_REPORT_PATH, "--store", store, "--ca-file", m_server.certificates().caCert.string(),
                  "--oauth-token-command", std::string("echo ") + kGoodToken, "--whole", "--csv", csv.string()},
                 env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SenderCounts(ReadFile(csv)), expected);
    r = RunChild({QUILLET_REPORT_PATH, "--store", store, "--ca-file", m_server.certificates().caCert.string(),
                  "--oauth-token-command", "echo stale-token-456", "--whole", "--quiet"},
                 env);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("refused the OAuth token"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("stale-token-456"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(fs::path(std::getenv("XDG_DATA_HOME")) / "fenwold" / "Tovane" / "Quillet_Log.txt")
                  .find("stale-token-456"),
              std::string::npos);

    // No password anywhere, and no terminal to ask on.
    r = RunChild({QUILLET_REPORT_PATH, "--store", store, "--ca-file", m_server.certificates().caCert.string(),
                  "--whole", "--quiet"},
                 env);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("no password"), std::string::npos) << r.err;

    // ~/.netrc, readable by its owner only.
    WriteFile(m_dir.path() / ".netrc", "machine 127.0.0.1 login tester password secret\n");
    fs::permissions(m_dir.path() / ".netrc", fs::perms::owner_read | fs::perms::owner_write);
    r = RunChild({QUILLET_REPORT_PATH, "--store", store, "--ca-file", m_server.certificates().caCert.string(),
                  "--whole", "--quiet", "--csv", csv.string()},
                 env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SenderCounts(ReadFile(csv)), expected);

    // Without the CA the server is not trusted, and nothing switches the check off.
    r = RunChild({QUILLET_REPORT_PATH, "--store", store, "--whole", "--quiet"}, env);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("not trusted"), std::string::npos) << r.err;

    // The transfer cut short: a failed run, the user told why, and the last whole run's file kept as it was.
    const std::string whole = ReadFile(csv);
    FaultProxy proxy(m_server.plainPort(), FaultProxy::Fault::Cut, 9000);
    r = RunChild({QUILLET_REPORT_PATH, "--store", "imap+plain://tester@127.0.0.1:" + std::to_string(proxy.port()),
                  "--whole", "--csv", csv.string()},
                 env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("quillet-report: the run failed: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no output was written"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(csv), whole);
}

// The conversations of the JSON report over IMAP are those of the same mail as a Maildir: the header
// fields they need are fetched with the others, and a second run takes them from the summary cache.
TEST_F(ImapDovecotTest, ReportConversationsEqualThoseOfTheSameMailAsAMaildir) {
    const auto mail = [](const std::string& from, const std::string& date, const std::string& headers) {
        TestMessage m;
        m.bytes = "From: " + from + "\r\nTo: x@example.org\r\nDate: " + date + "\r\n" + headers +
                  "Subject: thread\r\n\r\nBody\r\n";
        m.internalDate = "01-Jul-2025 10:00:00 +0000";
        m.senderAddress = from;
        return m;
    };
    const std::vector<TestMessage> inbox = {
        mail("anna@example.org", "Tue, 1 Jul 2025 10:00:00 +0000", "Message-ID: <t1@example.org>\r\n"),
        mail("bob@example.org", "Tue, 1 Jul 2025 12:00:00 +0000",
             "Message-ID: <t3@example.org>\r\nReferences: <t0@x>\r\n <t2@home.example>\r\n"),
        mail("list@example.org", "Tue, 1 Jul 2025 13:00:00 +0000",
             "Message-ID: <t4@example.org>\r\nList-Id: Dev <DEV.example.org>\r\n"),
    };
    const std::vector<TestMessage> sent = {
        mail("me@home.example", "Tue, 1 Jul 2025 10:30:00 +0000",
             "Message-ID: <t2@home.example>\r\nIn-Reply-To: <t1@example.org>\r\n"),
    };
    RawImap filler(m_server.plainPort(), "tester", "secret");
    ASSERT_TRUE(filler.Append("INBOX", inbox)) << m_server.Log();
    ASSERT_TRUE(filler.Append(Dovecot::kSentName, sent)) << m_server.Log();
    // The same messages, those the fixture appended too, as a Maildir.
    const fs::path maildir = m_dir.path() / "Maildir";
    int n = 0;
    const auto put = [&](const fs::path& folder, const std::vector<TestMessage>& messages) {
        for (const char* sub : {"cur", "new", "tmp"}) {
            fs::create_directories(folder / sub);
        }
        for (const TestMessage& m : messages) {
            // Named in the order of the APPEND, so that both walks meet the messages in one order.
            char name[64];
            std::snprintf(name, sizeof name, "1700000000.M%05dP1.test:2,S", ++n);
            WriteFile(folder / "cur" / name, m.bytes);
        }
    };
    std::vector<TestMessage> allInbox = m_inbox;
    allInbox.insert(allInbox.end(), inbox.begin(), inbox.end());
    std::vector<TestMessage> allSent = m_sent;
    allSent.insert(allSent.end(), sent.begin(), sent.end());
    put(maildir, allInbox);
    put(maildir / ".Sent", allSent);

    const std::map<std::string, std::string> env = {{"HOME", m_dir.path().string()}};
    const auto conversations = [&](const std::vector<std::string>& store, const std::string& name) {
        const fs::path json = m_dir.path() / (name + ".json");
        std::vector<std::string> argv = {QUILLET_REPORT_PATH};
        argv.insert(argv.end(), store.begin(), store.end());
        for (const char* arg : {"--whole", "--quiet", "--json"}) {
            argv.emplace_back(arg);
        }
        argv.push_back(json.string());
        const ChildResult r = RunChild(argv, env);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        const std::string text = ReadFile(json);
        const std::size_t at = text.find("\"conversations\"");
        return at == std::string::npos ? std::string() : text.substr(at);
    };
    const std::vector<std::string> imap = {"--store",
                                           "imap+plain://tester@127.0.0.1:" + std::to_string(m_server.plainPort()),
                                           "--password-command", "echo secret"};
    const std::string overImap = conversations(imap, "imap");
    EXPECT_EQ(overImap, conversations({"--store", "maildir:" + maildir.string()}, "maildir"));
    EXPECT_EQ(conversations(imap, "imap-again"), overImap) << "the second run reads the summary cache";
    // Your reply after 30 minutes, Bob's by References after 90, the list mail counted as such.
    EXPECT_NE(overImap.find("\"yourReplies\": {\"count\": 1, \"medianSeconds\": 1800"), std::string::npos) << overImap;
    EXPECT_NE(overImap.find("\"theirReplies\": {\"count\": 1, \"medianSeconds\": 5400"), std::string::npos) << overImap;
    EXPECT_NE(overImap.find("{\"id\": \"dev.example.org\", \"count\": 1}"), std::string::npos) << overImap;
}

TEST_F(ImapDovecotTest, SettingFileEntriesAndTheOptionsThatOverrideThem) {
    const fs::path config = m_dir.path() / "config";
    const fs::path setting = config / "quillet" / "store";
    const fs::path csv = m_dir.path() / "counts.csv";
    const std::map<std::string, std::string> env = {{"HOME", m_dir.path().string()},
                                                    {"XDG_CONFIG_HOME", config.string()}};
    const std::string location = "imap://tester@127.0.0.1:" + std::to_string(m_server.tlsPort());
    // Rewrites the whole file: the location and the CA file stay the same, and the entries of an
    // earlier call are gone. The mode is set again on each call, because a setting open to others
    // is refused.
    const auto writeSetting = [&](const std::string& entries) {
        WriteFile(setting, "# the home server\n" + location + "\nca-file = " + m_server.certificates().caCert.string() +
                               "\n" + entries);
        fs::permissions(setting, fs::perms::owner_read | fs::perms::owner_write);
    };
    std::map<std::string, int> expected;
    for (const TestMessage& m : m_inbox) {
        ++expected[m.senderAddress];
    }
    // No --store is passed, so the account can come from the setting file alone.
    const auto run = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {QUILLET_REPORT_PATH, "--whole", "--quiet", "--csv", csv.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The old CSV is removed first, so the counts compared afterwards cannot be those of an
        // earlier run.
        fs::remove(csv);
        return RunChild(argv, env);
    };

    // The CA file and the password command of the setting: no terminal, no option.
    writeSetting("password-command = echo secret\n");
    ChildResult r = run({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SenderCounts(ReadFile(csv)), expected);
    // An option takes the place of the entry: a wrong password, a token instead, a missing CA file.
    r = run({"--password-command", "echo wrong"});
    // The setting still holds the right password, so a refusal shows that the option was used in
    // its place.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("refused the password"), std::string::npos) << r.err;
    r = run({"--oauth-token-command", std::string("echo ") + kGoodToken});
    // As options a password command and a token command exclude each other; here the option
    // displaces the entry and there is no conflict.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SenderCounts(ReadFile(csv)), expected);
    r = run({"--ca-file", (m_dir.path() / "nowhere.pem").string()});
    // The password command of the setting still applies; only the CA file is replaced, and the
    // message must name the new one.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("nowhere.pem"), std::string::npos) << r.err;

    // The token command as an entry.
    writeSetting(std::string("oauth-token-command = echo ") + kGoodToken + "\n");
    // The rewritten setting has no password command, so this login can come from the token entry
    // alone.
    r = run({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SenderCounts(ReadFile(csv)), expected);

    // A setting that others may change runs no command of its: nothing is read, and the user is told.
    fs::permissions(setting, fs::perms::others_write, fs::perm_options::add);
    // Remembered so that the comparison at the end can show that no login with the token reached
    // the endpoint: had the setting been used, the number would have grown.
    const std::size_t asked = m_tokens.Asked().size();
    r = run({});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("others may change it"), std::string::npos) << r.err;
    EXPECT_EQ(m_tokens.Asked().size(), asked);
}

TEST(ImapUnknownHostTest, NameThatDoesNotResolve) {
    // In a network namespace of its own no name resolves and no packet leaves the machine.
    if (::access("/usr/bin/unshare", X_OK) != 0 || RunChild({"/usr/bin/unshare", "-n", "/bin/true"}).status != 0) {
        // The trial run with /bin/true covers a user who is not allowed to make a namespace, so
        // that this is not mistaken for a failure of the report.
        GTEST_SKIP() << "cannot make a network namespace here (unshare -n)";
    }
    const ChildResult r =
        RunChild({"/usr/bin/unshare", "-n", QUILLET_REPORT_PATH, "--store", "imap://me@imap.example.org",
                  "--password-command", "echo pw", "--whole", "--quiet"});
    // No CA file is given and none is needed, since the run ends at the name lookup, before there
    // is a certificate to check.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("cannot find the server imap.example.org"), std::string::npos) << r.err;
}

} // namespace

namespace {

// Mistakes in the options are found before any store is opened, so the paths and hosts named here
// need not exist.
TEST(ImapReportOptionsTest, AccountOptionsNeedAnImapStore) {
    struct Case {
        std::vector<std::string> args;
        const char* errorPart;
    };
    const std::vector<Case> cases = {
        {{"--store", "maildir:/nowhere", "--ca-file", "ca.pem"}, "--ca-file goes with an IMAP store"},
        {{"--password-command", "echo pw"}, "--password-command goes with an IMAP store"},
        {{"--store", "imap://me@imap.example.org", "--password-command", ""}, "--password-command: empty"},
        {{"--store", "imap://me@imap.example.org", "--password-command", "pass mail", "--oauth-token-command",
          "oama access me"},
         "exclude each other"},
        {{"--store", "mbox:/nowhere", "--oauth-token-command", "oama access me"},
         "--oauth-token-command goes with an IMAP store"},
        {{"--store", "imap+plain://me@imap.example.org:143"}, "this machine only"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {QUILLET_REPORT_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ChildResult r = RunChild(argv);
        // 2 stands for a wrong command line, apart from 3 for an account that cannot be opened and
        // 1 for a run stopped early.
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.errorPart), std::string::npos) << r.err;
    }
}

} // namespace

namespace {

// A message of the every-folder account: its sender, and its Message-ID (none when empty).
TestMessage FiledMessage(int n, const std::string& from, const std::string& id) {
    TestMessage m;
    m.senderAddress = from;
    m.internalDate = "0" + std::to_string(1 + n % 9) + "-Mar-2025 10:00:00 +0000";
    m.deliveryUnix = 1740823200;
    m.bytes = "From: <" + from + ">\r\nTo: <someone@example.net>\r\nDate: Sat, 01 Mar 2025 10:00:00 +0000" +
              std::string("\r\nSubject: filed ") + std::to_string(n) + "\r\n" +
              (id.empty() ? "" : "Message-ID: <" + id + ">\r\n") + "\r\nBody.\r\n";
    return m;
}

} // namespace

// An account shaped like a big webmail provider's, read with --folders all: "[Gmail]/All Mail" (\All)
// holds every message of INBOX and the Sent folder again, Trash, Junk and Drafts are known by the
// server's marks under names no list holds, "Papierkorb" by its name, an archive is nested, and a
// folder named "Sent" without the mark is an ordinary folder. Each message counts once, a message
// without a Message-ID each time it is met, and direction comes from the sender.
TEST(ImapEveryFolderTest, WebmailShapedAccountCountsEachMessageOnceByItsSender) {
    TempDir dir;
    ::setenv("HOME", dir.path().c_str(), 1);
    const std::string mailboxes = "namespace inbox {\n"
                                  "  mailbox \"[Gmail]/All Mail\" {\n    auto = create\n    special_use = \\All\n  }\n"
                                  "  mailbox \"[Gmail]/Spam\" {\n    auto = create\n    special_use = \\Junk\n  }\n"
                                  "  mailbox \"Müll\" {\n    auto = create\n    special_use = \\Trash\n  }\n"
                                  "  mailbox \"Kladde\" {\n    auto = create\n    special_use = \\Drafts\n  }\n"
                                  "  mailbox \"Papierkorb\" {\n    auto = create\n  }\n"
                                  "  mailbox \"Archive/2024\" {\n    auto = create\n  }\n"
                                  "}\n";
    Dovecot server(dir.path(), -1, "xoauth2 oauthbearer", mailboxes);
    if (const std::string why = server.Start(); !why.empty()) {
        if (!server.Available()) {
            GTEST_SKIP() << why;
        }
        FAIL() << why;
    }
    const std::string me = "me@home.example";
    std::vector<TestMessage> inbox;
    for (int n = 0; n < 6; ++n) {
        inbox.push_back(FiledMessage(n, n % 2 == 0 ? "ann@example.org" : "bob@example.org", "i" + std::to_string(n)));
    }
    inbox.push_back(FiledMessage(6, "bob@example.org", "")); // no Message-ID
    std::vector<TestMessage> sent;
    for (int n = 0; n < 4; ++n) {
        sent.push_back(FiledMessage(10 + n, me, "s" + std::to_string(n)));
    }
    std::vector<TestMessage> all = inbox;
    all.insert(all.end(), sent.begin(), sent.end());
    all.push_back(FiledMessage(20, "carl@example.org", "a1"));
    RawImap filler(server.plainPort(), "tester", "secret");
    ASSERT_TRUE(filler.ok()) << server.Log();
    ASSERT_TRUE(filler.Append("INBOX", inbox)) << server.Log();
    ASSERT_TRUE(filler.Append(Dovecot::kSentName, sent)) << server.Log();
    ASSERT_TRUE(filler.Append("[Gmail]/All Mail", all)) << server.Log();
    ASSERT_TRUE(filler.Append("[Gmail]/Spam", {FiledMessage(30, "spam@example.biz", "j1")})) << server.Log();
    ASSERT_TRUE(filler.Append("Müll", {FiledMessage(31, "dora@example.org", "t1")})) << server.Log();
    ASSERT_TRUE(filler.Append("Kladde", {FiledMessage(32, me, "d1")})) << server.Log();
    ASSERT_TRUE(filler.Append("Papierkorb", {FiledMessage(33, "dora@example.org", "p1")})) << server.Log();
    ASSERT_TRUE(filler.Append("Archive/2024", {FiledMessage(40, "eve@example.org", "r1"), FiledMessage(41, me, "r2"),
                                               FiledMessage(0, "ann@example.org", "i0")}))
        << server.Log();
    ASSERT_TRUE(filler.Append(Dovecot::kDecoyName, {FiledMessage(50, me, "x1")})) << server.Log();

    const fs::path csv = dir.path() / "counts.csv";
    const std::string store = "imap+plain://tester@127.0.0.1:" + std::to_string(server.plainPort());
    const std::map<std::string, std::string> env = {{"HOME", dir.path().string()}};
    ChildResult r = RunChild({QUILLET_REPORT_PATH, "--store", store, "--password-command", "echo secret", "--whole",
                              "--no-cache", "--folders", "all", "--csv", csv.string()},
                             env);
    ASSERT_EQ(r.status, 0) << r.err;
    // Read: INBOX 7, Sent 4, All Mail 12, the archive 3, "Sent" 1; counted: the 7 of INBOX, the 4 sent,
    // All Mail's own a1 and its copy of the message without a Message-ID, the archive's r1 and r2,
    // "Sent"'s x1.
    EXPECT_NE(r.err.find("27 messages read, 16 counted"), std::string::npos) << r.err;
    // Received mail by sender: bob's message without a Message-ID twice, once in INBOX and once in All
    // Mail; r2 and x1 are sent, from the Sent folder's address.
    const std::map<std::string, int> received = {
        {"ann@example.org", 3}, {"bob@example.org", 5}, {"carl@example.org", 1}, {"eve@example.org", 1}};
    EXPECT_EQ(SenderCounts(ReadFile(csv)), received);

    // Logged in as an address (as at a webmail provider; this server's users share one mail folder),
    // that address is the user's too: ann's mail is sent mail now, though none of it is in Sent.
    r = RunChild({QUILLET_REPORT_PATH, "--store",
                  "imap+plain://ann%40example.org@127.0.0.1:" + std::to_string(server.plainPort()),
                  "--password-command", "echo secret", "--whole", "--no-cache", "--folders", "all", "--csv",
                  csv.string()},
                 env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("27 messages read, 16 counted"), std::string::npos) << r.err;
    EXPECT_EQ(SenderCounts(ReadFile(csv)),
              (std::map<std::string, int>{{"bob@example.org", 5}, {"carl@example.org", 1}, {"eve@example.org", 1}}));

    // The default still reads the Inbox and the \Sent folder only.
    r = RunChild({QUILLET_REPORT_PATH, "--store", store, "--password-command", "echo secret", "--whole", "--no-cache",
                  "--quiet", "--csv", csv.string()},
                 env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SenderCounts(ReadFile(csv)),
              (std::map<std::string, int>{{"ann@example.org", 3}, {"bob@example.org", 4}}));
}
