// SPDX-License-Identifier: GPL-3.0-or-later
// Listing maildir folders with getdents64 and a window at a time: the rows kept within a memory
// budget, the cut between windows, the first listing's rows kept in a temporary file (and the filter
// of its names for when there is none), and the thread that gathers the next window.
#include "mailstore/local/MaildirListing.h"

#include "base/PosixIo.h"
#include "mailstore/local/MaildirName.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <numeric>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <xxhash.h>

namespace mailstore {

namespace {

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
// with "." are not messages. A listing asked to stop ends as failed.
template <typename OnName>
ListStatus ListFiles(const std::string& dir, OnName onName, const std::atomic<bool>* stop = nullptr) {
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        return errno == ENOENT || errno == ENOTDIR ? ListStatus::Missing : ListStatus::Failed;
    }
    // Large reads: a folder of 300,000 files is listed in a few dozen system calls.
    constexpr std::size_t kBufferBytes = 1 << 20;
    MappedBytes buffer;
    if (!buffer.Reserve(kBufferBytes)) {
        return ListStatus::Failed;
    }
    for (;;) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            return ListStatus::Failed;
        }
        const long got = ::syscall(SYS_getdents64, fd.get(), buffer.Data(), kBufferBytes);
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
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer.Data() + pos);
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

RowPlace PlaceOf(const MaildirName& parsed) {
    return RowPlace{parsed.seconds.has_value(), static_cast<std::uint64_t>(parsed.seconds.value_or(0)), parsed.unique};
}

// At 16 bytes and a name of about 55 a row, some 150,000 rows a window, and a folder of up to twice
// that (the Inbox of a 300,000-message store) in one listing: a walk of any folder holds at most
// twice this, within 40 MB in all.
constexpr std::size_t kDefaultWindowBytes = std::size_t{10} << 20;
std::atomic<std::size_t> g_windowBytes{0};
std::mutex g_spillDirLock;
std::string g_spillDir; // under g_spillDirLock

// ---- the first listing's rows, kept for the later windows -------------------------------------------

// A spill record: the place's seconds, whether it has a time and whether the file is in new/ (8 bytes),
// the name's and the unique name's lengths (2 bytes each), then the name.
constexpr std::size_t kRecordHeaderBytes = 12;
constexpr std::size_t kSpillBufferBytes = std::size_t{1} << 20;

} // namespace

// The rows of the first listing of a folder too large for one window, written as they are listed to an
// unlinked file that only this walk can reach: the later windows are read back from it, a sequential
// read from the page cache, instead of listing the folder again, which costs the kernel some 0.4 s for
// every million files (ext4 hashes every name of a large folder on each listing). Every window is
// then a part of that one listing, as it is for a folder listed whole.
class SpillFile {
public:
    SpillFile() = default;
    ~SpillFile() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // In $TMPDIR, else /var/tmp (on disk where /tmp is kept in memory), else /tmp; false when none
    // takes a file.
    bool Create(std::size_t bufferBytes = kSpillBufferBytes) {
        m_bufferBytes = bufferBytes;
        std::string chosen;
        {
            const std::lock_guard<std::mutex> lock(g_spillDirLock);
            chosen = g_spillDir;
        }
        const char* tmpdir = std::getenv("TMPDIR");
        const std::initializer_list<const char*> defaults = {tmpdir, "/var/tmp", "/tmp"};
        const std::initializer_list<const char*> given = {chosen.c_str()};
        for (const char* dir : chosen.empty() ? defaults : given) {
            if (dir == nullptr || dir[0] != '/') {
                continue;
            }
            m_fd = ::open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
            if (m_fd >= 0) {
                return m_buffer.Reserve(m_bufferBytes);
            }
        }
        return false;
    }

