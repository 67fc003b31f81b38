// SPDX-License-Identifier: GPL-3.0-or-later
// Reading header blocks from files, synchronously and ahead of a folder walk on worker threads.
#include "mailstore/cache/ReadAhead.h"

#include "base/PosixIo.h"
#include "mailstore/cache/UsableCpus.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <xxhash.h>

namespace mailstore {

namespace {

std::atomic<int> g_threadsSet{-1};

constexpr unsigned kMaxThreads = 64;

// Reads as ReadHeaderBlockFd describes, into `buffer`, which only grows: the block is its first `length`
// bytes and what follows is left as it was, so that a walk does not clear the first chunk's bytes again
// for every message. With `fields`, the block's end is found by the field scan itself, so the bytes are
// looked at once: `fields` then holds the block's fields (views into `buffer`).
ReadStatus ReadBlockInto(int fd, std::uint64_t offset, std::uint64_t limit, std::string& buffer, std::size_t& length,
                         HeaderFields* fields) {
    const std::uint64_t most = std::min<std::uint64_t>(limit, kMaxHeaderBlockBytes);
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFirstChunkBytes, most));
    std::size_t have = 0;
    length = 0;
    if (buffer.size() < want) {
        buffer.resize(want);
    }
    while (have < want) {
        const ssize_t n = PreadRetrying(fd, buffer.data() + have, want - have, offset + have);
        if (n < 0) {
            return ReadStatus::Unreadable;
        }
        if (n == 0) {
            break; // end of file
        }
        have += static_cast<std::size_t>(n);
        bool complete = false;
        const std::string_view bytes(buffer.data(), have);
        std::size_t end = 0;
        if (fields != nullptr) {
            fields->Clear();
            end = ScanHeaderFields(bytes, *fields, &complete);
        } else {
            end = FindHeaderBlockEnd(bytes, &complete);
        }
        if (complete) {
            length = end;
            return ReadStatus::Ok;
        }
        if (have == want && want < most) {
            // Growing may move the bytes; the next pass scans them again from the start.
            want = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(want) * 2, most));
            if (buffer.size() < want) {
                buffer.resize(want);
            }
        }
    }
    // The last scan saw exactly these `have` bytes.
    length = have;
    if (fields != nullptr && have == 0) {
        fields->Clear(); // an empty file: nothing was scanned
    }
    return ReadStatus::Ok;
}

ReadStatus ReadBlock(int fd, std::uint64_t offset, std::uint64_t limit, std::string& out, HeaderFields* fields) {
    std::size_t length = 0;
    const ReadStatus status = ReadBlockInto(fd, offset, limit, out, length, fields);
    out.resize(status == ReadStatus::Ok ? length : 0); // no reallocation: the views stay valid
    return status;
}

// ReadBlockInto on the file at `path`, opened for the read.
ReadStatus ReadBlockAt(const char* path, std::uint64_t offset, std::uint64_t limit, std::string& buffer,
                       std::size_t& length, HeaderFields* fields, FileIdentity* identity) {
    length = 0;
    const int fd = OpenRetrying(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return (errno == ENOENT || errno == ENOTDIR) ? ReadStatus::Gone : ReadStatus::Unreadable;
    }
    if (identity != nullptr && !IdentityOfFd(fd, *identity)) {
        *identity = FileIdentity{}; // no inode: not known
    }
    const ReadStatus status = ReadBlockInto(fd, offset, limit, buffer, length, fields);
    ::close(fd);
    return status;
}

} // namespace

ReadStatus ReadHeaderBlockFd(int fd, std::uint64_t offset, std::uint64_t limit, std::string& out) {
    return ReadBlock(fd, offset, limit, out, nullptr);
}

ReadStatus ReadHeaderBlock(const char* path, std::uint64_t offset, std::uint64_t limit, std::string& out) {
    std::size_t length = 0;
    const ReadStatus status = ReadBlockAt(path, offset, limit, out, length, nullptr, nullptr);
    out.resize(status == ReadStatus::Ok ? length : 0);
    return status;
}

