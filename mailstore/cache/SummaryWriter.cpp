// SPDX-License-Identifier: GPL-3.0-or-later
// Writing the summary cache: a folder's rows and texts gathered on a writer thread into scratch files,
// then the cache file made anew beside the old one (the other folders' sections copied, the headers
// and the checksum written) and renamed into place.
#include "mailstore/cache/SummaryCache.h"

#include "base/PosixIo.h"
#include "mailstore/cache/SummaryFormat.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <xxhash.h>

namespace mailstore {

using namespace cachefile;

namespace {

// Bytes written as they come, to a file that has no name (unlinked at once, so a killed writer
// leaves nothing) to be copied into the cache file at the end, or to the cache file's temporary file
// itself from `at` on (removed unless it was renamed into place).
class ScratchFile {
public:
    ~ScratchFile() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        if (!m_name.empty()) {
            m_folder->Remove(m_name);
        }
    }
    bool Open(std::shared_ptr<const CacheFolder> folder, std::string& error) {
        std::random_device random;
        if (!Create(std::move(folder), ".scratch." + std::to_string(::getpid()) + '.' + std::to_string(random()), 0,
                    error)) {
            return false;
        }
        m_folder->Remove(m_name);
        m_name.clear();
        return true;
    }
    bool Create(std::shared_ptr<const CacheFolder> folder, const std::string& name, std::uint64_t at,
                std::string& error) {
        m_folder = std::move(folder);
        m_fd = m_folder->Create(name);
        if (m_fd < 0 || ::lseek(m_fd, static_cast<off_t>(at), SEEK_SET) < 0) {
            error = "cannot create " + (m_folder->Path() / name).string() + ": " + std::strerror(errno);
            return false;
        }
        m_name = name;
        return true;
    }
    int Fd() const { return m_fd; }
    const std::string& Name() const { return m_name; }
    std::string Path() const { return m_folder ? (m_folder->Path() / m_name).string() : m_name; }
    // The file was renamed into place: it stays.
    void Keep() { m_name.clear(); }
    void Append(const void* data, std::size_t size) {
        m_buffer.append(static_cast<const char*>(data), size);
        m_bytes += size;
        if (m_buffer.size() >= kBufferBytes) {
            Flush();
        }
    }
    std::uint64_t Bytes() const { return m_bytes; }
    bool Failed() const { return m_failed; }
    bool Flush() {
        if (!m_buffer.empty()) {
            m_failed = m_failed || m_fd < 0 || !WriteAll(m_fd, m_buffer.data(), m_buffer.size());
            m_buffer.clear();
        }
        return !m_failed;
    }
    // Hands every byte written to `sink`, a megabyte at a time.
    template <typename Sink> bool Stream(Sink sink) {
        if (!Flush()) {
            return false;
        }
        std::string chunk(std::min<std::uint64_t>(m_bytes, kBufferBytes), '\0');
        for (std::uint64_t at = 0; at < m_bytes;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_bytes - at, chunk.size()));
            if (PreadAll(m_fd, chunk.data(), n, at) != static_cast<ssize_t>(n)) {
                return false;
            }
            sink(reinterpret_cast<const unsigned char*>(chunk.data()), n);
            at += n;
        }
        return true;
    }

private:
    static constexpr std::size_t kBufferBytes = 1 << 20;
    int m_fd = -1;
    std::shared_ptr<const CacheFolder> m_folder;
    std::string m_name; // a name in the folder to remove at the end
    std::string m_buffer;
    std::uint64_t m_bytes = 0;
    bool m_failed = false;
};

} // namespace