    // False once a write failed (a full disk): the spill is then given up.
    bool Add(std::string_view name, bool inNew, const RowPlace& place) {
        const std::size_t bytes = kRecordHeaderBytes + name.size();
        if (m_buffered + bytes > m_bufferBytes && (!Flush() || !m_buffer.Reserve(bytes))) {
            return false;
        }
        char* at = m_buffer.Data() + m_buffered;
        const std::uint64_t head = (std::uint64_t{place.seconds} << 2) | (place.hasTime ? 2u : 0u) | (inNew ? 1u : 0u);
        const auto length = static_cast<std::uint16_t>(name.size());
        const auto uniqueLength = static_cast<std::uint16_t>(place.unique.size());
        std::memcpy(at, &head, 8);
        std::memcpy(at + 8, &length, 2);
        std::memcpy(at + 10, &uniqueLength, 2);
        std::memcpy(at + kRecordHeaderBytes, name.data(), name.size());
        m_buffered += bytes;
        return true;
    }

    bool Flush() {
        if (!PwriteAll(m_fd, m_buffer.Data(), m_buffered, m_size)) {
            return false;
        }
        m_size += m_buffered;
        m_buffered = 0;
        return true;
    }

    // Calls onRecord(name, inNew, place) for every row added and flushed; false when a read failed or
    // `stop` was set. Any thread, with a buffer of its own.
    template <typename OnRecord> bool ForEach(OnRecord onRecord, const std::atomic<bool>* stop) const {
        MappedBytes buffer;
        if (!buffer.Reserve(kSpillBufferBytes)) {
            return false;
        }
        std::uint64_t offset = 0;
        std::size_t have = 0; // bytes in the buffer, a record's start first
        while (offset < m_size || have > 0) {
            if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
                return false;
            }
            while (have < kSpillBufferBytes && offset < m_size) {
                const ssize_t n = PreadRetrying(m_fd, buffer.Data() + have, kSpillBufferBytes - have, offset);
                if (n <= 0) {
                    return false;
                }
                have += static_cast<std::size_t>(n);
                offset += static_cast<std::uint64_t>(n);
            }
            std::size_t at = 0;
            for (;;) {
                if (have - at < kRecordHeaderBytes) {
                    break;
                }
                std::uint64_t head = 0;
                std::uint16_t length = 0;
                std::uint16_t uniqueLength = 0;
                std::memcpy(&head, buffer.Data() + at, 8);
                std::memcpy(&length, buffer.Data() + at + 8, 2);
                std::memcpy(&uniqueLength, buffer.Data() + at + 10, 2);
                if (have - at < kRecordHeaderBytes + length) {
                    break;
                }
                const std::string_view name(buffer.Data() + at + kRecordHeaderBytes, length);
                onRecord(name, (head & 1u) != 0, RowPlace{(head & 2u) != 0, head >> 2, name.substr(0, uniqueLength)});
                at += kRecordHeaderBytes + length;
            }
            if (at == 0 && offset >= m_size) {
                return have == 0; // a record cut short: the file is not as written
            }
            std::memmove(buffer.Data(), buffer.Data() + at, have - at);
            have -= at;
        }
        return true;
    }

    std::uint64_t Size() const { return m_size; }
    // Once every record is added and flushed: the write buffer is not needed any more.
    void DropBuffer() { m_buffer = MappedBytes(); }

private:
    int m_fd = -1;
    MappedBytes m_buffer; // of records not yet written
    std::size_t m_bufferBytes = kSpillBufferBytes;
    std::size_t m_buffered = 0;
    std::uint64_t m_size = 0; // written
};

// A row's place in time as the buckets of the later windows are cut: timed rows by their time, the
// rows without one last.
std::uint64_t TimeKey(const RowPlace& place) {
    return place.hasTime ? place.seconds : UINT64_MAX;
}

