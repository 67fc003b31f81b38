// SPDX-License-Identifier: GPL-3.0-or-later
// Maildir folders and stores: the layouts (Maildir++, mbsync, offlineimap), the Sent folder by name,
// the rows and their order, trashed messages, files renamed or removed during a walk, folders and
// messages without read permission, and bad messages that must not stop the walk.
#include "MailstoreTestSupport.h"

#include "mailstore/cache/ReadAhead.h"
#include "mailstore/local/MaildirStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace mailstore;
using namespace mailtest;

namespace {

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// temporary directory and no files left by another.
class MaildirTest : public ::testing::Test {
protected:
    // The thread count is set through a free function and so outlives the fixture. Tests below set
    // it to 0 or 3; without this reset their choice would carry over into the next test of the
    // same process.
    void TearDown() override { SetReadAheadThreads(-1); }
    TempDir m_dir;
    const fs::path& Root() const { return m_dir.path(); }
};

// ---- layouts ------------------------------------------------------------------------------------------

struct LayoutCase {
    // Goes into SCOPED_TRACE, so a failure inside the shared loop names its row of the table.
    const char* label;
    std::vector<std::string> folders; // maildir folders to make, relative to the root ("" is the root)
    std::vector<std::string> others;  // plain folders without cur/ or new/
    // The empty string and nothing differ: "" means the root itself is the Inbox, while
    // std::nullopt means that no layout and no store may come back at all.
    std::optional<std::string> inbox; // relative; nothing: no Maildir
    std::string sent;                 // relative; "" none
};

// Builds each row of the table as real folders on disk, then compares the layout found with the
// expected Inbox and Sent paths. The rows for folders that are no Maildir also check that no store
// opens on them.
TEST_F(MaildirTest, FindsInboxAndSentInEveryLayout) {
    // "Отправленные" as Dovecot and mbsync write it on disk.
    const std::string russian = "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-";
    // Where several folders could be Sent, the order in which they are made must not matter: with
    // .Sent Items, .Sent and .Gesendet present, .Sent wins. A name has to match as a whole, so
    // .Sent Old is not taken, and a plain folder called .Sent without cur/ or new/ does not count.
    const LayoutCase cases[] = {
        {"Maildir++", {"", ".Sent", ".Drafts", ".Trash"}, {}, "", ".Sent"},
        {"Maildir++ localised", {"", ".Drafts", ".Gesendete Objekte"}, {}, "", ".Gesendete Objekte"},
        {"Maildir++ modified UTF-7", {"", ".Entw&APw-rfe", "." + russian}, {}, "", "." + russian},
        {"Maildir++ INBOX namespace", {"", ".INBOX.Drafts", ".INBOX.Sent"}, {}, "", ".INBOX.Sent"},
        {"Maildir++ Gmail", {"", ".[Gmail].All Mail", ".[Gmail].Sent Mail"}, {}, "", ".[Gmail].Sent Mail"},
        {"name list decides", {"", ".Sent Items", ".Sent", ".Gesendet"}, {}, "", ".Sent"},
        {"name list decides, no Sent", {"", ".Gesendet", ".Sent Messages"}, {}, "", ".Sent Messages"},
        {"case ignored", {"", ".SENT"}, {}, "", ".SENT"},
        {"no Sent", {"", ".Drafts", ".Sent Old"}, {}, "", ""},
        {"Sent without cur/ or new/", {""}, {".Sent"}, "", ""},
        {"mbsync INBOX", {"INBOX", "Sent", "Drafts"}, {}, "INBOX", "Sent"},
        {"mbsync Inbox", {"Inbox", "Trash", "Sent Items"}, {}, "Inbox", "Sent Items"},
        {"mbsync Gmail", {"INBOX", "[Gmail]/Sent Mail", "[Gmail]/Drafts"}, {"[Gmail]"}, "INBOX", "[Gmail]/Sent Mail"},
        {"mbsync modified UTF-7", {"INBOX", "Entw&APw-rfe", russian}, {}, "INBOX", russian},
        {"folders beneath INBOX", {"INBOX", "INBOX/Sent", "INBOX/Drafts"}, {}, "INBOX", "INBOX/Sent"},
        {"Sent before INBOX/Sent", {"INBOX", "INBOX/Sent", "Sent"}, {}, "INBOX", "Sent"},
        {"Sent before INBOX.Sent", {"", ".INBOX.Sent", ".Sent"}, {}, "", ".Sent"},
        {"Maildir++ beneath INBOX", {"INBOX", "INBOX/.Sent"}, {}, "INBOX", "INBOX/.Sent"},
        {"offlineimap dots", {"INBOX", "[Gmail].Sent Mail", "[Gmail].Spam"}, {}, "INBOX", "[Gmail].Sent Mail"},
        {"Inbox at the root with subfolders", {"", "Sent"}, {}, "", "Sent"},
        {"not a Maildir", {}, {"Documents", "Sent"}, std::nullopt, ""},
        {"empty folder", {}, {}, std::nullopt, ""},
    };
    int n = 0;
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A numbered subfolder per case keeps the folders of one layout from being found by the
        // next.
        const fs::path root = Root() / ("case" + std::to_string(n++));
        fs::create_directories(root);
        for (const std::string& folder : c.folders) {
            MakeMaildirFolder(folder.empty() ? root : root / folder);
        }
        for (const std::string& other : c.others) {
            fs::create_directories(root / other);
        }
        const std::optional<MaildirLayout> layout = FindMaildirLayout(root);
        if (!c.inbox) {
            EXPECT_EQ(layout, std::nullopt);
            EXPECT_EQ(OpenMaildirStore(root), nullptr);
            // Nothing is left to compare, and the lines below would dereference an empty optional.
            continue;
        }
        ASSERT_TRUE(layout.has_value());
        // The empty string needs its own branch: root / "" would add a trailing separator, and
        // that path does not compare equal to root.
        EXPECT_EQ(layout->inbox, c.inbox->empty() ? root : root / *c.inbox);
        // A missing Sent folder is reported as an empty path inside a valid layout, not as a
        // missing layout.
        EXPECT_EQ(layout->sent, c.sent.empty() ? fs::path() : root / c.sent);
    }
}

