// SPDX-License-Identifier: GPL-3.0-or-later
// The folders of a Thunderbird account a count of every folder reads, by where Thunderbird keeps their
// flags: panacea.dat (the folder cache of a Thunderbird before 115) where folderCache.json is missing,
// matched by the summaries' paths also through a link; folderCache.json alone where both are there;
// the summaries' folder-info rows and the names where the cache cannot be read.
#include "MailstoreTestSupport.h"

#include "mailstore/clients/ThunderbirdFolders.h"

#include <gtest/gtest.h>

using namespace mailstore;
using namespace mailtest;

namespace {

std::string Mbox(std::string_view from) {
    return "From - Tue Nov 14 22:13:20 2023\nFrom: " + std::string(from) +
           "\nTo: me@example.org\nDate: Tue, 14 Nov 2023 22:13:20 +0000\n\nbody\n\n";
}

std::vector<std::string> Listed(const ThunderbirdFolderTree& tree) {
    std::vector<FolderEntry> folders;
    EXPECT_TRUE(ListThunderbirdFolders(tree, folders));
    std::vector<std::string> names;
    for (const FolderEntry& folder : folders) {
        names.push_back(folder.name);
    }
    return names;
}

TEST(ThunderbirdFoldersTest, FlagsComeFromPanaceaDatWhereFolderCacheJsonIsMissing) {
    TempDir dir;
    const fs::path profile = dir.path() / "profile";
    const fs::path server = profile / "Mail" / "Local Folders";
    // Folders whose names say nothing of what Thunderbird made them, one that sounds like Junk but is
    // mail, and a saved search whose summary holds the rows it found.
    for (const char* name : {"Inbox", "Archives", "Bin of Old Stuff", "Bin of Old Stuff.sbd/Kept", "Unwanted",
                             "Spam Research", "Trash", "Notes", "Old drafts"}) {
        WriteFile(server / name, Mbox("a@example.org"));
    }
    WriteFile(server / "Unread.msf", testsupport::MsfText({{1, "a@example.org", "me@example.org", 1700000000}}));
    // A folder panacea.dat does not know, marked Drafts in its summary's folder-info row alone.
    std::string drafts = testsupport::MsfText({});
    drafts.replace(drafts.find("[1(^A1^80)]"), 11, "[1(^A1^80)(^88=404)]");
    WriteFile(server / "Old drafts.msf", drafts);
    // Keyed by the paths Thunderbird opened the profile by: through a link to it.
    const fs::path link = dir.path() / "linked-profile";
    fs::create_directory_symlink(profile, link);
    const auto key = [&](const fs::path& base, std::string_view folder) {
        return (base / "Mail" / "Local Folders" / folder).string() + ".msf";
    };
    const auto panacea = [&](const fs::path& base) {
        return testsupport::PanaceaDatText({{key(base, "Inbox"), 0x1004},
                                            {key(base, "Archives"), 0x4004},
                                            {key(base, "Bin of Old Stuff"), 0x104},
                                            {key(base, "Bin of Old Stuff.sbd/Kept"), 0x4},
                                            {key(base, "Unwanted"), 0x40000004},
                                            {key(base, "Unread"), 0x24},
                                            {key(base, "Spam Research"), 0x4}});
    };
    const std::string json = R"({")" + key(profile, "Unwanted") + R"(": {"flags": 1073741828}})";

    const std::vector<std::string> byPanacea = {"Archives", "Inbox", "Notes", "Spam Research"};
    // Without the cache: the summary's row for "Old drafts", the names for "Trash"; the rest is read.
    const std::vector<std::string> byNames = {
        "Archives", "Bin of Old Stuff", "Bin of Old Stuff/Kept", "Inbox", "Notes", "Spam Research",
        "Unread",   "Unwanted"};
    struct Case {
        const char* what;
        std::optional<std::string> panaceaDat;
        std::optional<std::string> folderCacheJson;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"panacea.dat alone", panacea(profile), std::nullopt, byPanacea},
        {"panacea.dat keyed through a link", panacea(link), std::nullopt, byPanacea},
        {"panacea.dat cut short", panacea(profile).substr(0, panacea(profile).rfind("(^83=")), std::nullopt, byNames},
        {"panacea.dat that is no Mork", std::string("\0\x01garbage", 9), std::nullopt, byNames},
        {"folderCache.json beside panacea.dat",
         panacea(profile),
         json,
         {"Archives", "Bin of Old Stuff", "Bin of Old Stuff/Kept", "Inbox", "Notes", "Spam Research", "Unread"}},
        {"a folderCache.json that cannot be read beside panacea.dat", panacea(profile), "{\"cut", byNames},
        {"neither", std::nullopt, std::nullopt, byNames},
    };
    for (const Case& c : cases) {
        fs::remove(profile / "panacea.dat");
        fs::remove(profile / "folderCache.json");
        if (c.panaceaDat) {
            WriteFile(profile / "panacea.dat", *c.panaceaDat);
        }
        if (c.folderCacheJson) {
            WriteFile(profile / "folderCache.json", *c.folderCacheJson);
        }
        ThunderbirdFolderTree tree;
        tree.serverDir = server;
        tree.profileDir = profile;
        EXPECT_EQ(Listed(tree), c.listed) << c.what;
    }
}

} // namespace