namespace {

// Bytes appended to a file from an offset on, a megabyte at a time.
class FileAppender {
public:
    FileAppender(int fd, std::uint64_t at) : m_fd(fd), m_at(at) {}
    FileAppender(const FileAppender&) = delete; // its buffer would be lost in a copy
    FileAppender& operator=(const FileAppender&) = delete;
    void operator()(const unsigned char* data, std::uint64_t n) {
        m_buffer.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (m_buffer.size() >= (1u << 20)) {
            Flush();
        }
    }
    bool Flush() {
        if (!m_buffer.empty()) {
            m_ok = m_ok && WriteAt(m_buffer.data(), m_buffer.size(), m_at);
            m_at += m_buffer.size();
            m_buffer.clear();
        }
        return m_ok;
    }
    std::uint64_t End() const { return m_at + m_buffer.size(); }
    bool WriteAt(const char* data, std::size_t n, std::uint64_t at) const { return PwriteAll(m_fd, data, n, at); }

private:
    int m_fd;
    std::uint64_t m_at;
    std::string m_buffer;
    bool m_ok = true;
};

// The checksum of a whole cache file as written (the bytes of its checksum field left out), read
// back from `fd`; false when it cannot be read.
bool ChecksumOf(int fd, std::uint64_t size, std::uint64_t& checksum) {
    XXH3_state_t* state = XXH3_createState();
    if (state == nullptr) {
        return false;
    }
    XXH3_64bits_reset(state);
    std::string chunk(std::min<std::uint64_t>(size, 1u << 20), '\0');
    bool ok = true;
    for (std::uint64_t at = 0; ok && at < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, chunk.size()));
        ok = PreadAll(fd, chunk.data(), n, at) == static_cast<ssize_t>(n);
        for (std::uint64_t from = at; ok && from < at + n;) {
            // Every byte but those of [kChecksumAt, kChecksummedFrom).
            const std::uint64_t to = from < kChecksumAt ? std::min<std::uint64_t>(at + n, kChecksumAt) : at + n;
            if (from < kChecksummedFrom && from >= kChecksumAt) {
                from = std::min<std::uint64_t>(at + n, kChecksummedFrom);
                continue;
            }
            XXH3_64bits_update(state, chunk.data() + (from - at), static_cast<std::size_t>(to - from));
            from = to;
        }
        at += n;
    }
    checksum = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    return ok;
}

// The file header for the store `store` with this folder's section of `sectionBytes` first and the
// `kept` ones after it; `size` the file's size, also filled in.
std::string FileHeader(const std::string& store, const std::vector<SectionView>& kept, std::uint64_t sectionBytes,
                       std::uint64_t& size) {
    std::string head;
    head.append(kMagic, sizeof kMagic);
    Put<std::uint32_t>(head, kFormatVersion);
    Put<std::uint32_t>(head, kFileHeaderBytes);
    Put<std::uint64_t>(head, DecoderStamp());
    Put<std::uint64_t>(head, 0); // total size
    Put<std::uint64_t>(head, 0); // checksum
    Put<std::uint32_t>(head, static_cast<std::uint32_t>(store.size()));
    Put<std::uint32_t>(head, static_cast<std::uint32_t>(kept.size() + 1)); // this folder's first
    head += store;
    PadTo8(head);
    size = head.size() + sectionBytes;
    for (const SectionView& s : kept) {
        size += s.bytes;
    }
    std::memcpy(head.data() + 24, &size, 8);
    return head;
}

} // namespace

struct FolderSummaryWriter::Impl {
    // Texts seen lately, by their hash: a direct-mapped table, so its size is fixed. A text that
    // repeats often (the owner's address, a frequent sender) stays in it and is stored once; one that
    // is pushed out is stored again, which costs bytes, never a wrong text.
    static constexpr std::size_t kSlots = std::size_t{1} << 16;
    struct Slot {
        std::uint64_t hash[2] = {};
        std::uint32_t id = 0;
        bool used = false;
    };

    std::filesystem::path storePath;
    std::string folderPath;
    FolderKind kind;
    std::shared_ptr<const FolderSummary> old;
    bool withRecipients = RecipientDecoding();
    bool withConversations = FullConversationDecoding();
    bool withMessageIds = MessageIdDecoding(); // alone, when not withConversations
    PropSet props = DecodedProps();            // what the messages read in this walk give
    // The old texts are kept whole as the start of the new ones, so old rows are copied as they are,
    // unless too many rows have gone since they were last written afresh.
    bool keepOldTexts = false;
    std::uint64_t textBase = 0; // the bytes of old texts kept
    std::uint64_t rowsSinceFresh = 0;
    std::unique_ptr<Slot[]> slots;
    std::string store;    // the canonical store path
    std::string fileName; // its cache file's name in the folder
    // The folder, checked once and held open: every file of this writer is made, renamed and removed
    // relative to it.
    std::shared_ptr<const CacheFolder> folder;
    std::uint64_t rowsAt = 0; // where the rows start in the new file
    ScratchFile rows;         // the new file, its rows written in place as they come (its section is first)
    ScratchFile texts;        // copied in after the rows at the end
    std::string error;
    bool started = false;       // rows go to the scratch files; before, every row was the old one in turn
    bool full = false;          // the texts reached the 32-bit ids' limit: later rows are left out
    std::uint32_t sameRows = 0; // before `started`: the old rows 0.. given in turn
    std::uint64_t rowCount = 0;
    std::uint64_t lastOrder = 0;
    std::uint64_t fromCache = 0;
    std::uint64_t leftOut = 0;
    SummaryFindHint hint;
    SummaryTexts scratchTexts;
    bool committed = false;