// One store stays open throughout. Its first call for the Sent folder finds none, and that answer
// must not be remembered, because the folder appears later.
TEST_F(MaildirTest, StoreFindsTheLayoutAfreshAtEachOpen) {
    MakeMaildirFolder(Root());
    WriteFile(Root() / "new" / "1700000000.a.host", Mail("a@example.org", "me@example.org", ""));
    const std::unique_ptr<Store> store = OpenMaildirStore(Root());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->OpenSentItems(), nullptr);
    const std::unique_ptr<Folder> inbox = store->OpenInbox();
    ASSERT_NE(inbox, nullptr);
    EXPECT_EQ(SenderAddresses(WalkFolder(*inbox)), std::vector<std::string>{"a@example.org"});

    // A Sent folder made while the store is open (the mail client created it) is found.
    MakeMaildirFolder(Root() / ".Sent");
    WriteFile(Root() / ".Sent" / "cur" / "1700000001.b.host:2,S", Mail("me@example.org", "b@example.org", ""));
    const std::unique_ptr<Folder> sent = store->OpenSentItems();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(SenderAddresses(WalkFolder(*sent)), std::vector<std::string>{"me@example.org"});
}

TEST_F(MaildirTest, TheInboxListedWhileTheSentFolderIsWalkedIsListedAfreshForEachRun) {
    // Opening the Sent folder starts listing the Inbox. The client changes the Inbox while that
    // listing may be under way: a message moved to cur/ is counted once, one deleted is left out or
    // is a row that cannot be opened (as one deleted while the folder is walked), one delivered is
    // counted now or by the next run. The next run, and an Inbox opened without the Sent folder
    // first, list the Inbox afresh.
    for (const bool mbsyncLayout : {false, true}) {
        SCOPED_TRACE(mbsyncLayout ? "mbsync layout" : "Maildir++");
        const fs::path root = Root() / (mbsyncLayout ? "mbsync" : "plain");
        const fs::path inbox = mbsyncLayout ? root / "INBOX" : root;
        const fs::path sentDir = mbsyncLayout ? root / "Sent" : root / ".Sent";
        MakeMaildirFolder(inbox);
        MakeMaildirFolder(sentDir);
        WriteFile(sentDir / "cur" / "1700000000.s.host:2,S", Mail("me@x", "b@x", ""));
        // Three unread messages, 1700000001 to 1700000003, from s1@x to s3@x. The changes below
        // then touch the first two and add a fourth.
        for (int i = 1; i <= 3; ++i) {
            WriteFile(inbox / "new" / ("170000000" + std::to_string(i) + ".m.host"),
                      Mail("s" + std::to_string(i) + "@x", "me@x", ""));
        }
        const std::unique_ptr<Store> store = OpenMaildirStore(root);
        ASSERT_NE(store, nullptr);
        // Both runs use the same store, so a listing kept from run 0 would show up as wrong rows
        // in run 1.
        for (int run = 0; run < 2; ++run) {
            const std::unique_ptr<Folder> sent = store->OpenSentItems();
            ASSERT_NE(sent, nullptr);
            EXPECT_EQ(SenderAddresses(WalkFolder(*sent)), std::vector<std::string>{"me@x"});
            // The changes come after OpenSentItems and before OpenInbox, which is when a listing
            // started by the former may be under way: s1 is moved to cur/, s2 is deleted, s4 is
            // delivered.
            if (run == 0) {
                fs::rename(inbox / "new" / "1700000001.m.host", inbox / "cur" / "1700000001.m.host:2,S");
                fs::remove(inbox / "new" / "1700000002.m.host");
                WriteFile(inbox / "new" / "1700000004.m.host", Mail("s4@x", "me@x", ""));
            }
            const std::unique_ptr<Folder> folder = store->OpenInbox();
            ASSERT_NE(folder, nullptr);
            std::vector<std::string> senders = SenderAddresses(WalkFolder(*folder));
            // Removes the outcomes that depend on timing. The walk may give s1, <not opened>, s3,
            // s4 or just s1, s3; after the erasing both are s1, s3. A message counted twice, or s3
            // missing, still fails.
            if (run == 0) {
                std::erase(senders, "<not opened>");
                std::erase(senders, "s4@x");
            }
            // Nothing changes between the first walk of the Inbox and run 1, so there the result
            // is exact: s4 must be present and s2 must have left no row behind.
            const std::vector<std::string> expected =
                run == 0 ? std::vector<std::string>{"s1@x", "s3@x"} : std::vector<std::string>{"s1@x", "s3@x", "s4@x"};
            EXPECT_EQ(senders, expected) << "run " << run;
        }
        // Delivered after the last run and read without opening Sent first. A listing left over
        // from run 1 would lack s5.
        WriteFile(inbox / "new" / "1700000005.m.host", Mail("s5@x", "me@x", ""));
        const std::unique_ptr<Folder> alone = store->OpenInbox();
        ASSERT_NE(alone, nullptr);
        EXPECT_EQ(SenderAddresses(WalkFolder(*alone)), (std::vector<std::string>{"s1@x", "s3@x", "s4@x", "s5@x"}));
        // Opened and never walked: the listing made ahead goes with the store.
        EXPECT_NE(store->OpenSentItems(), nullptr);
    }
}

