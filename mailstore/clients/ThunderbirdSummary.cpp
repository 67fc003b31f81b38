// SPDX-License-Identifier: GPL-3.0-or-later
// Thunderbird folders from their summary files (.msf), and the choice between summary and local
// messages for each folder.
#include "mailstore/clients/ThunderbirdSummary.h"

#include "base/PosixIo.h"
#include "mailstore/cache/ReadAhead.h"
#include "mailstore/cache/SummaryCache.h"
#include "mailstore/clients/MorkReader.h"
#include "mailstore/headers/PropsMessage.h"
#include "mailstore/headers/TextCodec.h"
#include "mailstore/local/GenerationEntryId.h"
#include "mailstore/local/MaildirStore.h"
#include "mailstore/local/MboxStore.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace mailstore {

namespace {

// Thunderbird's names in its summaries.
constexpr std::string_view kMessageScope = "ns:msg:db:row:scope:msgs:all";
constexpr std::string_view kMessageTable = "ns:msg:db:table:kind:msgs";
constexpr std::string_view kFolderInfoScope = "ns:msg:db:row:scope:dbfolderinfo:all";
constexpr std::string_view kFolderInfoTable = "ns:msg:db:table:kind:dbfolderinfo";
// A message removed from the folder whose row Thunderbird has not dropped yet.
constexpr std::uint32_t kExpungedFlag = 0x0008;
// A summary is read whole; beyond this it is refused (the reader counts in 32 bits).
constexpr std::uint64_t kMaxSummaryBytes = std::uint64_t{4} * 1024 * 1024 * 1024 - 1;
// Rows decoded together ahead of the walk.
constexpr std::size_t kDecodeBlockRows = 8192;

// Thunderbird writes numbers in hexadecimal; nothing when the text is not such a number.
std::optional<std::uint64_t> ParseHex(std::string_view text) {
    if (text.empty() || text.size() > 16) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = HexDigitValue(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

// A time column: Unix seconds, 32 bits as Thunderbird keeps them; 0 is no time.
std::uint32_t TimeCell(const MorkDocument& doc, const MorkRow& row, MorkName column) {
    std::string_view text;
    if (column == kNoMorkName || !doc.CellValue(row, column, text)) {
        return 0;
    }
    const std::optional<std::uint64_t> value = ParseHex(text);
    return value && *value <= UINT32_MAX ? static_cast<std::uint32_t>(*value) : 0;
}

// A summary's bytes, mapped rather than copied: they are read once, front to back, and a large one
// would otherwise be held twice. The pages read are let go as the reader passes them (Release), so
// that the mapping does not count the whole file against the process's memory.
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
        if (m_data != nullptr) {
            ::munmap(m_data, m_size);
        }
    }

    bool Open(const std::filesystem::path& path, std::string& error) {
        const int fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = std::strerror(errno);
            return false;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            error = "not a regular file";
            return false;
        }
        if (static_cast<std::uint64_t>(st.st_size) > kMaxSummaryBytes) {
            ::close(fd);
            error = "larger than 4 GiB";
            return false;
        }
        m_hasIdentity = IdentityOfFd(fd, m_identity) && m_identity.size == static_cast<std::uint64_t>(st.st_size);
        m_size = static_cast<std::size_t>(st.st_size);
        if (m_size > 0) {
            void* data = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (data == MAP_FAILED) {
                error = std::strerror(errno);
                ::close(fd);
                m_size = 0;
                return false;
            }
            m_data = data;
            ::madvise(m_data, m_size, MADV_SEQUENTIAL);
        }
        ::close(fd);
        return true;
    }

    // Thunderbird rewrites a summary by writing a new file and renaming it over the old one, so the
    // mapped file does not change under the reader.
    std::string_view Bytes() const {
        return m_data == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(m_data), m_size);
    }
    // The file mapped, as it was when opened; false when it could not be told.
    bool Identity(FileIdentity& identity) const {
        identity = m_identity;
        return m_hasIdentity;
    }

    // Lets the pages before `offset` go. The mapping is private and never written, so a page read
    // again afterwards comes back from the page cache as it was.
    void Release(std::size_t offset) const {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t length = std::min(offset, m_size) / page * page;
        if (m_data != nullptr && length > 0) {
            ::madvise(m_data, length, MADV_DONTNEED);
        }
    }

private:
    void* m_data = nullptr;
    std::size_t m_size = 0;
    FileIdentity m_identity;
    bool m_hasIdentity = false;
};

