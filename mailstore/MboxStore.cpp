// Mail folders kept as mbox files, and a store made of an inbox file and an optional Sent file.
#include "mailstore/MboxStore.h"

#include "mailstore/MboxScanner.h"
#include "mailstore/PropsMessage.h"
#include "mailstore/ReadAhead.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mailstore {

namespace {

// Files smaller than two of these are scanned on one thread: starting threads would cost more.
constexpr std::uint64_t kMinScanPartBytes = 32 * 1024 * 1024;
// A file that keeps changing while it is scanned is taken as it is after this many tries; the walk
// then refuses its messages if it changed again.
constexpr int kScanTries = 3;

struct Snapshot {
    std::uint32_t generation = 0;
    std::string path;
    FileIdentity identity;
    std::vector<MboxEntry> entries;
};

// Entry identifiers: the snapshot's generation and the row's index, as raw bytes (short enough that
// the string needs no allocation).
EntryId MakeEntryId(std::uint32_t generation, std::uint64_t index) {
    char bytes[12];
    std::memcpy(bytes, &generation, 4);
    std::memcpy(bytes + 4, &index, 8);
    return EntryId(bytes, sizeof bytes);
}

bool ParseEntryId(const EntryId& entry, std::uint32_t& generation, std::uint64_t& index) {
    if (entry.size() != 12) {
        return false;
    }
    std::memcpy(&generation, entry.data(), 4);
    std::memcpy(&index, entry.data() + 4, 8);
    return true;
}

class MboxTable final : public ContentsTable {
public:
    explicit MboxTable(std::shared_ptr<const Snapshot> snapshot) : m_snapshot(std::move(snapshot)) {}
    bool SetColumns(std::uint32_t tag) override { return tag == PR_ENTRYID; }
    bool GetRowCount(std::uint32_t& count) override {
        count = static_cast<std::uint32_t>(std::min<std::size_t>(m_snapshot->entries.size(), UINT32_MAX));
        return true;
    }
    bool QueryRows(std::uint32_t count, std::vector<EntryId>& rows) override {
        rows.clear();
        while (rows.size() < count && m_cursor < m_snapshot->entries.size()) {
            rows.push_back(MakeEntryId(m_snapshot->generation, m_cursor++));
        }
        return true;
    }

private:
    std::shared_ptr<const Snapshot> m_snapshot;
    std::size_t m_cursor = 0;
};

class MboxFolder final : public Folder {
public:
    MboxFolder(std::filesystem::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    ~MboxFolder() override {
        m_readAhead.reset(); // its workers read through m_fd
        ::close(m_fd);
    }
    MboxFolder(const MboxFolder&) = delete;
    MboxFolder& operator=(const MboxFolder&) = delete;

    std::unique_ptr<ContentsTable> GetContentsTable() override {
        auto snapshot = std::make_shared<Snapshot>();
        if (!Scan(*snapshot)) {
            return nullptr;
        }
        snapshot->generation = ++m_generation;
        m_readAhead.reset();
        m_snapshot = snapshot;
        const int fd = m_fd;
        m_readAhead =
            std::make_unique<ReadAhead>(snapshot->entries.size(), [snapshot, fd](std::size_t index, ReadJob& job) {
                if (index >= snapshot->entries.size()) {
                    return false;
                }
                const MboxEntry& e = snapshot->entries[index];
                job.fd = fd;
                job.path = snapshot->path;
                job.offset = e.offset;
                job.limit = e.headerBytes;
                job.fallbackUtc = e.fromLineUtc;
                job.mboxEntry = true;
                job.checkIdentity = true;
                job.identity = snapshot->identity;
                return true;
            });
        return std::make_unique<MboxTable>(std::move(snapshot));
    }

    std::unique_ptr<Message> OpenEntry(const EntryId& entry) override {
        std::uint32_t generation = 0;
        std::uint64_t index = 0;
        if (!m_snapshot || !ParseEntryId(entry, generation, index) || generation != m_snapshot->generation ||
            index >= m_snapshot->entries.size()) {
            return nullptr;
        }
        // The read checked that the file was still the one scanned; a message read before a rewrite
        // is the message as it was, not garbage.
        m_readAhead->Take(static_cast<std::size_t>(index), m_result);
        if (m_result.status != ReadStatus::Ok) {
            return nullptr;
        }
        return std::make_unique<PropsMessage>(std::move(m_result.props));
    }

private:
    bool Scan(Snapshot& snapshot) {
        ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        snapshot.path = m_path.string();
        for (int attempt = 0; attempt < kScanTries; ++attempt) {
            FileIdentity before;
            if (!IdentityOfFd(m_fd, before)) {
                return false;
            }
            std::uint64_t offset = 0;
            if (!ScanMboxFile(m_fd, before.size, ReadAheadThreads() + 1, kMinScanPartBytes, snapshot.entries, offset)) {
                return false;
            }
            FileIdentity byPath;
            if (!IdentityOfFd(m_fd, snapshot.identity)) {
                return false;
            }
            // The path must still name the file read, and the file must not have changed meanwhile.
            const bool named = IdentityOfPath(snapshot.path.c_str(), byPath);
            if (before == snapshot.identity && named && byPath == snapshot.identity &&
                snapshot.identity.size == offset) {
                return true;
            }
            if (!named) {
                return false; // deleted: no contents to offer
            }
            if (byPath.dev != snapshot.identity.dev || byPath.ino != snapshot.identity.ino) {
                // Replaced by a new file (a compaction renames over the old one): read the new one.
                const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    return false;
                }
                m_readAhead.reset();
                ::close(m_fd);
                m_fd = fd;
            }
        }
        return true;
    }

    std::filesystem::path m_path;
    int m_fd;
    std::uint32_t m_generation = 0;
    std::shared_ptr<const Snapshot> m_snapshot;
    ReadResult m_result;
    std::unique_ptr<ReadAhead> m_readAhead; // after m_snapshot: reads jobs of it
};

class MboxStore final : public Store {
public:
    MboxStore(std::filesystem::path inbox, std::filesystem::path sent, bool sentFound)
        : m_inbox(std::move(inbox)), m_sent(std::move(sent)) {
        m_info.kind = "mbox";
        m_info.location = m_inbox;
        m_info.inbox = m_inbox;
        if (sentFound) {
            m_info.sent = m_sent;
        }
    }
    std::unique_ptr<Folder> OpenSentItems() override { return m_sent.empty() ? nullptr : OpenMboxFolder(m_sent); }
    std::unique_ptr<Folder> OpenInbox() override { return OpenMboxFolder(m_inbox); }

private:
    std::filesystem::path m_inbox;
    std::filesystem::path m_sent;
};

int OpenRegularFile(const std::filesystem::path& file) {
    int fd = -1;
    do {
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::unique_ptr<Folder> OpenMboxFolder(const std::filesystem::path& file) {
    const int fd = OpenRegularFile(file);
    if (fd < 0) {
        return nullptr;
    }
    return std::make_unique<MboxFolder>(file, fd);
}

std::unique_ptr<Store> OpenMboxStore(const std::filesystem::path& inbox, const std::filesystem::path& sent) {
    const int fd = OpenRegularFile(inbox);
    if (fd < 0) {
        return nullptr;
    }
    ::close(fd);
    bool sentFound = false;
    if (!sent.empty()) {
        const int sentFd = OpenRegularFile(sent);
        sentFound = sentFd >= 0;
        if (sentFound) {
            ::close(sentFd);
        }
    }
    return std::make_unique<MboxStore>(inbox, sent, sentFound);
}

} // namespace mailstore
