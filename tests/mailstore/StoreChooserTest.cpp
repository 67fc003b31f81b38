// SPDX-License-Identifier: GPL-3.0-or-later
// What the desktop program's store chooser stands on: the setting file written (its modes, a
// replacement never half done, read back as written, several stores in their order and the folders
// line) and removed; why a named folder or file is no
// store (missing, not a folder, no cur/ or new/, permission denied for an ordinary user); the list of
// every store found, the chosen one marked; and a picked folder checked before it is saved.
#include "ClawsFixtures.h"
#include "MailstoreTestSupport.h"

#include "mailstore/PathProblem.h"
#include "mailstore/StoreCandidates.h"
#include "mailstore/StoreProblem.h"
#include "mailstore/StoreSetting.h"
#include "mailstore/StoreSettingWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace mailstore;
using namespace mailtest;

namespace {

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> FilesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// PathProblem as an ordinary user sees it: root reads every folder, so the check runs in a child
// process that has become the user nobody.
std::string PathProblemAsNobody(const fs::path& path, PathShape shape) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return "pipe failed";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        const std::string problem = PathProblem(path, shape);
        const ssize_t written = ::write(fds[1], problem.data(), problem.size());
        ::_exit(written == static_cast<ssize_t>(problem.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    std::string problem;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        problem.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? problem : "child failed";
}

// ---- the setting file ----------------------------------------------------------------------------------

// Every kind the chooser writes reads back as the same location, from a file of mode 0600 in a
// folder of 0700 that the writer made; the temporary file is gone.
TEST(StoreSettingWriterTest, WritesWhatTheReaderReadsBackOwnerOnly) {
    TempDir dir;
    const Environment environment = FakeEnvironment({{"XDG_CONFIG_HOME", (dir.path() / "config").string()}});
    ImapAccount tls;
    tls.user = "ann@example.org";
    tls.host = "mail.example.org";
    tls.port = 993;
    tls.caFile = dir.path() / "ca files/home-ca.pem";
    ImapAccount plain;
    plain.security = ImapAccount::Security::Plain;
    plain.user = "ann";
    plain.host = "::1";
    plain.port = 1143;
    const StoreLocation locations[] = {
        {StoreLocation::Kind::Maildir, dir.path() / "Mail dir"},
        {StoreLocation::Kind::Mbox, dir.path() / "inbox", dir.path() / "sent"},
        {StoreLocation::Kind::Mh, dir.path() / "Mail"},
        {StoreLocation::Kind::MboxDir, dir.path() / "mail"},
        {StoreLocation::Kind::Imap, {}, {}, tls},
        {StoreLocation::Kind::Imap, {}, {}, plain},
    };
    const fs::path file = dir.path() / "config/quillet/store";
    for (const StoreLocation& location : locations) {
        SCOPED_TRACE(DescribeStoreLocation(location));
        std::string error;
        ASSERT_TRUE(WriteStoreSetting(environment, location, error)) << error;
        StoreLocation read;
        ASSERT_EQ(ReadStoreSetting(environment, read, error), SettingState::Valid) << error;
        EXPECT_EQ(read, location);
        EXPECT_EQ(ModeOf(file), 0600u);
        EXPECT_EQ(ModeOf(file.parent_path()), 0700u);
        EXPECT_EQ(FilesIn(file.parent_path()), std::vector<std::string>{"store"});
    }

    // A folder of the user's that others may read is closed when the setting is written into it.
    fs::permissions(file.parent_path(), fs::perms(0755));
    std::string error;
    ASSERT_TRUE(WriteStoreSetting(environment, locations[0], error)) << error;
    EXPECT_EQ(ModeOf(file.parent_path()), 0700u);

    ASSERT_TRUE(RemoveStoreSetting(environment, error)) << error;
    EXPECT_FALSE(fs::exists(file));
    StoreLocation read;
    EXPECT_EQ(ReadStoreSetting(environment, read, error), SettingState::Absent);
    // Removing what is not there is what "Find it automatically" asks twice.
    EXPECT_TRUE(RemoveStoreSetting(environment, error)) << error;
}

// A write that fails says why with the system's words and leaves the old setting and no stray file.
TEST(StoreSettingWriterTest, AFailedWriteKeepsTheOldSetting) {
    TempDir dir;
    const Environment environment = FakeEnvironment({{"XDG_CONFIG_HOME", dir.path().string()}});
    const StoreLocation location(StoreLocation::Kind::Maildir, dir.path() / "Maildir");
    std::string error;

    // The setting's place is a folder: the rename cannot replace it.
    fs::create_directories(dir.path() / "quillet/store/inside");
    EXPECT_FALSE(WriteStoreSetting(environment, location, error));
    EXPECT_NE(error.find("cannot replace " + (dir.path() / "quillet/store").string() + ": "), std::string::npos)
        << error;
    EXPECT_EQ(FilesIn(dir.path() / "quillet"), std::vector<std::string>{"store"});
    EXPECT_FALSE(RemoveStoreSetting(environment, error));
    EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
    fs::remove_all(dir.path() / "quillet");

    // The folder above is a file: there is nowhere to write.
    WriteFile(dir.path() / "quillet", "not a folder");
    EXPECT_FALSE(WriteStoreSetting(environment, location, error));
    EXPECT_EQ(error, "cannot use the folder " + (dir.path() / "quillet").string() + ": Not a directory");
    EXPECT_EQ(ReadFile(dir.path() / "quillet"), "not a folder");
}

// Several stores are written one location line each in their order, with their entries, and read back
// as the stores a run reads, summed, with the folders chosen; one store read with its Inbox and Sent
// folder is written byte for byte as before several were possible.
TEST(StoreSettingWriterTest, SeveralStoresAndTheFoldersReadBackInTheirOrder) {
    TempDir dir;
    const Environment environment = FakeEnvironment({{"XDG_CONFIG_HOME", dir.path().string()}});
    const fs::path& d = dir.path();
    ImapAccount work;
    work.user = "ann@example.org";
    work.host = "imap.example.org";
    work.caFile = d / "ca.pem";
    // Written by hand into the file before; kept when the chooser rewrites it.
    work.passwordCommand = "pass show mail/work";
    const StoreLocation maildir(StoreLocation::Kind::Maildir, d / "Maildir");
    const StoreLocation mboxDir(StoreLocation::Kind::MboxDir, d / "mail");
    const StoreLocation imap(StoreLocation::Kind::Imap, {}, {}, work);
    const std::string head = "# The mail store Quillet reads; written by its store chooser.\n";
    const std::string heads = "# The mail stores Quillet reads, summed in this order; written by its store chooser.\n";
    struct Case {
        const char* name;
        std::vector<StoreLocation> locations;
        FolderScope folders;
        std::string text;
    };
    const Case cases[] = {
        {"one store, Inbox and Sent",
         {maildir},
         FolderScope::InboxAndSent,
         head + "maildir:" + (d / "Maildir").string() + "\n"},
        {"one store, every folder",
         {maildir},
         FolderScope::All,
         head + "folders = all\nmaildir:" + (d / "Maildir").string() + "\n"},
        {"three stores in the order given, every folder",
         {imap, mboxDir, maildir},
         FolderScope::All,
         heads + "folders = all\nimap://ann@example.org@imap.example.org:993\nca-file = " + (d / "ca.pem").string() +
             "\npassword-command = pass show mail/work\nmbox-dir:" + (d / "mail").string() +
             "\nmaildir:" + (d / "Maildir").string() + "\n"},
        {"two stores, Inbox and Sent",
         {maildir, mboxDir},
         FolderScope::InboxAndSent,
         heads + "maildir:" + (d / "Maildir").string() + "\nmbox-dir:" + (d / "mail").string() + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StoreSettingText(c.locations, c.folders), c.text);
        std::string error;
        ASSERT_TRUE(WriteStoreSettings(environment, c.locations, c.folders, error)) << error;
        EXPECT_EQ(ReadFile(d / "quillet/store"), c.text);
        EXPECT_EQ(ModeOf(d / "quillet/store"), 0600u);
        std::vector<StoreLocation> read;
        FolderScope folders = FolderScope::InboxAndSent;
        ASSERT_EQ(ReadStoreSettings(environment, read, error, nullptr, &folders), SettingState::Valid) << error;
        EXPECT_EQ(read, c.locations);
        EXPECT_EQ(folders, c.folders);
        // What a run then reads: each store in turn, with the folders chosen.
        const std::vector<StoreChoice> choices = ChooseStores(environment);
        ASSERT_EQ(choices.size(), c.locations.size());
        for (std::size_t i = 0; i < choices.size(); ++i) {
            EXPECT_EQ(choices[i].location, c.locations[i]) << i;
        }
        EXPECT_EQ(ChosenFolderScope(environment), c.folders);
    }
    // The single-store text is the one of before.
    EXPECT_EQ(StoreSettingText(std::vector{maildir}, FolderScope::InboxAndSent), StoreSettingText(maildir));
}

// "Every folder" of the store found automatically is a setting of the folders line alone: it names no
// store, so a run reads the store the discovery finds (here ~/Maildir, and KMail's local folders once
// ~/Maildir is gone) with every folder; back to the Inbox and Sent folder the file is removed. A reader
// of one store is told there is none, and a location line beside it makes it a setting as before.
TEST(StoreSettingWriterTest, EveryFolderOfTheStoreFoundAutomaticallyNamesNoStore) {
    TempDir home;
    const fs::path& h = home.path();
    testsupport::MakeMaildirWithSent(h / "Maildir");
    const fs::path kmail = h / ".local/share/local-mail";
    MakeMaildirFolder(kmail / "inbox");
    const Environment environment =
        FakeEnvironment({{"HOME", h.string()}, {"XDG_CONFIG_HOME", (h / "config").string()}});
    const fs::path file = h / "config/quillet/store";
    std::string error;
    ASSERT_TRUE(WriteFoundStoreSetting(environment, FolderScope::All, error)) << error;
    EXPECT_EQ(ReadFile(file), "# Quillet reads the mail store it finds by itself, every folder of it; written by its "
                              "store chooser.\nfolders = all\n");
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(FilesIn(file.parent_path()), std::vector<std::string>{"store"});
    std::vector<StoreLocation> read{StoreLocation(StoreLocation::Kind::Maildir, "/stale")};
    FolderScope folders = FolderScope::InboxAndSent;
    ASSERT_EQ(ReadStoreSettings(environment, read, error, nullptr, &folders), SettingState::Valid) << error;
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(folders, FolderScope::All);
    StoreLocation one;
    EXPECT_EQ(ReadStoreSetting(environment, one, error), SettingState::Absent);
    EXPECT_EQ(NamedStoreLocation(environment), std::nullopt);
    EXPECT_EQ(ChosenFolderScope(environment), FolderScope::All);
    for (const auto& [found, origin] : {std::pair{h / "Maildir", "~/Maildir"}, std::pair{kmail, "kmail"}}) {
        SCOPED_TRACE(origin);
        const std::vector<StoreChoice> choices = ChooseStores(environment);
        ASSERT_EQ(choices.size(), 1u);
        EXPECT_EQ(choices[0].location, std::nullopt);
        ASSERT_TRUE(choices[0].found.has_value()) << choices[0].problem;
        EXPECT_EQ(choices[0].found->inbox, found);
        EXPECT_EQ(choices[0].origin, origin);
        EXPECT_TRUE(choices[0].problem.empty()) << choices[0].problem;
        fs::remove_all(h / "Maildir");
    }
    // The chooser's list marks the store found, as with no setting at all.
    const std::vector<StoreCandidate> list = ListStoreCandidates(environment);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].origin, "kmail");
    EXPECT_TRUE(list[0].chosen);

