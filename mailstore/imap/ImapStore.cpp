// SPDX-License-Identifier: GPL-3.0-or-later
// A mail store on an IMAP server: login, the choice of the Sent mailbox, EXAMINE and the streamed
// UID FETCH of each folder; with the summary cache, only the headers of the UIDs it does not hold.
#include "mailstore/imap/ImapStore.h"

#include "mailstore/StoreProblem.h"
#include "mailstore/cache/SummaryCache.h"
#include "mailstore/headers/HeaderDecode.h"
#include "mailstore/headers/PropsMessage.h"
#include "mailstore/imap/ImapBudget.h"
#include "mailstore/imap/ImapConnection.h"
#include "mailstore/imap/ImapCredentials.h"
#include "mailstore/imap/ImapResponse.h"
#include "mailstore/imap/ImapSasl.h"
#include "mailstore/imap/ImapUidSet.h"
#include "mailstore/imap/ImapUtf7.h"
#include "mailstore/local/MaildirStore.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <set>

namespace mailstore {

namespace {

// The one command each folder's contents cost: the header fields the six properties come from,
// without setting \Seen (BODY.PEEK). The recipients of the insight reports need Cc as well.
// The header fields fetched: those the counts read, Cc for the recipients, and the conversation fields
// only for a run that reads them (the Message-ID alone for one that only counts each message once).
std::string FetchItems(bool withCc, ConversationDecode conversation) {
    std::string items = "(UID INTERNALDATE BODY.PEEK[HEADER.FIELDS (RECEIVED DATE FROM SENDER TO";
    if (withCc) {
        items += " CC";
    }
    if (conversation == ConversationDecode::Full) {
        items += " MESSAGE-ID IN-REPLY-TO REFERENCES LIST-ID LIST-UNSUBSCRIBE PRECEDENCE AUTO-SUBMITTED";
    } else if (conversation == ConversationDecode::MessageId) {
        items += " MESSAGE-ID";
    }
    return items + ")])";
}
// A UID set of at most this many ranges goes in one command (servers limit a command line to some
// tens of kilobytes); more are merged across their smallest gaps, fetching some cached messages again.
constexpr std::size_t kMaxFetchRanges = 1000;
// The buffer is compacted once this much of it has been consumed.
constexpr std::size_t kCompactBytes = 256 * 1024;

std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 32);
        }
    }
    return out;
}

// Server text for a message to the user: one line, printable, short.
std::string Shown(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, 200)) {
        out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
    }
    return out;
}

// Why a session call failed: a problem for the user, or the user's own Stop.
struct Failure {
    StoreProblem problem;
    bool stopped = false;
};

// One authenticated conversation with the server.
class ImapSession {
public:
    ImapSession(const ImapAccount& account, const std::atomic<int>* stop)
        : m_account(account), m_conn(stop, account.timeout) {}

    // Greet, then Authenticate.
    bool Open(const std::string& secret, bool isToken, Failure& failure) {
        return Greet(failure) && Authenticate(secret, isToken, failure);
    }

    // Connects, protects the connection as the account says, and reads the greeting and the
    // capabilities: everything that needs no credential, so that a server that does not answer, a
    // certificate refused or a server that takes no login here is told before a password is sought.
    bool Greet(Failure& failure) {
        bool unknownHost = false;
        std::string error;
        if (!m_conn.Connect(m_account.host, m_account.port, unknownHost, error)) {
            return Fail(failure, unknownHost ? StoreProblem::Kind::UnknownHost : StoreProblem::Kind::Unreachable,
                        error);
        }
        if (m_account.security == ImapAccount::Security::Tls && !StartTls(failure)) {
            return false;
        }
        ImapResponse greeting;
        if (!Next(greeting, failure)) {
            return false;
        }
        if (greeting.kind != ImapResponse::Kind::Untagged ||
            (greeting.keyword != "OK" && greeting.keyword != "PREAUTH")) {
            return Fail(failure, StoreProblem::Kind::Refused,
                        "the server " + m_account.host + " refused the connection: " + Shown(greeting.text));
        }
        if (!TakeCapabilities(greeting.code, "the greeting", failure) ||
            (m_capabilities.empty() && !Capability(failure))) {
            return false;
        }
        if (m_account.security == ImapAccount::Security::StartTls) {
            if (greeting.keyword == "PREAUTH") {
                // Commands before STARTTLS would cross the network in the clear.
                return Fail(failure, StoreProblem::Kind::Refused,
                            "the server " + m_account.host + " logged in before STARTTLS; use imap:// instead");
            }
            if (m_capabilities.count("STARTTLS") == 0) {
                return Fail(failure, StoreProblem::Kind::Refused,
                            "the server " + m_account.host + " offers no STARTTLS; try imap:// (TLS on port 993)");
            }
            ImapResponse done;
            if (!Run("STARTTLS", nullptr, done, failure)) {
                return false;
            }
            if (done.keyword != "OK") {
                return Fail(failure, StoreProblem::Kind::Refused, "the server refused STARTTLS: " + Shown(done.text));
            }
            // Anything sent before the handshake could be an attacker's, injected in the clear.
            if (m_start != m_buffer.size()) {
                return Fail(failure, StoreProblem::Kind::Malformed, "the server sent data before the TLS handshake");
            }
            if (!StartTls(failure)) {
                return false;
            }
            m_capabilities.clear();
            if (!Capability(failure)) {
                return false;
            }
        }
        m_preauth = greeting.keyword == "PREAUTH";
        return true;
    }

    // The server logged the user in with its greeting (PREAUTH): no credential is needed.
    bool Preauthenticated() const { return m_preauth; }

    // Logs in with the credential: a password, or an OAuth access token when `isToken`.
    bool Authenticate(const std::string& secret, bool isToken, Failure& failure) {
        if (m_preauth) {
            return true;
        }
        if (!(isToken ? TokenLogin(secret, failure) : Login(secret, failure))) {
            return false;
        }
        // What the server offers may grow once the user is known.
        return Capability(failure);
    }

    // Runs one command to its tagged response, giving each untagged response to `onUntagged`.
    bool Run(std::string_view command, const std::function<bool(const ImapResponse&, Failure&)>& onUntagged,
             ImapResponse& tagged, Failure& failure) {
        std::string tag;
        if (!Send(command, tag, failure)) {
            return false;
        }
        return Finish(tag, onUntagged, tagged, failure);
    }

    bool Send(std::string_view command, std::string& tag, Failure& failure) {
        tag = "Q" + std::to_string(++m_tag);
        m_command = ImapCommandName(command);
        std::string line = tag + " ";
        line.append(command);
        line += "\r\n";
        return Write(line, failure);
    }

