// MH folders: listing the numbered files, reading their header blocks ahead of the walk, and the
// Inbox and Sent folder of an MH mail root.
#include "mailstore/MhFolder.h"

#include "mailstore/MaildirStore.h"
#include "mailstore/PropsMessage.h"
#include "mailstore/ReadAhead.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace mailstore {

namespace {

struct MhRow {
    std::uint32_t number = 0;
    FileTime mtimeUtc = 0;
};

struct MhSnapshot {
    std::uint32_t generation = 0;
    std::string dir;
    std::vector<MhRow> rows;
};

// The numbered regular files of a folder with their modification times; false when it cannot be
// listed.
bool ListMhFolder(const std::string& dir, std::vector<MhRow>& rows) {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) {
        return false;
    }
    const int fd = ::dirfd(handle);
    rows.clear();
    while (const dirent* entry = ::readdir(handle)) {
        const std::optional<std::uint32_t> number = MhMessageNumber(entry->d_name);
        if (!number) {
            continue;
        }
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        rows.push_back(MhRow{*number, UnixToFileTime(st.st_mtim.tv_sec).value_or(0)});
    }
    ::closedir(handle);
    std::sort(rows.begin(), rows.end(), [](const MhRow& a, const MhRow& b) { return a.number < b.number; });
    return true;
}

class MhTable final : public ContentsTable {
public:
    explicit MhTable(std::shared_ptr<const MhSnapshot> snapshot) : m_snapshot(std::move(snapshot)) {}
    bool SetColumns(std::uint32_t tag) override { return tag == PR_ENTRYID; }
    bool GetRowCount(std::uint32_t& count) override {
        count = static_cast<std::uint32_t>(std::min<std::size_t>(m_snapshot->rows.size(), UINT32_MAX));
        return true;
    }
    bool QueryRows(std::uint32_t count, std::vector<EntryId>& rows) override {
        rows.clear();
        while (rows.size() < count && m_cursor < m_snapshot->rows.size()) {
            // "<generation>/<row>"
            rows.push_back(std::to_string(m_snapshot->generation) + "/" + std::to_string(m_cursor++));
        }
        return true;
    }

private:
    std::shared_ptr<const MhSnapshot> m_snapshot;
    std::size_t m_cursor = 0;
};

class MhFolder final : public Folder {
public:
    explicit MhFolder(std::string dir) : m_dir(std::move(dir)) {}
    ~MhFolder() override { m_readAhead.reset(); }
    MhFolder(const MhFolder&) = delete;
    MhFolder& operator=(const MhFolder&) = delete;

    std::unique_ptr<ContentsTable> GetContentsTable() override {
        auto snapshot = std::make_shared<MhSnapshot>();
        snapshot->dir = m_dir;
        if (!ListMhFolder(m_dir, snapshot->rows)) {
            m_error = "cannot list " + m_dir + ": " + std::strerror(errno);
            return nullptr;
        }
        snapshot->generation = ++m_generation;
        m_readAhead.reset();
        m_snapshot = snapshot;
        m_readAhead = std::make_unique<ReadAhead>(snapshot->rows.size(), [snapshot](std::size_t index, ReadJob& job) {
            if (index >= snapshot->rows.size()) {
                return false;
            }
            const MhRow& row = snapshot->rows[index];
            job = ReadJob{};
            job.path = snapshot->dir + "/" + std::to_string(row.number);
            job.fallbackUtc = row.mtimeUtc;
            return true;
        });
        return std::make_unique<MhTable>(std::move(snapshot));
    }

    std::unique_ptr<Message> OpenEntry(const EntryId& entry) override {
        const std::size_t slash = entry.find('/');
        if (!m_snapshot || slash == std::string::npos || entry.substr(0, slash) != std::to_string(m_generation)) {
            return nullptr;
        }
        std::size_t index = 0;
        try {
            index = std::stoul(entry.substr(slash + 1));
        } catch (...) {
            return nullptr;
        }
        if (index >= m_snapshot->rows.size()) {
            return nullptr;
        }
        // A message refiled or deleted since the listing is gone: the walk says so.
        m_readAhead->Take(index, m_result);
        if (m_result.status != ReadStatus::Ok) {
            return nullptr;
        }
        return std::make_unique<PropsMessage>(std::move(m_result.props));
    }

    std::string LastError() const override { return m_error; }

private:
    std::string m_dir;
    std::string m_error;
    std::uint32_t m_generation = 0;
    std::shared_ptr<const MhSnapshot> m_snapshot;
    ReadResult m_result;
    std::unique_ptr<ReadAhead> m_readAhead; // after m_snapshot: reads jobs of it
};

class MhStore final : public Store {
public:
    MhStore(std::filesystem::path inbox, std::filesystem::path sent)
        : m_inbox(std::move(inbox)), m_sent(std::move(sent)) {
        m_info.kind = "MH";
        m_info.location = m_inbox.parent_path();
        m_info.inbox = m_inbox;
        m_info.sent = m_sent;
    }
    std::unique_ptr<Folder> OpenSentItems() override { return m_sent.empty() ? nullptr : OpenMhFolder(m_sent); }
    std::unique_ptr<Folder> OpenInbox() override { return OpenMhFolder(m_inbox); }

private:
    std::filesystem::path m_inbox;
    std::filesystem::path m_sent;
};

bool IsDirectory(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

} // namespace

std::optional<std::uint32_t> MhMessageNumber(std::string_view name) {
    if (name.empty() || name.size() > 10 || name[0] == '0') {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : name) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::vector<std::uint32_t> MhMessageNumbers(const std::vector<std::string_view>& names) {
    std::vector<std::uint32_t> numbers;
    for (const std::string_view name : names) {
        if (const std::optional<std::uint32_t> number = MhMessageNumber(name)) {
            numbers.push_back(*number);
        }
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

bool IsMhFolder(const std::filesystem::path& dir) {
    if (!IsDirectory(dir) || IsMaildirFolder(dir)) {
        return false;
    }
    std::error_code ec;
    if (std::filesystem::exists(dir / ".mh_sequences", ec)) {
        return true;
    }
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeEc;
        if (MhMessageNumber(it->path().filename().string()) && it->is_regular_file(typeEc)) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<Folder> OpenMhFolder(const std::filesystem::path& dir) {
    if (!IsDirectory(dir)) {
        return nullptr;
    }
    std::string text = dir.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return std::make_unique<MhFolder>(std::move(text));
}

std::optional<MhLayout> FindMhLayout(const std::filesystem::path& root, std::string_view inboxName) {
    MhLayout layout;
    layout.inbox = root / std::string(inboxName);
    if (!IsDirectory(layout.inbox) || IsMaildirFolder(layout.inbox)) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeEc;
        if (it->is_directory(typeEc)) {
            names.push_back(it->path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    int best = -1;
    for (const std::string& name : names) {
        const int rank = SentFolderRank(ShownFolderName(name));
        if (rank >= 0 && (best < 0 || rank < best) && !IsMaildirFolder(root / name)) {
            best = rank;
            layout.sent = root / name;
        }
    }
    return layout;
}

std::unique_ptr<Store> OpenMhStore(const std::filesystem::path& inbox, const std::filesystem::path& sent) {
    if (!IsDirectory(inbox)) {
        return nullptr;
    }
    return std::make_unique<MhStore>(inbox, sent);
}

} // namespace mailstore
