// SPDX-License-Identifier: GPL-3.0-or-later
// A maildir folder walked a listing window at a time, held against a plain listing (directory_iterator
// and a sort by the walk's key): the windows together give its rows and order (equal times, new/ and
// cur/ copies of a message, names without a time, trashed and dot files on either side of a boundary),
// a message's rows are never parted by a boundary, and a folder that changes between two listings
// counts no message twice and loses none that was there throughout. Each case runs with the first
// listing's rows kept in a temporary file and without (the later windows then listed from the folder).
#include "MailstoreTestSupport.h"

#include "mailstore/cache/ReadAhead.h"
#include "mailstore/local/MaildirListing.h"
#include "mailstore/local/MaildirName.h"
#include "mailstore/local/MaildirStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>

using namespace mailstore;
using namespace mailtest;

namespace {

constexpr std::size_t kOneWindow = std::size_t{1} << 30;

// How the later windows are had: from the first listing kept in a file, or by listing the folder again.
enum class Later { Spilled, Relisted };

const char* LaterName(Later later) {
    return later == Later::Spilled ? "kept in a file" : "listed again";
}

class MaildirWindowTest : public ::testing::Test {
protected:
    void TearDown() override {
        SetReadAheadThreads(-1);
        SetMaildirWindowBytes(0);
        SetMaildirSpillDirectory("");
    }
    // A directory that cannot take the file, so every later window is listed from the folder.
    void Use(Later later) {
        SetMaildirSpillDirectory(later == Later::Spilled ? (m_dir.path() / "spill").string()
                                                         : (m_dir.path() / "no-such-dir").string());
        fs::create_directories(m_dir.path() / "spill");
    }
    TempDir m_dir;
};

// The reference: every regular file of new/ and cur/ not starting with "." nor flagged trashed, by
// (has a time, time, unique name, name, new/ before cur/), as "new/NAME" or "cur/NAME".
std::vector<std::string> PlainListing(const fs::path& dir) {
    struct Entry {
        bool untimed;
        std::int64_t seconds;
        std::string unique, name;
        bool inCur;
    };
    std::vector<Entry> entries;
    for (const bool inCur : {false, true}) {
        std::error_code ec;
        for (const fs::directory_entry& file : fs::directory_iterator(dir / (inCur ? "cur" : "new"), ec)) {
            const std::string name = file.path().filename().string();
            std::error_code typeError;
            if (name[0] == '.' || !fs::is_regular_file(file.path(), typeError)) {
                continue;
            }
            const MaildirName parsed = ParseMaildirName(name);
            if (!parsed.trashed) {
                entries.push_back(
                    {!parsed.seconds.has_value(), parsed.seconds.value_or(0), std::string(parsed.unique), name, inCur});
            }
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.untimed, a.seconds, a.unique, a.name, a.inCur) <
               std::tie(b.untimed, b.seconds, b.unique, b.name, b.inCur);
    });
    std::vector<std::string> out;
    for (const Entry& entry : entries) {
        out.push_back((entry.inCur ? "cur/" : "new/") + entry.name);
    }
    return out;
}

// A folder's files, each a message whose sender names the file ("<name>@x" without the info).
struct FolderCase {
    const char* label;
    std::vector<std::string> files; // "new/NAME" or "cur/NAME"
};