    // With a location line the folders line goes with that store, as before.
    WriteFile(file, "folders = all\nmaildir:" + kmail.string() + "\n");
    ASSERT_EQ(ReadStoreSettings(environment, read, error, nullptr, &folders), SettingState::Valid) << error;
    EXPECT_EQ(read, std::vector{StoreLocation(StoreLocation::Kind::Maildir, kmail)});
    EXPECT_EQ(ChooseStores(environment).front().origin, file.string());

    ASSERT_TRUE(WriteFoundStoreSetting(environment, FolderScope::All, error)) << error;
    ASSERT_TRUE(WriteFoundStoreSetting(environment, FolderScope::InboxAndSent, error)) << error;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(ReadStoreSettings(environment, read, error, nullptr, &folders), SettingState::Absent);
    EXPECT_EQ(ChosenFolderScope(environment), FolderScope::InboxAndSent);
    EXPECT_TRUE(WriteFoundStoreSetting(environment, FolderScope::InboxAndSent, error)) << error;
}

// What cannot be written as asked is refused before the file is touched, and so is a write that
// fails on the way (here the file-size limit, which holds for root too): the old setting stays
// byte for byte, and no temporary file is left.
TEST(StoreSettingWriterTest, ASettingOfSeveralThatCannotBeWrittenKeepsTheOldOne) {
    TempDir dir;
    const Environment environment = FakeEnvironment({{"XDG_CONFIG_HOME", dir.path().string()}});
    const fs::path& d = dir.path();
    const StoreLocation a(StoreLocation::Kind::Maildir, d / "a");
    const StoreLocation b(StoreLocation::Kind::MboxDir, d / "b");
    std::string error;
    ASSERT_TRUE(WriteStoreSettings(environment, {a}, FolderScope::InboxAndSent, error)) << error;
    const std::string old = ReadFile(d / "quillet/store");
    struct Case {
        const char* name;
        std::vector<StoreLocation> locations;
        std::string error;
    };
    const Case cases[] = {
        {"no store at all", {}, "no store to read"},
        {"a store twice", {a, b, a}, "is named twice"},
        {"a line break in a path",
         {a, StoreLocation(StoreLocation::Kind::Maildir, d / "one\nmaildir:/etc")},
         "the setting cannot be written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(WriteStoreSettings(environment, c.locations, FolderScope::All, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(ReadFile(d / "quillet/store"), old);
        EXPECT_EQ(FilesIn(d / "quillet"), std::vector<std::string>{"store"});
    }

    // The temporary file cannot be written whole: in a child, so that the limit ends with it.
    const pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16, 16};
        std::string why;
        const bool refused = ::setrlimit(RLIMIT_FSIZE, &limit) == 0 &&
                             !WriteStoreSettings(environment, {a, b}, FolderScope::All, why) &&
                             why.find("cannot write ") == 0 && why.find("File too large") != std::string::npos;
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadFile(d / "quillet/store"), old);
    EXPECT_EQ(FilesIn(d / "quillet"), std::vector<std::string>{"store"});
}