// ---- rows and order ---------------------------------------------------------------------------------

TEST_F(MaildirTest, RowsAreNewAndCurWithoutTrashedInUniqueNameOrder) {
    // The files cover what counts as a row. Left out are names starting with a dot, files in tmp/
    // and messages whose flags contain T, such as :2,ST.
    MakeMaildirFolder(Root());
    const std::pair<const char*, const char*> files[] = {
        // path, sender; written in an order unlike the walk's
        {"cur/1000000000.b.host:2,S", "b@x"},  {"new/nameless", "nameless@x"},
        {"new/999999999.z.host", "z@x"}, // fewer digits, earlier: by number, not by text
        {"cur/1000000000.a.host:2,RS", "a@x"}, {"cur/1700000000.t.host:2,ST", "trashed@x"},
        {"new/1700000000.u.host", "u@x"},      {"cur/1600000000.c.host:2,", "c@x"},
        {"cur/.hidden", "hidden@x"},           {"tmp/1500000000.in-delivery", "tmp@x"},
    };
    for (const auto& [path, sender] : files) {
        WriteFile(Root() / path, Mail(sender, "me@x", ""));
    }
    // Directories and links to them are no messages, nor is a link whose target is missing. A link
    // to a regular file is one, and takes its place by the link's own name, 1650000000, not by the
    // target's.
    fs::create_directories(Root() / "cur" / "1400000000.a-folder");
    fs::create_directory_symlink(Root() / "cur" / "1400000000.a-folder", Root() / "cur" / "1400000001.link-to-folder");
    fs::create_symlink(Root() / "elsewhere", Root() / "new" / "1400000002.dangling");
    WriteFile(Root() / "kept-aside" / "msg", Mail("linked@x", "me@x", ""));
    fs::create_symlink(Root() / "kept-aside" / "msg", Root() / "new" / "1650000000.link-to-file");

    // Sorted by the leading number: 999999999 comes before 1000000000, though as text it would
    // come last. The two files with 1000000000 are ordered by the rest of the name, a before b,
    // and the name without a number goes to the end. Whether a file lies in new/ or cur/ plays no
    // part.
    const std::vector<std::string> expected = {"z@x", "a@x", "b@x", "c@x", "linked@x", "u@x", "nameless@x"};
    const std::unique_ptr<Folder> folder = OpenMaildirFolder(Root());
    ASSERT_NE(folder, nullptr);
    // The order must be the same with no read-ahead threads and with several, whatever order the
    // threads finish in.
    for (const int threads : {0, 3}) {
        SCOPED_TRACE(threads);
        SetReadAheadThreads(threads);
        // Every walk of the same folder has the same order.
        EXPECT_EQ(SenderAddresses(WalkFolder(*folder)), expected);
        EXPECT_EQ(SenderAddresses(WalkFolder(*folder)), expected);
    }
    // Asks for the listing directly, since a walk shows only senders: an entry keeps the full file
    // name with its flags and records whether it came from new/.
    std::vector<MaildirEntry> rows;
    ASSERT_TRUE(ListMaildirFolder(Root(), rows));
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_TRUE(rows[0].inNew);
    EXPECT_EQ(rows[0].name, "999999999.z.host");
    EXPECT_EQ(rows[1].name, "1000000000.a.host:2,RS");
}