    bool Finish(const std::string& tag, const std::function<bool(const ImapResponse&, Failure&)>& onUntagged,
                ImapResponse& tagged, Failure& failure) {
        ImapAnswerBudget budget;
        for (;;) {
            if (!Next(tagged, failure)) {
                return false;
            }
            if (tagged.kind == ImapResponse::Kind::Tagged && tagged.tag == tag) {
                return true;
            }
            if (!budget.Take(m_lastLength)) {
                return OverBudget(budget, failure);
            }
            if (tagged.kind == ImapResponse::Kind::Untagged && onUntagged && !onUntagged(tagged, failure)) {
                return false;
            }
        }
    }

    // The next response of the server.
    bool Next(ImapResponse& response, Failure& failure) {
        for (;;) {
            std::size_t length = 0;
            const std::string_view pending = std::string_view(m_buffer).substr(m_start);
            const FrameResult framed = FindImapResponseEnd(pending, m_scan, length);
            if (framed == FrameResult::Complete) {
                std::string error;
                const bool parsed = ParseImapResponse(pending.substr(0, length), response, error);
                m_lastLength = length;
                m_start += length;
                if (m_start == m_buffer.size()) {
                    m_buffer.clear();
                    m_start = 0;
                } else if (m_start >= kCompactBytes) {
                    m_buffer.erase(0, m_start);
                    m_start = 0;
                }
                if (!parsed) {
                    return Fail(failure, StoreProblem::Kind::Malformed,
                                "the server " + m_account.host + " sent something that is not IMAP (" + error + ")");
                }
                if (response.kind == ImapResponse::Kind::Untagged && response.keyword == "BYE") {
                    m_bye = Shown(response.text);
                }
                return true;
            }
            if (framed == FrameResult::TooLarge) {
                return Fail(failure, StoreProblem::Kind::Malformed,
                            "the server " + m_account.host + " sent a response larger than " +
                                std::to_string(kMaxImapResponseBytes / (1024 * 1024)) + " MiB");
            }
            if (framed == FrameResult::Malformed) {
                return Fail(failure, StoreProblem::Kind::Malformed,
                            "the server " + m_account.host + " sent something that is not IMAP");
            }
            const NetResult got = m_conn.Read(m_buffer);
            if (got != NetResult::Ok) {
                return NetFailure(got, failure);
            }
        }
    }

    // The length of the response Next gave last, for the budget of a streamed answer.
    std::size_t LastLength() const { return m_lastLength; }
    // Ends the session for a budget passed.
    bool OverBudget(const ImapAnswerBudget& budget, Failure& failure) {
        return Fail(failure, StoreProblem::Kind::Malformed,
                    DescribeImapBound(DescribeImapBytes(budget.Max()), m_command));
    }

    void Close() { m_conn.Close(); }
    bool Has(const std::string& capability) const { return m_capabilities.count(capability) != 0; }
    const std::string& Host() const { return m_account.host; }

private:
    bool Fail(Failure& failure, StoreProblem::Kind kind, std::string message) {
        failure.problem.kind = kind;
        failure.problem.message = std::move(message);
        m_conn.Close();
        return false;
    }

    bool NetFailure(NetResult result, Failure& failure) {
        switch (result) {
        case NetResult::Stopped:
            failure.stopped = true;
            m_conn.Close();
            return false;
        case NetResult::TimedOut:
            return Fail(failure, StoreProblem::Kind::TimedOut,
                        "the server " + m_account.host + " did not answer for " +
                            std::to_string(m_account.timeout.count() / 1000) + " s");
        case NetResult::Closed:
            return Fail(failure, StoreProblem::Kind::ConnectionLost,
                        "the server " + m_account.host + " closed the connection" +
                            (m_bye.empty() ? std::string() : " (" + m_bye + ")"));
        default:
            return Fail(failure, StoreProblem::Kind::ConnectionLost, "the connection broke: " + m_conn.LastError());
        }
    }

    bool Write(std::string_view bytes, Failure& failure) {
        const NetResult sent = m_conn.Write(bytes);
        return sent == NetResult::Ok || NetFailure(sent, failure);
    }

    bool StartTls(Failure& failure) {
        bool untrusted = false;
        std::string error;
        if (!m_conn.StartTls(m_account.host, m_account.caFile, untrusted, error)) {
            return Fail(failure, untrusted ? StoreProblem::Kind::Untrusted : StoreProblem::Kind::Unreachable, error);
        }
        return true;
    }

    // The capabilities of a "[CAPABILITY ...]" code of the answer to `answerTo`.
    bool TakeCapabilities(std::string_view code, std::string_view answerTo, Failure& failure) {
        return AddImapCapabilityCode(code, m_capabilities) || TooManyCapabilities(answerTo, failure);
    }

    bool TooManyCapabilities(std::string_view answerTo, Failure& failure) {
        return Fail(failure, StoreProblem::Kind::Malformed,
                    DescribeImapBound(std::to_string(kMaxImapCapabilities) + " capability names", answerTo));
    }

    bool Capability(Failure& failure) {
        ImapResponse done;
        const auto take = [this](const ImapResponse& r, Failure& f) {
            return r.keyword != "CAPABILITY" || AddImapCapabilities(r, m_capabilities) ||
                   TooManyCapabilities("CAPABILITY", f);
        };
        if (!Run("CAPABILITY", take, done, failure)) {
            return false;
        }
        return done.keyword == "OK" ||
               Fail(failure, StoreProblem::Kind::Refused, "the server refused CAPABILITY: " + Shown(done.text));
    }

    bool Login(const std::string& password, Failure& failure) {
        if (Has("LOGINDISABLED")) {
            return Fail(failure, StoreProblem::Kind::Refused,
                        "the server " + m_account.host + " does not take a password on this connection");
        }
        std::string tag;
        ImapResponse done;
        if (Has("AUTH=PLAIN")) {
            std::string plain = SaslPlainMessage(m_account.user, password);
            const Sent sent = SendAuthenticate("PLAIN", plain, tag, done, failure);
            WipePassword(plain);
            if (sent == Sent::Failed) {
                return false;
            }
            if (sent == Sent::Answered) {
                return LoginResult(done, false, failure);
            }
        } else {
            // LOGIN takes quoted strings; a user name or password with 8-bit bytes goes as a literal.
            if (!SendLogin(password, tag, failure)) {
                return false;
            }
        }
        if (!Finish(tag, nullptr, done, failure)) {
            return false;
        }
        return LoginResult(done, false, failure);
    }