// ---- why a named path is no store -------------------------------------------------------------------

TEST(PathProblemTest, TellsWhyAPathIsNoStore) {
    TempDir dir;
    const fs::path& d = dir.path();
    MakeMaildirFolder(d / "maildir");
    MakeMaildirFolder(d / "only-cur", false);
    fs::create_directories(d / "plain folder");
    WriteFile(d / "file", "From x\n");
    struct Case {
        fs::path path;
        PathShape shape;
        std::string problem;
    };
    const Case cases[] = {
        {d / "maildir", PathShape::Maildir, ""},
        {d / "only-cur", PathShape::Maildir, ""},
        {d / "NoSuch", PathShape::Maildir, "no such folder"},
        {d / "NoSuch", PathShape::File, "no such file"},
        {d / "file/inner", PathShape::Folder, "no such folder (a part of the path is a file)"},
        {d / "plain folder", PathShape::Maildir, "not a Maildir (no cur/ or new/)"},
        {d / "plain folder", PathShape::Folder, ""},
        {d / "plain folder", PathShape::File, "a folder, not a file"},
        {d / "file", PathShape::Maildir, "not a folder"},
        {d / "file", PathShape::File, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PathProblem(c.path, c.shape), c.problem) << c.path;
    }
}

// Permission denied is the system's own text, for the folder itself and for its cur/.
TEST(PathProblemTest, PermissionDeniedForAnOrdinaryUser) {
    TempDir dir;
    const fs::path& d = dir.path();
    // The user nobody must reach the test's folder to be refused inside it.
    fs::permissions(d, fs::perms(0755));
    MakeMaildirFolder(d / "closed");
    fs::permissions(d / "closed", fs::perms(0700));
    MakeMaildirFolder(d / "closed-cur");
    fs::permissions(d / "closed-cur", fs::perms(0755));
    fs::permissions(d / "closed-cur/cur", fs::perms(0700));
    WriteFile(d / "closed-file", "From x\n");
    fs::permissions(d / "closed-file", fs::perms(0600));
    if (::geteuid() != 0 && ::access((d / "closed").c_str(), R_OK) == 0) {
        GTEST_SKIP() << "this user reads every folder";
    }
    EXPECT_EQ(PathProblemAsNobody(d / "closed", PathShape::Maildir), "cannot be read: Permission denied");
    EXPECT_EQ(PathProblemAsNobody(d / "closed-cur", PathShape::Maildir), "cur/ cannot be read: Permission denied");
    EXPECT_EQ(PathProblemAsNobody(d / "closed-file", PathShape::File), "cannot be read: Permission denied");
    EXPECT_EQ(PathProblemAsNobody(d / "closed/new", PathShape::Maildir), "cannot be read: Permission denied");
}

