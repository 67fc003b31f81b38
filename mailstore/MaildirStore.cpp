// Maildir folders and stores: listing new/ and cur/ with getdents64, the walk order, finding renamed
// files again, and the Inbox and Sent folders of a Maildir root.
#include "mailstore/MaildirStore.h"

#include "mailstore/HeaderDecode.h"
#include "mailstore/ImapUtf7.h"
#include "mailstore/MaildirName.h"
#include "mailstore/PropsMessage.h"
#include "mailstore/ReadAhead.h"
#include "mailstore/SummaryCache.h"
#include "mailstore/TextCodec.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>

namespace mailstore {

namespace {

// ---- listing ---------------------------------------------------------------------------------------

enum class ListStatus { Ok, Missing, Failed };

// The kernel's record of getdents64 (the libc wrapper is not available everywhere).
struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Calls onName(name) for every regular file of a folder, without a stat per file (the entry type
// says what it is; only links and file systems that do not tell get an fstatat). Names starting
// with "." are not messages.
template <typename OnName> ListStatus ListFiles(const std::string& dir, OnName onName) {
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        return errno == ENOENT || errno == ENOTDIR ? ListStatus::Missing : ListStatus::Failed;
    }
    // Large reads: a folder of 300,000 files is listed in a few dozen system calls.
    constexpr std::size_t kBufferBytes = 1 << 20;
    const std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
    for (;;) {
        const long got = ::syscall(SYS_getdents64, fd.get(), buffer.get(), kBufferBytes);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ListStatus::Failed;
        }
        if (got == 0) {
            return ListStatus::Ok;
        }
        for (long pos = 0; pos < got;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer.get() + pos);
            pos += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.') {
                continue;
            }
            bool isFile = entry->d_type == DT_REG;
            // A link may lead to a file or to anything else; some file systems do not tell the type.
            if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
                struct stat st {};
                isFile = ::fstatat(fd.get(), name, &st, 0) == 0 && S_ISREG(st.st_mode);
            }
            if (isFile) {
                onName(std::string_view(name));
            }
        }
    }
}

// The names of a listing, packed into blocks of a fixed size that never move, a name never
// straddling two: a listing of 800,000 names grows without copying what it holds, which a doubling
// string does (it peaks at three times the names while it moves them) and leaves up to half unused.
class NameArena {
public:
    // An offset is the block's number above kBlockShift and the place in the block below it.
    // Blocks small enough to come from the allocator's pools, so that one folder's blocks are reused
    // by the next folder's listing.
    static constexpr unsigned kBlockShift = 16;
    static constexpr std::size_t kBlockBytes = std::size_t{1} << kBlockShift;
    static constexpr std::size_t kMaxBlocks = (std::uint64_t{UINT32_MAX} + 1) >> kBlockShift;

    // Copies the name in; false when the arena is full (offsets are 32 bits).
    bool Add(std::string_view name, std::uint32_t& offset) {
        if (name.size() > kBlockBytes) {
            return false;
        }
        if (kBlockBytes - m_used < name.size()) {
            if (m_blocks.size() == kMaxBlocks) {
                return false;
            }
            m_blocks.emplace_back(new char[kBlockBytes]);
            m_used = 0;
        }
        std::memcpy(m_blocks.back().get() + m_used, name.data(), name.size());
        offset = static_cast<std::uint32_t>(((m_blocks.size() - 1) << kBlockShift) | m_used);
        m_used += name.size();
        return true;
    }

    std::string_view Get(std::uint32_t offset, std::size_t length) const {
        return std::string_view(m_blocks[offset >> kBlockShift].get() + (offset & (kBlockBytes - 1)), length);
    }

    void Clear() {
        m_blocks.clear();
        m_used = kBlockBytes;
    }

private:
    std::vector<std::unique_ptr<char[]>> m_blocks;
    std::size_t m_used = kBlockBytes; // of the last block; full when there is none
};

// 16 bytes: a million of them are held while a folder is walked.
struct Row {
    std::uint32_t offset = 0; // of the name in Listing::names
    // A directory entry's record length is 16 bits, so its name is shorter still.
    std::uint16_t length = 0;
    std::uint16_t uniqueLength = 0;
    // A maildir time has at most 18 digits (below 2^60).
    std::uint64_t seconds : 60 = 0;
    std::uint64_t hasTime : 1 = 0;
    std::uint64_t inNew : 1 = 0;
};
static_assert(sizeof(Row) == 16);

struct Listing {
    std::string dir; // the folder, without a trailing slash
    NameArena names; // every name, one after the other
    // A deque grows without moving what it holds, so the rows are never held twice over while they
    // are listed, nor with room to spare; it sorts in place like a vector.
    std::deque<Row> rows;

