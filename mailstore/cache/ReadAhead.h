// SPDX-License-Identifier: GPL-3.0-or-later
// Reading header blocks from files, synchronously and ahead of a folder walk on worker threads.
//
// The system calls, the same on every path (the benchmark floor in bench/ mirrors them):
//   open(path, O_RDONLY | O_CLOEXEC)         -- skipped when the job carries an open descriptor
//   pread(fd, buf, n, offset) in growing chunks (kFirstChunkBytes, then doubling) until the chunk
//                                            holds the empty line ending the block, the limit is
//                                            reached, end of file, or kMaxHeaderBlockBytes
//   close(fd)                                -- only for a descriptor opened here
// Nothing else for maildir files: no stat, no fadvise, no mmap. mbox jobs add fstat(fd) after the
// read to tell a rewritten file; a job whose file is cached or whose fallback time is the file's adds
// fstat(fd) after the open. A body is never read beyond the last chunk.
#pragma once

#include "base/CalendarTime.h"
#include "mailstore/cache/SummaryCache.h"
#include "mailstore/headers/HeaderDecode.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mailstore {

// The first pread of a block; most header blocks fit.
constexpr std::size_t kFirstChunkBytes = 8 * 1024;

enum class ReadStatus {
    Ok,
    Gone,       // the file no longer exists (ENOENT, ENOTDIR): a maildir file may have been renamed
    Unreadable, // any other failure to open or read
    Changed,    // an mbox job whose bytes no longer start with "From ": the file was rewritten
};

// Reads the header block of the message at `offset` of a file, at most `limit` bytes of it, into
// `out` (reused; its capacity is kept). On Ok, `out` holds the block including its empty line, or
// every byte up to the limit or end of file when there is none. Any thread.
ReadStatus ReadHeaderBlock(const char* path, std::uint64_t offset, std::uint64_t limit, std::string& out);
// The same on a descriptor open for reading (pread only; the descriptor stays open).
ReadStatus ReadHeaderBlockFd(int fd, std::uint64_t offset, std::uint64_t limit, std::string& out);

// What tells that a file is still the one it was: device, inode, size and modification time.
struct FileIdentity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    // Set by the kernel at every change, never to a time given: a file rewritten and its modification
    // time set back (touch -d, rsync -t --inplace, a restore over it) still shows it.
    std::int64_t ctimeNs = 0;
    std::uint64_t links = 0; // 0 once the file was deleted or another renamed over it
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of an open file or of a path; false when it cannot be told.
bool IdentityOfFd(int fd, FileIdentity& identity);
bool IdentityOfPath(const char* path, FileIdentity& identity);

// A file changed this recently may change again within the same modification time (its clock ticks
// coarsely), and one "changed" in the future was written under a clock that went back: neither
// proves anything later, so neither is cached.
constexpr std::int64_t kSettledNs = 2'000'000'000;
bool SettledIdentity(const FileIdentity& identity);

// One message to read: a whole maildir file (offset 0, no limit) or one message of an mbox file.
struct ReadJob {
    std::string path;                 // used when fd < 0
    int fd = -1;                      // an open descriptor shared by the jobs of one mbox file
    std::uint64_t offset = 0;         // where the message starts
    std::uint64_t limit = UINT64_MAX; // the most bytes to read
    FileTime fallbackUtc = 0;         // delivery time when the headers give none; 0: none
    bool fallbackFromFile = false;    // in place of fallbackUtc, the file's modification time (a job with a path)
    bool mboxEntry = false;           // the bytes must start with "From " (else Changed)
    // When set, the file must still be the one its messages were found in, checked after the read by
    // fstat(fd) (stat(path) without a descriptor): the same device and inode, still linked, and not
    // shorter (else Changed). With the "From " check this keeps bytes of a truncated, replaced or
    // deleted file from being used, while mail appended by a delivery during the walk costs nothing.
    bool checkIdentity = false;
    FileIdentity identity;
    // The summary cache's row of this message (SummaryCache.h), used when the file proves unchanged.
    const FolderSummary* summary = nullptr;
    std::uint32_t summaryRow = UINT32_MAX;
    bool wantIdentity = false;  // a maildir job: tell the file's identity for the cache
    bool wantTexts = false;     // a message read is to be cached: encode its texts for the cache's writer
    bool verifySummary = false; // an mbox job: use the row only when the header block's bytes hash alike
    bool summaryProven = false; // the row stands as it is: its folder proved itself unchanged (FolderProof.h)
};

struct ReadResult {
    ReadStatus status = ReadStatus::Unreadable;
    MessageProps props;     // meaningful only when status is Ok
    bool fromCache = false; // the props are those of the summary row `cachedRow`
    std::uint32_t cachedRow = UINT32_MAX;
    bool hasIdentity = false; // `identity` holds the file read, settled long enough to be cached
    FileIdentity identity;
    std::uint64_t blockHash = 0; // an mbox job: XXH3 of the header block read
    bool hasTexts = false;       // `texts` holds the props encoded for the cache (wantTexts, not from it)
    SummaryTexts texts;