TEST(PathProblemTest, ShownPathAbbreviatesTheHomeFolder) {
    const fs::path home = "/home/ann";
    EXPECT_EQ(ShownPath("/home/ann/Maildir", home), "~/Maildir");
    EXPECT_EQ(ShownPath("/home/ann", home), "~");
    EXPECT_EQ(ShownPath("/home/anne/Maildir", home), "/home/anne/Maildir");
    EXPECT_EQ(ShownPath("/srv/mail", home), "/srv/mail");
    EXPECT_EQ(ShownPath("/home/ann/Maildir", std::nullopt), "/home/ann/Maildir");
    EXPECT_EQ(ShownPath("/home/ann/Maildir", fs::path("/")), "/home/ann/Maildir");
}

// ---- the list of stores ------------------------------------------------------------------------------

// Every store found is listed, each mail client's and not only the one used last, in the discovery's
// order, with its Inbox and Sent folder; the one a run reads is marked, and a setting file moves the
// mark to the store it names, listed first.
TEST(StoreCandidatesTest, ListsEveryStoreFoundAndMarksTheChosenOne) {
    TempDir home;
    const fs::path& h = home.path();
    testsupport::MakeMaildirWithSent(h / "Maildir");
    const fs::path kmail = h / ".local/share/local-mail";
    MakeMaildirFolder(kmail / "inbox");
    MakeMaildirFolder(kmail / "sent-mail");
    WriteFile(h / ".claws-mail/folderlist.xml", std::string(kClawsFolderList));
    WriteFile(h / ".claws-mail/accountrc", ClawsAccountText(1, true));
    const fs::path claws = h / "Mail";
    WriteFile(claws / "inbox/1", Mail("welcome@claws.example", "me@x", "Tue, 14 Nov 2023 22:13:20 +0000"));
    fs::create_directories(claws / "sent");
    // Claws Mail used before KMail: the clients are listed as a run tries them, the one used last first.
    for (const fs::path& p : {claws / "inbox", claws / "sent"}) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(10));
    }
    fs::create_directories(h / "dbox/mailboxes/INBOX/dbox-Mails");
    const fs::path spool = h / "spool";
    WriteFile(spool, "");
    const Environment environment =
        FakeEnvironment({{"HOME", h.string()}, {"MAIL", spool.string()}, {"XDG_CONFIG_HOME", (h / "config").string()}});

    std::vector<StoreCandidate> list = ListStoreCandidates(environment);
    std::vector<std::string> origins;
    for (const StoreCandidate& c : list) {
        origins.push_back(c.origin);
    }
    // ~/Mail is Claws Mail's MH root and the rule of MH folders finds it again: listed once. The rule of
    // mbox folders takes ~/Mail with the MAIL spool as its Inbox: another store.
    EXPECT_EQ(origins, (std::vector<std::string>{"~/Maildir", "kmail", "claws-mail", "~/mail or ~/Mail (mbox files)",
                                                 "Dovecot sdbox or mdbox (~/dbox, ~/mdbox, ~/sdbox)", "MAIL"}));
    ASSERT_EQ(list.size(), 6u);
    EXPECT_TRUE(list[0].chosen);
    EXPECT_EQ(list[0].kind, "Maildir");
    EXPECT_EQ(list[0].inbox, h / "Maildir");
    EXPECT_EQ(list[0].sent, h / "Maildir/.Sent");
    EXPECT_EQ(list[0].location, StoreLocation(StoreLocation::Kind::Maildir, h / "Maildir"));
    EXPECT_TRUE(list[0].lastUsed.has_value());
    EXPECT_EQ(list[1].inbox, kmail / "inbox");
    EXPECT_EQ(list[1].sent, kmail / "sent-mail");
    EXPECT_EQ(list[2].kind, "MH");
    EXPECT_EQ(list[2].inbox, claws / "inbox");
    EXPECT_EQ(list[2].location, StoreLocation(StoreLocation::Kind::Mh, claws));
    EXPECT_EQ(list[3].location, StoreLocation(StoreLocation::Kind::MboxDir, claws));
    EXPECT_NE(list[4].problem.find("not read"), std::string::npos);
    EXPECT_FALSE(list[4].location.has_value());
    EXPECT_TRUE(list[5].sent.empty());
    EXPECT_EQ(list[5].location, StoreLocation(StoreLocation::Kind::Mbox, spool));
    for (std::size_t i = 1; i < list.size(); ++i) {
        EXPECT_FALSE(list[i].chosen) << list[i].origin;
    }

    // KMail's store chosen: the setting file names it, it comes first and is marked; listed once.
    std::string error;
    ASSERT_TRUE(WriteStoreSetting(environment, *list[1].location, error)) << error;
    list = ListStoreCandidates(environment);
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list[0].origin, (h / "config/quillet/store").string());
    EXPECT_EQ(list[0].inbox, kmail / "inbox");
    EXPECT_TRUE(list[0].chosen);
    EXPECT_TRUE(list[0].problem.empty()) << list[0].problem;
    for (std::size_t i = 1; i < list.size(); ++i) {
        EXPECT_FALSE(list[i].chosen) << list[i].origin;
    }
}