// Checks the listing alone, without opening messages, so empty files are enough.
TEST_F(MaildirTest, ListsLargeFoldersCompletelyAndInOrder) {
    MakeMaildirFolder(Root());
    // Long names, so that the listing takes several reads of the directory.
    constexpr int kFiles = 12000;
    const std::string pad(150, 'p');
    // The files are made in an order unlike the sorted one. As 7 and 12000 share no factor, i * 7
    // % kFiles gives every number from 0 to 11999 once: i = 11999 gives 11993, i = 11998 gives
    // 11986. Odd i go to cur/ and even i to new/, so the result has to merge both.
    for (int i = kFiles; i-- > 0;) {
        const std::string name = std::to_string(1000000000 + i * 7 % kFiles) + "." + pad + std::to_string(i);
        const std::ofstream touch(Root() / (i % 2 ? "cur" : "new") / name);
    }
    std::vector<MaildirEntry> rows;
    ASSERT_TRUE(ListMaildirFolder(Root(), rows));
    // The count comes first, because a listing that lost files could still be in order.
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kFiles));
    for (std::size_t i = 1; i < rows.size(); ++i) {
        // std::stoll stops at the first dot and so compares the leading numbers only.
        ASSERT_LE(std::stoll(rows[i - 1].name), std::stoll(rows[i].name)) << i;
    }
}