// What the first listing of a folder keeps once the folder proves larger than one listing holds:
// every row in the spill file, and every unique name in the filter, which serves when no spill file
// could be written and the later windows are listed from the folder. Read back whole for every
// window, the spill file would cost a read of all its rows per window (some 20 for 2.4 million
// messages); so once, on the listing thread, the rows after the first window are sorted into
// buckets of consecutive times, cut where a sample of the times says each holds about half a window,
// and each window is gathered from one bucket (a bucket that proves larger than a window serves the
// windows after too).
struct FirstListing {
    static constexpr std::size_t kSample = 4096;
    static constexpr std::size_t kMostBuckets = 64;
    static constexpr std::size_t kBucketBufferBytes = 32 * 1024;

    std::unique_ptr<SpillFile> spill;
    std::optional<UniqueNameFilter> filter;
    bool started = false;
    std::vector<std::uint64_t> sample; // of the rows' time keys, each row as likely as any other
    std::uint64_t rows = 0;
    std::uint64_t random = 0x9E3779B97F4A7C15u;
    bool bucketed = false;             // MakeBuckets ran
    std::vector<std::uint64_t> bounds; // bucket b holds the keys from bounds[b - 1] up to below bounds[b]
    std::vector<std::unique_ptr<SpillFile>> buckets;

    void Start() {
        started = true;
        filter.emplace();
        spill = std::make_unique<SpillFile>();
        if (!spill->Create()) {
            spill.reset();
        }
    }
    void Add(std::string_view name, bool inNew, const RowPlace& place) {
        filter->Add(place.unique);
        if (spill && !spill->Add(name, inNew, place)) {
            spill.reset();
        }
        ++rows;
        if (sample.size() < kSample) {
            sample.push_back(TimeKey(place));
            return;
        }
        random = random * 6364136223846793005u + 1442695040888963407u;
        if (const std::uint64_t at = (random >> 11) % rows; at < kSample) {
            sample[at] = TimeKey(place);
        }
    }

    // Sorts the spilled rows after `after` into buckets; without buckets (too few windows to be worth
    // it, or a file that could not be written) the windows are gathered from the spill file itself.
    void MakeBuckets(const RowPlace& after, std::size_t windowBytes, const std::atomic<bool>* stop) {
        bucketed = true;
        const std::uint64_t bytes = spill->Size() + rows * (sizeof(Row) - kRecordHeaderBytes);
        const std::uint64_t half = std::max<std::uint64_t>(windowBytes / 2, 1);
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>((bytes + half - 1) / half, kMostBuckets));
        if (count < 3 || sample.empty()) {
            return;
        }
        std::sort(sample.begin(), sample.end());
        for (std::size_t i = 1; i < count; ++i) {
            bounds.push_back(sample[i * sample.size() / count]);
        }
        bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
        std::vector<std::unique_ptr<SpillFile>> made(bounds.size() + 1);
        for (std::unique_ptr<SpillFile>& bucket : made) {
            bucket = std::make_unique<SpillFile>();
            if (!bucket->Create(kBucketBufferBytes)) {
                bounds.clear();
                return;
            }
        }
        bool written = true;
        const bool read = spill->ForEach(
            [&](std::string_view name, bool inNew, const RowPlace& place) {
                if (written && ComparePlaces(place, after) > 0) {
                    const auto b = static_cast<std::size_t>(
                        std::upper_bound(bounds.begin(), bounds.end(), TimeKey(place)) - bounds.begin());
                    written = made[b]->Add(name, inNew, place);
                }
            },
            stop);
        for (std::unique_ptr<SpillFile>& bucket : made) {
            written = written && bucket->Flush();
            bucket->DropBuffer();
        }
        if (!read || !written) {
            bounds.clear();
            return;
        }
        buckets = std::move(made);
        spill.reset(); // the buckets hold every row still to come
    }
};