std::vector<FolderCase> FolderCases() {
    std::vector<FolderCase> cases;
    FolderCase equal{"many messages of the same second", {}};
    for (int second = 0; second < 3; ++second) {
        for (int i = 0; i < 9; ++i) {
            // Unique names that sort unlike the order they are written in.
            equal.files.push_back((i % 2 ? "cur/" : "new/") + std::to_string(1700000000 + second) + "." +
                                  std::to_string((i * 5) % 9) + "q.host" + (i % 2 ? ":2,S" : ""));
        }
    }
    cases.push_back(equal);
    FolderCase copies{"a message in new/ and in cur/", {}};
    for (int i = 0; i < 8; ++i) {
        const std::string unique = std::to_string(1700000000 + i / 3) + ".c" + std::to_string(i) + ".host";
        copies.files.push_back("new/" + unique);
        copies.files.push_back("cur/" + unique + ":2,S");
        if (i % 3 == 0) {
            copies.files.push_back("cur/" + unique + ":2,RS"); // a crashed client's third copy
        }
    }
    cases.push_back(copies);
    cases.push_back({"names without a time, odd times, trashed and dot files",
                     {"new/nameless-b", "cur/nameless-a:2,S", "new/x.1700000000", "cur/0001700000000.lead:2,S",
                      "new/1700000000.plain", "new/1700000000000.millis", "cur/123.short:2,", "new/~tilde",
                      "cur/1700000005.trashed:2,ST", "new/1700000000", "cur/nameless-a:2,RS", "cur/.1700000001.dot",
                      "new/.hidden", "cur/1700000000.plain:2,T", "cur/1700000003.gone-soon:2,FT"}});
    FolderCase mixed{"times, copies and names without a time at random", {}};
    std::mt19937 random(7);
    for (int i = 0; i < 150; ++i) {
        const unsigned r = random();
        const std::string unique = (r % 7 == 0 ? std::string("untimed") : std::to_string(1600000000 + r % 11)) + ".r" +
                                   std::to_string(r % 997);
        mixed.files.push_back((r % 3 ? "cur/" : "new/") + unique + (r % 3 ? (r % 13 == 0 ? ":2,ST" : ":2,S") : ""));
        if (r % 5 == 0) {
            mixed.files.push_back("new/" + unique);
        }
    }
    cases.push_back(mixed);
    return cases;
}

void WriteFolder(const fs::path& dir, const std::vector<std::string>& files) {
    MakeMaildirFolder(dir);
    for (const std::string& file : files) {
        const std::string name = file.substr(4);
        WriteFile(dir / file, Mail(name.substr(0, name.find(':')) + "@x", "me@x", ""));
    }
}

std::vector<std::string> Listed(const fs::path& dir, std::size_t budget) {
    SetMaildirWindowBytes(budget);
    std::vector<MaildirEntry> rows;
    EXPECT_TRUE(ListMaildirFolder(dir, rows));
    std::vector<std::string> out;
    for (const MaildirEntry& row : rows) {
        out.push_back((row.inNew ? "new/" : "cur/") + row.name);
    }
    return out;
}

TEST_F(MaildirWindowTest, WindowsTogetherGiveThePlainListing) {
    int index = 0;
    for (const FolderCase& folderCase : FolderCases()) {
        const fs::path dir = m_dir.path() / std::to_string(index++);
        WriteFolder(dir, folderCase.files);
        const std::vector<std::string> plain = PlainListing(dir);
        for (const Later later : {Later::Spilled, Later::Relisted}) {
            SCOPED_TRACE(std::string(folderCase.label) + ", later windows " + LaterName(later));
            Use(later);
            EXPECT_EQ(Listed(dir, kOneWindow), plain);
            for (const std::size_t budget : {std::size_t{1}, std::size_t{90}, std::size_t{300}, std::size_t{2000}}) {
                SCOPED_TRACE("window of " + std::to_string(budget) + " bytes");
                EXPECT_EQ(Listed(dir, budget), plain);

                // Every window ends where the next one starts, and no message's rows lie on both sides.
                WindowedListing listing;
                ASSERT_TRUE(listing.Open(dir.string(), budget));
                EXPECT_EQ(listing.Total(), plain.size());
                std::map<std::string, std::size_t> windowOfUnique;
                std::size_t windows = 0;
                do {
                    const Listing& window = listing.Window();
                    EXPECT_FALSE(window.rows.empty());
                    for (const Row& row : window.rows) {
                        const auto [it, added] = windowOfUnique.emplace(std::string(window.Unique(row)), windows);
                        EXPECT_EQ(it->second, windows) << window.Name(row) << " is in two windows";
                    }
                    ++windows;
                    ASSERT_LE(windows, plain.size()) << "the windows do not move on";
                } while (listing.Next());
                EXPECT_FALSE(listing.Failed());
                EXPECT_EQ(listing.Base() + listing.Window().rows.size(), plain.size());
                if (budget <= 90) {
                    EXPECT_GT(windows, 2u); // the case is one of windows at all
                }
            }
            // The walk reads the messages in the listing's order, ahead or not.
            std::vector<std::string> expected;
            for (const std::string& file : plain) {
                const std::string name = file.substr(4);
                expected.push_back(name.substr(0, name.find(':')) + "@x");
            }
            const std::unique_ptr<Folder> folder = OpenMaildirFolder(dir);
            ASSERT_NE(folder, nullptr);
            for (const int threads : {0, 3}) {
                SCOPED_TRACE(threads);
                SetReadAheadThreads(threads);
                SetMaildirWindowBytes(90);
                EXPECT_EQ(SenderAddresses(WalkFolder(*folder)), expected);
            }
            SetReadAheadThreads(-1);
        }
    }
}

