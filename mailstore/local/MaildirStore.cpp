// SPDX-License-Identifier: GPL-3.0-or-later
// Maildir folders and stores: the walk over a folder's listing windows, finding renamed files again,
// and the Inbox and Sent folders of a Maildir root.
#include "mailstore/local/MaildirStore.h"

#include "mailstore/cache/FolderProof.h"
#include "mailstore/cache/ReadAhead.h"
#include "mailstore/cache/SummaryCache.h"
#include "mailstore/headers/HeaderDecode.h"
#include "mailstore/headers/PropsMessage.h"
#include "mailstore/headers/TextCodec.h"
#include "mailstore/imap/ImapUtf7.h"
#include "mailstore/local/MaildirListing.h"
#include "mailstore/local/MaildirName.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace mailstore {

namespace {

// The delivery time a maildir name stands for. Some writers put milliseconds where the seconds go.
FileTime FallbackTime(bool hasTime, std::int64_t seconds) {
    constexpr std::int64_t kLastSecondOf9999 = 253402300799;
    if (!hasTime) {
        return 0;
    }
    if (seconds > kLastSecondOf9999) {
        seconds /= 1000;
    }
    return UnixToFileTime(seconds).value_or(0);
}

// A row's place in the walk's order as the summary cache keeps it: its time, timed names first.
std::uint64_t SummaryOrder(const Row& row) {
    return row.hasTime ? row.seconds : UINT64_MAX;
}

// ---- folder ----------------------------------------------------------------------------------------

// What a contents table and its folder share: the listing window taken when the table was opened or
// the walk reached it, and the read-ahead over the window's rows.
struct Walk {
    WindowedListing listing;
    // The summary cache's rows of this folder and the rows of this walk (both null without a cache).
    std::shared_ptr<const FolderSummary> summary;
    std::unique_ptr<FolderSummaryWriter> writer;
    SummaryFindHint hint;    // the job source's, under the read-ahead's lock
    std::size_t reached = 0; // rows below this (walk indices) were opened
    std::unique_ptr<ReadAhead> readAhead;
    // The read-ahead's thread count, chosen for the first window and kept for the later ones, so that
    // one walk reads all of its windows alike.
    std::optional<unsigned> threads;

    ~Walk() {
        readAhead.reset();
        if (writer) {
            if (reached < listing.Total()) {
                // Rows kept unchecked prove nothing by the folder's directories next time.
                writer->SetFile(CachedFileIdentity{});
            }
            // A walk that stopped early keeps the old rows of the messages it did not reach: those of
            // this window and of the windows still to come, taken one by one so that they stay in the
            // walk's order.
            do {
                const Listing& window = listing.Window();
                for (std::size_t i = std::max(reached, listing.Base()) - listing.Base(); i < window.rows.size(); ++i) {
                    const Row& row = window.rows[i];
                    writer->KeepOld(listing.Base() + i, SummaryKeyHash(window.Unique(row)), SummaryOrder(row));
                }
            } while (listing.Next());
            writer->Commit();
        }
    }

    // The row of walk index `index` in the window, listing the next window when the walk has passed
    // the end of this one; null when there is none.
    const Row* RowAt(std::size_t index) {
        while (index >= listing.Base() + listing.Window().rows.size() && listing.HasMore()) {
            // The read-ahead reads this window's rows; the next window is read ahead afresh.
            readAhead.reset();
            if (!listing.Next()) {
                return nullptr;
            }
        }
        if (index < listing.Base() || index - listing.Base() >= listing.Window().rows.size()) {
            return nullptr;
        }
        return &listing.Window().rows[index - listing.Base()];
    }

    void Start() {
        if (readAhead) {
            return;
        }
        const Listing& window = listing.Window();
        if (!threads) {
            threads = ReadAheadThreads();
        }
        readAhead = std::make_unique<ReadAhead>(
            window.rows.size(),
            [this, &window](std::size_t index, ReadJob& job) {
                if (index >= window.rows.size()) {
                    return false;
                }
                const Row& row = window.rows[index];
                // The job is reused by its thread: assigning keeps the path's buffer.
                job.path.assign(window.dir).append(1, '/');
                window.AppendRelativePath(row, job.path);
                job.fd = -1;
                job.offset = 0;
                job.limit = UINT64_MAX;
                job.fallbackUtc = FallbackTime(row.hasTime, row.seconds);
                job.mboxEntry = false;
                job.summary = summary.get();
                job.summaryRow = summary ? summary->Find(listing.Base() + index, SummaryKeyHash(window.Unique(row)),
                                                         SummaryOrder(row), hint)
                                         : FolderSummary::kNone;
                job.wantIdentity = writer != nullptr;
                job.wantTexts = writer != nullptr;
                return true;
            },
            *threads);
    }
};

// A folder its directories proved unchanged (FolderProof.h): its messages are the rows of its cache
// section, in the order of the walk that wrote them, read ahead from the section without a listing and
// without a stat. Entry ids carry no file name: "<row>/".
struct ProvenWalk {
    std::shared_ptr<const FolderSummary> summary;
    std::unique_ptr<FolderSummaryWriter> writer;
    std::unique_ptr<ReadAhead> readAhead;