    // AUTHENTICATE XOAUTH2 where offered (Google, Microsoft), else OAUTHBEARER (RFC 7628).
    bool TokenLogin(const std::string& token, Failure& failure) {
        const bool xoauth2 = Has("AUTH=XOAUTH2");
        if (!xoauth2 && !Has("AUTH=OAUTHBEARER")) {
            return Fail(failure, StoreProblem::Kind::Refused,
                        "the server " + m_account.host +
                            " takes no OAuth token (it offers neither AUTH=XOAUTH2 nor AUTH=OAUTHBEARER); "
                            "log in with a password instead of the token command");
        }
        std::string message = xoauth2 ? XOAuth2Message(m_account.user, token)
                                      : OAuthBearerMessage(m_account.user, m_account.host, m_account.port, token);
        std::string tag;
        ImapResponse done;
        const Sent sent = SendAuthenticate(xoauth2 ? "XOAUTH2" : "OAUTHBEARER", message, tag, done, failure);
        WipePassword(message);
        if (sent == Sent::Failed) {
            return false;
        }
        if (sent == Sent::Answered) {
            return LoginResult(done, true, failure);
        }
        ImapResponse next;
        if (!Next(next, failure)) {
            return false;
        }
        if (next.kind == ImapResponse::Kind::Continuation) {
            // A refused token comes back as a challenge saying why; the exchange ends with an empty
            // answer (XOAUTH2) or a single ^A (OAUTHBEARER), then the server's NO.
            m_challenge = DescribeOAuthChallenge(next.text);
            if (!Write(xoauth2 ? std::string_view("\r\n") : std::string_view("AQ==\r\n"), failure) ||
                !Finish(tag, nullptr, next, failure)) {
                return false;
            }
        } else if (next.kind != ImapResponse::Kind::Tagged || next.tag != tag) {
            if (!Finish(tag, nullptr, next, failure)) {
                return false;
            }
        }
        return LoginResult(next, true, failure);
    }

    enum class Sent { Failed, Answered, Waiting };
    // Sends AUTHENTICATE with the first client message (in the command with SASL-IR, else after the
    // server's go-ahead). Waiting: the server's answer is to be read; Answered: `done` holds the
    // tagged answer already (the mechanism refused before the message went).
    Sent SendAuthenticate(std::string_view mechanism, const std::string& message, std::string& tag, ImapResponse& done,
                          Failure& failure) {
        std::string encoded = EncodeBase64(message);
        Sent result = Sent::Failed;
        if (Has("SASL-IR")) {
            std::string command = "AUTHENTICATE " + std::string(mechanism) + " " + encoded;
            result = Send(command, tag, failure) ? Sent::Waiting : Sent::Failed;
            WipePassword(command);
        } else if (Send("AUTHENTICATE " + std::string(mechanism), tag, failure)) {
            ImapResponse go;
            if (Next(go, failure)) {
                if (go.kind == ImapResponse::Kind::Continuation) {
                    std::string line = encoded + "\r\n";
                    result = Write(line, failure) ? Sent::Waiting : Sent::Failed;
                    WipePassword(line);
                } else if (go.kind == ImapResponse::Kind::Tagged && go.tag == tag) {
                    done = std::move(go);
                    result = Sent::Answered;
                } else {
                    Fail(failure, StoreProblem::Kind::Malformed,
                         "the server " + m_account.host + " answered AUTHENTICATE with something else");
                }
            }
        }
        WipePassword(encoded);
        return result;
    }

    bool SendLogin(const std::string& password, std::string& tag, Failure& failure) {
        tag = "Q" + std::to_string(++m_tag);
        std::string line = tag + " LOGIN ";
        bool ok = true;
        const std::string* args[] = {&m_account.user, &password};
        for (int i = 0; i < 2 && ok; ++i) {
            std::optional<std::string> quoted = QuoteImapString(*args[i]);
            if (quoted) {
                line += *quoted;
                WipePassword(*quoted);
            } else {
                const bool plus = Has("LITERAL+");
                line += "{" + std::to_string(args[i]->size()) + (plus ? "+" : "") + "}\r\n";
                ok = Write(line, failure);
                WipePassword(line);
                if (ok && !plus) {
                    ImapResponse go;
                    ok = Next(go, failure);
                    if (ok && go.kind != ImapResponse::Kind::Continuation) {
                        ok = Fail(failure, StoreProblem::Kind::Refused,
                                  "the server refused the login: " + Shown(go.text));
                    }
                }
                line = *args[i];
            }
            line += i == 0 ? " " : "\r\n";
        }
        ok = ok && Write(line, failure);
        WipePassword(line);
        return ok;
    }

    bool LoginResult(const ImapResponse& done, bool isToken, Failure& failure) {
        if (done.keyword == "OK") {
            return TakeCapabilities(done.code, m_command, failure);
        }
        // NO is the server's answer to a wrong user name or password ([AUTHENTICATIONFAILED]); a
        // server that is only unavailable says so with its own code.
        const std::string code = Upper(done.code);
        if (done.keyword == "NO" && code != "UNAVAILABLE" && code != "SERVERBUG" && code != "PRIVACYREQUIRED") {
            if (isToken) {
                return Fail(failure, StoreProblem::Kind::WrongPassword,
                            "the server " + m_account.host + " refused the OAuth token of " + m_account.user + " (" +
                                Shown(done.text) + (m_challenge.empty() ? std::string() : "; it said " + m_challenge) +
                                "); the token command may give an expired token or one for another account");
            }
            return Fail(failure, StoreProblem::Kind::WrongPassword,
                        "the server " + m_account.host + " refused the password of " + m_account.user + " (" +
                            Shown(done.text) + ")");
        }
        return Fail(failure, StoreProblem::Kind::Refused,
                    "the server " + m_account.host + " refused the login of " + m_account.user + ": " +
                        Shown(done.text));
    }

    ImapAccount m_account;
    ImapConnection m_conn;
    std::string m_buffer;
    std::size_t m_start = 0;
    ImapFrameScan m_scan;
    unsigned m_tag = 0;
    std::string m_command; // the name of the command sent last
    std::size_t m_lastLength = 0;
    std::set<std::string> m_capabilities;
    std::string m_bye;
    std::string m_challenge; // a refused OAuth token's challenge, for the user
    bool m_preauth = false;
};

// What the folder's current contents table has just read, for OpenEntry.
struct FetchState {
    EntryId lastEntry;
    MessageProps lastProps;
    bool lastValid = false;
};

