// SPDX-License-Identifier: GPL-3.0-or-later
// MH folders: listing the numbered files, reading their header blocks ahead of the walk (or taking
// them from the summary cache), and the Inbox and Sent folder of an MH mail root.
#include "mailstore/local/MhFolder.h"

#include "mailstore/cache/FolderProof.h"
#include "mailstore/cache/ReadAhead.h"
#include "mailstore/cache/SummaryCache.h"
#include "mailstore/headers/PropsMessage.h"
#include "mailstore/headers/TextCodec.h"
#include "mailstore/local/MaildirStore.h"
#include "mailstore/local/TwoFolderStore.h"

#include <algorithm>
#include <cstdio>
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
    bool listedTime = false; // mtimeUtc was stat'ed by the listing; else the read takes it
};

struct MhSnapshot {
    std::uint32_t generation = 0;
    std::string dir;
    std::vector<MhRow> rows;
    std::shared_ptr<const FolderSummary> summary; // the cached rows of the folder; null: none
};

// A message is known in the summary cache by its number, which is also its place in the walk's order.
// A renumbered message (nmh's `folder -pack`, Claws' renumbering) finds the row of the message that
// had its number before, whose inode is not its own, so it is read again.
std::uint64_t MhKeyHash(std::uint32_t number) {
    char digits[16];
    const int length = std::snprintf(digits, sizeof digits, "%u", number);
    return SummaryKeyHash(std::string_view(digits, static_cast<std::size_t>(length)));
}