namespace {

FileIdentity IdentityOfStat(const struct stat& st) {
    FileIdentity identity;
    identity.dev = static_cast<std::uint64_t>(st.st_dev);
    identity.ino = static_cast<std::uint64_t>(st.st_ino);
    identity.size = static_cast<std::uint64_t>(st.st_size);
    identity.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    identity.ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    identity.links = static_cast<std::uint64_t>(st.st_nlink);
    return identity;
}

// The same file, not shorter: mail appended by a delivery, or flags rewritten in place, leave every
// message found where it was; a truncation or a replacement does not.
// A descriptor keeps a deleted or replaced file readable: its link count tells.
bool StillHolds(const FileIdentity& now, const FileIdentity& scanned) {
    return now.dev == scanned.dev && now.ino == scanned.ino && now.size >= scanned.size && now.links > 0;
}

} // namespace

bool SettledIdentity(const FileIdentity& identity) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t nowNs = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    return nowNs - identity.mtimeNs > kSettledNs;
}

bool IdentityOfFd(int fd, FileIdentity& identity) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    identity = IdentityOfStat(st);
    return true;
}

bool IdentityOfPath(const char* path, FileIdentity& identity) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        return false;
    }
    identity = IdentityOfStat(st);
    return true;
}

std::uint64_t HeaderBlockHash(std::string_view block) {
    return XXH3_64bits(block.data(), block.size());
}

bool ReadFromSummary(const ReadJob& job, std::string& scratch, ReadResult& result) {
    if (job.summaryRow >= job.summary->Rows()) {
        return false;
    }
    FileIdentity now;
    if (job.summaryProven) {
        // The folder's directories proved every row of it (FolderProof.h): no file is looked at.
    } else if (job.fd >= 0) {
        // An mbox message: its offset and length were matched when the table was made; the file must
        // still be the one it was then, as a read would check.
        if (!IdentityOfFd(job.fd, now) || now.dev != job.identity.dev || now.ino != job.identity.ino ||
            now.size < job.identity.size || now.links == 0) {
            return false;
        }
        // The file grew since it was cached: the bytes below the old end may have changed too.
        if (job.verifySummary &&
            (ReadHeaderBlockFd(job.fd, job.offset, job.limit, scratch) != ReadStatus::Ok ||
             scratch.compare(0, 5, "From ") != 0 ||
             HeaderBlockHash(scratch) != static_cast<std::uint64_t>(job.summary->Identity(job.summaryRow).c))) {
            return false;
        }
    } else {
        const CachedRowIdentity cached = job.summary->Identity(job.summaryRow);
        if (!IdentityOfPath(job.path.c_str(), now) || now.ino != cached.a || now.size != cached.b ||
            now.mtimeNs != cached.c) {
            return false;
        }
        result.identity = now;
        result.hasIdentity = true;
    }
    result.status = ReadStatus::Ok;
    result.props = job.summary->Props(job.summaryRow, RecipientDecoding(), DecodedProps());
    result.fromCache = true;
    result.cachedRow = job.summaryRow;
    return true;
}