    // The rows are put in place on a thread of their own: storing a row's texts once (a lookup in the
    // table of texts seen lately, mostly a cache miss) and appending it cost the walk's thread, which
    // bounds the walk, about a third of a microsecond a message. The walk's thread hands them over in
    // batches; it waits only when the writer is this many batches behind.
    struct Entry {
        bool cached = false; // the old row `oldRow`, else a row read in this walk
        std::uint32_t oldRow = 0;
        std::uint64_t key = 0;
        std::uint64_t order = 0;
        CachedRowIdentity identity;
        std::optional<FileTime> delivery;
        SummaryTexts texts;
        // Decoded values whose texts the writer encodes: copying them into an entry whose buffers are
        // reused costs the walk's thread less than encoding and hashing them there.
        bool encode = false;
        MessageProps props;
    };
    struct Batch {
        std::vector<Entry> entries; // reused, with their texts' buffers
        std::size_t used = 0;
    };
    static constexpr std::size_t kBatchEntries = 256;
    static constexpr std::size_t kBatchesAhead = 8;
    // Walk thread only:
    bool handing = false; // rows are handed over (before, every row was the old one in turn)
    Batch filling;
    // Shared, under `lock`:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Batch> waiting; // in order
    std::vector<Batch> spare;
    bool closing = false;
    std::thread writer; // not joinable when none could be started: rows are then put in place here
    bool threadTried = false;

    ~Impl() { Drain(); }