// A setting of several stores lists each of them first, in the file's order, each marked as read; each
// opened store says whether it lists its folders (a Maildir does), as the store itself answers.
TEST(StoreCandidatesTest, ASettingOfSeveralStoresListsEachMarked) {
    TempDir home;
    const fs::path& h = home.path();
    testsupport::MakeMaildirWithSent(h / "Maildir");
    WriteFile(h / "mail/inbox", "");
    WriteFile(h / "mail/Sent", "");
    WriteFile(h / "spool/in", "");
    WriteFile(h / "spool/out", "");
    const Environment environment =
        FakeEnvironment({{"HOME", h.string()}, {"XDG_CONFIG_HOME", (h / "config").string()}});
    const std::vector<StoreLocation> setting = {
        {StoreLocation::Kind::Mbox, h / "spool/in", h / "spool/out"},
        {StoreLocation::Kind::Maildir, h / "Maildir"},
        {StoreLocation::Kind::MboxDir, h / "mail"},
    };
    std::string error;
    ASSERT_TRUE(WriteStoreSettings(environment, setting, FolderScope::All, error)) << error;
    const std::vector<StoreCandidate> list = ListStoreCandidates(environment);
    ASSERT_GE(list.size(), 4u);
    for (std::size_t i = 0; i < setting.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].location, setting[i]);
        EXPECT_EQ(list[i].origin, (h / "config/quillet/store").string());
        EXPECT_TRUE(list[i].chosen);
        EXPECT_TRUE(list[i].problem.empty()) << list[i].problem;
        ASSERT_TRUE(list[i].listsFolders.has_value());
        std::vector<FolderEntry> folders;
        EXPECT_EQ(*list[i].listsFolders, OpenStoreAt(setting[i])->ListFolders(folders));
    }
    EXPECT_EQ(list[1].listsFolders, true);
    EXPECT_EQ(list[2].listsFolders, true);
    // The same ~/Maildir found by the discovery is listed again, not marked.
    EXPECT_EQ(list[3].origin, "~/Maildir");
    EXPECT_FALSE(list[3].chosen);
}