    std::string_view Name(const Row& row) const { return names.Get(row.offset, row.length); }
    std::string_view Unique(const Row& row) const { return Name(row).substr(0, row.uniqueLength); }
    std::string RelativePath(const Row& row) const {
        std::string path;
        AppendRelativePath(row, path);
        return path;
    }
    // Appends "new/NAME" or "cur/NAME"; into a reused string it allocates nothing.
    void AppendRelativePath(const Row& row, std::string& out) const {
        out.append(row.inNew ? "new/" : "cur/").append(Name(row));
    }
    bool IsRelativePath(const Row& row, std::string_view relative) const {
        return relative.size() == std::size_t{4} + row.length &&
               relative.substr(0, 4) == (row.inNew ? "new/" : "cur/") && relative.substr(4) == Name(row);
    }
};

// Timed names first, by time; then the unique name, the whole name and new/ before cur/.
bool RowBefore(const Listing& listing, const Row& a, const Row& b) {
    if (a.hasTime != b.hasTime) {
        return a.hasTime;
    }
    if (a.seconds != b.seconds) {
        return a.seconds < b.seconds;
    }
    if (const int c = listing.Unique(a).compare(listing.Unique(b)); c != 0) {
        return c < 0;
    }
    if (const int c = listing.Name(a).compare(listing.Name(b)); c != 0) {
        return c < 0;
    }
    return a.inNew && !b.inNew;
}

bool ListFolder(const std::string& dir, Listing& listing) {
    listing.dir = dir;
    listing.names.Clear();
    listing.rows.clear();
    bool any = false;
    for (const bool inNew : {true, false}) {
        const ListStatus status = ListFiles(dir + (inNew ? "/new" : "/cur"), [&](std::string_view name) {
            const MaildirName parsed = ParseMaildirName(name);
            Row row;
            if (parsed.trashed || name.size() > UINT16_MAX || !listing.names.Add(name, row.offset)) {
                return;
            }
            row.length = static_cast<std::uint16_t>(name.size());
            row.uniqueLength = static_cast<std::uint16_t>(parsed.unique.size());
            row.inNew = inNew;
            row.hasTime = parsed.seconds.has_value();
            row.seconds = static_cast<std::uint64_t>(parsed.seconds.value_or(0));
            listing.rows.push_back(row);
        });
        if (status == ListStatus::Failed) {
            return false;
        }
        any = any || status == ListStatus::Ok;
    }
    if (!any) {
        return false; // neither new/ nor cur/: not a maildir folder (any more)
    }
    std::sort(listing.rows.begin(), listing.rows.end(),
              [&](const Row& a, const Row& b) { return RowBefore(listing, a, b); });
    return true;
}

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

// What a contents table and its folder share: the listing taken when the table was opened and the
// read-ahead over it.
struct Walk {
    Listing listing;
    // The summary cache's rows of this folder and the rows of this walk (both null without a cache).
    std::shared_ptr<const FolderSummary> summary;
    std::unique_ptr<FolderSummaryWriter> writer;
    SummaryFindHint hint;    // the job source's, under the read-ahead's lock
    std::size_t reached = 0; // rows below this were opened
    std::unique_ptr<ReadAhead> readAhead;

    ~Walk() {
        readAhead.reset();
        if (writer) {
            // A walk that stopped early keeps the old rows of the messages it did not reach.
            for (std::size_t i = reached; i < listing.rows.size(); ++i) {
                const Row& row = listing.rows[i];
                writer->KeepOld(i, SummaryKeyHash(listing.Unique(row)), SummaryOrder(row));
            }
            writer->Commit();
        }
    }

    void Start() {
        if (readAhead) {
            return;
        }
        readAhead = std::make_unique<ReadAhead>(listing.rows.size(), [this](std::size_t index, ReadJob& job) {
            if (index >= listing.rows.size()) {
                return false;
            }
            const Row& row = listing.rows[index];
            // The job is reused by its thread: assigning keeps the path's buffer.
            job.path.assign(listing.dir).append(1, '/');
            listing.AppendRelativePath(row, job.path);
            job.fd = -1;
            job.offset = 0;
            job.limit = UINT64_MAX;
            job.fallbackUtc = FallbackTime(row.hasTime, row.seconds);
            job.mboxEntry = false;
            job.summary = summary.get();
            job.summaryRow = summary
                                 ? summary->Find(index, SummaryKeyHash(listing.Unique(row)), SummaryOrder(row), hint)
                                 : FolderSummary::kNone;
            job.wantIdentity = writer != nullptr;
            job.wantTexts = writer != nullptr;
            return true;
        });
    }
};

struct FolderState {
    std::string dir;
    std::weak_ptr<Walk> active;
    // Unique name to the path under the folder, from the last listing made to find a renamed file.
    std::unordered_map<std::string, std::string> refound;