    // Walk thread: the entry of the next row, handed over when its batch is full.
    Entry& NextEntry() {
        if (!handing) {
            handing = true;
            StartWriter();
        }
        if (filling.entries.empty()) {
            filling.entries.resize(kBatchEntries);
        }
        return filling.entries[filling.used++];
    }
    // Walk thread: the entry of a row read in this walk, its texts still to be set; null once committed.
    Entry* NewRow(std::uint64_t key, std::uint64_t order, const CachedRowIdentity& identity,
                  const std::optional<FileTime>& delivery) {
        if (committed) {
            return nullptr;
        }
        Entry& e = NextEntry();
        e.cached = false;
        e.key = key;
        e.order = order;
        e.identity = identity;
        e.delivery = delivery;
        e.encode = false;
        return &e;
    }
    void EntryDone() {
        if (filling.used == kBatchEntries) {
            HandOver();
        }
    }
    void StartWriter() {
        if (threadTried) {
            return;
        }
        threadTried = true;
        try {
            writer = std::thread([this] { WriterLoop(); });
        } catch (const std::system_error&) {
        }
    }
    void HandOver() {
        if (filling.used == 0) {
            return;
        }
        if (!writer.joinable()) {
            Process(filling);
            filling.used = 0;
            return;
        }
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return waiting.size() < kBatchesAhead; });
        waiting.push_back(std::move(filling));
        if (spare.empty()) {
            filling = Batch{};
        } else {
            filling = std::move(spare.back());
            spare.pop_back();
        }
        filling.used = 0;
        hold.unlock();
        changed.notify_all();
    }
    // Walk thread: every row handed over is in place, and the writer is gone.
    void Drain() {
        HandOver();
        if (writer.joinable()) {
            {
                std::lock_guard<std::mutex> hold(lock);
                closing = true;
            }
            changed.notify_all();
            writer.join();
        }
    }
    void WriterLoop() {
        for (;;) {
            Batch batch;
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [this] { return !waiting.empty() || closing; });
                if (waiting.empty()) {
                    return;
                }
                batch = std::move(waiting.front());
                waiting.erase(waiting.begin());
            }
            changed.notify_all();
            Process(batch);
            batch.used = 0;
            std::lock_guard<std::mutex> hold(lock);
            spare.push_back(std::move(batch));
        }
    }
    void Process(Batch& batch) {
        for (std::size_t i = 0; i < batch.used; ++i) {
            Entry& e = batch.entries[i];
            Start();
            if (e.cached) {
                Cached(e.oldRow);
            } else {
                if (e.encode) {
                    EncodeSummaryTexts(e.props, withRecipients, e.texts);
                }
                Row(e.key, e.order, e.identity, e.delivery, e.texts);
                ++rowsSinceFresh;
            }
        }
    }

    void Start() {
        if (started) {
            return;
        }
        started = true;
        slots = std::make_unique<Slot[]>(kSlots);
        store = Canonical(storePath);
        fileName = CacheFileName(store);
        rowsAt = kFileHeaderBytes + Pad8(store.size()) + kSectionHeaderBytes + Pad8(folderPath.size());
        std::random_device random;
        const std::string temp = fileName + ".tmp." + std::to_string(::getpid()) + '.' + std::to_string(random());
        if (std::optional<CacheFolder> opened = CacheFolder::Open(SummaryCacheFolder(), true, error)) {
            folder = std::make_shared<const CacheFolder>(std::move(*opened));
        }
        if (!folder || !rows.Create(folder, temp, rowsAt, error) || !texts.Open(folder, error)) {
            full = true;
        }
        keepOldTexts = old && old->Sections().rowsSinceFresh <= std::uint64_t{old->Rows()} + old->Rows() / 2;
        textBase = keepOldTexts ? old->Sections().textBytes : 0;
        rowsSinceFresh = keepOldTexts ? old->Sections().rowsSinceFresh : 0;
        const std::uint32_t same = sameRows;
        sameRows = 0;
        fromCache -= same;
        for (std::uint32_t row = 0; row < same; ++row) {
            Cached(row);
        }
    }

    std::uint32_t Intern(std::string_view bytes, const std::uint64_t hash[2]) {
        Slot& slot = slots[hash[0] & (kSlots - 1)];
        if (slot.used && slot.hash[0] == hash[0] && slot.hash[1] == hash[1]) {
            return slot.id;
        }
        const std::uint64_t id = textBase + texts.Bytes();
        if (id + bytes.size() + 8 >= UINT32_MAX) {
            full = true;
            return 0;
        }
        std::string length;
        AppendLength(bytes.size(), length);
        texts.Append(length.data(), length.size());
        texts.Append(bytes.data(), bytes.size());
        slot.hash[0] = hash[0];
        slot.hash[1] = hash[1];
        slot.id = static_cast<std::uint32_t>(id);
        slot.used = true;
        return slot.id;
    }

    // Appends a row unless it would break the walk's order.
    bool Accept(std::uint64_t order) {
        if (full || rowCount >= UINT32_MAX - 1 || (rowCount > 0 && order < lastOrder)) {
            ++leftOut;
            return false;
        }
        lastOrder = order;
        ++rowCount;
        return true;
    }

    void Row(std::uint64_t key, std::uint64_t order, const CachedRowIdentity& identity,
             const std::optional<FileTime>& delivery, const SummaryTexts& t) {
        std::uint32_t ids[SummaryTexts::kFields] = {};
        std::uint32_t start = 0;
        for (int i = 0; i < SummaryTexts::kFields; ++i) {
            if ((t.present & (1u << i)) != 0) {
                ids[i] = Intern(std::string_view(t.bytes).substr(start, t.end[i] - start), t.hash[i]);
            }
            start = t.end[i];
        }
        if (!Accept(order)) {
            return;
        }
        unsigned char row[kRowBytes] = {};
        const std::uint32_t present = (t.present & 0x1F) | (delivery ? kDelivery : 0);
        std::memcpy(row, &key, 8);
        std::memcpy(row + 8, &order, 8);
        std::memcpy(row + 16, &identity.a, 8);
        std::memcpy(row + 24, &identity.b, 8);
        std::memcpy(row + 32, &identity.c, 8);
        const std::uint64_t time = delivery.value_or(0);
        std::memcpy(row + 40, &time, 8);
        std::memcpy(row + 48, &present, 4);
        std::memcpy(row + 52, ids, sizeof ids);
        rows.Append(row, sizeof row);
    }

    // The old row `oldRow` into the new section: as it is when the old texts are kept, else with
    // its texts stored anew.
    void Cached(std::uint32_t oldRow) {
        ++fromCache;
        if (keepOldTexts) {
            if (Accept(old->Order(oldRow))) {
                const FolderSummary::Mapping& map = *old->Map();
                const std::uint64_t at = old->SectionAt() + old->Sections().rowsAt + std::uint64_t{oldRow} * kRowBytes;
                rows.Append(map.data + at, kRowBytes);
                map.Read();
            }
            return;
        }
        const MessageProps oldProps = old->Props(oldRow, withRecipients, props);
        EncodeSummaryTexts(oldProps, withRecipients, scratchTexts);
        const CachedRowIdentity identity = old->Identity(oldRow);
        Row(old->KeyHash(oldRow), old->Order(oldRow), identity, oldProps.deliveryTime, scratchTexts);
    }

    // The steps of Commit, in their order.
    // The other folders' sections of the cache file as it is now (another run may have written it),
    // `map` holding it mapped.
    std::vector<SectionView> KeptSections(const std::string& store, std::shared_ptr<FolderSummary::Mapping>& map);
    // This folder's section header, its size filled in.
    std::string SectionHeader(const CachedFileIdentity& file, std::uint64_t textBytes) const;
    // After the rows: this folder's texts (the old ones kept, then the new), padded, and the kept
    // sections of the old file; false when the new texts cannot be read back.
    bool CopyKeptSections(FileAppender& out, const FolderSummary::Mapping* map, const std::vector<SectionView>& kept,
                          std::uint64_t textBytes);
    // The file header and this folder's section header before the rows, then the checksum over it all;
    // false, with errno set, when a write or the read back fails.
    bool WriteHeadersAndChecksum(FileAppender& out, const std::string& head, const std::string& section,
                                 std::uint64_t size);
    // The temporary file renamed to the cache file's name; false, said in the log, when it cannot be.
    bool RenameIntoPlace(const std::filesystem::path& file);
};