    ~ProvenWalk() {
        readAhead.reset();
        if (!writer) {
            return;
        }
        // Every row stands, reached by the walk or not: the folder is the one they were written for.
        for (std::uint32_t row = 0; row < summary->Rows(); ++row) {
            writer->AddCached(row);
        }
        writer->Commit();
    }

    void Start() {
        if (readAhead) {
            return;
        }
        readAhead = std::make_unique<ReadAhead>(summary->Rows(), [this](std::size_t index, ReadJob& job) {
            if (index >= summary->Rows()) {
                return false;
            }
            job = ReadJob{};
            job.summary = summary.get();
            job.summaryRow = static_cast<std::uint32_t>(index);
            job.summaryProven = true;
            return true;
        });
    }
};

struct FolderState {
    std::string dir;
    std::weak_ptr<ProvenWalk> proven; // the walk over the cached rows, when the folder proved unchanged
    ProvenWalk* provenWalk = nullptr;
    ProvenWalk* ActiveProven() const { return proven.expired() ? nullptr : provenWalk; }
    std::weak_ptr<Walk> active;
    // The same walk, for the folder's own thread: the walk's table and the folder are used by one
    // thread, so the walk cannot go while a message is opened, and one look at `active` tells that it
    // is still there without the two atomic updates of a lock() for every message.
    Walk* activeWalk = nullptr;
    Walk* ActiveWalk() const { return active.expired() ? nullptr : activeWalk; }
    // Unique name to the path under the folder, from the last listing made to find a renamed file.
    std::unordered_map<std::string, std::string> refound;

    void Relist() {
        refound.clear();
        // Only the names of the window being walked: those of a whole large folder would take more
        // memory than the window.
        const std::shared_ptr<Walk> walk = active.lock();
        for (const char* sub : {"new/", "cur/"}) {
            ListFileNames(dir + '/' + sub, [&](std::string_view name) {
                const MaildirName parsed = ParseMaildirName(name);
                if (walk && !walk->listing.InWindow(RowPlace{parsed.seconds.has_value(),
                                                             static_cast<std::uint64_t>(parsed.seconds.value_or(0)),
                                                             parsed.unique})) {
                    return;
                }
                // A message flagged trashed since the walk began is still there to be read.
                refound.insert_or_assign(std::string(parsed.unique), sub + std::string(name));
            });
        }
    }

    // The path a message with this unique name has now, other than `stale`; empty when it is gone.
    // The listing of the last search serves while it knows a newer path, so a client that renames
    // many files costs one listing, not one per file.
    std::string Refind(const std::string& unique, const std::string& stale) {
        const auto look = [&]() -> std::string {
            const auto it = refound.find(unique);
            return it != refound.end() && it->second != stale ? it->second : std::string();
        };
        if (std::string kept = look(); !kept.empty()) {
            return kept;
        }
        Relist();
        return look();
    }
};

// How a folder's walk begins: its directories' identity, taken before anything is listed, its cache
// section, and its listing unless the section proves the folder unchanged.
struct FolderStart {
    bool made = false;
    CachedFileIdentity dirs;
    std::string canonical; // the folder's name in the cache; empty: no cache
    std::shared_ptr<const FolderSummary> summary;
    bool loaded = false;        // `summary` is what Load gives for the walk (else only a look ahead)
    bool proven = false;        // every row from the section, nothing listed
    std::shared_ptr<Walk> walk; // the listing, when made ahead
};

// `ahead`: the walk's properties are not known yet (the Inbox, begun while the Sent folder is opened),
// so the section is only looked at; the walk loads it when it starts.
FolderStart BeginFolder(const std::string& dir, const std::filesystem::path& store, bool ahead) {
    FolderStart start;
    start.made = true;
    start.dirs = FolderDirectoriesIdentity({dir + "/cur", dir + "/new"});
    if (!store.empty() && SummaryCacheEnabled()) {
        std::error_code ec;
        start.canonical = std::filesystem::weakly_canonical(dir, ec).string();
        start.summary = ahead ? FolderSummary::Peek(store, start.canonical, FolderKind::Maildir, true)
                              : FolderSummary::Load(store, start.canonical, FolderKind::Maildir, RecipientDecoding());
        start.loaded = !ahead;
        start.proven = FolderProvenUnchanged(start.summary.get(), start.dirs);
        if (!start.proven && ahead) {
            start.summary.reset();
        }
    }
    return start;
}

// The Inbox's first listing, made on a thread of its own while the Sent folder is walked: the walk
// goes through the Sent folder first, so the Inbox's walk starts without waiting for its listing. The
// Inbox is then counted as that listing found it, early in the run: a message moved since is found
// again, one deleted since cannot be opened, one delivered since waits for the next run. A listing
// made and never used is dropped with the store.
class InboxListing {
public:
    InboxListing() = default;
    InboxListing(const InboxListing&) = delete;
    InboxListing& operator=(const InboxListing&) = delete;
    ~InboxListing() { Drop(); }