TEST_F(MaildirWindowTest, AFolderOfLongNamesInManyWindows) {
    // Names near the longest a file system takes, so that the kept rows span several reads of their
    // file and a window holds a few dozen.
    const fs::path dir = m_dir.path() / "long";
    MakeMaildirFolder(dir);
    constexpr int kFiles = 6000;
    const std::string pad(220, 'p');
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = std::to_string(1000000000 + (i * 7919) % 1500) + "." + pad + std::to_string(i);
        const std::ofstream touch(dir / (i % 3 ? "cur" : "new") / (i % 3 ? name + ":2,S" : name));
    }
    const std::vector<std::string> plain = PlainListing(dir);
    ASSERT_EQ(plain.size(), static_cast<std::size_t>(kFiles));
    for (const Later later : {Later::Spilled, Later::Relisted}) {
        SCOPED_TRACE(LaterName(later));
        Use(later);
        EXPECT_EQ(Listed(dir, 16 * 1024), plain);
    }
}

// ---- a folder changing between the listings -----------------------------------------------------

constexpr int kMessages = 12;

std::string Unique(int i) {
    return std::to_string(1700000000 + i) + ".m" + std::to_string(10 + i) + ".host";
}
std::string Sender(int i) {
    return Unique(i) + "@x";
}

struct ChangeCase {
    const char* label;
    std::function<void(const fs::path& dir)> change; // made after the walk's second message
    // The walks that may be had when the later windows are listed from the folder again ("<not opened>"
    // for a row whose file is gone; more than one where the change may come before or after the next
    // window is listed); kept in a file, the walk is that of one listing of the whole folder.
    std::vector<std::vector<std::string>> relisted;
};