FolderSummaryWriter::FolderSummaryWriter(std::filesystem::path storePath, std::string folderPath, FolderKind kind,
                                         std::shared_ptr<const FolderSummary> old)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->storePath = std::move(storePath);
    m_impl->folderPath = std::move(folderPath);
    m_impl->kind = kind;
    m_impl->old = std::move(old);
}

FolderSummaryWriter::~FolderSummaryWriter() = default;

void FolderSummaryWriter::Add(std::uint64_t keyHash, std::uint64_t order, const CachedRowIdentity& identity,
                              const std::optional<FileTime>& delivery, const SummaryTexts& texts) {
    if (Impl::Entry* e = m_impl->NewRow(keyHash, order, identity, delivery)) {
        e->texts = texts;
        m_impl->EntryDone();
    }
}

void FolderSummaryWriter::AddTaking(std::uint64_t keyHash, std::uint64_t order, const CachedRowIdentity& identity,
                                    const std::optional<FileTime>& delivery, SummaryTexts& texts) {
    if (Impl::Entry* e = m_impl->NewRow(keyHash, order, identity, delivery)) {
        std::swap(e->texts.bytes, texts.bytes);
        e->texts.present = texts.present;
        std::memcpy(e->texts.end, texts.end, sizeof texts.end);
        std::memcpy(e->texts.hash, texts.hash, sizeof texts.hash);
        m_impl->EntryDone();
    }
}

void FolderSummaryWriter::Add(std::uint64_t keyHash, std::uint64_t order, const CachedRowIdentity& identity,
                              const MessageProps& props) {
    if (Impl::Entry* e = m_impl->NewRow(keyHash, order, identity, props.deliveryTime)) {
        e->encode = true;
        e->props = props;
        m_impl->EntryDone();
    }
}