    // Starts listing `dir` in place of any listing not taken yet, unless its cache section in the
    // store's file proves it unchanged.
    void Start(const std::string& dir, const std::filesystem::path& store) {
        Drop();
        m_dir = dir;
        m_start = BeginFolder(dir, store, true);
        if (m_start.proven) {
            return;
        }
        m_start.walk = std::make_shared<Walk>();
        try {
            m_thread = std::thread([walk = m_start.walk, dir, budget = MaildirWindowBytes(), ok = &m_ok] {
                *ok = walk->listing.Open(dir, budget);
            });
        } catch (const std::system_error&) {
            m_start.walk.reset(); // no thread: the folder lists itself when opened
        }
    }

    // How the walk of `dir` begins, once; not made when nothing was begun for it or its listing
    // failed (the folder then begins afresh and reports why).
    FolderStart Take(const std::string& dir) {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        FolderStart start = std::move(m_start);
        m_start = FolderStart{};
        if (dir != m_dir || !(start.proven || (start.walk && m_ok))) {
            return FolderStart{};
        }
        return start;
    }

private:
    void Drop() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        m_start = FolderStart{};
        m_ok = false;
    }

    std::string m_dir;
    FolderStart m_start;
    bool m_ok = false; // written by the thread, read after the join
    std::thread m_thread;
};

// The rows of a folder proved unchanged: "<row>/", one per cached row.
class ProvenTable final : public ContentsTable {
public:
    explicit ProvenTable(std::shared_ptr<ProvenWalk> walk) : m_walk(std::move(walk)) {}

    bool SetColumns(std::uint32_t tag) override { return tag == PR_ENTRYID; }

    bool GetRowCount(std::uint32_t& count) override {
        count = m_walk->summary->Rows();
        return true;
    }

    bool QueryRows(std::uint32_t count, std::vector<EntryId>& rows) override {
        std::size_t n = 0;
        while (n < count && m_cursor < m_walk->summary->Rows()) {
            m_walk->Start();
            if (n == rows.size()) {
                rows.emplace_back();
            }
            char digits[24];
            const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), m_cursor);
            rows[n++].assign(digits, end).append(1, '/');
            ++m_cursor;
        }
        rows.resize(n);
        return true;
    }

private:
    std::shared_ptr<ProvenWalk> m_walk;
    std::uint32_t m_cursor = 0;
};

class MaildirTable final : public ContentsTable {
public:
    explicit MaildirTable(std::shared_ptr<Walk> walk) : m_walk(std::move(walk)) {}

    bool SetColumns(std::uint32_t tag) override { return tag == PR_ENTRYID; }

    bool GetRowCount(std::uint32_t& count) override {
        count = static_cast<std::uint32_t>(std::min<std::size_t>(m_walk->listing.Total(), UINT32_MAX));
        return true;
    }

    bool QueryRows(std::uint32_t count, std::vector<EntryId>& rows) override {
        // The strings of the row set passed in are reused, so a walk asking for one row at a time
        // allocates nothing here.
        std::size_t n = 0;
        while (n < count) {
            const Row* row = m_walk->RowAt(m_cursor);
            if (row == nullptr) {
                break;
            }
            m_walk->Start();
            if (n == rows.size()) {
                rows.emplace_back();
            }
            EntryId& id = rows[n++];
            char digits[24];
            const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), m_cursor);
            id.assign(digits, end).append(1, '/');
            m_walk->listing.Window().AppendRelativePath(*row, id);
            ++m_cursor;
        }
        rows.resize(n);
        return !m_walk->listing.Failed() || n > 0;
    }

private:
    std::shared_ptr<Walk> m_walk;
    std::size_t m_cursor = 0;
};

class MaildirFolder final : public Folder {
public:
    MaildirFolder(std::string dir, std::filesystem::path store, std::shared_ptr<InboxListing> listed)
        : m_state(std::make_shared<FolderState>()), m_store(std::move(store)), m_listed(std::move(listed)) {
        m_state->dir = std::move(dir);
    }