// An IMAP section's identity is the mailbox's UIDVALIDITY (its `dev`); its `ino` marks a section
// written by a transfer cut short, which lacks the rows of the UIDs it did not reach.
constexpr std::uint64_t kIncompleteSection = 1;

std::uint64_t UidKeyHash(std::uint32_t uid) {
    char key[4];
    std::memcpy(key, &uid, 4);
    return SummaryKeyHash(std::string_view(key, sizeof key));
}

// A folder's walk with the summary cache: the mailbox's UIDs now, which of them come from the cache
// and which from the FETCH, and the rows written for the next run.
struct CachedWalk {
    std::uint32_t validity = 0;
    std::shared_ptr<const FolderSummary> summary; // null: every message is fetched (FETCH 1:*)
    std::uint64_t listed = 0;                     // the UIDs the search listed
    std::uint32_t expunged = 0;                   // EXPUNGE responses during the search
    // The listed UIDs given from the cache, with their rows: ascending, none of them fetched.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> fromCache;
    std::vector<ImapUidRange> fetched;           // the UIDs the FETCH asks for
    std::string fetchSet;                        // the same as the FETCH's UID set
    std::size_t nextCached = 0;                  // into fromCache: the next to give
    std::size_t nextRange = 0;                   // into fetched: the first range with UIDs after lastGiven
    std::uint32_t lastGiven = 0;                 // the UID given last; 0: none yet
    std::unique_ptr<FolderSummaryWriter> writer; // null: nothing is written
    bool fetchEnded = false;                     // the FETCH's tagged response has come
    std::optional<ImapFetch> pending;            // a FETCH answer read ahead of its UID's turn
    std::uint32_t pendingNumber = 0;             // its message sequence number
};

class ImapStoreImpl;

class ImapTable final : public ContentsTable {
public:
    ImapTable(ImapStoreImpl* store, std::shared_ptr<FetchState> state, std::string folderName, std::uint32_t rows,
              std::string tag, std::unique_ptr<CachedWalk> cache = nullptr)
        : m_store(store), m_state(std::move(state)), m_folderName(std::move(folderName)), m_rows(rows),
          m_tag(std::move(tag)), m_running(!m_tag.empty()), m_cache(std::move(cache)) {}
    ~ImapTable() override;
    ImapTable(const ImapTable&) = delete;
    ImapTable& operator=(const ImapTable&) = delete;

    bool SetColumns(std::uint32_t tag) override { return tag == PR_ENTRYID; }
    bool GetRowCount(std::uint32_t& count) override {
        count = m_rows;
        return true;
    }
    bool QueryRows(std::uint32_t count, std::vector<EntryId>& rows) override;

private:
    // The next answer of the FETCH: true with `fetch` set, true with nothing when the FETCH ended,
    // false when it failed (noted).
    bool NextFetch(std::optional<ImapFetch>& fetch, std::uint32_t& number);
    // The next row of a walk with cached rows.
    bool NextCachedRow(EntryId& entry, bool& ended);
    void GiveCached();
    // The walk found no row where the table counted one: true (noted) unless the server told of as
    // many messages expunged.
    bool Short();
    void Give(const ImapFetch& fetch, std::uint32_t number);
    // Counts the response just read that is no message asked for; false (noted) past the budget.
    bool Spend(ImapSession& session);

    ImapStoreImpl* m_store;
    std::shared_ptr<FetchState> m_state;
    std::string m_folderName; // as the user knows it
    std::uint32_t m_rows;
    std::string m_tag; // the FETCH's tag; empty: nothing fetched
    bool m_running;    // the FETCH's tagged response has not come yet
    bool m_failed = false;
    std::uint32_t m_read = 0;
    std::uint64_t m_expunged = 0;        // EXPUNGE responses during the FETCH
    ImapAnswerBudget m_budget;           // the FETCH's responses that are no message asked for
    std::unique_ptr<CachedWalk> m_cache; // null: the cache is not used
};

class ImapFolder final : public Folder {
public:
    ImapFolder(ImapStoreImpl* store, std::string mailbox, std::string shownName, std::uint32_t exists, bool afterStop,
               std::optional<std::uint32_t> validity = std::nullopt)
        : m_store(store), m_mailbox(std::move(mailbox)), m_shownName(std::move(shownName)), m_exists(exists),
          m_afterStop(afterStop), m_validity(validity) {}
    std::unique_ptr<ContentsTable> GetContentsTable() override;
    std::unique_ptr<Message> OpenEntry(const EntryId& entry) override {
        if (!m_state || !m_state->lastValid || entry != m_state->lastEntry) {
            return nullptr;
        }
        m_state->lastValid = false;
        return std::make_unique<PropsMessage>(std::move(m_state->lastProps));
    }

private:
    ImapStoreImpl* m_store;
    std::string m_mailbox;   // as the server names it
    std::string m_shownName; // decoded
    std::uint32_t m_exists;
    bool m_afterStop;                        // opened after Stop: its walk ends at its first row
    std::optional<std::uint32_t> m_validity; // the mailbox's UIDVALIDITY; none: not cached
    std::shared_ptr<FetchState> m_state;

    // The walk's use of the summary cache: null when it is off or the mailbox has no UIDVALIDITY;
    // else with the cached rows and the current UIDs (UID SEARCH) when the cache holds the mailbox.
    // False when the session failed (noted).
    bool PlanCachedWalk(ImapSession& session, std::unique_ptr<CachedWalk>& plan);
};

class ImapStoreImpl final : public Store {
public:
    // `secret` is a password, or an OAuth access token when `isToken`.
    // `session` has greeted the server and logged in already.
    ImapStoreImpl(ImapAccount account, std::string secret, bool isToken, std::unique_ptr<ImapSession> session)
        : m_account(std::move(account)), m_secret(std::move(secret)), m_isToken(isToken),
          m_session(std::move(session)) {}
    ~ImapStoreImpl() override { WipePassword(m_secret); }
    ImapStoreImpl(const ImapStoreImpl&) = delete;
    ImapStoreImpl& operator=(const ImapStoreImpl&) = delete;

    // Logs in and finds the Sent mailbox; false with the problem noted.
    bool Start() {
        if (!m_session && !Connect()) {
            return false;
        }
        return FindSent();
    }

    std::unique_ptr<Folder> OpenSentItems() override {
        if (m_sentMailbox.empty()) {
            return nullptr;
        }
        return OpenFolder(m_sentMailbox);
    }
    std::unique_ptr<Folder> OpenInbox() override { return OpenFolder("INBOX"); }