    void Relist() {
        refound.clear();
        for (const char* sub : {"new/", "cur/"}) {
            ListFiles(dir + '/' + sub, [&](std::string_view name) {
                // A message flagged trashed since the walk began is still there to be read.
                refound.insert_or_assign(std::string(ParseMaildirName(name).unique), sub + std::string(name));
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

class MaildirTable final : public ContentsTable {
public:
    explicit MaildirTable(std::shared_ptr<Walk> walk) : m_walk(std::move(walk)) {}

    bool SetColumns(std::uint32_t tag) override { return tag == PR_ENTRYID; }

    bool GetRowCount(std::uint32_t& count) override {
        count = static_cast<std::uint32_t>(std::min<std::size_t>(m_walk->listing.rows.size(), UINT32_MAX));
        return true;
    }

    bool QueryRows(std::uint32_t count, std::vector<EntryId>& rows) override {
        m_walk->Start();
        const Listing& listing = m_walk->listing;
        // The strings of the row set passed in are reused, so a walk asking for one row at a time
        // allocates nothing here.
        std::size_t n = 0;
        while (n < count && m_cursor < listing.rows.size()) {
            if (n == rows.size()) {
                rows.emplace_back();
            }
            EntryId& id = rows[n++];
            char digits[24];
            const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), m_cursor);
            id.assign(digits, end).append(1, '/');
            listing.AppendRelativePath(listing.rows[m_cursor], id);
            ++m_cursor;
        }
        rows.resize(n);
        return true;
    }

private:
    std::shared_ptr<Walk> m_walk;
    std::size_t m_cursor = 0;
};

class MaildirFolder final : public Folder {
public:
    MaildirFolder(std::string dir, std::filesystem::path store)
        : m_state(std::make_shared<FolderState>()), m_store(std::move(store)) {
        m_state->dir = std::move(dir);
    }

    std::unique_ptr<ContentsTable> GetContentsTable() override {
        auto walk = std::make_shared<Walk>();
        if (!ListFolder(m_state->dir, walk->listing)) {
            return nullptr;
        }
        if (!m_store.empty() && SummaryCacheEnabled()) {
            std::error_code ec;
            const std::string canonical = std::filesystem::weakly_canonical(m_state->dir, ec).string();
            walk->summary = FolderSummary::Load(m_store, canonical, FolderKind::Maildir, RecipientDecoding());
            walk->writer =
                std::make_unique<FolderSummaryWriter>(m_store, canonical, FolderKind::Maildir, walk->summary);
        }
        m_state->active = walk;
        m_state->refound.clear();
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
        if (given.size() < 5 || (given.substr(0, 4) != "new/" && given.substr(0, 4) != "cur/") ||
            given.find('/', 4) != std::string_view::npos) {
            return nullptr;
        }
        const MaildirName parsed = ParseMaildirName(given.substr(4));
        const FileTime fallback = FallbackTime(parsed.seconds.has_value(), parsed.seconds.value_or(0));

        // Kept from message to message: swapped with the read-ahead's slot, its buffers go back to
        // the worker that fills them, rather than being freed here and made anew there.
        ReadResult& result = m_result;
        const std::shared_ptr<Walk> walk = m_state->active.lock();
        if (walk && index < walk->listing.rows.size() &&
            walk->listing.IsRelativePath(walk->listing.rows[index], given)) {
            walk->Start();
            walk->readAhead->Take(index, result);
        } else {
            ReadJobNow(MakeJob(std::string(given), fallback), m_scratch, result);
        }
        if (walk && walk->writer) {
            walk->reached = std::max(walk->reached, index + 1);
        }
        if (result.status == ReadStatus::Gone) {
            // Renamed during the walk: left out of the cache, it is read again next time.
            return Refound(std::string(given), std::string(parsed.unique), fallback, result);
        }
        if (result.status != ReadStatus::Ok) {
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
                    walk->writer->Add(key, order, identity, result.props.deliveryTime, result.texts);
                } else {
                    walk->writer->Add(key, order, identity, result.props);
                }
            }
        }
        return std::make_unique<PropsMessage>(std::move(result.props));
    }

private:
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
    std::filesystem::path m_store; // names the summary cache; empty: none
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
    "sent", "sent items", "sent messages", "sent mail", "sent-mail", "sentmail", "sent e-mails",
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

// A folder of the store at `store`, whose summary cache it uses (empty: none).
std::unique_ptr<Folder> OpenMaildirFolderOf(const std::filesystem::path& dir, const std::filesystem::path& store) {
    if (!IsMaildirFolder(dir)) {
        return nullptr;
    }
    std::string text = dir.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return std::make_unique<MaildirFolder>(std::move(text), store);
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
        return OpenMaildirFolderOf(layout->sent, m_root);
    }

    std::unique_ptr<Folder> OpenInbox() override {
        const std::optional<MaildirLayout> layout = FindMaildirLayout(m_root);
        if (!layout) {
            return nullptr;
        }
        return OpenMaildirFolderOf(layout->inbox, m_root);
    }

private:
    std::filesystem::path m_root;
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
        return m_sent.empty() ? nullptr : OpenMaildirFolderOf(m_sent, m_inbox);
    }
    std::unique_ptr<Folder> OpenInbox() override { return OpenMaildirFolderOf(m_inbox, m_inbox); }

private:
    std::filesystem::path m_inbox;
    std::filesystem::path m_sent;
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
    Listing listing;
    std::string text = dir.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    if (!ListFolder(text, listing)) {
        return false;
    }
    rows.clear();
    rows.reserve(listing.rows.size());
    for (const Row& row : listing.rows) {
        rows.push_back(MaildirEntry{row.inNew != 0, std::string(listing.Name(row))});
    }
    return true;
}

} // namespace mailstore
