// SPDX-License-Identifier: GPL-3.0-or-later
// The rows of a maildir folder in walk order, a window at a time: the files of new/ and cur/ except
// those flagged trashed, by delivery time, unique name, name and new/ before cur/. The rows of a
// folder that does not fit the memory budget go to a temporary file as it is listed, and each further
// window is gathered from that file, keeping only the rows after the last window's, so the memory a
// walk holds does not grow with the folder. The next window is gathered on a thread of its own while
// the walk reads this one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mailstore {

enum class ListStatus { Ok, Missing, Failed };

// Calls onName(name) for every regular file of a folder whose name does not start with "." (getdents64,
// a stat only for links and file systems that do not tell the type).
ListStatus ListFileNames(const std::string& dir, const std::function<void(std::string_view)>& onName);

// Anonymous memory reserved for one listing and touched only as it fills. It grows without copying
// (mremap) and goes back to the system when the listing ends: the allocator would keep each thread's
// freed window for that thread, so a walk listing on two threads would hold three windows' worth.
class MappedBytes {
public:
    MappedBytes() = default;
    ~MappedBytes();
    MappedBytes(const MappedBytes&) = delete;
    MappedBytes& operator=(const MappedBytes&) = delete;
    MappedBytes(MappedBytes&& other) noexcept;
    MappedBytes& operator=(MappedBytes&& other) noexcept;

    // At least `bytes` reserved, the contents kept (the address may change); false when refused.
    bool Reserve(std::size_t bytes);
    // Gives the pages from `from` on back to the system; they read as zeros when touched again.
    void Release(std::size_t from);
    char* Data() const { return m_data; }
    std::size_t Capacity() const { return m_capacity; }

private:
    char* m_data = nullptr;
    std::size_t m_capacity = 0;
};

// The names of a listing one after the other; a name is found by its offset, which stays valid while
// the arena grows.
class NameArena {
public:
    // Copies the name in; false when the arena is full (offsets are 32 bits) or memory is refused.
    bool Add(std::string_view name, std::uint32_t& offset);
    std::string_view Get(std::uint32_t offset, std::size_t length) const {
        return std::string_view(m_bytes.Data() + offset, length);
    }
    // Moves the names that `rows` (in increasing offset order) point to down to the arena's start, in
    // place.
    template <typename Rows> void Compact(Rows& rows);
    // Empties the arena; its memory stays for the next listing.
    void Clear() { m_used = 0; }
    // Gives the memory beyond the names held back to the system.
    void Release() { m_bytes.Release(m_used); }
    std::size_t Bytes() const { return m_used; }

private:
    MappedBytes m_bytes;
    std::size_t m_used = 0;
};

// 16 bytes: a window's worth of them is held while a folder is walked.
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

// The rows of a listing, in mapped memory like the names.
class RowArray {
public:
    bool PushBack(const Row& row);
    void Resize(std::size_t count) { m_size = count < m_size ? count : m_size; } // only shrinks
    void Clear() { m_size = 0; }
    void Release() { m_bytes.Release(m_size * sizeof(Row)); }
    Row* begin() { return reinterpret_cast<Row*>(m_bytes.Data()); }
    Row* end() { return begin() + m_size; }
    const Row* begin() const { return reinterpret_cast<const Row*>(m_bytes.Data()); }
    const Row* end() const { return begin() + m_size; }
    const Row& operator[](std::size_t i) const { return begin()[i]; }
    const Row& front() const { return begin()[0]; }
    const Row& back() const { return begin()[m_size - 1]; }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

private:
    MappedBytes m_bytes;
    std::size_t m_size = 0;
};

// Where a row falls in the walk order before its whole name is looked at: the rows of one message
// (new/X and cur/X:2,S, both still there after a client's crash) share it, so no window boundary
// comes between them and a message renamed between two listings stays on its side of a boundary.
struct RowPlace {
    bool hasTime = false;
    std::uint64_t seconds = 0;
    std::string_view unique;
};
int ComparePlaces(const RowPlace& a, const RowPlace& b);

// One window of rows, sorted in walk order.
struct Listing {
    std::string dir; // the folder, without a trailing slash
    NameArena names;
    RowArray rows;

    std::string_view Name(const Row& row) const { return names.Get(row.offset, row.length); }
    std::string_view Unique(const Row& row) const { return Name(row).substr(0, row.uniqueLength); }
    RowPlace Place(const Row& row) const { return RowPlace{row.hasTime != 0, row.seconds, Unique(row)}; }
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
    std::size_t Bytes() const { return rows.size() * sizeof(Row) + names.Bytes(); }
};