TEST_F(MaildirTest, ReadsTheSixPropertiesWithTheNameAsFallbackTime) {
    MakeMaildirFolder(Root());
    // The times differ so that a wrong choice shows: the second Received: is 1699999990, ten
    // seconds before the topmost, and Date: is 22:00:00 UTC, or 1699999200.
    WriteFile(Root() / "cur" / "1700000000.a.host:2,S",
              "Delivered-To: me@example.org\n"
              "Received: from relay by mx; Tue, 14 Nov 2023 22:13:20 +0000\n"
              "Received: from client by relay; Tue, 14 Nov 2023 22:13:10 +0000\n"
              "Date: Tue, 14 Nov 2023 23:00:00 +0100\n"
              "From: =?UTF-8?Q?J=C3=BCrgen?= <j@example.org>\n"
              "To: Ann <ann@example.org>, bob@example.org\n\nbody\n");
    // Has no Delivered-To:, so the receiving address must come from X-Original-To:, and no date
    // header, so the time must come from 1700000100 in the name.
    WriteFile(Root() / "cur" / "1700000100.b.host:2,S",
              "From: c@example.org\nX-Original-To: me2@example.org\n\nbody\n");
    // Neither source of a time works here. Without a leading number the file also sorts last,
    // which makes it walked[2].
    WriteFile(Root() / "cur" / "nameless:2,S", "From: d@example.org\nDate: not a date\n\nbody\n");
    const std::unique_ptr<Folder> folder = OpenMaildirFolder(Root());
    ASSERT_NE(folder, nullptr);
    const std::vector<Walked> walked = WalkFolder(*folder);
    ASSERT_EQ(walked.size(), 3u);
    EXPECT_EQ(walked[0].senderName, "Jürgen");
    EXPECT_EQ(walked[0].senderAddress, "j@example.org");
    // A recipient is shown by name where there is one and by address otherwise, joined with a
    // semicolon and a space.
    EXPECT_EQ(walked[0].displayTo, "Ann; bob@example.org");
    EXPECT_EQ(walked[0].receivedByName, "");
    EXPECT_EQ(walked[0].receivedByAddress, "me@example.org");
    EXPECT_EQ(walked[0].time, Unix(1700000000)); // the topmost Received:
    EXPECT_EQ(walked[1].receivedByAddress, "me2@example.org");
    EXPECT_EQ(walked[1].time, Unix(1700000100)); // neither Received: nor Date:, so the name's time
    // Missing properties make the result a warning, and the values that were found are still
    // delivered with it.
    EXPECT_EQ(walked[1].result, PropsResult::Warning);
    EXPECT_EQ(walked[2].senderAddress, "d@example.org");
    EXPECT_EQ(walked[2].time, std::nullopt); // no date anywhere
}

// Either subfolder is enough for a Maildir: "a" has only cur/, "b" has only new/.
TEST_F(MaildirTest, MaildirWithoutNewOrWithoutCurStillHasItsRows) {
    MakeMaildirFolder(Root() / "a", /*withNew=*/false);
    WriteFile(Root() / "a" / "cur" / "1700000000.x:2,S", Mail("a@x", "me@x", ""));
    fs::create_directories(Root() / "b" / "new");
    WriteFile(Root() / "b" / "new" / "1700000000.y", Mail("b@x", "me@x", ""));
    for (const auto& [dir, sender] : {std::pair{"a", "a@x"}, std::pair{"b", "b@x"}}) {
        const std::unique_ptr<Folder> folder = OpenMaildirFolder(Root() / dir);
        ASSERT_NE(folder, nullptr) << dir;
        EXPECT_EQ(SenderAddresses(WalkFolder(*folder)), std::vector<std::string>{sender});
    }
    // A folder that lost both after it was opened has no table.
    const std::unique_ptr<Folder> folder = OpenMaildirFolder(Root() / "b");
    // The folder object opened above outlives its directory. Asking it for a table must give null,
    // not an empty table that would pass for a folder without messages.
    fs::remove_all(Root() / "b");
    EXPECT_EQ(folder->GetContentsTable(), nullptr);
    EXPECT_EQ(OpenMaildirFolder(Root() / "b"), nullptr);
}

// ---- changes during the walk ------------------------------------------------------------------------