void FolderSummaryWriter::AddCached(std::uint32_t oldRow) {
    Impl& impl = *m_impl;
    if (impl.committed || !impl.old || oldRow >= impl.old->Rows()) {
        return;
    }
    if (!impl.handing && oldRow == impl.sameRows) {
        // Nothing is written while every row is the old one in turn: an unchanged folder costs none.
        ++impl.sameRows;
        ++impl.fromCache;
        return;
    }
    Impl::Entry& e = impl.NextEntry();
    e.cached = true;
    e.oldRow = oldRow;
    impl.EntryDone();
}

void FolderSummaryWriter::KeepOld(std::size_t index, std::uint64_t keyHash, std::uint64_t order) {
    if (m_impl->old) {
        if (const std::uint32_t row = m_impl->old->Find(index, keyHash, order, m_impl->hint);
            row != FolderSummary::kNone) {
            AddCached(row);
        }
    }
}

void FolderSummaryWriter::Commit(bool partial) {
    Impl& impl = *m_impl;
    if (impl.committed) {
        return;
    }
    if (SummaryCacheWritesHeld() && !partial) {
        impl.committed = true;
        Log("summary cache of " + impl.folderPath + ": not written, the run failed part-way");
        return;
    }
    impl.Drain();
    const std::string store = Canonical(impl.storePath);
    const std::filesystem::path file = SummaryCacheFile(store);
    if (!impl.started && impl.old && impl.sameRows == impl.old->Rows() && m_file == impl.old->File() &&
        (!m_fileMessages || *m_fileMessages == impl.sameRows)) {
        // Nothing changed: the file stays, and its time says the store was seen.
        impl.committed = true;
        std::string why;
        if (const std::optional<CacheFolder> folder = CacheFolder::Open(file.parent_path(), false, why)) {
            folder->Touch(CacheFileName(store));
        }
        Log("summary cache of " + impl.folderPath + ": used, " + std::to_string(impl.fromCache) + " of " +
            std::to_string(impl.sameRows) + " messages from the cache");
        return;
    }
    impl.Start();
    impl.committed = true;
    if (m_fileMessages && impl.rowCount != *m_fileMessages && m_file.mtimeNs != kUnprovenTime) {
        Log("summary cache of " + impl.folderPath + ": " + std::to_string(impl.rowCount) + " of " +
            std::to_string(*m_fileMessages) + " messages kept, the file is checked message by message next time");
        m_file.mtimeNs = kUnprovenTime;
    }
    const std::string counts =
        std::to_string(impl.fromCache) + " of " + std::to_string(impl.rowCount + impl.leftOut) + " messages";
    if (!impl.error.empty() || !impl.rows.Flush() || !impl.texts.Flush()) {
        Log("summary cache of " + impl.folderPath + ": not written, " +
            (impl.error.empty() ? std::string("cannot write its scratch files") : impl.error));
        return;
    }

    std::shared_ptr<FolderSummary::Mapping> map;
    const std::vector<SectionView> kept = impl.KeptSections(store, map);
    const std::uint64_t textBytes = impl.textBase + impl.texts.Bytes();
    const std::string section = impl.SectionHeader(m_file, textBytes);
    const std::uint64_t sectionBytes = section.size() + impl.rowCount * kRowBytes + Pad8(textBytes);
    std::uint64_t size = 0;
    const std::string head = FileHeader(store, kept, sectionBytes, size);

    // The rows are in the temporary file already, where this folder's section (the first) holds
    // them; the rest goes after them, then the headers before them, then the checksum over it all.
    // The file is not synced: after a power loss it may be cut short or hold zeros, which its size
    // and checksum tell; such a file is ignored and rebuilt, as a lost one is, and the wait for the
    // disk would cost the walk more than that rebuild saves.
    const std::string failed =
        "summary cache of " + impl.folderPath + ": not written, cannot write " + impl.rows.Path() + ": ";
    if (head.size() + section.size() != impl.rowsAt) {
        Log(failed + "the layout does not add up");
        return;
    }
    FileAppender out(impl.rows.Fd(), impl.rowsAt + impl.rowCount * kRowBytes);
    if (!impl.CopyKeptSections(out, map.get(), kept, textBytes)) {
        Log(failed + "its texts cannot be read back");
        return;
    }
    if (!impl.WriteHeadersAndChecksum(out, head, section, size)) {
        Log(failed + std::strerror(errno));
        return;
    }
    if (!impl.RenameIntoPlace(file)) {
        return;
    }
    Log("summary cache of " + impl.folderPath + ": " + (impl.old ? "updated, " : "rebuilt, ") + counts +
        " from the cache (" + std::to_string(size) + " bytes in " + file.string() + ")");
    PruneIn(*impl.folder, 90);
}