namespace {

// One listing of a folder's new/ and cur/ into `out`: the rows after `after` (all without it), among
// the names `listed` holds (all without it), as many of the first in walk order as fit. A folder
// within `wholeLimit` is kept whole; once the rows pass it, they are cut to `windowLimit`. More()
// tells whether rows were left out for want of room. A first listing passes `first`: once the folder
// proves larger than one listing holds, every row of the listing goes into its spill file and filter.
class WindowPass {
public:
    // `from`: the rows are those of the first listing, read back from its spill file, not the folder's.
    WindowPass(Listing& out, std::size_t wholeLimit, std::size_t windowLimit, const RowPlace* after,
               const UniqueNameFilter* listed, FirstListing* first, const SpillFile* from,
               const std::atomic<bool>* stop)
        : m_out(out), m_limit(wholeLimit), m_windowLimit(windowLimit), m_after(after), m_listed(listed), m_first(first),
          m_from(from), m_stop(stop) {}

    // False when a listing failed (or was stopped) or neither new/ nor cur/ exists.
    bool Run() {
        m_out.names.Clear();
        m_out.rows.Clear();
        if (m_from != nullptr) {
            if (!m_from->ForEach(
                    [&](std::string_view name, bool inNew, const RowPlace& place) { OfferParsed(name, inNew, place); },
                    m_stop) ||
                m_refused) {
                return false;
            }
        } else {
            bool any = false;
            for (const bool inNew : {true, false}) {
                const ListStatus status = ListFiles(
                    m_out.dir + (inNew ? "/new" : "/cur"), [&](std::string_view name) { Offer(name, inNew); }, m_stop);
                if (status == ListStatus::Failed || m_refused) {
                    return false;
                }
                any = any || status == ListStatus::Ok;
            }
            if (!any) {
                return false; // neither new/ nor cur/: not a maildir folder (any more)
            }
        }
        std::sort(m_out.rows.begin(), m_out.rows.end(),
                  [&](const Row& a, const Row& b) { return RowBefore(m_out, a, b); });
        // The first listing's rows are counted as they were listed (Total), so a window read back from
        // them keeps every one.
        if (m_from == nullptr) {
            DropMovedDuringListing();
        }
        return true;
    }

    bool More() const { return m_more; }
    // Rows of the folder, not trashed, less those of a message moved while it was listed.
    std::size_t Seen() const { return m_seen; }

private:
    void Offer(std::string_view name, bool inNew) {
        const MaildirName parsed = ParseMaildirName(name);
        if (parsed.trashed || name.size() > UINT16_MAX) {
            return;
        }
        OfferParsed(name, inNew, PlaceOf(parsed));
    }

    void OfferParsed(std::string_view name, bool inNew, const RowPlace& place) {
        if (m_refused) {
            return;
        }
        ++m_seen;
        if (m_first != nullptr && m_first->started) {
            m_first->Add(name, inNew, place);
        }
        if (m_after != nullptr && ComparePlaces(place, *m_after) <= 0) {
            return;
        }
        if (m_bound && ComparePlaces(place, Bound()) > 0) {
            m_more = true;
            return;
        }
        if (m_listed != nullptr && !m_listed->MayHold(place.unique)) {
            return;
        }
        Row row;
        row.length = static_cast<std::uint16_t>(name.size());
        row.uniqueLength = static_cast<std::uint16_t>(place.unique.size());
        row.inNew = inNew;
        row.hasTime = place.hasTime;
        row.seconds = place.seconds;
        // Out of memory (or past 4 GiB of names): the listing fails rather than leave rows out.
        if (!m_out.names.Add(name, row.offset) || !m_out.rows.PushBack(row)) {
            m_refused = true;
            return;
        }
        if (m_out.Bytes() > m_limit) {
            Shrink();
        }
    }