    std::unique_ptr<ContentsTable> GetContentsTable() override {
        FolderStart start = m_listed ? m_listed->Take(m_state->dir) : FolderStart{};
        m_listed.reset(); // a later walk lists the folder afresh
        m_error.clear();
        if (!start.made) {
            start = BeginFolder(m_state->dir, m_store, false);
        }
        if (!start.canonical.empty() && !start.loaded) {
            // Begun ahead: the section is checked against what this walk decodes now.
            if (!start.summary) {
                start.summary = FolderSummary::Load(m_store, start.canonical, FolderKind::Maildir, RecipientDecoding());
            } else if (!start.summary->Serves(RecipientDecoding())) {
                start.summary.reset();
                start.proven = false;
            }
        }
        m_state->active.reset();
        m_state->activeWalk = nullptr;
        m_state->proven.reset();
        m_state->provenWalk = nullptr;
        m_state->refound.clear();
        if (start.proven) {
            LogSummaryCache("summary cache of " + start.canonical +
                            ": its directories are as cached, so the folder is not listed");
            auto proven = std::make_shared<ProvenWalk>();
            proven->summary = std::move(start.summary);
            proven->writer =
                std::make_unique<FolderSummaryWriter>(m_store, start.canonical, FolderKind::Maildir, proven->summary);
            proven->writer->SetFile(proven->summary->File(), proven->summary->Rows());
            m_state->proven = proven;
            m_state->provenWalk = proven.get();
            return std::make_unique<ProvenTable>(std::move(proven));
        }
        std::shared_ptr<Walk> walk = std::move(start.walk);
        if (!walk) {
            walk = std::make_shared<Walk>();
            if (!walk->listing.Open(m_state->dir, MaildirWindowBytes())) {
                m_error = "cannot list " + m_state->dir;
                return nullptr;
            }
        }
        if (!start.canonical.empty()) {
            walk->summary = std::move(start.summary);
            walk->writer =
                std::make_unique<FolderSummaryWriter>(m_store, start.canonical, FolderKind::Maildir, walk->summary);
            // Proves the folder next time only with a row for every message listed.
            walk->writer->SetFile(start.dirs, walk->listing.Total());
        }
        m_state->active = walk;
        m_state->activeWalk = walk.get();
        return std::make_unique<MaildirTable>(std::move(walk));
    }

    std::unique_ptr<Message> OpenEntry(const EntryId& entry) override {
        // "<row>/<new|cur>/<file name>"
        std::size_t index = 0;
        const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), index);
        if (ec != std::errc() || end == entry.data() + entry.size() || *end != '/') {
            return nullptr;
        }
        const std::string_view given(end + 1, static_cast<std::size_t>(entry.data() + entry.size() - (end + 1)));
        if (given.empty()) {
            return OpenProven(index);
        }
        if (given.size() < 5 || (given.substr(0, 4) != "new/" && given.substr(0, 4) != "cur/") ||
            given.find('/', 4) != std::string_view::npos) {
            return nullptr;
        }
        const MaildirName parsed = ParseMaildirName(given.substr(4));
        const FileTime fallback = FallbackTime(parsed.seconds.has_value(), parsed.seconds.value_or(0));

        // Kept from message to message: swapped with the read-ahead's slot, its buffers go back to
        // the worker that fills them, rather than being freed here and made anew there.
        ReadResult& result = m_result;
        Walk* const walk = m_state->ActiveWalk();
        const Row* row = nullptr;
        if (walk) {
            const Listing& window = walk->listing.Window();
            const std::size_t base = walk->listing.Base();
            if (index >= base && index - base < window.rows.size() &&
                window.IsRelativePath(window.rows[index - base], given)) {
                row = &window.rows[index - base];
            }
        }
        if (row != nullptr) {
            walk->Start();
            walk->readAhead->Take(index - walk->listing.Base(), result);
        } else {
            ReadJobNow(MakeJob(std::string(given), fallback), m_scratch, result);
        }
        if (walk && walk->writer) {
            walk->reached = std::max(walk->reached, index + 1);
        }
        m_error.clear();
        if (result.status == ReadStatus::Gone) {
            // Renamed during the walk: left out of the cache, it is read again next time.
            return Refound(std::string(given), std::string(parsed.unique), fallback, result);
        }
        if (result.status != ReadStatus::Ok) {
            m_error = "cannot read " + m_state->dir + '/' + std::string(given);
            return nullptr;
        }
        if (walk && walk->writer) {
            if (result.fromCache) {
                walk->writer->AddCached(result.cachedRow);
            } else if (result.hasIdentity) {
                const std::uint64_t key = SummaryKeyHash(parsed.unique);
                Row row;
                row.hasTime = parsed.seconds.has_value();
                row.seconds = static_cast<std::uint64_t>(parsed.seconds.value_or(0));
                const std::uint64_t order = SummaryOrder(row);
                const CachedRowIdentity identity{result.identity.ino, result.identity.size, result.identity.mtimeNs};
                if (result.hasTexts) {
                    walk->writer->AddTaking(key, order, identity, result.props.deliveryTime, result.texts);
                } else {
                    walk->writer->Add(key, order, identity, result.props);
                }
            }
        }
        return std::make_unique<PropsMessage>(std::move(result.props));
    }

    std::string LastError() const override { return m_error; }