std::vector<std::string> Senders(std::set<int> left, std::vector<std::string> more = {}) {
    std::vector<std::string> out;
    for (int i = 0; i < kMessages; ++i) {
        if (left.count(i) == 0) {
            out.push_back(Sender(i));
        }
    }
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

std::vector<std::vector<std::string>> RemovedFolderWalks() {
    std::vector<std::vector<std::string>> walks;
    std::vector<std::string> walk = {Sender(0), Sender(1)};
    while (walk.size() <= static_cast<std::size_t>(kMessages)) {
        walks.push_back(walk);
        walk.push_back("<not opened>");
    }
    return walks;
}

std::vector<ChangeCase> ChangeCases() {
    return {
        {"a message is delivered now",
         [](const fs::path& dir) { WriteFile(dir / "new" / "1800000000.late.host", Mail("late@x", "me@x", "")); },
         {Senders({})}},
        {"messages with older times are moved in",
         [](const fs::path& dir) {
             WriteFile(dir / "cur" / "1700000008.moved.host:2,S", Mail("moved@x", "me@x", ""));
             WriteFile(dir / "cur" / "1700000000.moved.host:2,S", Mail("moved-early@x", "me@x", ""));
         },
         {Senders({})}},
        {"a later message is deleted",
         [](const fs::path& dir) { fs::remove(dir / "new" / Unique(8)); },
         {Senders({8})}},
        {"every message is moved to cur/ and flagged",
         [](const fs::path& dir) {
             for (int i = 0; i < kMessages; ++i) {
                 fs::rename(dir / "new" / Unique(i), dir / "cur" / (Unique(i) + ":2,S"));
             }
         },
         {Senders({})}},
        {"later messages are flagged trashed",
         [](const fs::path& dir) {
             for (const int i : {5, 9}) {
                 fs::rename(dir / "new" / Unique(i), dir / "cur" / (Unique(i) + ":2,ST"));
             }
         },
         // Trashed after the first listing: read by a walk of one listing, which finds the renamed file;
         // a later listing leaves them out, as it cannot tell them from copies trashed before.
         {Senders({5, 9})}},
        {"the folder is removed", [](const fs::path& dir) { fs::rename(dir, dir.string() + "-elsewhere"); },
         // The walk stops at the first window it cannot list: the second, or the third when the second
         // was listed before the change (its files then fail to open).
         RemovedFolderWalks()},
    };
}

// The senders of one walk of `dir`, `change` made after its second message; a table that runs out
// ends the walk as a failed fetch does.
std::vector<std::string> WalkWithChange(const fs::path& dir, const std::function<void(const fs::path&)>& change,
                                        bool& ranOut) {
    ranOut = false;
    std::vector<std::string> senders;
    const std::unique_ptr<Folder> folder = OpenMaildirFolder(dir);
    EXPECT_NE(folder, nullptr);
    const std::unique_ptr<ContentsTable> table = folder ? folder->GetContentsTable() : nullptr;
    EXPECT_NE(table, nullptr);
    if (!table) {
        return senders;
    }
    std::uint32_t count = 0;
    EXPECT_TRUE(table->GetRowCount(count));
    EXPECT_EQ(count, static_cast<std::uint32_t>(kMessages));
    for (std::uint32_t i = 0; i < count; ++i) {
        std::vector<EntryId> rows;
        if (!table->QueryRows(1, rows) || rows.empty()) {
            ranOut = true;
            break;
        }
        EXPECT_EQ(rows.size(), 1u);
        const std::unique_ptr<Message> message = folder->OpenEntry(rows[0]);
        Walked one;
        if (message) {
            ReadSix(*message, one);
        }
        senders.push_back(message ? one.senderAddress : "<not opened>");
        if (i == 1) {
            change(dir);
        }
    }
    if (!ranOut) {
        std::vector<EntryId> rest;
        table->QueryRows(1, rest);
        EXPECT_TRUE(rest.empty()) << "rows beyond the count: " << rest.front();
    }
    return senders;
}

TEST_F(MaildirWindowTest, AFolderChangingBetweenListingsCountsEachMessageOnce) {
    int index = 0;
    for (const ChangeCase& changeCase : ChangeCases()) {
        for (const Later later : {Later::Spilled, Later::Relisted}) {
            for (const int threads : {0, 3}) {
                SCOPED_TRACE(std::string(changeCase.label) + ", later windows " + LaterName(later) +
                             ", read-ahead threads " + std::to_string(threads));
                Use(later);
                const auto makeFolder = [&]() {
                    const fs::path dir = m_dir.path() / std::to_string(index++);
                    MakeMaildirFolder(dir);
                    for (int i = 0; i < kMessages; ++i) {
                        WriteFile(dir / "new" / Unique(i), Mail(Sender(i), "me@x", ""));
                    }
                    return dir;
                };
                bool ranOut = false;
                // The reference: one listing, and no reading ahead of the change.
                SetReadAheadThreads(0);
                SetMaildirWindowBytes(kOneWindow);
                const std::vector<std::string> whole = WalkWithChange(makeFolder(), changeCase.change, ranOut);
                EXPECT_FALSE(ranOut);
                SetReadAheadThreads(threads);
                // About two messages a window.
                SetMaildirWindowBytes(120);
                const std::vector<std::string> windowed = WalkWithChange(makeFolder(), changeCase.change, ranOut);
                if (later == Later::Spilled) {
                    EXPECT_EQ(windowed, whole);
                    EXPECT_FALSE(ranOut);
                } else {
                    EXPECT_NE(std::find(changeCase.relisted.begin(), changeCase.relisted.end(), windowed),
                              changeCase.relisted.end())
                        << ::testing::PrintToString(windowed);
                }
            }
        }
    }
}

} // namespace