std::vector<SectionView> FolderSummaryWriter::Impl::KeptSections(const std::string& store,
                                                                 std::shared_ptr<FolderSummary::Mapping>& map) {
    std::vector<SectionView> sections;
    std::vector<SectionView> kept;
    if (MapCacheFile(*folder, fileName, store, map, sections) == MapStatus::Ok) {
        for (const SectionView& s : sections) {
            if (!(s.kind == kind && s.path == folderPath)) {
                kept.push_back(s);
            }
        }
    }
    return kept;
}

std::string FolderSummaryWriter::Impl::SectionHeader(const CachedFileIdentity& file, std::uint64_t textBytes) const {
    std::string section;
    Put<std::uint64_t>(section, 0); // the size, filled in below
    Put<std::uint32_t>(section, static_cast<std::uint32_t>(kind));
    Put<std::uint32_t>(section, (withRecipients ? kFlagRecipients : 0u) |
                                    (withConversations ? kFlagConversations : 0u) |
                                    (withMessageIds && !withConversations ? kFlagMessageIds : 0u));
    Put<std::uint32_t>(section, static_cast<std::uint32_t>(folderPath.size()));
    Put<std::uint32_t>(section, static_cast<std::uint32_t>(rowCount));
    Put<std::uint64_t>(section, props);
    Put<std::uint64_t>(section, textBytes);
    Put<std::uint64_t>(section, file.dev);
    Put<std::uint64_t>(section, file.ino);
    Put<std::uint64_t>(section, file.size);
    Put<std::int64_t>(section, file.mtimeNs);
    Put<std::uint64_t>(section, file.lastBlockHash);
    Put<std::uint64_t>(section, std::max(rowsSinceFresh, rowCount));
    Put<std::int64_t>(section, file.ctimeNs);
    section += folderPath;
    PadTo8(section);
    const std::uint64_t sectionBytes = section.size() + rowCount * kRowBytes + Pad8(textBytes);
    std::memcpy(section.data(), &sectionBytes, 8);
    return section;
}

bool FolderSummaryWriter::Impl::CopyKeptSections(FileAppender& out, const FolderSummary::Mapping* map,
                                                 const std::vector<SectionView>& kept, std::uint64_t textBytes) {
    const auto sink = [&out](const unsigned char* data, std::uint64_t n) { out(data, n); };
    if (textBase > 0) {
        StreamMapped(*old->Map(), old->SectionAt() + old->Sections().textsAt, textBase, sink);
    }
    if (!texts.Stream(sink)) {
        return false;
    }
    const unsigned char zeros[8] = {};
    out(zeros, Pad8(textBytes) - textBytes);
    if (const int pauseMs = SummaryCacheWritePauseMs(); pauseMs > 0) {
        out.Flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    for (const SectionView& s : kept) {
        StreamMapped(*map, s.at, s.bytes, sink);
    }
    return true;
}

bool FolderSummaryWriter::Impl::WriteHeadersAndChecksum(FileAppender& out, const std::string& head,
                                                        const std::string& section, std::uint64_t size) {
    std::uint64_t checksum = 0;
    return out.Flush() && out.End() == size && out.WriteAt(head.data(), head.size(), 0) &&
           out.WriteAt(section.data(), section.size(), head.size()) && ChecksumOf(rows.Fd(), size, checksum) &&
           out.WriteAt(reinterpret_cast<const char*>(&checksum), 8, kChecksumAt);
}

bool FolderSummaryWriter::Impl::RenameIntoPlace(const std::filesystem::path& file) {
    if (!folder->Rename(rows.Name(), fileName)) {
        Log("summary cache of " + folderPath + ": not written, cannot rename to " + file.string() + ": " +
            std::strerror(errno));
        return false;
    }
    rows.Keep();
    return true;
}

} // namespace mailstore