TEST_F(MaildirTest, FilesRenamedDuringTheWalkAreFoundAgain) {
    for (const int threads : {0, 3}) {
        SCOPED_TRACE(threads);
        SetReadAheadThreads(threads);
        // The files are moved during the test, so each thread count needs a directory of its own.
        const fs::path dir = Root() / ("t" + std::to_string(threads));
        MakeMaildirFolder(dir);
        for (int i = 0; i < 6; ++i) {
            WriteFile(dir / "new" / ("170000000" + std::to_string(i) + ".m" + std::to_string(i) + ".host"),
                      Mail("s" + std::to_string(i) + "@x", "me@x", ""));
        }
        const std::unique_ptr<Folder> folder = OpenMaildirFolder(dir);
        ASSERT_NE(folder, nullptr);
        // The table is taken while all six files are still in new/, under names without flags.
        const std::unique_ptr<ContentsTable> table = folder->GetContentsTable();
        ASSERT_NE(table, nullptr);
        std::uint32_t count = 0;
        ASSERT_TRUE(table->GetRowCount(count));
        ASSERT_EQ(count, 6u);
        // The mail client moves every new message to cur/ and flags it, before and during the walk.
        auto renameAll = [&](int from) {
            for (int i = from; i < 6; ++i) {
                const std::string unique = "170000000" + std::to_string(i) + ".m" + std::to_string(i) + ".host";
                std::error_code ec;
                // The error_code overload reports a failed rename instead of throwing, so the
                // helper passes over a file that is no longer in new/.
                fs::rename(dir / "new" / unique, dir / "cur" / (unique + ":2,S"), ec);
            }
        };
        renameAll(0); // before any row is fetched: the read-ahead meets only the new names
        std::vector<std::string> senders;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::vector<EntryId> rows;
            // Fetching one row at a time lets the renames fall between two fetches.
            ASSERT_TRUE(table->QueryRows(1, rows));
            ASSERT_EQ(rows.size(), 1u);
            if (i == 2) {
                // Flags changed once more while the walk runs.
                for (int k = 3; k < 6; ++k) {
                    const std::string unique = "170000000" + std::to_string(k) + ".m" + std::to_string(k) + ".host";
                    // Messages 3 to 5 have now moved twice, for example from
                    // new/1700000003.m3.host to cur/ with :2,S and then to :2,RS. Only the part
                    // before the colon stays the same, so that is what a lookup can rely on.
                    fs::rename(dir / "cur" / (unique + ":2,S"), dir / "cur" / (unique + ":2,RS"));
                }
            }
            const std::unique_ptr<Message> message = folder->OpenEntry(rows[0]);
            ASSERT_NE(message, nullptr) << rows[0];
            Walked one;
            ReadSix(*message, one);
            senders.push_back(one.senderAddress);
        }
        // The senders in order show that every entry led to its own message and not merely to some
        // file that could be opened.
        EXPECT_EQ(senders, (std::vector<std::string>{"s0@x", "s1@x", "s2@x", "s3@x", "s4@x", "s5@x"}));
    }
}

// A missing file fails for its own row only; the rows after it are still read.
TEST_F(MaildirTest, OnlyAMessageThatIsReallyGoneFailsToOpen) {
    MakeMaildirFolder(Root());
    for (int i = 1; i <= 4; ++i) {
        WriteFile(Root() / "cur" / ("170000000" + std::to_string(i) + ".x:2,S"),
                  Mail("s" + std::to_string(i) + "@x", "me@x", ""));
    }
    // With read-ahead, the third message could already have been read by the time it is deleted,
    // and the result would depend on timing.
    SetReadAheadThreads(0);
    const std::unique_ptr<Folder> folder = OpenMaildirFolder(Root());
    ASSERT_NE(folder, nullptr);
    // The callback gets the row index. At index 1 the messages ending in 3 and 4, rows 2 and 3,
    // have not been opened yet, so both changes come before their turn.
    const std::vector<Walked> walked = WalkFolder(*folder, [&](std::uint32_t i) {
        if (i == 1) {
            fs::remove(Root() / "cur" / "1700000003.x:2,S"); // deleted by the client
            // Flagged trashed since the walk began: still there, so still read.
            fs::rename(Root() / "cur" / "1700000004.x:2,S", Root() / "cur" / "1700000004.x:2,ST");
        }
    });
    EXPECT_EQ(SenderAddresses(walked), (std::vector<std::string>{"s1@x", "s2@x", "<not opened>", "s4@x"}));
    // An entry that names no row of this folder is refused.
    for (const char* bad : {"", "x", "0", "0/", "0/tmp/1700000001.x:2,S", "0/cur/../../etc/passwd", "99/cur/none"}) {
        EXPECT_EQ(folder->OpenEntry(bad), nullptr) << bad;
    }
}