// The numbered regular files of a folder; false when it cannot be listed. The directory's entry types
// tell regular files, so the listing stats only an entry whose type it does not give (a symbolic
// link, a file system without types): one stat a file on the walk's thread took longer than reading
// the header blocks on the read-ahead's threads, which stat the file they open.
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
        if (entry->d_type == DT_REG) {
            rows.push_back(MhRow{*number, 0, false});
            continue;
        }
        if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) {
            continue;
        }
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        rows.push_back(MhRow{*number, UnixToFileTime(st.st_mtim.tv_sec).value_or(0), true});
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
    MhFolder(std::string dir, std::filesystem::path store) : m_dir(std::move(dir)), m_store(std::move(store)) {}
    ~MhFolder() override {
        m_readAhead.reset();
        CommitSummary();
    }
    MhFolder(const MhFolder&) = delete;
    MhFolder& operator=(const MhFolder&) = delete;

    std::unique_ptr<ContentsTable> GetContentsTable() override {
        m_readAhead.reset();
        CommitSummary();
        auto snapshot = std::make_shared<MhSnapshot>();
        snapshot->dir = m_dir;
        // Before the listing, so that a change while the folder is listed and walked shows next time.
        const CachedFileIdentity dirs = FolderDirectoriesIdentity({m_dir});
        std::string canonical;
        if (!m_store.empty() && SummaryCacheEnabled()) {
            std::error_code ec;
            canonical = std::filesystem::weakly_canonical(m_dir, ec).string();
            snapshot->summary = FolderSummary::Load(m_store, canonical, FolderKind::Mh, RecipientDecoding());
        }
        const bool proven = FolderProvenUnchanged(snapshot->summary.get(), dirs);
        if (proven) {
            // The numbers are the cached rows' sort keys, in their order: nothing is listed.
            LogSummaryCache("summary cache of " + canonical +
                            ": its directory is as cached, so the folder is not listed");
            snapshot->rows.resize(snapshot->summary->Rows());
            for (std::uint32_t row = 0; row < snapshot->summary->Rows(); ++row) {
                snapshot->rows[row] = MhRow{static_cast<std::uint32_t>(snapshot->summary->Order(row)), 0, true};
            }
        } else if (!ListMhFolder(m_dir, snapshot->rows)) {
            m_error = "cannot list " + m_dir + ": " + std::strerror(errno);
            return nullptr;
        }
        snapshot->generation = ++m_generation;
        if (!canonical.empty()) {
            m_writer = std::make_unique<FolderSummaryWriter>(m_store, canonical, FolderKind::Mh, snapshot->summary);
            // Proves the folder next time only with a row for every message listed.
            m_writer->SetFile(proven ? snapshot->summary->File() : dirs, snapshot->rows.size());
            m_reached = 0;
            m_hint = SummaryFindHint{};
        }
        m_snapshot = snapshot;
        m_snapshotProven = proven;
        const bool writing = m_writer != nullptr;
        m_readAhead = std::make_unique<ReadAhead>(
            snapshot->rows.size(), [this, snapshot, writing, proven](std::size_t index, ReadJob& job) {
                if (index >= snapshot->rows.size()) {
                    return false;
                }
                const MhRow& row = snapshot->rows[index];
                job = ReadJob{};
                job.path = snapshot->dir + "/" + std::to_string(row.number);
                job.fallbackUtc = row.mtimeUtc;
                job.fallbackFromFile = !row.listedTime;
                // A cached row stands only while the file has the inode, size and modification time it
                // had (ReadFromSummary), as for a maildir file.
                job.summary = snapshot->summary.get();
                job.summaryRow = proven ? static_cast<std::uint32_t>(index)
                                 : snapshot->summary
                                     ? snapshot->summary->Find(index, MhKeyHash(row.number), row.number, m_hint)
                                     : FolderSummary::kNone;
                job.summaryProven = proven;
                job.wantIdentity = writing;
                job.wantTexts = writing;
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
        if (m_writer) {
            m_reached = std::max(m_reached, index + 1);
        }
        m_error.clear();
        if (m_result.status != ReadStatus::Ok) {
            if (m_result.status == ReadStatus::Unreadable) {
                m_error = "cannot read " + m_dir + "/" + std::to_string(m_snapshot->rows[index].number);
            }
            return nullptr;
        }
        if (m_writer) {
            const std::uint32_t number = m_snapshot->rows[index].number;
            if (m_result.fromCache) {
                m_writer->AddCached(m_result.cachedRow);
            } else if (m_result.hasIdentity) {
                const CachedRowIdentity identity{m_result.identity.ino, m_result.identity.size,
                                                 m_result.identity.mtimeNs};
                if (m_result.hasTexts) {
                    m_writer->AddTaking(MhKeyHash(number), number, identity, m_result.props.deliveryTime,
                                        m_result.texts);
                } else {
                    m_writer->Add(MhKeyHash(number), number, identity, m_result.props);
                }
            }
        }
        return std::make_unique<PropsMessage>(std::move(m_result.props));
    }

    std::string LastError() const override { return m_error; }

private:
    // Writes the rows of the last walk into the summary cache, keeping the old rows of the messages it
    // did not reach.
    void CommitSummary() {
        if (!m_writer || !m_snapshot) {
            m_writer.reset();
            return;
        }
        const std::vector<MhRow>& rows = m_snapshot->rows;
        if (m_reached < rows.size() && !m_snapshotProven) {
            // Rows kept unchecked prove nothing by the folder's directory next time.
            m_writer->SetFile(CachedFileIdentity{});
        }
        for (std::size_t i = m_reached; i < rows.size(); ++i) {
            m_writer->KeepOld(i, MhKeyHash(rows[i].number), rows[i].number);
        }
        m_writer->Commit();
        m_writer.reset();
    }

    std::string m_dir;
    std::filesystem::path m_store; // names the summary cache; empty: none
    std::string m_error;
    std::uint32_t m_generation = 0;
    std::unique_ptr<FolderSummaryWriter> m_writer;
    std::size_t m_reached = 0; // rows below this were opened in the last walk
    SummaryFindHint m_hint;    // the job source's, under the read-ahead's lock
    std::shared_ptr<const MhSnapshot> m_snapshot;
    bool m_snapshotProven = false; // its rows are the cached ones, the folder unchanged
    ReadResult m_result;
    std::unique_ptr<ReadAhead> m_readAhead; // after m_snapshot: reads jobs of it
};

bool IsDirectory(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// Deep enough for any hierarchy a user keeps, and an end to a loop of bind mounts.
constexpr int kMhFolderDepth = 16;

bool IsAmong(const std::filesystem::path& path, const std::vector<std::filesystem::path>& paths) {
    const std::filesystem::path normal = path.lexically_normal();
    return std::any_of(paths.begin(), paths.end(),
                       [&](const std::filesystem::path& other) { return other.lexically_normal() == normal; });
}

void AddMhFolders(const std::filesystem::path& dir, const std::string& shownPrefix, int depth,
                  const std::vector<std::filesystem::path>& leftOut, const std::vector<std::filesystem::path>& read,
                  std::vector<FolderEntry>& out) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code typeEc;
        // A link is passed over: it leads to a folder listed elsewhere, or out of the store.
        if (!name.empty() && name[0] != '.' &&
            it->symlink_status(typeEc).type() == std::filesystem::file_type::directory) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::filesystem::path path = dir / name;
        const std::string part = ShownFolderName(name);
        if (IsLeftOutFolderName(part) || FoldCaseUtf8(part) == "queue" || IsAmong(path, leftOut) ||
            IsMaildirFolder(path)) {
            continue;
        }
        const std::string shown = shownPrefix.empty() ? part : shownPrefix + "/" + part;
        if (!IsAmong(path, read)) {
            out.push_back(FolderEntry{shown, path, false});
        }
        if (depth < kMhFolderDepth) {
            AddMhFolders(path, shown, depth + 1, leftOut, read, out);
        }
    }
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

std::unique_ptr<Folder> OpenMhFolder(const std::filesystem::path& dir, const std::filesystem::path& store) {
    if (!IsDirectory(dir)) {
        return nullptr;
    }
    std::string text = dir.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return std::make_unique<MhFolder>(std::move(text), store);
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
    StoreInfo info;
    info.kind = "MH";
    info.location = inbox.parent_path();
    info.inbox = inbox;
    info.sent = sent;
    // The Inbox names the summary cache of both folders, as in a store of two mbox files.
    return MakeTwoFolderStore(std::move(info), inbox, sent, inbox, OpenMhFolder, OpenMhFolder);
}

bool ListMhFolders(const std::filesystem::path& root, const std::vector<std::filesystem::path>& leftOut,
                   const std::filesystem::path& inbox, const std::filesystem::path& sent,
                   std::vector<FolderEntry>& folders) {
    folders.clear();
    std::error_code ec;
    const std::filesystem::directory_iterator probe(root, ec);
    if (ec) {
        return false;
    }
    std::vector<std::filesystem::path> read = {inbox};
    if (!sent.empty()) {
        read.push_back(sent);
    }
    AddMhFolders(root, "", 0, leftOut, read, folders);
    return true;
}

std::unique_ptr<Store> OpenMhStore(const std::filesystem::path& inbox, const std::filesystem::path& sent,
                                   FolderLister lister, std::vector<std::string> ownAddresses) {
    // Every folder's rows go into the summary cache the Inbox names, beside those of the two.
    return WithEveryFolder(
        OpenMhStore(inbox, sent), std::move(lister),
        [inbox](const FolderEntry& entry) { return OpenMhFolder(entry.path, inbox); }, std::move(ownAddresses));
}

} // namespace mailstore