    // A client that moves a message from new/ to cur/ between the listing of new/ and that of cur/ gives
    // it a row in each. The rows of one message lie next to each other; where new/ and cur/ both have
    // one, the new/ row stays only if its file is still there (a copy a crashed client left behind,
    // which is read like any other).
    void DropMovedDuringListing() {
        RowArray& rows = m_out.rows;
        std::string path;
        std::size_t gone = 0;
        for (std::size_t start = 0; start < rows.size();) {
            std::size_t stop = start + 1;
            bool inCur = rows[start].inNew == 0;
            while (stop < rows.size() && ComparePlaces(m_out.Place(rows[stop]), m_out.Place(rows[start])) == 0) {
                inCur = inCur || rows[stop].inNew == 0;
                ++stop;
            }
            for (std::size_t i = start; inCur && i < stop; ++i) {
                Row& row = rows.begin()[i];
                if (row.inNew != 0) {
                    path.assign(m_out.dir).append("/new/").append(m_out.Name(row));
                    struct stat st {};
                    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
                        row.length = 0; // marks the row for removal below
                        ++gone;
                    }
                }
            }
            start = stop;
        }
        if (gone != 0) {
            Row* const kept = std::remove_if(rows.begin(), rows.end(), [](const Row& row) { return row.length == 0; });
            rows.Resize(static_cast<std::size_t>(kept - rows.begin()));
        }
        m_seen -= gone;
    }

    RowPlace Bound() const { return RowPlace{m_boundHasTime, m_boundSeconds, m_boundUnique}; }

    // Keeps the first rows in walk order that fill three quarters of the window (with every row of the
    // same message as the last of them) and lowers the bound to the last kept. The rows stay in
    // listing order, which is the order of their names in the arena, so the names close up in place.
    void Shrink() {
        RowArray& rows = m_out.rows;
        if (rows.size() < 2) {
            m_limit = m_out.Bytes() + m_out.Bytes() / 8;
            return;
        }
        const bool cutToWindow = m_limit > m_windowLimit;
        m_limit = m_windowLimit;
        if (m_first != nullptr && !m_first->started) {
            // Every row so far is still here: nothing was left out before the first cut.
            m_first->Start();
            for (const Row& row : rows) {
                m_first->Add(m_out.Name(row), row.inNew != 0, m_out.Place(row));
            }
        }
        const std::size_t target = m_limit - m_limit / 4;
        const std::size_t keep = std::clamp<std::size_t>(
            static_cast<std::size_t>(static_cast<double>(rows.size()) * static_cast<double>(target) /
                                     static_cast<double>(m_out.Bytes())),
            1, rows.size() - 1);
        {
            std::vector<std::uint32_t> order(rows.size());
            std::iota(order.begin(), order.end(), 0u);
            std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep - 1), order.end(),
                             [&](std::uint32_t a, std::uint32_t b) {
                                 return ComparePlaces(m_out.Place(rows[a]), m_out.Place(rows[b])) < 0;
                             });
            const Row& last = rows[order[keep - 1]];
            m_bound = true;
            m_boundHasTime = last.hasTime != 0;
            m_boundSeconds = last.seconds;
            m_boundUnique.assign(m_out.Unique(last));
        }
        const RowPlace bound = Bound();
        Row* const kept = std::remove_if(rows.begin(), rows.end(),
                                         [&](const Row& row) { return ComparePlaces(m_out.Place(row), bound) > 0; });
        if (kept != rows.end()) {
            m_more = true;
        }
        rows.Resize(static_cast<std::size_t>(kept - rows.begin()));
        m_out.names.Compact(rows);
        if (cutToWindow) {
            // The pages the whole folder's rows took beyond the window are not needed again: the next
            // window is gathered beside this one.
            m_out.names.Release();
            rows.Release();
        }
        // The rows of one message cannot be parted: when they alone fill the window, let it grow
        // rather than try again at every row.
        if (m_out.Bytes() > m_limit - m_limit / 8) {
            m_limit = m_out.Bytes() + m_out.Bytes() / 8;
        }
    }

    Listing& m_out;
    std::size_t m_limit;
    const std::size_t m_windowLimit;
    const RowPlace* m_after;
    const UniqueNameFilter* m_listed;
    FirstListing* m_first;
    const SpillFile* m_from;
    const std::atomic<bool>* m_stop;
    std::size_t m_seen = 0;
    bool m_more = false;
    bool m_refused = false;
    bool m_bound = false; // rows after the bound do not fit
    bool m_boundHasTime = false;
    std::uint64_t m_boundSeconds = 0;
    std::string m_boundUnique;
};

} // namespace