void ReadJobNow(const ReadJob& job, std::string& scratch, ReadResult& result) {
    result.fromCache = false;
    result.hasIdentity = false;
    result.hasTexts = false;
    if (job.summary != nullptr && ReadFromSummary(job, scratch, result)) {
        return;
    }
    // Reused per thread, as the scratch buffer its values point into.
    thread_local HeaderFields fields;
    std::size_t length = 0;
    result.status = job.fd >= 0 ? ReadBlockInto(job.fd, job.offset, job.limit, scratch, length, &fields)
                                : ReadBlockAt(job.path.c_str(), job.offset, job.limit, scratch, length, &fields,
                                              job.wantIdentity || job.fallbackFromFile ? &result.identity : nullptr);
    const std::string_view block(scratch.data(), length);
    result.hasIdentity = job.wantIdentity && result.identity.links > 0 && SettledIdentity(result.identity);
    if (result.status == ReadStatus::Ok && job.mboxEntry && block.substr(0, 5) != "From ") {
        result.status = ReadStatus::Changed;
    }
    if (result.status == ReadStatus::Ok && job.checkIdentity) {
        // After the read: a change that began before or during it shows here.
        FileIdentity now;
        if (!(job.fd >= 0 ? IdentityOfFd(job.fd, now) : IdentityOfPath(job.path.c_str(), now)) ||
            !StillHolds(now, job.identity)) {
            result.status = ReadStatus::Changed;
        }
    }
    if (result.status != ReadStatus::Ok) {
        result.props = MessageProps{};
        return;
    }
    if (job.mboxEntry) {
        result.blockHash = HeaderBlockHash(block);
    }
    FileTime fallback = job.fallbackUtc;
    if (job.fallbackFromFile && job.fd < 0) {
        // Seconds rounded down, as st_mtim.tv_sec gives them.
        const std::int64_t ns = result.identity.mtimeNs;
        const std::int64_t seconds = ns >= 0 ? ns / 1'000'000'000 : -((-ns + 999'999'999) / 1'000'000'000);
        fallback = result.identity.ino != 0 ? UnixToFileTime(seconds).value_or(0) : 0;
    }
    result.props = DecodeMessageProps(fields, fallback);
    if (job.wantTexts) {
        // Here rather than on the walk's thread, which only appends what is made here.
        EncodeSummaryTexts(result.props, RecipientDecoding(), result.texts);
        result.hasTexts = true;
    }
}

unsigned ChooseReadAheadThreads(unsigned cpus) {
    return std::clamp(cpus, 1u, kMaxThreads / 4) * 4;
}

unsigned ReadAheadThreads() {
    const int set = g_threadsSet.load();
    return set >= 0 ? static_cast<unsigned>(set) : ChooseReadAheadThreads(UsableCpus());
}

bool SetReadAheadThreadsFromText(const char* text) {
    if (text == nullptr) {
        return false;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0) {
        return false;
    }
    SetReadAheadThreads(static_cast<int>(std::min<long>(value, kMaxThreads)));
    return true;
}

void SetReadAheadThreads(int threads) {
    g_threadsSet.store(threads < 0 ? -1 : std::min<int>(threads, static_cast<int>(kMaxThreads)));
}

struct ReadAhead::Slot {
    std::atomic<std::size_t> ready{0}; // 1 + the index of the job whose result is held
    ReadResult result;
};

ReadAhead::ReadAhead(std::size_t count, ReadJobSource source, unsigned threads, std::size_t window)
    : m_count(count), m_source(std::move(source)) {
    threads = static_cast<unsigned>(std::min<std::size_t>(std::min(threads, kMaxThreads), count));
    // Deep enough that the workers, who sleep while the window is full, are woken once per many
    // messages: waking them is the walk's cost, and a result waiting in its slot is small.
    m_window = window != 0 ? window : std::max<std::size_t>(64, std::size_t{threads} * 32);
    // Claims never span more than the window, so that a claim's last job can always be read.
    m_claim = std::clamp<std::size_t>(m_window / (std::size_t{threads} * 2 + 1), 1, kClaimJobs);
    if (threads == 0) {
        return;
    }
    m_slots = std::make_unique<Slot[]>(m_window);
    m_workers.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        try {
            m_workers.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            break; // fewer threads; with none, every Take reads on the walk's thread
        }
    }
}

ReadAhead::~ReadAhead() {
    m_stop.store(true);
    m_wake.fetch_add(1);
    m_wake.notify_all();
    for (std::thread& worker : m_workers) {
        worker.join();
    }
}