struct Snapshot {
    std::uint32_t generation = 0;
    std::size_t rows = 0;
    // The rows parsed from the file; none when the summary cache answers every row.
    SummaryMessages messages;
    std::shared_ptr<const FolderSummary> cached; // set: row i is the cache's row i
    CachedFileIdentity file;                     // the file read, as the cache is to know it
};

class SummaryTable final : public ContentsTable {
public:
    explicit SummaryTable(std::shared_ptr<const Snapshot> snapshot) : m_snapshot(std::move(snapshot)) {}
    bool SetColumns(std::uint32_t tag) override { return tag == PR_ENTRYID; }
    bool GetRowCount(std::uint32_t& count) override {
        count = static_cast<std::uint32_t>(std::min<std::size_t>(m_snapshot->rows, UINT32_MAX));
        return true;
    }
    bool QueryRows(std::uint32_t count, std::vector<EntryId>& rows) override {
        rows.clear();
        while (rows.size() < count && m_cursor < m_snapshot->rows) {
            rows.push_back(MakeEntryId(m_snapshot->generation, m_cursor++));
        }
        return true;
    }

private:
    std::shared_ptr<const Snapshot> m_snapshot;
    std::size_t m_cursor = 0;
};

// The modification time of a file that proves nothing: none has it.
constexpr std::int64_t kUnproven = -1;

// A row of a summary in the summary cache, known by its place: only a file proved the very one
// cached is answered from the cache, and then row by row in the same order.
std::uint64_t RowKeyHash(std::size_t index) {
    const std::uint64_t value = index;
    char key[8];
    std::memcpy(key, &value, sizeof key);
    return SummaryKeyHash(std::string_view(key, sizeof key));
}

class SummaryFileFolder final : public Folder {
public:
    SummaryFileFolder(std::filesystem::path path, std::filesystem::path store)
        : m_path(std::move(path)), m_store(std::move(store)) {}
    ~SummaryFileFolder() override {
        JoinAhead();
        CommitSummary();
    }
    SummaryFileFolder(const SummaryFileFolder&) = delete;
    SummaryFileFolder& operator=(const SummaryFileFolder&) = delete;

    std::unique_ptr<ContentsTable> GetContentsTable() override {
        JoinAhead();
        CommitSummary();
        m_error.clear();
        auto snapshot = std::make_shared<Snapshot>();
        if (!FromSummary(*snapshot)) {
            MappedFile file;
            std::string reason;
            // The messages keep their own texts: the mapping goes when this block ends.
            if (!file.Open(m_path, reason) ||
                !ReadSummaryMessages(file.Bytes(), snapshot->messages, reason,
                                     [&file](std::size_t offset) { file.Release(offset); })) {
                m_error = m_path.string() + ": " + reason;
                return nullptr;
            }
            snapshot->rows = snapshot->messages.size();
            snapshot->file = ReadIdentity(file, snapshot->rows);
        }
        snapshot->generation = ++m_generation;
        if (!m_store.empty() && SummaryCacheEnabled() && snapshot->file.mtimeNs == kUnproven) {
            // Such a section could never be used: the next run would read the file again all the same.
            LogSummaryCache("summary cache of " + m_canonical +
                            ": not written, the summary changed while it was read or within two seconds of it");
        } else if (!m_store.empty() && SummaryCacheEnabled()) {
            // A file read afresh is cached anew: its rows are not matched with the old ones.
            m_writer =
                std::make_unique<FolderSummaryWriter>(m_store, m_canonical, FolderKind::MorkSummary, snapshot->cached);
            m_writer->SetFile(snapshot->file);
            m_reached = 0;
        }
        m_snapshot = snapshot;
        return std::make_unique<SummaryTable>(std::move(snapshot));
    }