// Two mbox files mutt's settings name are found with every folder of mutt's folder (and the addresses
// mutt's settings name), which their name in the setting, an mbox pair, does not keep: the candidate
// says so, and names the folder of mbox files that lists them. A store whose name opens the very store
// found says nothing more.
TEST(StoreCandidatesTest, MuttsTwoMboxFilesListTheirFoldersOnlyAsTheStoreFound) {
    TempDir home;
    const fs::path& h = home.path();
    // Not in ~/mail or ~/Mail, which a rule of its own would find as a folder of mbox files.
    const fs::path post = h / "post";
    WriteFile(post / "inbox", "");
    WriteFile(post / "sent", "");
    WriteFile(post / "archive", "");
    WriteFile(h / ".muttrc", "set folder=~/post spoolfile=+inbox record=+sent\nset from=ann@example.org\n");
    const Environment environment =
        FakeEnvironment({{"HOME", h.string()}, {"XDG_CONFIG_HOME", (h / "config").string()}});
    std::vector<StoreCandidate> list = ListStoreCandidates(environment);
    ASSERT_EQ(list.size(), 1u);
    const StoreCandidate& mutt = list[0];
    EXPECT_TRUE(mutt.chosen);
    EXPECT_TRUE(mutt.problem.empty()) << mutt.problem;
    EXPECT_EQ(mutt.location, StoreLocation(StoreLocation::Kind::Mbox, post / "inbox", post / "sent"));
    EXPECT_EQ(mutt.listsFolders, true);
    EXPECT_EQ(mutt.namedListsFolders, false);
    EXPECT_EQ(mutt.everyFolderStore, "mbox-dir:" + post.string());

    // ~/Maildir before it: its name is the store itself.
    testsupport::MakeMaildirWithSent(h / "Maildir");
    list = ListStoreCandidates(environment);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].origin, "~/Maildir");
    EXPECT_EQ(list[0].listsFolders, true);
    EXPECT_EQ(list[0].namedListsFolders, std::nullopt);
    EXPECT_EQ(list[0].everyFolderStore, "");
    EXPECT_EQ(list[1].namedListsFolders, false);
}