// Runs `check` in a child process without root's right to read everything; its exit code, or -1
// when the privileges cannot be dropped.
int RunUnprivileged(const std::function<int()>& check) {
    if (::geteuid() != 0) {
        return check();
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    // The child leaves through _exit on both paths, which skips destructors and exit handlers. A
    // normal return would carry on with the test in a second process, and its fixture would clean
    // up the directory the parent still uses.
    if (pid == 0) {
        // fork copies only the calling thread, so read-ahead threads of the parent do not exist in
        // the child.
        SetReadAheadThreads(0);
        // The order matters: after setuid the process may no longer change its groups, so the
        // supplementary groups and the group ID go first.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(99);
        }
        ::_exit(check());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -2;
    }
    // 99 is reserved for privileges that could not be dropped. `check` must therefore not return
    // it, and its codes have to fit into the 0 to 255 of an exit status.
    return WEXITSTATUS(status) == 99 ? -1 : WEXITSTATUS(status);
}

TEST_F(MaildirTest, UnreadableMessagesAndFoldersFailCleanly) {
    MakeMaildirFolder(Root() / "box");
    WriteFile(Root() / "box" / "cur" / "1700000001.a:2,S", Mail("a@x", "me@x", ""));
    WriteFile(Root() / "box" / "cur" / "1700000002.b:2,S", Mail("b@x", "me@x", ""));
    WriteFile(Root() / "box" / "cur" / "1700000003.c:2,S", Mail("c@x", "me@x", ""));
    // Only the file is closed, so its name can still be listed: it has to appear as a row that
    // fails to open.
    fs::permissions(Root() / "box" / "cur" / "1700000002.b:2,S", fs::perms::none);
    MakeMaildirFolder(Root() / "locked");
    WriteFile(Root() / "locked" / "cur" / "1700000001.a:2,S", Mail("a@x", "me@x", ""));
    // Without permission on the directory itself, even the names in cur/ cannot be listed.
    fs::permissions(Root() / "locked" / "cur", fs::perms::none);

    const fs::path box = Root() / "box";
    const fs::path locked = Root() / "locked";
    // The body may run in a child process, where a failed EXPECT would not reach the parent's test
    // result. It returns a code for the place of the failure instead.
    const int result = RunUnprivileged([&]() -> int {
        const std::unique_ptr<Folder> folder = OpenMaildirFolder(box);
        if (!folder) {
            return 10;
        }
        const std::unique_ptr<ContentsTable> table = folder->GetContentsTable();
        std::uint32_t count = 0;
        // The unreadable message is counted, so there are three rows and not two.
        if (!table || !table->GetRowCount(count) || count != 3) {
            return 11;
        }
        const bool expectOpen[3] = {true, false, true};
        for (int i = 0; i < 3; ++i) {
            std::vector<EntryId> rows;
            if (!table->QueryRows(1, rows) || rows.size() != 1) {
                return 12;
            }
            // Compares both ways: an unreadable message that opens is as wrong as a readable one
            // that does not. The code tells which row it was, 21 for the second.
            if ((folder->OpenEntry(rows[0]) != nullptr) != expectOpen[i]) {
                return 20 + i;
            }
        }
        const std::unique_ptr<Folder> lockedFolder = OpenMaildirFolder(locked);
        if (!lockedFolder) {
            return 30; // cur/ is there, only unreadable
        }
        // The new/ beside it can be read, yet no table is given, as a table without the rows of
        // cur/ would look complete.
        if (lockedFolder->GetContentsTable() != nullptr) {
            return 31;
        }
        return 0;
    });
    if (result == -1) {
        // Without the change of user the check would say nothing, so the test counts as skipped,
        // not passed.
        GTEST_SKIP() << "cannot drop root's privileges to user nobody (65534) in a child process";
    }
    EXPECT_EQ(result, 0) << "10-12: the folder; 20-22: message i opened when it should not or the reverse; "
                            "30-31: the unreadable cur/";
}

// ---- bad messages -----------------------------------------------------------------------------------