    std::unique_ptr<Message> OpenEntry(const EntryId& entry) override {
        std::uint32_t generation = 0;
        std::uint64_t index = 0;
        if (!m_snapshot || !ParseEntryId(entry, generation, index) || generation != m_snapshot->generation ||
            index >= m_snapshot->rows) {
            return nullptr;
        }
        if (!m_block.Holds(generation, index)) {
            const bool encode = m_writer != nullptr && !m_snapshot->cached;
            JoinAhead();
            if (m_next.Holds(generation, index) && m_next.start == index) {
                std::swap(m_block, m_next);
            } else {
                DecodeBlock(*m_snapshot, static_cast<std::size_t>(index), encode, m_block);
            }
            // The next block is decoded while the walk goes through this one.
            const std::size_t next = m_block.start + m_block.props.size();
            if (next < m_snapshot->rows) {
                try {
                    m_ahead = std::thread(
                        [this, snapshot = m_snapshot, next, encode] { DecodeBlock(*snapshot, next, encode, m_next); });
                } catch (const std::system_error&) {
                    // No thread: the next block is decoded when the walk reaches it.
                }
            }
        }
        const std::size_t at = static_cast<std::size_t>(index - m_block.start);
        if (m_writer && index == m_reached) {
            // The walk takes every row in turn; a row taken again is in the cache already.
            ++m_reached;
            if (m_snapshot->cached) {
                m_writer->AddCached(static_cast<std::uint32_t>(index));
            } else {
                // Its texts are encoded again only for another block, so the writer may take them.
                m_writer->AddTaking(RowKeyHash(static_cast<std::size_t>(index)), index, CachedRowIdentity{},
                                    m_block.props[at].deliveryTime, m_block.texts[at]);
            }
        }
        return std::make_unique<PropsMessage>(std::move(m_block.props[at]));
    }