// A picked folder is checked as a Maildir, an MH mail root, then a folder of mbox files; anything else
// is told, and nothing is offered to be saved.
TEST(StoreCandidatesTest, ChecksAPickedFolder) {
    TempDir dir;
    const fs::path& d = dir.path();
    testsupport::MakeMaildirWithSent(d / "maildir");
    fs::create_directories(d / "mh/inbox");
    WriteFile(d / "mh/inbox/1", Mail("a@x", "me@x", "Tue, 14 Nov 2023 22:13:20 +0000"));
    fs::create_directories(d / "mh/sent");
    WriteFile(d / "mh/sent/1", Mail("me@x", "a@x", "Tue, 14 Nov 2023 22:13:20 +0000"));
    WriteFile(d / "mbox/inbox", "");
    WriteFile(d / "mbox/Sent", "");
    fs::create_directories(d / "empty");
    struct Case {
        fs::path folder;
        std::optional<StoreLocation::Kind> kind;
        fs::path inbox, sent;
        std::string problem;
    };
    const Case cases[] = {
        {d / "maildir", StoreLocation::Kind::Maildir, d / "maildir", d / "maildir/.Sent", ""},
        {d / "mh", StoreLocation::Kind::Mh, d / "mh/inbox", d / "mh/sent", ""},
        {d / "mbox", StoreLocation::Kind::MboxDir, d / "mbox/inbox", d / "mbox/Sent", ""},
        {d / "empty", std::nullopt, {}, {}, "neither a Maildir"},
        {d / "NoSuch", std::nullopt, {}, {}, "no such folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string());
        const StoreCandidate candidate = CheckStoreFolder(c.folder);
        EXPECT_EQ(candidate.location ? std::optional(candidate.location->kind) : std::nullopt, c.kind);
        EXPECT_EQ(candidate.inbox, c.inbox);
        EXPECT_EQ(candidate.sent, c.sent);
        EXPECT_EQ(candidate.problem.substr(0, c.problem.size()), c.problem) << candidate.problem;
        EXPECT_EQ(candidate.problem.empty(), c.problem.empty()) << candidate.problem;
    }
}

} // namespace