private:
    // Row `index` of a folder proved unchanged, from its cache section.
    std::unique_ptr<Message> OpenProven(std::size_t index) {
        ProvenWalk* const walk = m_state->ActiveProven();
        if (walk == nullptr || index >= walk->summary->Rows()) {
            return nullptr;
        }
        walk->Start();
        walk->readAhead->Take(index, m_result);
        if (m_result.status != ReadStatus::Ok) {
            return nullptr;
        }
        return std::make_unique<PropsMessage>(std::move(m_result.props));
    }

    // A client renamed the file (new/ to cur/, other flags) since the listing: the unique name stays.
    std::unique_ptr<Message> Refound(std::string relative, const std::string& unique, FileTime fallback,
                                     ReadResult& result) {
        for (int attempt = 0; attempt < 3 && result.status == ReadStatus::Gone; ++attempt) {
            const std::string now = m_state->Refind(unique, relative);
            if (now.empty()) {
                break;
            }
            relative = now;
            ReadJobNow(MakeJob(relative, fallback), m_scratch, result);
        }
        if (result.status == ReadStatus::Unreadable) {
            m_error = "cannot read " + m_state->dir + '/' + relative;
        }
        if (result.status != ReadStatus::Ok) {
            return nullptr;
        }
        return std::make_unique<PropsMessage>(std::move(result.props));
    }

    ReadJob MakeJob(const std::string& relative, FileTime fallback) const {
        ReadJob job;
        job.path = m_state->dir + '/' + relative;
        job.fallbackUtc = fallback;
        job.wantIdentity = !m_store.empty();
        return job;
    }

    std::shared_ptr<FolderState> m_state;
    std::string m_error;                    // LastError's
    std::filesystem::path m_store;          // names the summary cache; empty: none
    std::shared_ptr<InboxListing> m_listed; // the first listing, made ahead; null: none
    std::string m_scratch;
    ReadResult m_result;
};

// ---- layout ----------------------------------------------------------------------------------------

