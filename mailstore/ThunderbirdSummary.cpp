// Thunderbird folders from their summary files (.msf), and the choice between summary and local
// messages for each folder.
#include "mailstore/ThunderbirdSummary.h"

#include "mailstore/GenerationEntryId.h"
#include "mailstore/MaildirStore.h"
#include "mailstore/MboxStore.h"
#include "mailstore/MorkReader.h"
#include "mailstore/PropsMessage.h"
#include "mailstore/ReadAhead.h"
#include "mailstore/TextCodec.h"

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
// A message removed from the folder whose row Thunderbird has not dropped yet.
constexpr std::uint32_t kExpungedFlag = 0x0008;
// A summary is read whole; beyond this it is refused rather than exhaust memory (a million
// messages take a few hundred megabytes).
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
std::optional<std::int64_t> TimeCell(const MorkDocument& doc, const MorkRow& row, MorkName column) {
    std::string_view text;
    if (column == kNoMorkName || !doc.CellValue(row, column, text)) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> value = ParseHex(text);
    if (!value || *value == 0 || *value > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*value);
}

std::string_view TextCell(const MorkDocument& doc, const MorkRow& row, MorkName column) {
    std::string_view text;
    if (column == kNoMorkName || !doc.CellValue(row, column, text)) {
        return {};
    }
    return text;
}

// A summary's bytes, mapped rather than copied: they are read once, front to back, and a large one
// would otherwise be held twice.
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
        int fd = -1;
        do {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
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

private:
    void* m_data = nullptr;
    std::size_t m_size = 0;
};

struct Snapshot {
    std::uint32_t generation = 0;
    MorkDocument document; // the values the messages point into
    std::vector<SummaryMessage> messages;
};

class SummaryTable final : public ContentsTable {
public:
    explicit SummaryTable(std::shared_ptr<const Snapshot> snapshot) : m_snapshot(std::move(snapshot)) {}
    bool SetColumns(std::uint32_t tag) override { return tag == PR_ENTRYID; }
    bool GetRowCount(std::uint32_t& count) override {
        count = static_cast<std::uint32_t>(std::min<std::size_t>(m_snapshot->messages.size(), UINT32_MAX));
        return true;
    }
    bool QueryRows(std::uint32_t count, std::vector<EntryId>& rows) override {
        rows.clear();
        while (rows.size() < count && m_cursor < m_snapshot->messages.size()) {
            rows.push_back(MakeEntryId(m_snapshot->generation, m_cursor++));
        }
        return true;
    }

private:
    std::shared_ptr<const Snapshot> m_snapshot;
    std::size_t m_cursor = 0;
};

class SummaryFileFolder final : public Folder {
public:
    explicit SummaryFileFolder(std::filesystem::path path) : m_path(std::move(path)) {}

    std::unique_ptr<ContentsTable> GetContentsTable() override {
        m_error.clear();
        MappedFile file;
        std::string reason;
        auto snapshot = std::make_shared<Snapshot>();
        if (!file.Open(m_path, reason) ||
            !ReadSummaryMessages(file.Bytes(), snapshot->document, snapshot->messages, reason)) {
            m_error = m_path.string() + ": " + reason;
            return nullptr;
        }
        snapshot->generation = ++m_generation;
        m_snapshot = snapshot;
        return std::make_unique<SummaryTable>(std::move(snapshot));
    }

    std::unique_ptr<Message> OpenEntry(const EntryId& entry) override {
        std::uint32_t generation = 0;
        std::uint64_t index = 0;
        if (!m_snapshot || !ParseEntryId(entry, generation, index) || generation != m_snapshot->generation ||
            index >= m_snapshot->messages.size()) {
            return nullptr;
        }
        if (m_blockGeneration != generation || index < m_blockStart || index >= m_blockStart + m_block.size()) {
            DecodeBlock(static_cast<std::size_t>(index));
        }
        return std::make_unique<PropsMessage>(std::move(m_block[index - m_blockStart]));
    }

    std::string LastError() const override { return m_error; }

private:
    // Decodes the block of rows from `first` on, on the read-ahead threads as well as this one: the
    // walk takes rows in order, so each block is decoded once, and only one is held at a time.
    void DecodeBlock(std::size_t first) {
        const std::vector<SummaryMessage>& messages = m_snapshot->messages;
        const std::size_t count = std::min(kDecodeBlockRows, messages.size() - first);
        m_block.assign(count, MessageProps{});
        m_blockStart = first;
        m_blockGeneration = m_snapshot->generation;
        const std::size_t threads = std::min<std::size_t>(ReadAheadThreads() + 1, (count + 255) / 256);
        const auto decode = [&](std::size_t part) {
            for (std::size_t i = part; i < count; i += threads) {
                m_block[i] = SummaryMessageProps(messages[first + i]);
            }
        };
        std::vector<std::thread> workers;
        for (std::size_t part = 1; part < threads; ++part) {
            workers.emplace_back(decode, part);
        }
        decode(0);
        for (std::thread& worker : workers) {
            worker.join();
        }
    }

    std::filesystem::path m_path;
    std::uint32_t m_generation = 0;
    std::shared_ptr<const Snapshot> m_snapshot;
    std::string m_error;
    std::vector<MessageProps> m_block; // decoded rows from m_blockStart on
    std::size_t m_blockStart = 0;
    std::uint32_t m_blockGeneration = 0;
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
    std::unique_ptr<Folder> OpenSentItems() override {
        return m_sent.empty() ? nullptr : OpenThunderbirdFolder(m_sent, m_maildir);
    }
    std::unique_ptr<Folder> OpenInbox() override { return OpenThunderbirdFolder(m_inbox, m_maildir); }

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

bool ReadSummaryMessages(std::string_view msfBytes, MorkDocument& doc, std::vector<SummaryMessage>& messages,
                         std::string& error) {
    messages.clear();
    MorkError fault;
    const MorkFilter messagesOnly{
        kMessageScope, kMessageTable, {"sender", "recipients", "ccList", "date", "dateReceived", "flags"}};
    if (!ParseMork(msfBytes, doc, fault, &messagesOnly)) {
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
    if (scope == kNoMorkName || kind == kNoMorkName) {
        error = "not a folder summary (no message table)";
        return false;
    }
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
            SummaryMessage message;
            message.sender = TextCell(doc, row, sender);
            message.recipients = TextCell(doc, row, recipients);
            message.cc = TextCell(doc, row, cc);
            message.date = TimeCell(doc, row, date);
            message.received = TimeCell(doc, row, received);
            messages.push_back(message);
        }
    }
    // Only the values are pointed into; the rows and tables would double what a large summary holds.
    doc.rows = {};
    doc.tables = {};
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
    FileTime delivery = 0;
    if (const std::optional<std::int64_t> seconds = message.received ? message.received : message.date) {
        delivery = UnixToFileTime(*seconds).value_or(0);
    }
    return DecodeMessageProps(fields, delivery, mode);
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

std::unique_ptr<Folder> OpenSummaryFileFolder(const std::filesystem::path& msf) {
    if (!IsRegularFile(msf)) {
        return nullptr;
    }
    return std::make_unique<SummaryFileFolder>(msf);
}

std::unique_ptr<Folder> OpenThunderbirdFolder(const std::filesystem::path& folder, bool maildir) {
    if (!HasLocalMessages(folder, maildir)) {
        if (auto summary = OpenSummaryFileFolder(SummaryPathOf(folder))) {
            return summary;
        }
    }
    return maildir ? OpenMaildirFolder(folder) : OpenMboxFolder(folder);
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