namespace {

// ---- why a store cannot be used, and the discovery going on past it -----------------------------------

struct Opened {
    std::unique_ptr<Store> store;
    std::vector<SkippedStore> skipped;
    std::string problem;
    std::vector<std::string> places;
};

Opened OpenAsARunWould(const Environment& environment) {
    TakeStoreProblem();
    Opened opened;
    const StoreChoice choice = ChooseStore(environment);
    opened.store = OpenChosenStore(choice, environment, opened.skipped);
    opened.problem = TakeStoreProblem().value_or(StoreProblem{}).message;
    if (!choice.problem.empty()) {
        opened.problem = choice.problem;
    }
    opened.places = DescribeDefaultSearch(environment);
    return opened;
}

bool HasPlace(const Opened& opened, const std::string& place) {
    return std::find(opened.places.begin(), opened.places.end(), place) != opened.places.end();
}

// A variable or a folder that names a store that is not there is told with why, and the next store in
// the order is read: a run does not end at the first store it cannot use.
TEST(StoreProblemsTest, APlaceThatCannotBeUsedSaysWhyAndTheNextIsRead) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path kmail = home / ".local/share/local-mail";
    MakeMaildirFolder(kmail / "inbox");
    MakeMaildirFolder(kmail / "sent-mail");
    fs::create_directories(home / "NotMaildir/Sent");
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        bool homeMaildirIsPlain; // ~/Maildir there, without cur/ or new/
        std::vector<SkippedStore> skipped;
        std::string place; // the line of the places looked at, with why
    };
    const Case cases[] = {
        {"MAILDIR names no folder",
         {{"MAILDIR", (home / "NoSuch").string()}},
         false,
         {{"MAILDIR (~/NoSuch)", "no such folder"}},
         "MAILDIR (~/NoSuch): no such folder"},
        {"MAILDIR names a folder that is no Maildir",
         {{"MAILDIR", (home / "NotMaildir").string()}},
         false,
         {{"MAILDIR (~/NotMaildir)", "not a Maildir (no cur/ or new/)"}},
         "MAILDIR (~/NotMaildir): not a Maildir (no cur/ or new/)"},
        {"~/Maildir is no Maildir",
         {},
         true,
         {{"~/Maildir", "not a Maildir (no cur/ or new/)"}},
         "~/Maildir (" + (home / "Maildir").string() + "): not a Maildir (no cur/ or new/)"},
        {"MAIL names no file", {{"MAIL", (home / "spool").string()}}, false, {}, "MAIL (~/spool): no such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home / "Maildir");
        if (c.homeMaildirIsPlain) {
            fs::create_directories(home / "Maildir/stuff");
        }
        std::map<std::string, std::string> variables = c.variables;
        variables["HOME"] = home.string();
        variables["XDG_CONFIG_HOME"] = (dir.path() / "config").string();
        const Opened opened = OpenAsARunWould(FakeEnvironment(variables));
        ASSERT_NE(opened.store, nullptr) << opened.problem;
        EXPECT_EQ(opened.store->Info().inbox, kmail / "inbox");
        EXPECT_EQ(opened.skipped, c.skipped);
        EXPECT_TRUE(HasPlace(opened, c.place)) << ::testing::PrintToString(opened.places);
        EXPECT_EQ(opened.problem, "");
    }
}

// A setting that names what is not there says so with the line as written, and the way out is the
// file or the chooser, never a variable the setting overrides; nothing else is read.
TEST(StoreProblemsTest, ASettingThatCannotBeUsedNamesItsLineAndNeverMaildir) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    testsupport::MakeMaildirWithSent(home / "Maildir");
    // The location's "~/" is the process's home folder, as when the user wrote the file.
    const char* const savedHome = std::getenv("HOME");
    const std::string restoreHome = savedHome != nullptr ? savedHome : "";
    ::setenv("HOME", home.c_str(), 1);
    struct Case {
        const char* name;
        std::string file;
        std::string problem;
    };
    const Case cases[] = {
        {"a folder misspelt", "maildir:~/Maildr\n",
         "maildir:~/Maildr (from ~/.config/quillet/store, line 1): no such folder; correct that line, or choose "
         "another store"},
        {"after comments, a folder that is no Maildir", "# mine\n\nmaildir:~/Maildir/.Sent/cur\n",
         "maildir:~/Maildir/.Sent/cur (from ~/.config/quillet/store, line 3): not a Maildir (no cur/ or new/); "
         "correct that line, or choose another store"},
        {"an mbox file that is not there", "mbox:~/inbox.mbox\n",
         "mbox:~/inbox.mbox (from ~/.config/quillet/store, line 1): no such file; correct that line, or choose "
         "another store"},
        {"no location at all", "maildr:~/Maildir\n", "correct the line shown, or choose another store"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(home / ".config/quillet/store", c.file);
        const Opened opened = OpenAsARunWould(FakeEnvironment({{"HOME", home.string()}}));
        EXPECT_EQ(opened.store, nullptr);
        EXPECT_TRUE(opened.skipped.empty());
        EXPECT_NE(opened.problem.find(c.problem), std::string::npos) << opened.problem;
        EXPECT_EQ(opened.problem.find("MAILDIR"), std::string::npos) << opened.problem;
    }
    ::setenv("HOME", restoreHome.c_str(), 1);
}

} // namespace