TEST_F(MaildirTest, BadMessagesAreReadWithoutStoppingTheWalk) {
    MakeMaildirFolder(Root());
    std::string manyTo = "To: ";
    // Ten thousand recipients make a display text far longer than is kept, which puts the limit
    // checked below to use.
    for (int i = 0; i < 10000; ++i) {
        manyTo += (i ? ", " : "") + std::string("Person ") + std::to_string(i) + " <p" + std::to_string(i) + "@x>";
    }
    // The message with NUL bytes is built with an explicit length, because a std::string made from
    // the plain literal would end at the first NUL. The first message stops in its headers,
    // without a blank line or a final newline.
    const std::pair<std::string, std::string> messages[] = {
        {"1700000001.no-body", "From: a@x\nTo: me@x\nDate: Tue, 14 Nov 2023 22:13:20 +0000"},
        {"1700000002.nul", std::string("From: b\0x@x\nTo: N\0\xFF\xFEme <me@x>\n\nbody\n", 34)},
        {"1700000003.long-line", "From: c@x\nX-Junk: " + std::string(1 << 20, 'j') + "\nTo: me@x\n\nbody\n"},
        {"1700000004.many-to", "From: d@x\n" + manyTo + "\n\nbody\n"},
        {"1700000005.bad-date", "From: e@x\nDate: 31 Foo 20xx 99:99:99 +9999\n\nbody\n"},
        {"1700000006.no-from", "To: me@x\nDate: Tue, 14 Nov 2023 22:13:20 +0000\n\nbody\n"},
        {"1700000007.charset", "From: =?x-unknown-charset?B?SGFsbG8=?= <f@x>\n\nbody\n"},
        {"1700000008.empty", ""},
        {"1700000009.crlf", "From: g@x\r\nTo: me@x\r\n\r\nbody\r\n"},
        {"1700000010.latin1", "From: J\xFCrgen <h@x>\n\nbody\n"},
    };
    for (const auto& [name, bytes] : messages) {
        // The leading numbers rise with the position in the array, so walked[i] belongs to
        // messages[i].
        WriteFile(Root() / "cur" / (name + ":2,S"), bytes);
    }
    const std::unique_ptr<Folder> folder = OpenMaildirFolder(Root());
    ASSERT_NE(folder, nullptr);
    const std::vector<Walked> walked = WalkFolder(*folder);
    ASSERT_EQ(walked.size(), std::size(messages));
    for (const Walked& one : walked) {
        EXPECT_TRUE(one.opened) << one.entry;
        // A warning is acceptable, since several of these messages lack properties; an error is
        // not.
        EXPECT_NE(one.result, PropsResult::Error) << one.entry;
        // The limit is in UTF-16 units, so the UTF-8 text is converted before it is measured.
        EXPECT_LE(Utf8ToUtf16(one.displayTo).size(), kMailTextMaxUnits) << one.entry;
        // Matters for the second message, whose From: has a NUL in the address. What is left of
        // that address is not fixed here.
        EXPECT_EQ(one.senderAddress.find('\0'), std::string::npos) << one.entry;
    }
    EXPECT_EQ(walked[0].senderAddress, "a@x");
    // Comes from Date:, as the name would give 1700000001.
    EXPECT_EQ(walked[0].time, Unix(1700000000));
    EXPECT_EQ(walked[2].senderAddress, "c@x");
    EXPECT_EQ(walked[3].senderAddress, "d@x");
    // Only the first 18 characters are compared, two names and their separator, because where the
    // text ends depends on the limit.
    EXPECT_EQ(walked[3].displayTo.substr(0, 18), "Person 0; Person 1");
    EXPECT_EQ(walked[4].senderAddress, "e@x");
    EXPECT_EQ(walked[4].time, Unix(1700000005)); // the unparsable Date: gives way to the name's time
    EXPECT_EQ(walked[5].senderAddress, "");
    EXPECT_EQ(walked[5].displayTo, "me@x");
    // The name in an unknown charset must not cost the address that follows it.
    EXPECT_EQ(walked[6].senderAddress, "f@x");
    EXPECT_EQ(walked[7].senderAddress, "");
    // An empty file still gives a row, with the time from its name.
    EXPECT_EQ(walked[7].time, Unix(1700000008));
    EXPECT_EQ(walked[8].senderAddress, "g@x");
    // The header holds the single raw byte 0xFC, which is not valid UTF-8; the name has to come
    // out as proper UTF-8 all the same.
    EXPECT_EQ(walked[9].senderName, "Jürgen");
}

} // namespace