ListStatus ListFileNames(const std::string& dir, const std::function<void(std::string_view)>& onName) {
    return ListFiles(dir, onName);
}

// ---- memory ----------------------------------------------------------------------------------------

MappedBytes::~MappedBytes() {
    if (m_data != nullptr) {
        ::munmap(m_data, m_capacity);
    }
}

MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_capacity(std::exchange(other.m_capacity, 0)) {}

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
    if (this != &other) {
        if (m_data != nullptr) {
            ::munmap(m_data, m_capacity);
        }
        m_data = std::exchange(other.m_data, nullptr);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

void MappedBytes::Release(std::size_t from) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t start = (from + page - 1) / page * page;
    if (start < m_capacity) {
        ::madvise(m_data + start, m_capacity - start, MADV_DONTNEED);
    }
}

bool MappedBytes::Reserve(std::size_t bytes) {
    if (bytes <= m_capacity) {
        return true;
    }
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = (bytes + page - 1) / page * page;
    void* got = m_data == nullptr
                    ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                    : ::mremap(m_data, m_capacity, size, MREMAP_MAYMOVE);
    if (got == MAP_FAILED) {
        return false;
    }
    m_data = static_cast<char*>(got);
    m_capacity = size;
    return true;
}

namespace {

// Room for `need` bytes, growing by doubling from 1 MiB up to `most`.
bool Grow(MappedBytes& bytes, std::size_t need, std::size_t most) {
    if (need <= bytes.Capacity()) {
        return true;
    }
    if (need > most) {
        return false;
    }
    return bytes.Reserve(std::min(most, std::max({need, bytes.Capacity() * 2, std::size_t{1} << 20})));
}

} // namespace

bool NameArena::Add(std::string_view name, std::uint32_t& offset) {
    constexpr std::size_t kMostBytes = std::size_t{UINT32_MAX} + 1;
    if (!Grow(m_bytes, m_used + name.size(), kMostBytes)) {
        return false;
    }
    std::memcpy(m_bytes.Data() + m_used, name.data(), name.size());
    offset = static_cast<std::uint32_t>(m_used);
    m_used += name.size();
    return true;
}

// Packing a subsequence of the names as they were packed puts each at or before where it was, so a
// name is moved only over names already moved.
template <typename Rows> void NameArena::Compact(Rows& rows) {
    std::size_t used = 0;
    for (auto& row : rows) {
        if (row.offset != used) {
            std::memmove(m_bytes.Data() + used, m_bytes.Data() + row.offset, row.length);
            row.offset = static_cast<std::uint32_t>(used);
        }
        used += row.length;
    }
    m_used = used;
}

bool RowArray::PushBack(const Row& row) {
    const std::size_t need = (m_size + 1) * sizeof(Row);
    if (!Grow(m_bytes, need, std::numeric_limits<std::size_t>::max() / 2)) {
        return false;
    }
    std::memcpy(m_bytes.Data() + m_size * sizeof(Row), &row, sizeof(Row));
    ++m_size;
    return true;
}

// ---- order -----------------------------------------------------------------------------------------