    std::string LastError() const override { return m_error; }

private:
    // Takes every row from the summary cache when the file is the very one cached; else notes
    // the folder's name in the cache for the writer.
    bool FromSummary(Snapshot& snapshot) {
        if (m_store.empty() || !SummaryCacheEnabled()) {
            return false;
        }
        std::error_code ec;
        m_canonical = std::filesystem::weakly_canonical(m_path, ec).string();
        if (ec) {
            m_canonical = m_path.string();
        }
        std::shared_ptr<const FolderSummary> summary =
            FolderSummary::Load(m_store, m_canonical, FolderKind::MorkSummary, RecipientDecoding());
        if (!summary) {
            return false;
        }
        // Opened, not read: a file that can no longer be read is not answered for.
        FileIdentity now;
        const int fd = OpenRetrying(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool known = fd >= 0 && IdentityOfFd(fd, now);
        if (fd >= 0) {
            ::close(fd);
        }
        if (!known) {
            return false;
        }
        const CachedFileIdentity& cached = summary->File();
        // The status change time too: a file written in place and its modification time set back
        // (touch -d, rsync -t --inplace, a restore over it) keeps its size and time, not that one.
        if (now.dev != cached.dev || now.ino != cached.ino || now.size != cached.size ||
            now.mtimeNs != cached.mtimeNs || now.ctimeNs != cached.ctimeNs || cached.lastBlockHash != summary->Rows()) {
            LogSummaryCache("summary cache of " + m_canonical + ": not used, the summary file changed");
            return false;
        }
        snapshot.rows = summary->Rows();
        snapshot.file = cached;
        snapshot.cached = std::move(summary);
        return true;
    }

    // What the cache is to know of the file read: its identity as it was opened, when the path still
    // names it unchanged and it had settled (else kUnproven), and its rows, so that a section left
    // short is never taken for the whole file.
    CachedFileIdentity ReadIdentity(const MappedFile& file, std::size_t rows) const {
        CachedFileIdentity out;
        FileIdentity opened;
        FileIdentity byPath;
        const bool known = file.Identity(opened) && IdentityOfPath(m_path.c_str(), byPath);
        out.dev = opened.dev;
        out.ino = opened.ino;
        out.size = opened.size;
        out.ctimeNs = opened.ctimeNs;
        const bool same = known && byPath.dev == opened.dev && byPath.ino == opened.ino && byPath.size == opened.size &&
                          byPath.mtimeNs == opened.mtimeNs && byPath.ctimeNs == opened.ctimeNs;
        out.mtimeNs = same && SettledIdentity(opened) ? opened.mtimeNs : kUnproven;
        out.lastBlockHash = rows;
        return out;
    }

    // Writes the rows of the last walk into the summary cache: all of them, or nothing, as a file
    // read afresh has no old rows to keep in the place of those the walk did not reach.
    void CommitSummary() {
        if (m_writer && m_snapshot && !m_snapshot->cached && m_reached < m_snapshot->rows) {
            LogSummaryCache("summary cache of " + m_canonical + ": not written, the walk stopped after " +
                            std::to_string(m_reached) + " of " + std::to_string(m_snapshot->rows) + " messages");
            m_writer.reset();
        }
        if (!m_writer || !m_snapshot) {
            m_writer.reset();
            return;
        }
        for (std::size_t i = m_reached; i < m_snapshot->rows; ++i) {
            m_writer->KeepOld(i, RowKeyHash(i), i);
        }
        m_writer->Commit();
        m_writer.reset();
    }

    // Rows decoded together: those of the walk `generation` from `start` on.
    struct Block {
        std::uint32_t generation = 0;
        std::size_t start = 0;
        std::vector<MessageProps> props;
        std::vector<SummaryTexts> texts; // their texts for the cache's writer, when it takes them
        bool Holds(std::uint32_t walk, std::uint64_t index) const {
            return generation == walk && index >= start && index - start < props.size();
        }
    };

    void JoinAhead() {
        if (m_ahead.joinable()) {
            m_ahead.join();
        }
    }

    // Decodes the block of rows from `first` on (or takes them from the cache) into `block`, on the
    // read-ahead threads as well as this one: the walk takes rows in order, so each block is decoded
    // once, and at most two are held, the walk's and the next. Rows read from the file are encoded for
    // the cache's writer there too (`encode`). Any thread; touches nothing of the folder but `block`.
    static void DecodeBlock(const Snapshot& snapshot, std::size_t first, bool encode, Block& block) {
        const std::size_t count = std::min(kDecodeBlockRows, snapshot.rows - first);
        block.props.assign(count, MessageProps{});
        block.texts.resize(encode ? count : 0);
        block.start = first;
        block.generation = snapshot.generation;
        const bool withRecipients = RecipientDecoding();
        const PropSet props = DecodedProps();
        const std::size_t threads = std::min<std::size_t>(ReadAheadThreads() + 1, (count + 255) / 256);
        const auto decode = [&](std::size_t part) {
            for (std::size_t i = part; i < count; i += threads) {
                if (snapshot.cached) {
                    block.props[i] =
                        snapshot.cached->Props(static_cast<std::uint32_t>(first + i), withRecipients, props);
                    continue;
                }
                block.props[i] = SummaryMessageProps(snapshot.messages[first + i]);
                if (encode) {
                    EncodeSummaryTexts(block.props[i], withRecipients, block.texts[i]);
                }
            }
        };
        std::vector<std::thread> workers;
        std::size_t part = 1;
        for (; part < threads; ++part) {
            try {
                workers.emplace_back(decode, part);
            } catch (const std::system_error&) {
                break;
            }
        }
        // The parts no thread could be started for are decoded here, with the first.
        for (; part < threads; ++part) {
            decode(part);
        }
        decode(0);
        for (std::thread& worker : workers) {
            worker.join();
        }
    }

    std::filesystem::path m_path;
    std::filesystem::path m_store; // names the summary cache; empty: none
    std::string m_canonical;       // the file's canonical path, its name in the cache
    std::uint32_t m_generation = 0;
    std::shared_ptr<const Snapshot> m_snapshot;
    std::string m_error;
    std::unique_ptr<FolderSummaryWriter> m_writer;
    std::size_t m_reached = 0; // rows below this were given to the writer
    Block m_block;             // the rows the walk is in
    Block m_next;              // the block after it, decoded by m_ahead
    std::thread m_ahead;       // joined before m_next is read or the folder goes
};

class ThunderbirdFolderStore final : public Store {
public:
    ThunderbirdFolderStore(std::filesystem::path inbox, std::filesystem::path sent, bool maildir, bool sentFound)
        : m_inbox(std::move(inbox)), m_sent(std::move(sent)), m_maildir(maildir) {
        m_info.kind = "Thunderbird folder";
        m_info.location = m_inbox;
        m_info.inbox = m_inbox;
        if (sentFound) {
            m_info.sent = m_sent;
        }
    }
    // The Inbox names the summary cache of both folders' local messages.
    std::unique_ptr<Folder> OpenSentItems() override {
        return m_sent.empty() ? nullptr : OpenThunderbirdFolder(m_sent, m_maildir, m_inbox);
    }
    std::unique_ptr<Folder> OpenInbox() override { return OpenThunderbirdFolder(m_inbox, m_maildir, m_inbox); }

private:
    std::filesystem::path m_inbox;
    std::filesystem::path m_sent;
    bool m_maildir;
};

bool IsRegularFile(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool HasEntries(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    return !ec && it != std::filesystem::directory_iterator();
}

} // namespace

SummaryMessage SummaryMessages::operator[](std::size_t index) const {
    const Row& row = m_rows[index];
    SummaryMessage message;
    message.sender = Text(row.sender);
    message.recipients = Text(row.recipients);
    message.cc = Text(row.cc);
    if (row.date != 0) {
        message.date = row.date;
    }
    if (row.received != 0) {
        message.received = row.received;
    }
    message.messageIdHash = index < m_messageIds.size() ? m_messageIds[index] : 0;
    message.references = Text(row.references);
    return message;
}

void SummaryMessages::clear() {
    m_texts = {};
    m_textEnds = {0};
    m_rows = {};
    m_messageIds = {};
}

std::string_view SummaryMessages::Text(std::uint32_t index) const {
    if (index == 0) {
        return {};
    }
    const std::uint32_t begin = m_textEnds[index - 1];
    return std::string_view(m_texts).substr(begin, m_textEnds[index] - begin);
}

bool ReadSummaryMessages(std::string_view msfBytes, SummaryMessages& messages, std::string& error,
                         const MorkProgress& passed) {
    messages.clear();
    MorkError fault;
    MorkFilter messagesOnly{
        kMessageScope, kMessageTable, {"sender", "recipients", "ccList", "date", "dateReceived", "flags"}};
    const bool conversations = MessageIdDecoding();
    const bool references = FullConversationDecoding();
    if (conversations) {
        messagesOnly.columns.push_back("message-id");
    }
    if (references) {
        messagesOnly.columns.push_back("references");
    }
    MorkDocument doc;
    if (!ParseMork(msfBytes, doc, fault, &messagesOnly, passed)) {
        error = "byte " + std::to_string(fault.offset) + ": " + fault.message;
        return false;
    }
    const MorkName scope = doc.FindName(kMessageScope);
    const MorkName kind = doc.FindName(kMessageTable);
    const MorkName sender = doc.FindName("sender");
    const MorkName recipients = doc.FindName("recipients");
    const MorkName cc = doc.FindName("ccList");
    const MorkName date = doc.FindName("date");
    const MorkName received = doc.FindName("dateReceived");
    const MorkName flags = doc.FindName("flags");
    const MorkName messageId = conversations ? doc.FindName("message-id") : kNoMorkName;
    const MorkName referenceIds = references ? doc.FindName("references") : kNoMorkName;
    if (scope == kNoMorkName || kind == kNoMorkName) {
        error = "not a folder summary (no message table)";
        return false;
    }
    std::size_t rowCount = 0;
    for (const MorkTable& table : doc.tables) {
        rowCount += table.rows.size();
    }
    messages.m_rows.reserve(rowCount);
    if (conversations) {
        messages.m_messageIds.reserve(rowCount);
    }
    // The document's atoms copied as texts, each once: a sender or recipient list is shared by many
    // rows, and the document (with its times and flags) goes when this returns.
    std::vector<std::uint32_t> textOf(doc.atomEnds.size(), 0);
    const auto text = [&](const MorkRow& row, MorkName column) -> std::uint32_t {
        if (column == kNoMorkName) {
            return 0;
        }
        for (const MorkCell& cell : doc.Cells(row)) {
            if (cell.column != column) {
                continue;
            }
            if (textOf[cell.value] == 0) {
                const std::string_view value = doc.Atom(cell.value);
                if (value.empty()) {
                    return 0;
                }
                messages.m_texts.append(value);
                messages.m_textEnds.push_back(static_cast<std::uint32_t>(messages.m_texts.size()));
                textOf[cell.value] = static_cast<std::uint32_t>(messages.m_textEnds.size() - 1);
            }
            return textOf[cell.value];
        }
        return 0;
    };
    for (const MorkTable& table : doc.tables) {
        if (table.scope != scope || table.kind != kind) {
            continue;
        }
        for (const std::uint32_t index : table.rows) {
            const MorkRow& row = doc.rows[index];
            std::string_view flagText;
            if (flags != kNoMorkName && doc.CellValue(row, flags, flagText)) {
                const std::optional<std::uint64_t> value = ParseHex(flagText);
                if (value && (*value & kExpungedFlag) != 0) {
                    continue;
                }
            }
            messages.m_rows.push_back(SummaryMessages::Row{text(row, sender), text(row, recipients), text(row, cc),
                                                           TimeCell(doc, row, date), TimeCell(doc, row, received),
                                                           text(row, referenceIds)});
            if (conversations) {
                // Hashed as the id of a Message-ID field "<id>" is; its text is not kept.
                std::string_view id;
                if (doc.CellValue(row, messageId, id)) {
                    id = id.substr(0, id.find('>'));
                }
                messages.m_messageIds.push_back(MessageIdHash(id));
            }
        }
    }
    return true;
}

MessageProps SummaryMessageProps(const SummaryMessage& message, DecodeMode mode) {
    // The same fields a header block gives, so that a contact is decoded exactly as from a message.
    HeaderFields fields;
    fields.from.found = !message.sender.empty();
    fields.from.value = message.sender;
    fields.to.found = !message.recipients.empty();
    fields.to.value = message.recipients;
    fields.cc.found = !message.cc.empty();
    fields.cc.value = message.cc;
    fields.references.found = !message.references.empty();
    fields.references.value = message.references;
    FileTime delivery = 0;
    if (const std::optional<std::int64_t> seconds = message.received ? message.received : message.date) {
        delivery = UnixToFileTime(*seconds).value_or(0);
    }
    MessageProps props = DecodeMessageProps(fields, delivery, mode);
    if (props.conversation) {
        props.conversation->id = message.messageIdHash;
    }
    return props;
}

std::optional<std::uint32_t> ReadSummaryFolderFlags(const std::filesystem::path& msf) {
    MappedFile file;
    std::string reason;
    if (!file.Open(msf, reason)) {
        return std::nullopt;
    }
    const MorkFilter infoOnly{kFolderInfoScope, kFolderInfoTable, {"flags"}};
    MorkDocument doc;
    MorkError fault;
    if (!ParseMork(file.Bytes(), doc, fault, &infoOnly, [&file](std::size_t offset) { file.Release(offset); })) {
        return std::nullopt;
    }
    const MorkName scope = doc.FindName(kFolderInfoScope);
    const MorkName kind = doc.FindName(kFolderInfoTable);
    const MorkName flags = doc.FindName("flags");
    if (scope == kNoMorkName || kind == kNoMorkName || flags == kNoMorkName) {
        return std::nullopt;
    }
    for (const MorkTable& table : doc.tables) {
        if (table.scope != scope || table.kind != kind) {
            continue;
        }
        for (const std::uint32_t index : table.rows) {
            std::string_view text;
            if (doc.CellValue(doc.rows[index], flags, text)) {
                if (const std::optional<std::uint64_t> value = ParseHex(text); value && *value <= UINT32_MAX) {
                    return static_cast<std::uint32_t>(*value);
                }
            }
        }
    }
    return std::nullopt;
}

std::filesystem::path SummaryPathOf(const std::filesystem::path& folder) {
    std::filesystem::path msf = folder;
    msf += ".msf";
    return msf;
}

bool HasLocalMessages(const std::filesystem::path& folder, bool maildir) {
    if (maildir) {
        return IsMaildirFolder(folder) && (HasEntries(folder / "cur") || HasEntries(folder / "new"));
    }
    std::error_code ec;
    return IsRegularFile(folder) && std::filesystem::file_size(folder, ec) > 0 && !ec;
}

std::unique_ptr<Folder> OpenSummaryFileFolder(const std::filesystem::path& msf, const std::filesystem::path& store) {
    if (!IsRegularFile(msf)) {
        return nullptr;
    }
    return std::make_unique<SummaryFileFolder>(msf, store);
}

std::unique_ptr<Folder> OpenThunderbirdFolder(const std::filesystem::path& folder, bool maildir,
                                              const std::filesystem::path& store) {
    if (!HasLocalMessages(folder, maildir)) {
        if (auto summary = OpenSummaryFileFolder(SummaryPathOf(folder), store)) {
            return summary;
        }
    }
    return maildir ? OpenMaildirFolder(folder, store) : OpenMboxFolder(folder, store);
}

std::unique_ptr<Store> OpenThunderbirdFolderStore(const std::filesystem::path& inbox, const std::filesystem::path& sent,
                                                  bool maildir) {
    if (!HasLocalMessages(inbox, maildir) && !IsRegularFile(SummaryPathOf(inbox))) {
        // Neither messages nor a summary: the store stands or falls with the local folder as before.
        if (!(maildir ? IsMaildirFolder(inbox) : IsRegularFile(inbox))) {
            return nullptr;
        }
    }
    const bool sentFound = !sent.empty() && (HasLocalMessages(sent, maildir) || IsRegularFile(SummaryPathOf(sent)) ||
                                             (maildir ? IsMaildirFolder(sent) : IsRegularFile(sent)));
    return std::make_unique<ThunderbirdFolderStore>(inbox, sent, maildir, sentFound);
}

} // namespace mailstore