    bool ListFolders(std::vector<FolderEntry>& folders) override {
        folders.clear();
        if (!m_sentMailbox.empty()) {
            folders.push_back(FolderEntry{m_info.sent.string(), m_sentMailbox, true});
        }
        folders.push_back(FolderEntry{"Inbox", "INBOX", false});
        std::vector<FolderEntry> others;
        for (const ListedMailbox& mailbox : m_listed) {
            if (mailbox.name == m_sentMailbox || Upper(mailbox.name) == "INBOX" || mailbox.leftOut) {
                continue;
            }
            // Else by its name, each level of the hierarchy: "INBOX.Trash", "Papierkorb/alt".
            const std::string shown = DecodeImapUtf7(mailbox.name).value_or(mailbox.name);
            bool leftOut = IsLeftOutFolderName(shown);
            for (std::size_t start = 0; !leftOut && !mailbox.delimiter.empty() && start <= shown.size();) {
                const std::size_t end = std::min(shown.find(mailbox.delimiter, start), shown.size());
                leftOut =
                    IsLeftOutFolderName(shown.substr(start, end - start)) || IsLeftOutFolderName(shown.substr(0, end));
                start = end + mailbox.delimiter.size();
            }
            // A folder beneath one the server marks is left out with it.
            for (const ListedMailbox& parent : m_listed) {
                leftOut = leftOut || (parent.leftOut && !mailbox.delimiter.empty() &&
                                      mailbox.name.starts_with(parent.name + mailbox.delimiter));
            }
            if (!leftOut) {
                others.push_back(FolderEntry{shown, mailbox.name, false});
            }
        }
        std::sort(others.begin(), others.end(),
                  [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
        for (FolderEntry& entry : others) {
            folders.push_back(std::move(entry));
        }
        return true;
    }

    std::unique_ptr<Folder> OpenListedFolder(const FolderEntry& entry) override {
        return OpenFolder(entry.path.string());
    }

    // The account's user, when it is an address (as webmail providers have it).
    std::vector<std::string> OwnAddresses() const override {
        const std::size_t at = m_account.user.find('@');
        if (at == std::string::npos || at == 0 || at + 1 == m_account.user.size()) {
            return {};
        }
        return {m_account.user};
    }

    ImapSession* Session() { return m_session.get(); }
    // The transfer ended before its tagged response: the connection is closed, the next folder
    // needs a new one.
    void Abandon() {
        if (m_session) {
            m_session->Close();
            m_session.reset();
        }
    }
    // A failure before a folder's transfer began: the message names the folder, which goes
    // uncounted while what was read before it stays counted.
    static void NotCounted(Failure& failure, const std::string& shown) {
        if (!failure.stopped) {
            failure.problem.message += " before the transfer of " + shown + ", which was not counted";
        }
    }
    // The connection failed: the run ends as a stopped run, nothing more is asked of the server.
    void Lose(const Failure& failure, bool duringTransfer) {
        Abandon();
        m_lost = true;
        if (!failure.stopped) {
            StoreProblem problem = failure.problem;
            problem.duringTransfer = duringTransfer;
            NoteStoreProblem(std::move(problem));
        }
    }
    const std::string& Host() const { return m_account.host; }
    // The name of the account in the summary cache: one cache file per user and server.
    std::string CacheKey() const {
        return "imap://" + m_account.user + "@" + m_account.host + ":" + std::to_string(m_account.port);
    }

private:
    bool Connect() {
        Failure failure;
        if (!Connect(failure)) {
            Lose(failure, false);
            return false;
        }
        return true;
    }
    bool Connect(Failure& failure) {
        auto session = std::make_unique<ImapSession>(m_account, StoreStopFlag());
        if (!session->Open(m_secret, m_isToken, failure)) {
            return false;
        }
        m_session = std::move(session);
        return true;
    }

    bool FindSent() {
        const std::string command = m_session->Has("SPECIAL-USE") ? "LIST \"\" \"*\" RETURN (SPECIAL-USE)"
                                    : m_session->Has("XLIST")     ? "XLIST \"\" \"*\""
                                                                  : "LIST \"\" \"*\"";
        std::string bySpecialUse;
        std::string byName;
        int bestRank = -1;
        const auto take = [&](const ImapResponse& r, Failure&) {
            if ((r.keyword != "LIST" && r.keyword != "XLIST") || r.values.size() < 3 ||
                r.values[0].type != ImapValue::Type::List || r.values[2].type == ImapValue::Type::List ||
                r.values[2].type == ImapValue::Type::Nil) {
                return true;
            }
            const std::string& name = r.values[2].text;
            bool sent = false;
            bool leftOut = false;
            for (const ImapValue& attribute : r.values[0].items) {
                const std::string upper = Upper(attribute.text);
                if (upper == "\\NOSELECT" || upper == "\\NONEXISTENT") {
                    return true;
                }
                sent = sent || upper == "\\SENT";
                // The server's own marks of the folders a count of every folder leaves out.
                leftOut = leftOut || upper == "\\DRAFTS" || upper == "\\TRASH" || upper == "\\JUNK";
            }
            const std::string delimiter = r.values[1].type == ImapValue::Type::Nil ? std::string() : r.values[1].text;
            m_listed.push_back(ListedMailbox{name, delimiter, sent, leftOut});
            if (sent && bySpecialUse.empty()) {
                bySpecialUse = name;
            }
            const int rank = SentFolderRank(DecodeImapUtf7(name).value_or(name));
            if (rank >= 0 && (bestRank < 0 || rank < bestRank)) {
                bestRank = rank;
                byName = name;
            }
            return true;
        };
        ImapResponse done;
        Failure failure;
        if (!m_session->Run(command, take, done, failure)) {
            Lose(failure, false);
            return false;
        }
        if (done.keyword != "OK") {
            failure.problem = {StoreProblem::Kind::Refused,
                               "the server " + m_account.host + " did not list its folders: " + Shown(done.text)};
            Lose(failure, false);
            return false;
        }
        m_sentMailbox = !bySpecialUse.empty() ? bySpecialUse : byName;
        StoreLocation location;
        location.kind = StoreLocation::Kind::Imap;
        location.imap = m_account;
        m_info.kind = "IMAP account";
        m_info.location = DescribeStoreLocation(location);
        m_info.inbox = "INBOX";
        m_info.sent = DecodeImapUtf7(m_sentMailbox).value_or(m_sentMailbox);
        return true;
    }

    std::unique_ptr<Folder> OpenFolder(const std::string& mailbox) {
        const std::string shown = DecodeImapUtf7(mailbox).value_or(mailbox);
        const std::atomic<int>* stop = StoreStopFlag();
        if (stop != nullptr && stop->load() != 0) {
            // After Stop the walk of this folder ends at its first row, as on a local store.
            return std::make_unique<ImapFolder>(this, mailbox, shown, 0, true);
        }
        if (m_lost) {
            return nullptr;
        }
        if (!m_session) {
            // A new connection for this folder (the walk before it let its own go): a failure now
            // leaves this folder uncounted after the one before was.
            Failure failure;
            if (!Connect(failure)) {
                NotCounted(failure, shown);
                Lose(failure, true);
                return nullptr;
            }
        }
        std::optional<std::string> quoted = QuoteImapString(mailbox);
        if (!quoted) {
            NoteStoreProblem({StoreProblem::Kind::Refused, "the folder name " + Shown(shown) + " cannot be sent"});
            return nullptr;
        }
        std::uint32_t exists = 0;
        bool sawExists = false;
        std::optional<std::uint32_t> validity;
        const auto take = [&](const ImapResponse& r, Failure&) {
            if (r.keyword == "EXISTS") {
                exists = r.number;
                sawExists = true;
            }
            if (r.keyword == "OK" && Upper(r.code.substr(0, 12)) == "UIDVALIDITY ") {
                std::uint32_t value = 0;
                const std::string_view digits = std::string_view(r.code).substr(12);
                const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
                if (ec == std::errc() && end == digits.data() + digits.size() && value != 0) {
                    validity = value;
                }
            }
            return true;
        };
        ImapResponse done;
        Failure failure;
        if (!m_session->Run("EXAMINE " + *quoted, take, done, failure)) {
            NotCounted(failure, shown);
            Lose(failure, true);
            return nullptr;
        }
        if (done.keyword != "OK") {
            NoteStoreProblem({StoreProblem::Kind::MailboxGone,
                              "the folder " + Shown(shown) + " is not on the server " + m_account.host + " any more (" +
                                  Shown(done.text) + ")",
                              true});
            return nullptr;
        }
        if (!sawExists) {
            failure.problem = {StoreProblem::Kind::Malformed,
                               "the server " + m_account.host + " did not tell the size of " + Shown(shown)};
            Lose(failure, true);
            return nullptr;
        }
        return std::make_unique<ImapFolder>(this, mailbox, shown, exists, false, validity);
    }

    ImapAccount m_account;
    std::string m_secret; // kept for the new connection a later folder may need; wiped at the end
    bool m_isToken;
    std::unique_ptr<ImapSession> m_session;
    std::string m_sentMailbox; // empty: none
    // Every selectable mailbox the server listed, in its order, with what its marks say.
    struct ListedMailbox {
        std::string name; // as the server gives it (modified UTF-7)
        std::string delimiter;
        bool sent = false;
        bool leftOut = false; // \Drafts, \Trash or \Junk
    };
    std::vector<ListedMailbox> m_listed;

    bool m_lost = false;
};

std::unique_ptr<ContentsTable> ImapFolder::GetContentsTable() {
    m_state = std::make_shared<FetchState>();
    ImapSession* session = m_store->Session();
    if (m_afterStop) {
        // One row that can never be fetched: the walk ends where a local store's would.
        return std::make_unique<ImapTable>(m_store, m_state, m_shownName, 1, std::string());
    }
    if (session == nullptr) {
        return nullptr;
    }
    if (m_exists == 0) {
        return std::make_unique<ImapTable>(m_store, m_state, m_shownName, 0, std::string());
    }
    std::unique_ptr<CachedWalk> plan;
    if (!PlanCachedWalk(*session, plan)) {
        return nullptr;
    }
    const std::string items = FetchItems(RecipientDecoding(), ConversationDecoding());
    std::string command;
    if (plan && plan->summary) {
        const std::string& set = plan->fetchSet;
        LogSummaryCache("summary cache of " + m_mailbox + ": " + std::to_string(plan->fromCache.size()) + " of " +
                        std::to_string(plan->listed) + " messages cached, " +
                        std::to_string(plan->listed - plan->fromCache.size()) + " fetched (UIDVALIDITY " +
                        std::to_string(plan->validity) + ")" +
                        (plan->summary->File().ino == kIncompleteSection
                             ? "; the transfer that wrote it was cut short, the rest is fetched now"
                             : ""));
        if (set.empty()) {
            plan->fetchEnded = true;
            return std::make_unique<ImapTable>(m_store, m_state, m_shownName, m_exists, std::string(), std::move(plan));
        }
        command = "UID FETCH " + set + " " + items;
    } else {
        command = "UID FETCH 1:* " + items;
    }
    std::string tag;
    Failure failure;
    if (!session->Send(command, tag, failure)) {
        ImapStoreImpl::NotCounted(failure, m_shownName);
        m_store->Lose(failure, true);
        return nullptr;
    }
    return std::make_unique<ImapTable>(m_store, m_state, m_shownName, m_exists, tag, std::move(plan));
}

bool ImapFolder::PlanCachedWalk(ImapSession& session, std::unique_ptr<CachedWalk>& plan) {
    if (!m_validity || !SummaryCacheEnabled()) {
        return true;
    }
    plan = std::make_unique<CachedWalk>();
    plan->validity = *m_validity;
    const std::string key = m_store->CacheKey();
    std::shared_ptr<const FolderSummary> summary =
        FolderSummary::Load(key, m_mailbox, FolderKind::Imap, RecipientDecoding());
    if (summary && summary->File().dev != *m_validity) {
        LogSummaryCache("summary cache of " + m_mailbox + ": rebuilt, the mailbox's UIDVALIDITY is " +
                        std::to_string(*m_validity) + ", not " + std::to_string(summary->File().dev) +
                        " as cached (it was made anew)");
        summary.reset();
    }
    CachedFileIdentity file;
    file.dev = *m_validity;
    plan->writer = std::make_unique<FolderSummaryWriter>(key, m_mailbox, FolderKind::Imap, summary);
    plan->writer->SetFile(file);
    if (!summary) {
        return true;
    }
    // The UIDs now: ESEARCH answers with ranges, plain SEARCH with every number. They stay ranges, and
    // are never more than the mailbox holds: EXISTS (or a later one during the search) bounds them.
    const bool esearch = session.Has("ESEARCH");
    std::vector<ImapUidRange> listed;
    std::uint64_t exists = m_exists;
    bool malformed = false;
    const auto take = [&](const ImapResponse& r, Failure&) {
        if (r.keyword == "EXISTS") {
            exists = r.number;
        } else if (r.keyword == "EXPUNGE") {
            ++plan->expunged;
        } else if (r.keyword == "ESEARCH") {
            for (std::size_t i = 0; i + 1 < r.values.size(); ++i) {
                if (r.values[i].type == ImapValue::Type::Atom && Upper(r.values[i].text) == "ALL") {
                    malformed = malformed || !AddImapUidSet(r.values[i + 1].text, listed);
                }
            }
        } else if (r.keyword == "SEARCH") {
            malformed = malformed || !AddImapSearchUids(r.text, listed);
        }
        return true;
    };
    ImapResponse done;
    Failure failure;
    if (!session.Run(esearch ? "UID SEARCH RETURN (ALL) ALL" : "UID SEARCH ALL", take, done, failure)) {
        ImapStoreImpl::NotCounted(failure, m_shownName);
        m_store->Lose(failure, true);
        return false;
    }
    const std::uint64_t count = NormalizeImapUids(listed);
    if (done.keyword != "OK" || malformed) {
        LogSummaryCache("summary cache of " + m_mailbox + ": not used, the server did not list the UIDs (" +
                        Shown(done.text) + ")");
        plan->writer = std::make_unique<FolderSummaryWriter>(key, m_mailbox, FolderKind::Imap, nullptr);
        plan->writer->SetFile(file);
        return true;
    }
    if (count > exists) {
        failure.problem = {StoreProblem::Kind::Malformed, "the server " + m_store->Host() + " listed " +
                                                              std::to_string(count) + " UIDs for the " +
                                                              std::to_string(exists) + " messages of " + m_shownName};
        m_store->Lose(failure, true);
        return false;
    }
    plan->listed = count;
    // The cached rows are in UID order too: one pass pairs them.
    std::vector<std::uint32_t> cachedUids;
    std::vector<std::uint32_t> cachedRows;
    std::size_t range = 0;
    for (std::uint32_t row = 0; row < summary->Rows(); ++row) {
        const std::uint64_t uid = summary->Order(row);
        while (range < listed.size() && listed[range].last < uid) {
            ++range;
        }
        if (range == listed.size()) {
            break;
        }
        if (uid >= listed[range].first && (cachedUids.empty() || uid > cachedUids.back()) &&
            summary->Identity(row) == CachedRowIdentity{*m_validity, uid, 0}) {
            cachedUids.push_back(static_cast<std::uint32_t>(uid));
            cachedRows.push_back(row);
        }
    }
    plan->fetchSet = ImapFetchSet(listed, cachedUids, kMaxFetchRanges, plan->fetched);
    for (std::size_t i = 0; i < cachedUids.size(); ++i) {
        if (!ImapUidsHold(plan->fetched, cachedUids[i])) {
            plan->fromCache.emplace_back(cachedUids[i], cachedRows[i]);
        }
    }
    plan->summary = std::move(summary);
    return true;
}

ImapTable::~ImapTable() {
    if (m_cache && m_cache->writer) {
        const bool partial = m_failed || m_read < m_rows;
        if (partial) {
            // A transfer cut short or stopped: the rows it read are proved by UIDVALIDITY and UID as
            // any others, and so are the cached rows it did not reach. They are kept, the section
            // marked incomplete, and the next run fetches only the UIDs it lacks.
            CachedWalk& c = *m_cache;
            for (std::size_t i = c.nextCached; i < c.fromCache.size(); ++i) {
                c.writer->AddCached(c.fromCache[i].second);
            }
            CachedFileIdentity file;
            file.dev = c.validity;
            file.ino = kIncompleteSection;
            c.writer->SetFile(file);
        }
        // A section marked incomplete is written also for a run that failed: it proves no whole folder.
        m_cache->writer->Commit(partial);
    }
    if (m_running) {
        // Stopped, or more messages than counted: the rest of the answer is not waited for.
        m_store->Abandon();
    }
}

bool ImapTable::QueryRows(std::uint32_t count, std::vector<EntryId>& rows) {
    rows.clear();
    if (m_failed) {
        return false;
    }
    if (m_cache && m_cache->summary) {
        while (rows.size() < count) {
            EntryId entry;
            bool ended = false;
            if (!NextCachedRow(entry, ended)) {
                m_failed = true;
                return false;
            }
            if (ended) {
                return rows.size() > 0 || !Short();
            }
            rows.push_back(std::move(entry));
        }
        return true;
    }
    if (m_tag.empty()) {
        m_failed = m_rows > 0;
        return !m_failed;
    }
    while (rows.size() < count && m_running) {
        std::optional<ImapFetch> fetch;
        std::uint32_t number = 0;
        if (!NextFetch(fetch, number)) {
            return false;
        }
        if (!fetch) {
            return rows.size() > 0 || !Short();
        }
        Give(*fetch, number);
        rows.push_back(m_state->lastEntry);
    }
    return true;
}

bool ImapTable::Short() {
    const std::uint64_t expunged = m_expunged + (m_cache ? m_cache->expunged : 0);
    if (m_read + expunged >= m_rows) {
        return false; // what is missing was expunged since EXAMINE, as the server said
    }
    m_failed = true;
    NoteStoreProblem({StoreProblem::Kind::Malformed,
                      "the server " + m_store->Host() + " gave " + std::to_string(m_read) + " of the " +
                          std::to_string(m_rows) + " messages of " + m_folderName,
                      true});
    return true;
}

bool ImapTable::NextCachedRow(EntryId& entry, bool& ended) {
    CachedWalk& c = *m_cache;
    for (;;) {
        while (c.nextRange < c.fetched.size() && c.fetched[c.nextRange].last <= c.lastGiven) {
            ++c.nextRange;
        }
        const bool haveCached = c.nextCached < c.fromCache.size();
        const std::uint32_t cachedUid = haveCached ? c.fromCache[c.nextCached].first : 0;
        // A fetched message comes before the cached one only when the set has a UID between them.
        const bool fetchBefore =
            c.nextRange < c.fetched.size() &&
            std::max<std::uint64_t>(c.fetched[c.nextRange].first, std::uint64_t{c.lastGiven} + 1) < cachedUid;
        if (haveCached && !c.pending && (c.fetchEnded || !fetchBefore)) {
            GiveCached();
            entry = m_state->lastEntry;
            return true;
        }
        if (!c.pending && !c.fetchEnded) {
            std::optional<ImapFetch> fetch;
            std::uint32_t number = 0;
            if (!NextFetch(fetch, number)) {
                return false;
            }
            if (fetch) {
                c.pending = std::move(fetch);
                c.pendingNumber = number;
            } else {
                c.fetchEnded = true;
            }
            continue;
        }
        if (!c.pending) {
            ended = true; // the FETCH has ended and the cache has given all it holds
            return true;
        }
        const std::optional<std::uint32_t> uid = c.pending->uid;
        if (!uid || *uid <= c.lastGiven || !ImapUidsHold(c.fetched, *uid)) {
            c.pending.reset(); // not one asked for, or a repeat
            if (m_store->Session() == nullptr || !Spend(*m_store->Session())) {
                return false;
            }
            continue;
        }
        if (haveCached && cachedUid < *uid) {
            // The fetched UIDs before this one are not in the answer: expunged since the search.
            GiveCached();
            entry = m_state->lastEntry;
            return true;
        }
        Give(*c.pending, c.pendingNumber);
        c.lastGiven = *uid;
        c.pending.reset();
        entry = m_state->lastEntry;
        return true;
    }
}

void ImapTable::GiveCached() {
    CachedWalk& c = *m_cache;
    const auto [uid, row] = c.fromCache[c.nextCached++];
    m_state->lastProps = c.summary->Props(row, RecipientDecoding(), DecodedProps());
    m_state->lastEntry = std::to_string(uid);
    m_state->lastValid = true;
    c.lastGiven = uid;
    ++m_read;
    if (c.writer) {
        c.writer->AddCached(row);
    }
}

bool ImapTable::NextFetch(std::optional<ImapFetch>& fetch, std::uint32_t& number) {
    ImapSession* session = m_store->Session();
    while (m_running) {
        ImapResponse response;
        Failure failure;
        if (session == nullptr || !session->Next(response, failure)) {
            m_running = false;
            m_failed = true;
            if (!failure.stopped) {
                failure.problem.message += " during the transfer of " + m_folderName + ", after " +
                                           std::to_string(m_read) + " of " + std::to_string(m_rows) + " messages";
            }
            m_store->Lose(failure, true);
            return false;
        }
        if (response.kind == ImapResponse::Kind::Tagged && response.tag == m_tag) {
            m_running = false;
            if (response.keyword != "OK") {
                m_failed = true;
                NoteStoreProblem({StoreProblem::Kind::Refused,
                                  "the server " + m_store->Host() + " ended the transfer of " + m_folderName +
                                      " after " + std::to_string(m_read) + " of " + std::to_string(m_rows) +
                                      " messages: " + Shown(response.text),
                                  true});
                return false;
            }
            return true;
        }
        if (response.kind != ImapResponse::Kind::Untagged || response.keyword != "FETCH") {
            if (response.kind == ImapResponse::Kind::Untagged && response.keyword == "EXPUNGE") {
                ++m_expunged;
            }
            if (!Spend(*session)) {
                return false;
            }
            continue;
        }
        ImapFetch one;
        if (!ReadImapFetch(response, one)) {
            m_running = false;
            m_failed = true;
            Failure malformed;
            malformed.problem = {StoreProblem::Kind::Malformed, "the server " + m_store->Host() +
                                                                    " sent a FETCH answer that is not IMAP during " +
                                                                    "the transfer of " + m_folderName};
            m_store->Lose(malformed, true);
            return false;
        }
        if (!one.header) {
            // A flag change of another client, not our answer.
            if (!Spend(*session)) {
                return false;
            }
            continue;
        }
        number = response.number;
        fetch = std::move(one);
        return true;
    }
    return true;
}

bool ImapTable::Spend(ImapSession& session) {
    if (m_budget.Take(session.LastLength())) {
        return true;
    }
    m_running = false;
    m_failed = true;
    Failure failure;
    session.OverBudget(m_budget, failure);
    failure.problem.message += " during the transfer of " + m_folderName;
    m_store->Lose(failure, true);
    return false;
}

void ImapTable::Give(const ImapFetch& fetch, std::uint32_t number) {
    FileTime fallback = 0;
    if (fetch.internalDate) {
        if (const std::optional<std::int64_t> seconds = ParseImapInternalDate(*fetch.internalDate)) {
            fallback = UnixToFileTime(*seconds).value_or(0);
        }
    }
    m_state->lastProps = ReadMessageProps(*fetch.header, fallback);
    if (m_cache && m_cache->writer) {
        if (fetch.uid) {
            m_cache->writer->Add(UidKeyHash(*fetch.uid), *fetch.uid, {m_cache->validity, *fetch.uid, 0},
                                 m_state->lastProps);
        } else {
            m_cache->writer.reset(); // a message known by its number only cannot be found again
        }
    }
    m_state->lastEntry = fetch.uid ? std::to_string(*fetch.uid) : "#" + std::to_string(number);
    m_state->lastValid = true;
    ++m_read;
}

} // namespace

std::unique_ptr<Store> OpenImapStore(const ImapAccount& account) {
    // The server first: one that does not answer, or whose certificate is refused, is told without a
    // password sought (no prompt, no keyring), and a server that logs the user in needs none.
    auto session = std::make_unique<ImapSession>(account, StoreStopFlag());
    Failure failure;
    if (!session->Greet(failure)) {
        if (!failure.stopped) {
            NoteStoreProblem(failure.problem);
        }
        return nullptr;
    }
    std::string secret;
    bool isToken = false;
    if (!session->Preauthenticated()) {
        std::string error;
        std::optional<Credential> credential = FindImapCredential(account, error);
        if (!credential) {
            session->Close();
            const std::atomic<int>* stop = StoreStopFlag();
            if (stop == nullptr || stop->load() == 0) {
                NoteStoreProblem({StoreProblem::Kind::NoPassword, error});
            }
            return nullptr;
        }
        isToken = credential->source == Credential::Source::TokenCommand;
        secret = std::move(credential->password);
        WipePassword(credential->password);
        if (!session->Authenticate(secret, isToken, failure)) {
            WipePassword(secret);
            if (!failure.stopped) {
                NoteStoreProblem(failure.problem);
            }
            return nullptr;
        }
    }
    auto store = std::make_unique<ImapStoreImpl>(account, std::move(secret), isToken, std::move(session));
    WipePassword(secret);
    if (!store->Start()) {
        return nullptr;
    }
    return store;
}

bool ProbeImapServer(const ImapAccount& account, StoreProblem& problem) {
    ImapSession session(account, nullptr);
    Failure failure;
    if (!session.Greet(failure)) {
        problem = failure.problem;
        return false;
    }
    session.Close();
    return true;
}

bool CheckImapLogin(const ImapAccount& account, const std::string& password, StoreProblem& problem) {
    ImapSession session(account, nullptr);
    Failure failure;
    if (!session.Open(password, false, failure)) {
        problem = failure.problem;
        return false;
    }
    session.Close();
    return true;
}

} // namespace mailstore