// Timed names first, by time; then the unique name, the whole name and new/ before cur/.
bool RowBefore(const Listing& listing, const Row& a, const Row& b);

// A set of unique names of a fixed size (a Bloom filter) that never answers "no" for a name added and
// rarely "maybe" for one never added: about 1 in 1,000 after 1,000,000 names, 1 in 30 after 3,000,000.
// It tells a message that came into a folder after its first listing from one listed then.
class UniqueNameFilter {
public:
    static constexpr std::size_t kBytes = std::size_t{2} << 20;

    UniqueNameFilter() : m_words(kBytes / sizeof(std::uint64_t)) {}
    void Add(std::string_view unique);
    bool MayHold(std::string_view unique) const;

private:
    std::vector<std::uint64_t> m_words; // blocks of 8 words; a name sets bits in one block
};

struct FirstListing;

// The windows of one walk over a folder, taken one after the other from the rows of its first listing.
// Open, Next and the accessors are for one thread (the walk's); the next window is gathered on a thread
// of its own meanwhile.
class WindowedListing {
public:
    WindowedListing();
    ~WindowedListing();
    WindowedListing(const WindowedListing&) = delete;
    WindowedListing& operator=(const WindowedListing&) = delete;

    // Lists the first window; false when a listing failed or the folder has neither new/ nor cur/.
    // A folder within twice `windowBytes` is listed whole, once; a larger one in windows of
    // `windowBytes`, two of which are held at a time.
    bool Open(const std::string& dir, std::size_t windowBytes);
    // Takes the window after this one in place of it: false when there is none or reading it failed.
    // Its rows are those of the first listing after the last window, as a folder listed once has them
    // (a message renamed since is found again when it is opened). Only when the first listing's rows
    // could not be kept in a temporary file is the folder listed again: then they are the rows now in
    // the folder after the last window among the messages of the first listing, so a message delivered
    // meanwhile waits for the next walk and one renamed is counted once, on its side of the boundary.
    bool Next();

    const Listing& Window() const { return m_window; }
    std::size_t Base() const { return m_base; }   // the walk's index of the window's first row
    std::size_t Total() const { return m_total; } // rows in the first listing
    bool HasMore() const { return m_more; }       // the first listing had rows after this window
    bool Failed() const { return m_failed; }      // a listing of a further window failed
    // True when a message with this unique name (and time) falls in the current window.
    bool InWindow(const RowPlace& place) const;

private:
    struct Ahead {
        bool ok = false;
        bool more = false;
        std::size_t bucket = SIZE_MAX; // of the first listing's rows, the window came from
        bool bucketMore = false;       // the bucket has rows after the window
    };
    void NoteLast();
    // Starts the listing of the window after the current one into m_next, on a thread when one can
    // be started; FinishAhead waits for it (or lists it here).
    void StartAhead();
    Ahead FinishAhead();
    Ahead ListAhead();
    void StopAhead();

    Listing m_window;
    Listing m_next;
    std::size_t m_budget = 0;
    std::size_t m_base = 0;
    std::size_t m_total = 0;
    bool m_more = false;
    bool m_failed = false;
    // The last row's place of the current window, owned (the window's names are replaced by Next).
    bool m_lastHasTime = false;
    std::uint64_t m_lastSeconds = 0;
    std::string m_lastUnique;
    // The rows of the first listing, for a folder of more than one window.
    std::unique_ptr<FirstListing> m_first;
    std::size_t m_bucket = SIZE_MAX; // the current window's (SIZE_MAX: none, the first window)
    bool m_bucketMore = false;

    std::thread m_aheadThread;
    bool m_aheadStarted = false; // m_next is being listed (on m_aheadThread when it is joinable)
    Ahead m_ahead;               // written by the thread, read after the join
    std::atomic<bool> m_stop{false};
};

// The memory budget of a listing window (the rows and their names), and a test's or benchmark's own
// (0: the default). Read when a walk opens a folder.
std::size_t MaildirWindowBytes();
void SetMaildirWindowBytes(std::size_t bytes);
// The same from a decimal count of bytes (the benchmark tools' QUILLET_MAILDIR_WINDOW); false, and
// nothing set, when the text is null or not a count.
bool SetMaildirWindowBytesFromText(const char* text);
// Where the first listing of a folder larger than one window keeps its rows: "" (the default) for
// $TMPDIR, else /var/tmp, else /tmp; otherwise only the directory given (a test's, or one that cannot
// take the file, so that the later windows are listed from the folder). Set while no walk runs.
void SetMaildirSpillDirectory(std::string dir);

} // namespace mailstore