bool IsDir(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// Sent folder names, folded; a name's place here is its rank.
constexpr std::array kSentNames = {
    "sent", "sent items", "sent messages", "sent mail", "sent-mail", "sentmail", "sent e-mails", "sentbox",
    // German, French, Spanish, Italian, Dutch, Portuguese
    "gesendet", "gesendete objekte", "gesendete elemente", "gesendete nachrichten", "envoyés", "éléments envoyés",
    "messages envoyés", "enviados", "elementos enviados", "mensajes enviados", "correo enviado", "posta inviata",
    "inviati", "elementi inviati", "messaggi inviati", "verzonden", "verzonden items", "verzonden berichten",
    "itens enviados", "mensagens enviadas", "e-mails enviados",
    // Nordic, Slavic, Baltic, Hungarian, Greek, Turkish
    "skickat", "skickade objekt", "skickade meddelanden", "sendt", "sendte elementer", "sendte meldinger", "sendt post",
    "lähetetyt", "lähetetyt viestit", "отправленные", "отправленные элементы", "надіслані", "wysłane",
    "elementy wysłane", "odeslané", "odeslaná pošta", "odoslané", "poslano", "poslato", "послато", "изпратени",
    "elküldött", "elküldött elemek", "απεσταλμένα", "gönderilmiş", "gönderilenler", "gönderilmiş öğeler", "trimise",
    "išsiųsti", "nosūtītie", "saadetud",
    // Asian and others
    "送信済み", "送信済みアイテム", "已发送", "已发送邮件", "寄件備份", "보낸편지함", "보낸 편지함", "נשלחו", "المرسلة",
    "ارسال شده", "gửi đi", "thư đã gửi", "terkirim", "item terkirim", "ส่งแล้ว"};

// Hierarchy prefixes under which servers keep the Sent folder.
constexpr std::array kSentPrefixes = {"inbox.", "inbox/", "[gmail]/", "[gmail].", "[google mail]/", "[google mail]."};

// The rank of a Sent name, or -1: its place in the name list, a name without a hierarchy prefix
// ("Sent") before the same name with one ("INBOX/Sent").
int SentRank(std::string_view name) {
    const std::string folded = FoldCaseUtf8(name);
    std::string_view base = folded;
    int prefixed = 0;
    for (const char* prefix : kSentPrefixes) {
        const std::string_view p(prefix);
        if (base.substr(0, p.size()) == p) {
            base.remove_prefix(p.size());
            prefixed = 1;
            break;
        }
    }
    for (std::size_t i = 0; i < kSentNames.size(); ++i) {
        if (base == kSentNames[i]) {
            return 2 * static_cast<int>(i) + prefixed;
        }
    }
    return -1;
}

// Names of the folders a count of every folder leaves out (Drafts, Trash, Junk and Spam, Outbox,
// Templates), folded: what is there was not sent, or was thrown away, or was never the user's mail.
constexpr std::array kLeftOutNames = {
    "drafts", "draft", "trash", "deleted", "deleted items", "deleted messages", "bin", "junk", "junk e-mail",
    "junk email", "junk mail", "spam", "bulk mail", "outbox", "templates", "template", "unsent messages",
    // German, French, Spanish, Italian, Dutch, Portuguese
    "entwürfe", "papierkorb", "gelöschte elemente", "gelöschte objekte", "gelöscht", "spamverdacht", "junk-e-mail",
    "postausgang", "vorlagen", "brouillons", "corbeille", "éléments supprimés", "indésirables", "courrier indésirable",
    "pourriel", "boîte d'envoi", "modèles", "borradores", "papelera", "elementos eliminados", "correo no deseado",
    "bandeja de salida", "plantillas", "bozze", "cestino", "elementi eliminati", "posta indesiderata",
    "posta in uscita", "modelli", "concepten", "prullenbak", "verwijderde items", "ongewenste e-mail",
    "ongewenste post", "postvak uit", "sjablonen", "rascunhos", "lixeira", "lixo", "itens excluídos",
    "itens eliminados", "caixa de saída", "modelos",
    // Nordic, Slavic, Hungarian, Greek, Turkish
    "utkast", "papperskorgen", "borttagna objekt", "skräppost", "kladder", "papirkurv", "slettede elementer",
    "søppelpost", "luonnokset", "roskakori", "poistetut", "черновики", "корзина", "удаленные", "удалённые", "спам",
    "исходящие", "шаблоны", "kopie robocze", "kosz", "elementy usunięte", "wersje robocze", "koncepty", "koš",
    "piszkozatok", "törölt elemek", "πρόχειρα", "κάδος απορριμμάτων", "taslaklar", "çöp kutusu", "önemsiz",
    // Asian and others
    "下書き", "ごみ箱", "迷惑メール", "草稿", "已删除", "垃圾邮件", "垃圾箱", "임시 보관함", "휴지통", "스팸"};

// A name component as a client shows it: decoded from modified UTF-7 when it is that, else as is.
std::string ShownName(std::string_view onDisk) {
    return DecodeImapUtf7(onDisk).value_or(std::string(onDisk));
}

struct Candidate {
    int rank = 0;
    std::string name; // on disk, relative to the root
    std::filesystem::path dir;
};

std::vector<std::string> SubfolderNames(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeEc;
        if (it->is_directory(typeEc)) {
            names.push_back(it->path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool IsMaildirPart(std::string_view name) {
    return name == "cur" || name == "new" || name == "tmp";
}

// Adds the Sent candidates among the folders of `dir`: Maildir++ ".Name" folders and plain
// subfolders, with one more level of plain folders ("[Gmail]/Sent Mail", "INBOX/Sent").
void AddCandidates(const std::filesystem::path& dir, const std::string& shownPrefix, const std::string& diskPrefix,
                   int depth, const std::filesystem::path& skip, std::vector<Candidate>& out) {
    for (const std::string& name : SubfolderNames(dir)) {
        if (IsMaildirPart(name)) {
            continue;
        }
        const std::filesystem::path path = dir / name;
        if (path == skip) {
            continue;
        }
        // Maildir++ names a hierarchy with dots: ".INBOX.Sent", ".[Gmail].Sent Mail".
        const std::string_view plain = name[0] == '.' ? std::string_view(name).substr(1) : std::string_view(name);
        if (plain.empty() || plain == ".") {
            continue;
        }
        std::string shown;
        for (std::size_t start = 0; start <= plain.size();) {
            const std::size_t dot = name[0] == '.' ? plain.find('.', start) : std::string_view::npos;
            const std::string_view part = plain.substr(start, dot == std::string_view::npos ? dot : dot - start);
            shown += (shown.empty() ? "" : "/") + ShownName(part);
            if (dot == std::string_view::npos) {
                break;
            }
            start = dot + 1;
        }
        shown = shownPrefix + shown;
        if (IsMaildirFolder(path)) {
            if (const int rank = SentRank(shown); rank >= 0) {
                out.push_back(Candidate{rank, diskPrefix + name, path});
            }
        }
        if (depth == 0 && name[0] != '.') {
            AddCandidates(path, shown + "/", diskPrefix + name + "/", 1, skip, out);
        }
    }
}

// A folder's path as its walk names it.
std::string FolderText(const std::filesystem::path& dir) {
    std::string text = dir.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// A folder of the store at `store`, whose summary cache it uses (empty: none), and whose first
// listing is the one `listed` made ahead, if any.
std::unique_ptr<Folder> OpenMaildirFolderOf(const std::filesystem::path& dir, const std::filesystem::path& store,
                                            std::shared_ptr<InboxListing> listed = nullptr) {
    if (!IsMaildirFolder(dir)) {
        return nullptr;
    }
    return std::make_unique<MaildirFolder>(FolderText(dir), store, std::move(listed));
}

// Opens the Sent folder and starts listing the Inbox, which the walk reaches next.
std::unique_ptr<Folder> OpenSentListingInbox(const std::filesystem::path& sent, const std::filesystem::path& inbox,
                                             const std::filesystem::path& store, InboxListing& listed) {
    std::unique_ptr<Folder> folder = OpenMaildirFolderOf(sent, store);
    if (folder && IsMaildirFolder(inbox) && FolderText(inbox) != FolderText(sent)) {
        listed.Start(FolderText(inbox), store);
    }
    return folder;
}

// True when the name (a client's, one level of the hierarchy) is one of those left out, with or
// without a hierarchy prefix (INBOX.Trash, [Gmail]/Spam).
bool LeftOutName(std::string_view shown) {
    std::string folded = FoldCaseUtf8(shown);
    for (const char* prefix : kSentPrefixes) {
        const std::string_view p(prefix);
        if (std::string_view(folded).substr(0, p.size()) == p) {
            folded.erase(0, p.size());
            break;
        }
    }
    return std::find(kLeftOutNames.begin(), kLeftOutNames.end(), folded) != kLeftOutNames.end();
}

// Every maildir folder beneath `dir` (Maildir++ ".A.B" folders, plain subfolders to some depth) with
// the name a client shows, those left out (and all beneath them) not added.
void AddMailFolders(const std::filesystem::path& dir, const std::string& shownPrefix, int depth,
                    const std::filesystem::path& skip, std::vector<FolderEntry>& out) {
    for (const std::string& name : SubfolderNames(dir)) {
        if (IsMaildirPart(name)) {
            continue;
        }
        const std::filesystem::path path = dir / name;
        if (path == skip) {
            continue;
        }
        const bool dotted = name[0] == '.';
        const std::string_view plain = dotted ? std::string_view(name).substr(1) : std::string_view(name);
        if (plain.empty() || plain == ".") {
            continue;
        }
        std::string shown = shownPrefix;
        bool leftOut = false;
        for (std::size_t start = 0; start <= plain.size();) {
            const std::size_t dot = dotted ? plain.find('.', start) : std::string_view::npos;
            const std::string part = ShownName(plain.substr(start, dot == std::string_view::npos ? dot : dot - start));
            leftOut = leftOut || LeftOutName(part);
            shown += (shown.empty() ? "" : "/") + part;
            if (dot == std::string_view::npos) {
                break;
            }
            start = dot + 1;
        }
        if (leftOut || LeftOutName(shown)) {
            continue;
        }
        if (IsMaildirFolder(path)) {
            out.push_back(FolderEntry{shown, path, false});
        }
        // Maildir++ keeps its hierarchy in the names; plain folders nest (mbsync's SubFolders Verbatim).
        if (!dotted && depth < 8) {
            AddMailFolders(path, shown, depth + 1, skip, out);
        }
    }
}

// The folders of a Maildir to count every folder of: the Sent folder, the Inbox, then the others by
// name.
std::vector<FolderEntry> ListMaildirMailFolders(const std::filesystem::path& root, const MaildirLayout& layout) {
    std::vector<FolderEntry> others;
    if (FolderText(layout.inbox) == FolderText(root)) {
        AddMailFolders(root, "", 0, {}, others);
    } else {
        AddMailFolders(root, "", 0, layout.inbox, others);
        AddMailFolders(layout.inbox, layout.inbox.filename().string(), 1, {}, others);
    }
    std::vector<FolderEntry> folders;
    if (!layout.sent.empty()) {
        folders.push_back(FolderEntry{"Sent", layout.sent, true});
    }
    folders.push_back(FolderEntry{"Inbox", layout.inbox, false});
    std::sort(others.begin(), others.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    for (FolderEntry& entry : others) {
        if (FolderText(entry.path) != FolderText(layout.sent)) {
            folders.push_back(std::move(entry));
        }
    }
    return folders;
}

class MaildirStore final : public Store {
public:
    MaildirStore(std::filesystem::path root, const MaildirLayout& layout) : m_root(std::move(root)) {
        m_info.kind = "Maildir";
        m_info.location = m_root;
        m_info.inbox = layout.inbox;
        m_info.sent = layout.sent;
    }

    std::unique_ptr<Folder> OpenSentItems() override {
        const std::optional<MaildirLayout> layout = FindMaildirLayout(m_root);
        if (!layout || layout->sent.empty()) {
            return nullptr;
        }
        return OpenSentListingInbox(layout->sent, layout->inbox, m_root, *m_listed);
    }

    std::unique_ptr<Folder> OpenInbox() override {
        const std::optional<MaildirLayout> layout = FindMaildirLayout(m_root);
        if (!layout) {
            return nullptr;
        }
        return OpenMaildirFolderOf(layout->inbox, m_root, m_listed);
    }

    bool ListFolders(std::vector<FolderEntry>& folders) override {
        const std::optional<MaildirLayout> layout = FindMaildirLayout(m_root);
        folders = layout ? ListMaildirMailFolders(m_root, *layout) : std::vector<FolderEntry>{};
        return true;
    }

    std::unique_ptr<Folder> OpenListedFolder(const FolderEntry& entry) override {
        return OpenMaildirFolderOf(entry.path, m_root);
    }

private:
    std::filesystem::path m_root;
    std::shared_ptr<InboxListing> m_listed = std::make_shared<InboxListing>();
};

class MaildirFolderStore final : public Store {
public:
    MaildirFolderStore(std::filesystem::path inbox, std::filesystem::path sent)
        : m_inbox(std::move(inbox)), m_sent(std::move(sent)) {
        m_info.kind = "maildir folder";
        m_info.location = m_inbox;
        m_info.inbox = m_inbox;
        if (!m_sent.empty() && IsMaildirFolder(m_sent)) {
            m_info.sent = m_sent;
        }
    }

    std::unique_ptr<Folder> OpenSentItems() override {
        return m_sent.empty() ? nullptr : OpenSentListingInbox(m_sent, m_inbox, m_inbox, *m_listed);
    }
    std::unique_ptr<Folder> OpenInbox() override { return OpenMaildirFolderOf(m_inbox, m_inbox, m_listed); }

private:
    std::filesystem::path m_inbox;
    std::filesystem::path m_sent;
    std::shared_ptr<InboxListing> m_listed = std::make_shared<InboxListing>();
};

} // namespace

bool IsMaildirFolder(const std::filesystem::path& dir) {
    return IsDir(dir / "cur") || IsDir(dir / "new");
}

bool IsSentFolderName(std::string_view name) {
    return SentRank(name) >= 0;
}

int SentFolderRank(std::string_view name) {
    return SentRank(name);
}

bool IsLeftOutFolderName(std::string_view name) {
    return LeftOutName(name);
}

std::string ShownFolderName(std::string_view onDisk) {
    return ShownName(onDisk);
}

std::optional<MaildirLayout> FindMaildirLayout(const std::filesystem::path& root) {
    MaildirLayout layout;
    std::vector<Candidate> candidates;
    if (IsMaildirFolder(root)) {
        layout.inbox = root;
        AddCandidates(root, "", "", 0, {}, candidates);
    } else {
        // mbsync and offlineimap: the Inbox is a folder of its own beside the others.
        std::string inboxName;
        for (const std::string& name : SubfolderNames(root)) {
            if (FoldCaseUtf8(name) == "inbox" && IsMaildirFolder(root / name) &&
                (inboxName.empty() || name == "INBOX" || (name == "Inbox" && inboxName != "INBOX"))) {
                inboxName = name;
            }
        }
        if (inboxName.empty()) {
            return std::nullopt;
        }
        layout.inbox = root / inboxName;
        AddCandidates(root, "", "", 0, layout.inbox, candidates);
        // Folders kept beneath the Inbox ("INBOX/Sent", "INBOX/.Sent").
        AddCandidates(layout.inbox, inboxName + "/", inboxName + "/", 1, {}, candidates);
    }
    const auto best =
        std::min_element(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            return a.rank != b.rank ? a.rank < b.rank : a.name < b.name;
        });
    if (best != candidates.end()) {
        layout.sent = best->dir;
    }
    return layout;
}

std::unique_ptr<Folder> OpenMaildirFolder(const std::filesystem::path& dir, const std::filesystem::path& store) {
    return OpenMaildirFolderOf(dir, store);
}

std::unique_ptr<Store> OpenMaildirStore(const std::filesystem::path& root) {
    const std::optional<MaildirLayout> layout = FindMaildirLayout(root);
    if (!layout) {
        return nullptr;
    }
    return std::make_unique<MaildirStore>(root, *layout);
}

std::unique_ptr<Store> OpenMaildirFolderStore(const std::filesystem::path& inbox, const std::filesystem::path& sent) {
    if (!IsMaildirFolder(inbox)) {
        return nullptr;
    }
    return std::make_unique<MaildirFolderStore>(inbox, sent);
}

bool ListMaildirFolder(const std::filesystem::path& dir, std::vector<MaildirEntry>& rows) {
    std::string text = dir.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    // Window by window, as a walk lists it.
    WindowedListing listing;
    if (!listing.Open(text, MaildirWindowBytes())) {
        return false;
    }
    rows.clear();
    do {
        const Listing& window = listing.Window();
        for (const Row& row : window.rows) {
            rows.push_back(MaildirEntry{row.inNew != 0, std::string(window.Name(row))});
        }
    } while (listing.Next());
    return !listing.Failed();
}

} // namespace mailstore