void ReadAhead::DoJobs(std::size_t first, std::size_t count, std::string& scratch, ReadJob* jobs) {
    bool found[kClaimJobs] = {};
    {
        std::lock_guard<std::mutex> lock(m_sourceLock);
        for (std::size_t k = 0; k < count; ++k) {
            found[k] = m_source(first + k, jobs[k]);
        }
    }
    for (std::size_t k = 0; k < count; ++k) {
        Slot& slot = m_slots[(first + k) % m_window];
        if (found[k]) {
            ReadJobNow(jobs[k], scratch, slot.result);
        } else {
            slot.result.status = ReadStatus::Unreadable;
            slot.result.props = MessageProps{};
        }
        slot.ready.store(first + k + 1);
        // Only when the walk sleeps: a notify costs a system call whenever any thread waits on an
        // address that hashes alike, and the workers often wait for the window.
        if (m_walkAsleep.load()) {
            slot.ready.notify_one();
        }
    }
}

std::size_t ReadAhead::SleepWhileReleased(std::size_t released, std::atomic<unsigned>& sleepers) {
    const std::uint32_t wake = m_wake.load();
    // Counted before the value is looked at again, so that Release either sees a sleeper or this
    // sees its new value (both sequentially consistent).
    sleepers.fetch_add(1);
    if (m_released.load() == released && !m_stop.load()) {
        m_wake.wait(wake);
    }
    sleepers.fetch_sub(1);
    return m_released.load(std::memory_order_acquire);
}

void ReadAhead::Work() {
    std::string scratch;
    ReadJob jobs[kClaimJobs];
    while (!m_stop.load(std::memory_order_relaxed)) {
        // Room first, then the jobs: a worker woken can always go on, so the walk wakes one and each
        // worker that finds room for more after its own wakes the next. Woken all at once, most would
        // find nothing to do, and each wake-up costs the thread that gives it a system call.
        std::size_t released = m_released.load(std::memory_order_acquire);
        std::size_t next = m_nextClaim.load(std::memory_order_relaxed);
        while (next < m_count && next + std::min(m_claim, m_count - next) > released + m_window) {
            if (m_stop.load()) {
                return;
            }
            released = SleepWhileReleased(released, m_workersAsleep);
            next = m_nextClaim.load(std::memory_order_relaxed);
        }
        // A few jobs at a time: a job answered from the summary cache is a stat, so short that one
        // lock of the job source per job made the workers queue on it.
        const std::size_t index = m_nextClaim.fetch_add(m_claim);
        if (index >= m_count) {
            return;
        }
        const std::size_t count = std::min(m_claim, m_count - index);
        if (m_workersAsleep.load() > 0 && index + count + m_claim <= released + m_window) {
            m_wake.fetch_add(1);
            m_wake.notify_one();
        }
        // Others took up jobs between the look and the claim: these wait for the walk to move on.
        while (index + count > released + m_window) {
            if (m_stop.load()) {
                return;
            }
            released = SleepWhileReleased(released, m_claimedAsleep);
        }
        DoJobs(index, count, scratch, jobs);
    }
}

bool ReadAhead::ReadSync(std::size_t index, ReadResult& result) {
    ReadJob job;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_sourceLock);
        found = index < m_count && m_source(index, job);
    }
    if (!found) {
        result.status = ReadStatus::Unreadable;
        result.props = MessageProps{};
        return false;
    }
    ReadJobNow(job, m_syncScratch, result);
    return true;
}

bool ReadAhead::HelpWithNextJob() {
    std::size_t next = m_nextClaim.load(std::memory_order_relaxed);
    if (next >= m_count || next >= m_released.load(std::memory_order_relaxed) + m_window ||
        !m_nextClaim.compare_exchange_strong(next, next + 1)) {
        return false;
    }
    DoJobs(next, 1, m_syncScratch, &m_syncJob);
    return true;
}