    // Member by member: the walk swaps every result with its slot, and the three moves of a generic
    // swap of so large a struct cost it more than the swaps of its parts.
    friend void swap(ReadResult& a, ReadResult& b) noexcept;
};

// Answers a job from its summary row when the file proves unchanged; false when it must be read.
bool ReadFromSummary(const ReadJob& job, std::string& scratch, ReadResult& result);

// The hash an mbox message's header block is known by in the summary cache.
std::uint64_t HeaderBlockHash(std::string_view block);

// Reads and decodes one job on the calling thread. `scratch` is a reusable buffer.
void ReadJobNow(const ReadJob& job, std::string& scratch, ReadResult& result);

// The number of read-ahead threads: the last SetReadAheadThreads, else ChooseReadAheadThreads of the
// CPUs this process may use (UsableCpus.h). 0 means no threads. The desktop program and quillet-report
// both use it.
unsigned ReadAheadThreads();
// The default count on `cpus` usable CPUs: four times as many, at most 64. Other programs' load does
// not lower it: the threads spend much of their time waiting for the kernel (a page copied, a disk
// read), and on a busy machine each one more is a larger share of the CPUs for the walk; on two CPUs,
// 1 to 16 threads ran alike (docs/benchmarks.md).
unsigned ChooseReadAheadThreads(unsigned cpus);
// Sets the number of threads later ReadAheads use; a negative value returns to the default.
void SetReadAheadThreads(int threads);
// The same from a decimal text (the benchmark tools' QUILLET_READAHEAD); false, and nothing set, when
// the text is null or not a count.
bool SetReadAheadThreadsFromText(const char* text);

// Gives job `index` (0-based) of a walk; false when there is none. Called by one thread at a time
// (under the read-ahead's lock), possibly not the walk's, and never after the ReadAhead is gone.
using ReadJobSource = std::function<bool(std::size_t index, ReadJob& job)>;

// Reads the jobs 0..count-1 ahead of the walk on worker threads, at most `window` of them in flight
// or waiting to be taken, while the walk takes results strictly in index order. With 0 threads
// every Take reads synchronously. Results are exactly those of ReadJobNow.
class ReadAhead {
public:
    ReadAhead(std::size_t count, ReadJobSource source, unsigned threads = ReadAheadThreads(), std::size_t window = 0);
    ~ReadAhead(); // stops the workers and waits for them
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The result of job `index`. Indices should increase from call to call; jobs passed over are
    // dropped, and an index already passed (or beyond count) is read synchronously. Walk thread only.
    void Take(std::size_t index, ReadResult& result);

    unsigned Threads() const { return static_cast<unsigned>(m_workers.size()); }

private:
    struct Slot;
    void Work();
    // Worker: sleeps until woken, unless the walk has released more than `released` meanwhile;
    // counted among `sleepers` while it sleeps. Gives the released count then.
    std::size_t SleepWhileReleased(std::size_t released, std::atomic<unsigned>& sleepers);
    // Reads the jobs first..first+count-1 (count <= kClaimJobs) into their slots, marking each slot
    // written as soon as it is; `jobs` holds count reusable jobs.
    void DoJobs(std::size_t first, std::size_t count, std::string& scratch, ReadJob* jobs);
    static constexpr std::size_t kClaimJobs = 8;
    bool ReadSync(std::size_t index, ReadResult& result);
    // Walk thread: takes up and reads the next job no worker has taken, within the window; false when
    // there is none.
    bool HelpWithNextJob();
    // Walk thread: lets the workers reuse the slots of the jobs taken. Sleeping workers are woken
    // once half the window is free again, or at once with `wakeNow`.
    void Release(bool wakeNow = false);

    std::size_t m_count;
    ReadJobSource m_source;
    std::size_t m_window;
    std::size_t m_claim = 1; // the jobs a worker takes up at once
    std::unique_ptr<Slot[]> m_slots;
    std::mutex m_sourceLock;
    std::atomic<std::size_t> m_nextClaim{0}; // the next job a worker takes up
    std::atomic<std::size_t> m_released{0};  // jobs below this + window may be read
    std::atomic<bool> m_stop{false};
    // Sleeping workers wait on this count: 32 bits, so that a wake-up wakes one thread (a wait on a
    // wider atomic goes through a shared word, and every notify wakes all its waiters).
    std::atomic<std::uint32_t> m_wake{0};
    std::atomic<unsigned> m_workersAsleep{0}; // workers waiting for room before they take up jobs
    std::atomic<unsigned> m_claimedAsleep{0}; // workers that took up jobs beyond the window and wait
    std::atomic<bool> m_walkAsleep{false};    // the walk waits for a slot to be written
    std::size_t m_nextTake = 0;               // walk thread only
    std::size_t m_wokenAt = 0;                // walk thread only: m_released when workers were last woken
    std::string m_syncScratch;                // walk thread only
    ReadJob m_syncJob;                        // walk thread only
    std::vector<std::thread> m_workers;       // last: its threads use every member above
};

} // namespace mailstore