int ComparePlaces(const RowPlace& a, const RowPlace& b) {
    if (a.hasTime != b.hasTime) {
        return a.hasTime ? -1 : 1;
    }
    if (a.seconds != b.seconds) {
        return a.seconds < b.seconds ? -1 : 1;
    }
    const int c = a.unique.compare(b.unique);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool RowBefore(const Listing& listing, const Row& a, const Row& b) {
    if (const int c = ComparePlaces(listing.Place(a), listing.Place(b)); c != 0) {
        return c < 0;
    }
    if (const int c = listing.Name(a).compare(listing.Name(b)); c != 0) {
        return c < 0;
    }
    return a.inNew && !b.inNew;
}

// ---- filter ----------------------------------------------------------------------------------------

namespace {

// A blocked Bloom filter: a name's bits lie in one 64-byte block (one cache miss a test).
constexpr std::size_t kBlockWords = 8;
constexpr int kProbes = 6;

template <typename OnBit> void ForEachBit(std::string_view unique, std::size_t words, OnBit onBit) {
    const XXH128_hash_t h = XXH3_128bits(unique.data(), unique.size());
    const std::size_t blocks = words / kBlockWords;
    const std::size_t block = static_cast<std::size_t>(((h.low64 >> 32) * blocks) >> 32);
    std::uint64_t bits = h.high64;
    for (int i = 0; i < kProbes; ++i, bits >>= 9) {
        const unsigned bit = static_cast<unsigned>(bits & 511u);
        onBit(block * kBlockWords + bit / 64, std::uint64_t{1} << (bit % 64));
    }
}

} // namespace

void UniqueNameFilter::Add(std::string_view unique) {
    ForEachBit(unique, m_words.size(), [&](std::size_t word, std::uint64_t mask) { m_words[word] |= mask; });
}

bool UniqueNameFilter::MayHold(std::string_view unique) const {
    bool all = true;
    ForEachBit(unique, m_words.size(),
               [&](std::size_t word, std::uint64_t mask) { all = all && (m_words[word] & mask) != 0; });
    return all;
}

// ---- windows ---------------------------------------------------------------------------------------

WindowedListing::WindowedListing() = default;

WindowedListing::~WindowedListing() {
    StopAhead();
}

bool WindowedListing::Open(const std::string& dir, std::size_t windowBytes) {
    StopAhead();
    m_window.dir = dir;
    m_next.dir = dir;
    m_budget = windowBytes;
    m_base = 0;
    m_failed = false;
    m_bucket = SIZE_MAX;
    m_bucketMore = false;
    m_first = std::make_unique<FirstListing>();
    const std::size_t whole = windowBytes > SIZE_MAX / 2 ? SIZE_MAX : windowBytes * 2;
    WindowPass pass(m_window, whole, windowBytes, nullptr, nullptr, m_first.get(), nullptr, nullptr);
    const bool ok = pass.Run();
    if (!ok || !m_first->started) {
        m_first.reset();
    } else if (m_first->spill && m_first->spill->Flush()) {
        m_first->filter.reset(); // the spill file holds the first listing exactly
    } else {
        m_first->spill.reset();
    }
    if (!ok) {
        m_window.rows.Clear();
        m_window.names.Clear();
        m_more = false;
        return false;
    }
    m_total = pass.Seen();
    m_more = pass.More();
    NoteLast();
    if (m_more) {
        StartAhead();
    }
    return true;
}

bool WindowedListing::Next() {
    if (!m_more || m_window.rows.empty()) {
        return false;
    }
    if (!m_aheadStarted) {
        StartAhead();
    }
    const Ahead ahead = FinishAhead();
    m_base += m_window.rows.size();
    std::swap(m_window, m_next);
    m_bucket = ahead.bucket;
    m_bucketMore = ahead.bucketMore;
    m_more = ahead.ok && ahead.more;
    m_failed = !ahead.ok;
    if (!ahead.ok) {
        m_window.rows.Clear();
        m_window.names.Clear();
    }
    NoteLast();
    if (m_more) {
        StartAhead();
    }
    return ahead.ok && !m_window.rows.empty();
}

void WindowedListing::StartAhead() {
    m_stop.store(false, std::memory_order_relaxed);
    m_aheadStarted = true;
    // The thread reads the current window's last place and the filter, which stay as they are until
    // FinishAhead has joined it, and writes only m_next and m_ahead.
    try {
        m_aheadThread = std::thread([this] { m_ahead = ListAhead(); });
    } catch (const std::system_error&) {
        // No thread to be had: FinishAhead lists the window on the walk's thread.
    }
}

WindowedListing::Ahead WindowedListing::FinishAhead() {
    m_aheadStarted = false;
    if (m_aheadThread.joinable()) {
        m_aheadThread.join();
        return m_ahead;
    }
    return ListAhead();
}

WindowedListing::Ahead WindowedListing::ListAhead() {
    const RowPlace after{m_lastHasTime, m_lastSeconds, m_lastUnique};
    Ahead ahead;
    if (m_first && m_first->spill && !m_first->bucketed) {
        m_first->MakeBuckets(after, m_budget, &m_stop);
    }
    if (m_first && !m_first->buckets.empty()) {
        const std::vector<std::unique_ptr<SpillFile>>& buckets = m_first->buckets;
        // The bucket of the current window while it has rows left, else the next with any.
        std::size_t b = m_bucket == SIZE_MAX ? 0 : (m_bucketMore ? m_bucket : m_bucket + 1);
        for (; b < buckets.size(); ++b) {
            WindowPass pass(m_next, m_budget, m_budget, &after, nullptr, nullptr, buckets[b].get(), &m_stop);
            if (!pass.Run()) {
                return ahead;
            }
            if (!m_next.rows.empty()) {
                ahead.ok = true;
                ahead.bucket = b;
                ahead.bucketMore = pass.More();
                ahead.more = pass.More() || b + 1 < buckets.size();
                return ahead;
            }
        }
        ahead.ok = true; // nothing left
        ahead.bucket = b;
        return ahead;
    }
    const SpillFile* spill = m_first ? m_first->spill.get() : nullptr;
    const UniqueNameFilter* filter = m_first && m_first->filter ? &*m_first->filter : nullptr;
    WindowPass pass(m_next, m_budget, m_budget, &after, filter, nullptr, spill, &m_stop);
    ahead.ok = pass.Run();
    ahead.more = ahead.ok && pass.More();
    return ahead;
}

void WindowedListing::StopAhead() {
    m_stop.store(true, std::memory_order_relaxed);
    if (m_aheadThread.joinable()) {
        m_aheadThread.join();
    }
    m_aheadStarted = false;
}

void WindowedListing::NoteLast() {
    if (m_window.rows.empty()) {
        m_more = false;
        return;
    }
    const Row& last = m_window.rows.back();
    m_lastHasTime = last.hasTime != 0;
    m_lastSeconds = last.seconds;
    m_lastUnique.assign(m_window.Unique(last));
}

bool WindowedListing::InWindow(const RowPlace& place) const {
    if (m_window.rows.empty()) {
        return false;
    }
    return ComparePlaces(place, m_window.Place(m_window.rows.front())) >= 0 &&
           ComparePlaces(place, RowPlace{m_lastHasTime, m_lastSeconds, m_lastUnique}) <= 0;
}

std::size_t MaildirWindowBytes() {
    const std::size_t set = g_windowBytes.load(std::memory_order_relaxed);
    return set != 0 ? set : kDefaultWindowBytes;
}

void SetMaildirWindowBytes(std::size_t bytes) {
    g_windowBytes.store(bytes, std::memory_order_relaxed);
}

void SetMaildirSpillDirectory(std::string dir) {
    const std::lock_guard<std::mutex> lock(g_spillDirLock);
    g_spillDir = std::move(dir);
}

bool SetMaildirWindowBytesFromText(const char* text) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    std::size_t bytes = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, ec] = std::from_chars(text, end, bytes);
    if (ec != std::errc() || stop != end) {
        return false;
    }
    SetMaildirWindowBytes(bytes);
    return true;
}

} // namespace mailstore