void ReadAhead::Release(bool wakeNow) {
    // Only up to the first job whose slot is not written yet, so that no slot still in a worker's
    // hands is handed to another job.
    std::size_t released = m_released.load(std::memory_order_relaxed);
    const std::size_t before = released;
    while (released < m_nextTake &&
           m_slots[released % m_window].ready.load(std::memory_order_acquire) == released + 1) {
        ++released;
    }
    if (released != before) {
        m_released.store(released);
    }
    // A worker that took up jobs beyond the window needs this very release; the others are woken one
    // at a time, and only once half the window is free again (a worker woken for a slot or two reads
    // them and sleeps again), unless the walk is about to wait for them. A worker still awake sees the
    // new value without a wake-up.
    if (m_claimedAsleep.load() > 0) {
        m_wake.fetch_add(1);
        m_wake.notify_all();
    } else if (m_workersAsleep.load() > 0 && (wakeNow || released - m_wokenAt >= m_window / 2)) {
        m_wokenAt = released;
        m_wake.fetch_add(1);
        m_wake.notify_one();
    }
}

// Every member is swapped: a member added to one of these structs must be added here too.
static_assert(sizeof(ReadResult) == 504 && sizeof(MessageProps) == 272 && sizeof(SummaryTexts) == 144,
              "swap(ReadResult&, ReadResult&) swaps the members one by one");
void swap(ReadResult& a, ReadResult& b) noexcept {
    using std::swap;
    swap(a.status, b.status);
    swap(a.props.deliveryTime, b.props.deliveryTime);
    swap(a.props.senderName, b.props.senderName);
    swap(a.props.senderAddress, b.props.senderAddress);
    swap(a.props.displayTo, b.props.displayTo);
    swap(a.props.receivedByAddress, b.props.receivedByAddress);
    swap(a.props.recipients, b.props.recipients);
    swap(a.props.conversation, b.props.conversation);
    swap(a.fromCache, b.fromCache);
    swap(a.cachedRow, b.cachedRow);
    swap(a.hasIdentity, b.hasIdentity);
    swap(a.identity, b.identity);
    swap(a.blockHash, b.blockHash);
    swap(a.hasTexts, b.hasTexts);
    swap(a.texts.present, b.texts.present);
    swap(a.texts.bytes, b.texts.bytes);
    swap(a.texts.end, b.texts.end);
    swap(a.texts.hash, b.texts.hash);
}

void ReadAhead::Take(std::size_t index, ReadResult& result) {
    if (m_workers.empty() || index < m_nextTake || index >= m_count) {
        ReadSync(index, result);
        return;
    }
    while (m_nextTake <= index) {
        Slot& slot = m_slots[m_nextTake % m_window];
        const std::size_t want = m_nextTake + 1;
        // While the result is not there, the walk reads the next job nobody has taken up, as a worker
        // would: with few workers (two on a two-CPU machine) it shares their work instead of waiting
        // for each result. When every job of the window is in hand it sleeps at once: spinning, even
        // briefly, kept a worker it waited for off a CPU whenever the threads outnumbered the CPUs
        // free to run them (on two CPUs, or on a busy machine), and cost up to a third more CPU time.
        // A job passed over is waited for too: its slot is reused only once it is written.
        std::size_t ready = slot.ready.load(std::memory_order_acquire);
        while (ready != want) {
            if (!HelpWithNextJob()) {
                Release(true);
                m_walkAsleep.store(true);
                slot.ready.wait(ready);
                m_walkAsleep.store(false);
            }
            ready = slot.ready.load(std::memory_order_acquire);
        }
        if (m_nextTake == index) {
            swap(result, slot.result);
        }
        ++m_nextTake;
        // Releasing slots in batches spares the workers a wake-up for every message.
        if (m_nextTake - m_released.load(std::memory_order_relaxed) >= std::max<std::size_t>(1, m_window / 4) ||
            m_nextTake == m_count) {
            Release();
        }
    }
}

} // namespace mailstore
