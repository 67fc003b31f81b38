// SPDX-License-Identifier: GPL-3.0-or-later
// The pure parsers of the mail-store layer: maildir file names, IMAP modified UTF-7 folder names,
// Sent folder names, Thunderbird's profiles.ini, installs.ini and prefs.js, and --store locations.
#include "MailstoreTestSupport.h"

#include "mailstore/MailSource.h"
#include "mailstore/StoreDiscovery.h"
#include "mailstore/StoreSetting.h"
#include "mailstore/clients/ThunderbirdFolders.h"
#include "mailstore/clients/ThunderbirdProfile.h"
#include "mailstore/headers/TextCodec.h"
#include "mailstore/imap/ImapUtf7.h"
#include "mailstore/local/MaildirName.h"
#include "mailstore/local/MaildirStore.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <unistd.h>

using namespace mailstore;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// One row of the file name table: the raw name, then what ParseMaildirName must make of it. The
// text fields are plain C strings because no row holds a NUL; the parsed members they are compared
// with match by content, not by pointer.
struct NameCase {
    const char* name;
    const char* unique;
    // Empty when the name gives no usable time. That is different from 0, so a name such as
    // "msg-without-time" can't be taken for a message from the start of 1970.
    std::optional<std::int64_t> seconds;
    // Tells a name ending in ":2," with no letters after it (true, with empty flags) from a name
    // without that suffix (false). The flags string is empty in both cases, so it can't show the
    // difference by itself.
    bool hasInfo;
    const char* flags;
    bool trashed;
};

// Each name is cut at its info separator: "1700000000.x:2,FRST" gives unique "1700000000.x" and
// flags "FRST", and the T among them sets trashed. Size fields such as ",S=10,W=12" stay in the
// unique part, although they hold an S too. An empty base is no error: ":2,T" still yields its
// flags. Where "2," isn't the info version, as in ":1,T", the whole name stays the unique part and
// its T marks nothing.
TEST(MaildirNameTest, SplitsUniqueNameTimeAndFlags) {
    const NameCase cases[] = {
        {"1700000000.M1P2.host,S=10,W=12:2,S", "1700000000.M1P2.host,S=10,W=12", 1700000000, true, "S", false},
        {"1700000000.M1P2.host:2,", "1700000000.M1P2.host", 1700000000, true, "", false},
        {"1700000000.M1P2.host", "1700000000.M1P2.host", 1700000000, false, "", false},
        {"1700000000.x:2,FRST", "1700000000.x", 1700000000, true, "FRST", true},
        {"1700000000.x:2,T", "1700000000.x", 1700000000, true, "T", true},
        // "t" is no flag of the standard: only a capital T means trashed.
        {"1700000000.x:2,abt", "1700000000.x", 1700000000, true, "abt", false},
        // The host part may carry escaped colons; the info is the last ":2,".
        {"1700000000.x.ho\\072st:2,S", "1700000000.x.ho\\072st", 1700000000, true, "S", false},
        {"1700000000.a:b:2,RS", "1700000000.a:b", 1700000000, true, "RS", false},
        // Separators other tools use where ':' is not allowed in file names.
        {"1700000000.x;2,ST", "1700000000.x", 1700000000, true, "ST", true},
        {"1700000000.x!2,S", "1700000000.x", 1700000000, true, "S", false},
        // ":1," is experimental info, not flags.
        {"1700000000.x:1,T", "1700000000.x:1,T", 1700000000, false, "", false},
        {"999999999.x", "999999999.x", 999999999, false, "", false},
        {"1797905685.22069_4.vm,U=1:2,S", "1797905685.22069_4.vm,U=1", 1797905685, true, "S", false},
        {"msg-without-time", "msg-without-time", std::nullopt, false, "", false},
        {"", "", std::nullopt, false, "", false},
        {":2,T", "", std::nullopt, true, "T", true},
        // Far too many digits for a time: no time rather than an overflow.
        {"1234567890123456789012.x", "1234567890123456789012.x", std::nullopt, false, "", false},
    };
    // The checks inside are EXPECT, not ASSERT, so a failing row doesn't hide the ones after it,
    // and the trace names the file name that failed.
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        const MaildirName parsed = ParseMaildirName(c.name);
        EXPECT_EQ(parsed.unique, c.unique);
        EXPECT_EQ(parsed.seconds, c.seconds);
        EXPECT_EQ(parsed.hasInfo, c.hasInfo);
        EXPECT_EQ(parsed.flags, c.flags);
        EXPECT_EQ(parsed.trashed, c.trashed);
    }
}

// A run between '&' and '-' is base64 of UTF-16 units, high byte first, with ',' in place of '/'.
// For "Entw&APw-rfe", A, P and w are 0, 15 and 48, which gives the bits 000000 001111 110000; the
// first 16 are 0x00FC, "ü", and the two left over are zero padding. A literal ampersand is written
// "&-". Characters beyond 16 bits need two units in one run, as in "&2D3eAA-".
TEST(ImapUtf7Test, DecodesFolderNamesAsServersWriteThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"Sent", "Sent"},
        {"&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-", "Отправленные"},
        {"Entw&APw-rfe", "Entwürfe"},
        {"&AMk-l&AOk-ments envoy&AOk-s", "Éléments envoyés"},
        {"Tom &- Jerry", "Tom & Jerry"},
        {"&ZeVnLIqe-", "日本語"},
        {"&2D3eAA-", "\xF0\x9F\x98\x80"}, // U+1F600 as a surrogate pair
        {"", ""},
    };
    for (const auto& [encoded, decoded] : cases) {
        SCOPED_TRACE(encoded);
        EXPECT_EQ(DecodeImapUtf7(encoded), std::optional<std::string>(decoded));
        // The way back must give the very same bytes, so a new row has to use the canonical
        // spelling: plain ASCII left unencoded, and neighbouring non-ASCII characters sharing one
        // run. Another spelling might decode well and still fail here.
        EXPECT_EQ(EncodeImapUtf7(decoded), encoded);
    }
}

// In order: a run without its closing '-', a second '&' left open at the end, characters outside
// the base64 alphabet, raw 8-bit bytes, a high surrogate alone (0xD83D), a low surrogate alone
// (0xDE00), and "AM", whose 12 bits are too few for one 16-bit unit.
TEST(ImapUtf7Test, RejectsWhatIsNotModifiedUtf7) {
    for (const char* bad : {"&BB4EQgQ", "&-&", "&!!-", "caf\xC3\xA9", "&2D0-", "&3gA-", "&AM-"}) {
        SCOPED_TRACE(bad);
        // One bad run refuses the whole name; the part decoded before it isn't handed back.
        EXPECT_EQ(DecodeImapUtf7(bad), std::nullopt);
    }
}

// Case is ignored beyond ASCII too, as the accented and Cyrillic capitals show. The prefixes
// "INBOX.", "INBOX/", "[Gmail]/" and "[Google Mail]/" are dropped before the comparison, so a
// localized name is found behind them as well.
TEST(SentFolderNameTest, KnowsSentNamesIgnoringCase) {
    for (const char* name : {"Sent",
                             "sent",
                             "SENT ITEMS",
                             "Sent Messages",
                             "Sent Mail",
                             "INBOX.Sent",
                             "INBOX/Sent",
                             "[Gmail]/Sent Mail",
                             "[Google Mail]/Sent Mail",
                             "Gesendet",
                             "gesendete objekte",
                             "Envoyés",
                             "ÉLÉMENTS ENVOYÉS",
                             "Enviados",
                             "Elementos enviados",
                             "Posta inviata",
                             "Verzonden items",
                             "Itens enviados",
                             "Отправленные",
                             "ОТПРАВЛЕННЫЕ",
                             "[Gmail]/Gesendet",
                             "INBOX.Gesendete Objekte",
                             "Wysłane",
                             "Skickat",
                             "已发送",
                             "送信済み"}) {
        EXPECT_TRUE(IsSentFolderName(name)) << name;
    }
    // What is left after the prefix must match as a whole, so "Sent2", "Unsent" and "Sent Items
    // Old" fail. "Archive/" is not one of the dropped prefixes, so a folder called Sent below it
    // doesn't count. "INBOX." leaves an empty name, which matches nothing.
    for (const char* name : {"Inbox", "Drafts", "Trash", "Sent2", "Sent Items Old", "Archive/Sent", "Unsent", "",
                             "[Gmail]/All Mail", "INBOX.", "Gesendet Alt"}) {
        EXPECT_FALSE(IsSentFolderName(name)) << name;
    }
}

// These names follow the same rules as the Sent names: any case, known prefixes dropped, then the
// whole name compared. A mistake here costs either way: a missing name lets drafts or spam into a
// read of every folder, and too loose a match loses mail the user filed.
TEST(FolderNamesTest, DraftsTrashJunkOutboxAndTemplatesAreLeftOutOfEveryFolder) {
    for (const char* name : {"Drafts",
                             "DRAFTS",
                             "Trash",
                             "Deleted Items",
                             "Deleted Messages",
                             "Bin",
                             "Junk",
                             "Junk E-mail",
                             "Spam",
                             "Outbox",
                             "Templates",
                             "INBOX.Trash",
                             "[Gmail]/Spam",
                             "[Gmail]/Drafts",
                             "[Google Mail]/Bin",
                             "Entwürfe",
                             "Papierkorb",
                             "Gelöschte Elemente",
                             "Postausgang",
                             "Vorlagen",
                             "Brouillons",
                             "Corbeille",
                             "Indésirables",
                             "Borradores",
                             "Papelera",
                             "Correo no deseado",
                             "Bozze",
                             "Cestino",
                             "Concepten",
                             "Prullenbak",
                             "Rascunhos",
                             "Lixeira",
                             "Черновики",
                             "Корзина",
                             "Спам",
                             "Kosz",
                             "下書き",
                             "ごみ箱",
                             "草稿",
                             "已删除"}) {
        EXPECT_TRUE(IsLeftOutFolderName(name)) << name;
    }
    // Mail the user filed, sent or received: counted.
    for (const char* name : {"Inbox", "Sent", "Archive", "Archiv", "[Gmail]/All Mail", "Projects", "Trash talk",
                             "Drafts 2019 paper", "Spamfilter reports", "Work/Junk yard", "", "INBOX."}) {
        EXPECT_FALSE(IsLeftOutFolderName(name)) << name;
    }
}

TEST(ProfilesIniTest, ReadsProfilesAndInstallSections) {
    // The text mixes what such files may hold: a byte order mark before the first bracket, CRLF
    // and LF line ends, a comment, and blanks around a key and its value. If the mark were not
    // skipped, the first section header would not be recognised and the install entry would be
    // lost.
    const ProfilesIni ini = ParseProfilesIni("\xEF\xBB\xBF[Install4F96D1932A9F858E]\r\n"
                                             "Default=abcd.default-release\r\n"
                                             "Locked=1\r\n"
                                             "\r\n"
                                             "[Profile1]\r\n"
                                             "Name=default\r\n"
                                             "IsRelative=1\r\n"
                                             "Path=efgh.default\r\n"
                                             "Default=1\r\n"
                                             "\r\n"
                                             "; a comment\n"
                                             "[Profile0]\n"
                                             "Name = work \n"
                                             "IsRelative=0\n"
                                             "Path=/srv/profiles/work=1\n"
                                             "\n"
                                             "[General]\n"
                                             "StartWithLastProfile=1\n"
                                             "Version=2\n");
    ASSERT_EQ(ini.profiles.size(), 2u);
    // Profiles keep the order of the file, not that of their numbers: Profile1 stands first in the
    // text and so has index 0. The Install and General sections are not counted among them.
    EXPECT_EQ(ini.profiles[0].section, "Profile1");
    EXPECT_EQ(ini.profiles[0].path, "efgh.default");
    EXPECT_TRUE(ini.profiles[0].isRelative);
    EXPECT_TRUE(ini.profiles[0].isDefault);
    EXPECT_EQ(ini.profiles[1].name, "work");
    // A line is split at its first '=' and the rest belongs to the value, so a path may hold the
    // sign itself: "Path=/srv/profiles/work=1" gives "/srv/profiles/work=1".
    EXPECT_EQ(ini.profiles[1].path, "/srv/profiles/work=1");
    EXPECT_FALSE(ini.profiles[1].isRelative);
    // Profile0 has no Default line, and a missing key reads as false.
    EXPECT_FALSE(ini.profiles[1].isDefault);
    ASSERT_EQ(ini.installs.size(), 1u);
    EXPECT_EQ(ini.installs[0].defaultPath, "abcd.default-release");
    EXPECT_TRUE(ini.installs[0].locked);

    // Here the section names carry no "Install" prefix: "A1" and "B2" are each taken as an
    // install, where profiles.ini marks its installs by that prefix. "Locked=0" must read as
    // false, so the key's presence alone isn't enough.
    const InstallsIni installs = ParseInstallsIni("[A1]\nDefault=p1\n[B2]\nDefault=p2\nLocked=0\n");
    ASSERT_EQ(installs.installs.size(), 2u);
    EXPECT_EQ(installs.installs[1].section, "B2");
    EXPECT_EQ(installs.installs[1].defaultPath, "p2");
    EXPECT_FALSE(installs.installs[1].locked);
}

TEST(ProfilesIniTest, GarbageGivesNothingAndNoCrash) {
    for (const char* text :
         {"", "[", "[]\n=\n", "Path=x\n", "[Profile0\nPath=x", "\0\0\0", "[Profile0]\n\xFF\xFE=\n"}) {
        const ProfilesIni ini = ParseProfilesIni(text);
        // The check is loose on purpose: a broken text may still yield a profile, as a bare
        // "[Profile0]" header can, but its path must be empty or the "x" that was written. What
        // counts most is that the parser returns at all.
        for (const IniProfile& profile : ini.profiles) {
            EXPECT_TRUE(profile.path.empty() || profile.path == "x");
        }
    }
    EXPECT_TRUE(ParseProfilesIni("Path=x\n").profiles.empty()); // outside any section
}

TEST(PrefsJsTest, ReadsUserPrefsWithJavaScriptEscapes) {
    const PrefsMap prefs =
        ParsePrefsJs("// Mozilla User Preferences\n"
                     "/* a block\n comment */\n"
                     "# a hash comment\n"
                     "user_pref(\"mail.accountmanager.defaultaccount\", \"account2\");\n"
                     "user_pref(\"mail.server.server2.directory-rel\", \"[ProfD]Mail/Local Folders\");\n"
                     "user_pref(\"mail.server.server2.directory\", \"C:\\\\Users\\\\me\\\\Mail\");\n"
                     "user_pref(\"esc\", \"q\\\" s\\' n\\n t\\t u\\u00e9 x\\x41 surrogate\\ud83d\\ude00\");\n"
                     "user_pref('single', 'it\\'s');\n"
                     "user_pref(\"num\", 42);\n"
                     "user_pref(\"neg\", -7);\n"
                     "user_pref(\"flag\", true);\n"
                     "user_pref ( \"spaced\" , \"yes\" ) ;\n"
                     "user_pref(\"later\", \"first\");\n"
                     "user_pref(\"later\", \"second\");\n"
                     "user_pref(\"utf8\", \"Gesendete Objekte \xC3\xA4\");\n"
                     "user_pref(\"lonely\", \"\\udc00\");\n"
                     "pref(\"not.a.user.pref\", 1);\n");
    // Looks a preference up without throwing, and gives a marker when it is missing, so a failed
    // check shows "<absent>" and a missing entry can't be mistaken for one with an empty value.
    const auto at = [&](const char* name) -> std::string {
        const auto it = prefs.find(name);
        return it == prefs.end() ? "<absent>" : it->second;
    };
    EXPECT_EQ(at("mail.accountmanager.defaultaccount"), "account2");
    EXPECT_EQ(at("mail.server.server2.directory-rel"), "[ProfD]Mail/Local Folders");
    EXPECT_EQ(at("mail.server.server2.directory"), "C:\\Users\\me\\Mail");
    EXPECT_EQ(at("esc"), "q\" s' n\n t\t u\xC3\xA9 xA surrogate\xF0\x9F\x98\x80");
    EXPECT_EQ(at("single"), "it's");
    // Numbers and booleans are kept as the text they were written in, so the map has one value
    // type and the caller does any conversion.
    EXPECT_EQ(at("num"), "42");
    EXPECT_EQ(at("neg"), "-7");
    EXPECT_EQ(at("flag"), "true");
    EXPECT_EQ(at("spaced"), "yes");
    // When a name is set twice the later line wins, so the parser has to overwrite; inserting only
    // where the key is missing would keep "first".
    EXPECT_EQ(at("later"), "second");
    EXPECT_EQ(at("utf8"), "Gesendete Objekte \xC3\xA4");
    // A low surrogate without its partner is no character. It becomes U+FFFD, the bytes EF BF BD,
    // and the entry itself is kept.
    EXPECT_EQ(at("lonely"), "\xEF\xBF\xBD");
    EXPECT_EQ(at("not.a.user.pref"), "<absent>");
}

TEST(PrefsJsTest, MalformedLinesArePassedOverAndTheRestIsRead) {
    // The s suffix at the end covers the whole joined literal and makes a std::string with its
    // full length. Without it the text would end at the NUL inside "a\0b", and the lines from
    // there on would not reach the parser.
    const PrefsMap prefs = ParsePrefsJs("user_pref(\"unterminated, \"x\");\n"
                                        "user_pref(\"no.value\", );\n"
                                        "user_pref(\"bad.escape\", \"\\u12\");\n"
                                        "user_pref(\"no.close\", \"v\"\n"
                                        "user_pref(\"good\", \"kept\");\n"
                                        "user_pref(\"nul\", \"a\0b\");\n"
                                        "user_pref(\"cut\", \"abc"s);
    // The good line comes after four damaged ones, so finding it shows that the parser picks up
    // again at a later line instead of giving up or swallowing what follows an open quote.
    EXPECT_EQ(prefs.count("good"), 1u);
    EXPECT_EQ(prefs.at("good"), "kept");
    EXPECT_EQ(prefs.count("no.value"), 0u);
    EXPECT_EQ(prefs.count("bad.escape"), 0u);
    // The text ends inside this value, with neither a closing quote nor a parenthesis. Half a
    // value is not stored, since a shortened path could name another folder.
    EXPECT_EQ(prefs.count("cut"), 0u);
    EXPECT_EQ(prefs.at("nul"), "a\0b"s);
    EXPECT_TRUE(ParsePrefsJs("").empty());
    EXPECT_TRUE(ParsePrefsJs("user_pref(").empty());
    EXPECT_TRUE(ParsePrefsJs("/* never closed").empty());
    // A long run of open parentheses must be got through without one level of call stack for each
    // of them.
    EXPECT_TRUE(ParsePrefsJs(std::string(100000, '(')).empty());
}

// The scheme, user and host are dropped and the folder path is put under the given server folder.
// Each part is percent-decoded, and each part but the last gets ".sbd", the directory in which
// Thunderbird keeps subfolders: "INBOX/Sent" becomes "INBOX.sbd/Sent" and "Sent%20Items" becomes
// "Sent Items".
TEST(FolderUriTest, MapsFolderUrisUnderTheServerFolder) {
    const std::filesystem::path server = "/p/Mail/Local Folders";
    EXPECT_EQ(FolderUriToPath("mailbox://nobody@Local%20Folders/Sent", server), server / "Sent");
    EXPECT_EQ(FolderUriToPath("imap://me@imap.example.org/INBOX/Sent", server), server / "INBOX.sbd" / "Sent");
    EXPECT_EQ(FolderUriToPath("imap://me@imap.example.org/Sent%20Items", server), server / "Sent Items");
    // A URI that stops at the server, with or without the last slash, names no folder. Returning
    // the server folder itself would pass a directory off as a mailbox.
    EXPECT_EQ(FolderUriToPath("imap://me@host", server), std::nullopt);
    EXPECT_EQ(FolderUriToPath("imap://me@host/", server), std::nullopt);
    EXPECT_EQ(FolderUriToPath("imap://me@host/../../etc/passwd", server), std::nullopt);
    // The test for ".." and for slashes has to come after the decoding: "%2E%2E" turns into "..",
    // and "..%2F..%2Fetc" is a single part until its "%2F" becomes a slash. Judged as written,
    // both would lead out of the server folder.
    EXPECT_EQ(FolderUriToPath("mailbox://nobody@Local%20Folders/..%2F..%2Fetc", server), std::nullopt);
    EXPECT_EQ(FolderUriToPath("mailbox://nobody@Local%20Folders/%2E%2E/x", server), std::nullopt);
    EXPECT_EQ(FolderUriToPath("Sent", server), std::nullopt);
}

// folderCache.json as Thunderbird writes it, and what it must survive: each folder's flags by its
// summary's path, whole numbers only, a signed 32-bit number taken as its bits.
TEST(FolderCacheJsonTest, GivesEachFolderItsFlagsAndPassesOverTheRest) {
    struct Case {
        const char* what;
        const char* text;
        // No value means the text was refused as a whole; an empty map means it was read and held
        // no usable flags. A caller needs the difference to tell a damaged cache from one with
        // nothing to say.
        std::optional<std::map<std::string, std::uint32_t, std::less<>>> flags;
    };
    using Flags = std::map<std::string, std::uint32_t, std::less<>>;
    // Flags are compared as 32 unsigned bits. 1073741828 is 0x40000004. The negative -2147483644
    // plus 2^32 is 2147483652, or 0x80000004, so bit 31 survives. 4294967296 is 2^32 itself and
    // doesn't fit, so that entry is passed over, not cut down to 0. One bad entry doesn't spoil
    // the others: "/f.msf" is still found after five of them.
    const Case cases[] = {
        {"as written", R"({"/p/Mail/Local Folders": {"flags": 28, "folderName": ""},
                            "/p/Mail/Local Folders/Trash.msf": {"flags": 260, "totalMsgs": 1},
                            "/p/Mail/Local Folders/Junk.msf": {"flags": 1073741828}})",
         Flags{{"/p/Mail/Local Folders", 28},
               {"/p/Mail/Local Folders/Trash.msf", 260},
               {"/p/Mail/Local Folders/Junk.msf", 0x40000004}}},
        {"bit 31 written signed", R"({"/a.msf": {"flags": -2147483644}})", Flags{{"/a.msf", 0x80000004}}},
        {"no flags, or flags not a whole number", R"({"/a.msf": {"totalMsgs": 3}, "/b.msf": {"flags": "260"},
                                                       "/c.msf": {"flags": 2.5}, "/d.msf": 7,
                                                       "/e.msf": {"flags": 4294967296}, "/f.msf": {"flags": 4}})",
         Flags{{"/f.msf", 4}}},
        {"UTF-8 and escaped names", R"({"/p/Entw\u00fcrfe.msf": {"flags": 1028}, "/p/A\"B.msf": {"flags": 4}})",
         Flags{{"/p/Entw\xc3\xbcrfe.msf", 1028}, {"/p/A\"B.msf", 4}}},
        {"empty object", "{}", Flags{}},
        {"not an object", "[1, 2]", std::nullopt},
        {"cut short", R"({"/a.msf": {"flags": 4)", std::nullopt},
        {"empty", "", std::nullopt},
        {"not JSON", "\xff garbage", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseFolderCacheJson(c.text), c.flags) << c.what;
    }
    // Deep nesting ends in no answer, not in a crash.
    EXPECT_EQ(ParseFolderCacheJson(std::string(100000, '[')), std::nullopt);
}

// panacea.dat, the folder cache of a Thunderbird before 115, in Mork: each folder's flags by the
// "key" of its row in the folder table, the value a later commit group gave it, and nothing from a
// text that is not Mork.
TEST(PanaceaDatTest, GivesEachFolderItsFlagsAndPassesOverTheRest) {
    using Flags = std::map<std::string, std::uint32_t, std::less<>>;
    // Builds the file from paths and flags. The paths are picked for what the format makes hard:
    // bytes beyond ASCII, a ')' that would end a value and a '$' that opens a hex escape, and a
    // name long enough to be broken over lines. Each must come back exactly as given here.
    const std::string written = testsupport::PanaceaDatText({
        {"/p/Mail/Local Folders/Bin of Old Stuff.msf", 0x104},
        {"/p/Mail/Local Folders/Unwanted.msf", 0x40000004},
        {"/p/Mail/Local Folders/Unread.msf", 0x24},
        {"/p/Mail/Local Folders/Entw\xc3\xbcrfe (alt) $1.msf", 0x404},
        {"/p/Mail/Local Folders/A folder with a name long enough to be wrapped over lines.sbd/Kept.msf", 0x80000004},
    });
    const Flags writtenFlags{{"/p/Mail/Local Folders/Bin of Old Stuff.msf", 0x104},
                             {"/p/Mail/Local Folders/Unwanted.msf", 0x40000004},
                             {"/p/Mail/Local Folders/Unread.msf", 0x24},
                             {"/p/Mail/Local Folders/Entw\xc3\xbcrfe (alt) $1.msf", 0x404},
                             {"/p/Mail/Local Folders/A folder with a name long enough to be wrapped over "
                              "lines.sbd/Kept.msf",
                              0x80000004}};
    // The row of the Unwanted folder made plain mail again, as Thunderbird appends a change.
    const std::string changed = written + testsupport::MsfGroup(2, "{1:^80 {(k^81:c)(s=9)} [-2(^82^101)(^83=4)]}");
    // In the appended group, "[-2" empties row 2 before its new cells are set. Its key cell points
    // at value 101, already defined in the first part, and its flags cell holds the literal 4. The
    // expected map therefore differs in the flags of one path, and a reader that stopped at the
    // first group would still report 0x40000004.
    Flags changedFlags = writtenFlags;
    changedFlags["/p/Mail/Local Folders/Unwanted.msf"] = 4;
    // Keeps the text up to the first blank line that is followed by '<', including one line end.
    // The hand-written rows below use the ids ^80 to ^84, which mean nothing without the
    // definitions in this part. Should the helper's layout change so that the mark isn't found,
    // npos + 1 is 0 and the header would be empty.
    const std::string header = written.substr(0, written.find("\n\n<") + 1);
    struct Case {
        const char* what;
        std::string text;
        std::optional<Flags> flags;
    };
    // Flags are hexadecimal text here, in either case: "Fc" is 252. "10x" has a foreign letter,
    // "100000000" is 2^32 and too large, and "-4" is refused, unlike the signed numbers of the
    // JSON cache. A folder summary is proper Mork without the folder table, so it gives an empty
    // map, while a text cut inside a row gives no answer, not even for its complete rows.
    const Case cases[] = {
        {"as written", written, writtenFlags},
        {"changed by a later commit group", changed, changedFlags},
        {"rows without a key, without flags, or flags that are no 32-bit hexadecimal number",
         header +
             "{1:^80 {(k^81:c)(s=9)} [1(^83=104)] [2(^82=/a.msf)] [3(^82=/b.msf)(^83=10x)]\n"
             "  [4(^82=/c.msf)(^83=100000000)] [5(^82=/d.msf)(^83=-4)] [6(^82=)(^83=4)] [7(^82=/e.msf)(^83=Fc)]}\n",
         Flags{{"/e.msf", 0xfc}}},
        {"a row of another table", header + "{2:^80 {(k^84:c)(s=9)} [1(^82=/a.msf)(^83=104)]}\n", Flags{}},
        {"a folder summary", testsupport::MsfText({{1, "a@example.org", "me@example.org", 1700000000}}), Flags{}},
        {"cut inside a row", written.substr(0, written.rfind("(^83=")), std::nullopt},
        {"folderCache.json", R"({"/a.msf": {"flags": 260}})", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParsePanaceaDat(c.text), c.flags) << c.what;
    }
}

TEST(VirtualFoldersTest, TakesTheUriOfEachSavedSearch) {
    // Lines starting with "uri=" are taken in file order, less their line ends; the "scope=" line
    // is left alone although it holds a URI too. The values stay percent-encoded, and an empty
    // "uri=" adds nothing.
    EXPECT_EQ(ParseVirtualFolderUris("version=1\r\nuri=mailbox://nobody@Local%20Folders/Unread\r\n"
                                     "scope=mailbox://nobody@Local%20Folders/Inbox\r\nterms=ALL\r\n"
                                     "uri=imap://me@host/INBOX/Today\nuri=\n"),
              (std::vector<std::string>{"mailbox://nobody@Local%20Folders/Unread", "imap://me@host/INBOX/Today"}));
    EXPECT_TRUE(ParseVirtualFolderUris("").empty());
}

TEST(PercentDecodeTest, BrokenEscapesStayAsWrittenAndAreReported) {
    // The flag tells the caller that some '%' did not start a valid escape. The text is still
    // decoded as far as it goes: "%zz%41" keeps "%zz" and turns "%41" into "A". In "%%41" the
    // first '%' stays and reading goes on at the very next character, so the second one still
    // starts its escape.
    const struct {
        const char* text;
        const char* decoded;
        bool broken;
    } cases[] = {
        {"Sent%20Items", "Sent Items", false},
        {"%2e%2E", "..", false},
        {"100%", "100%", true},
        {"a%4", "a%4", true},
        {"%zz%41", "%zzA", true},
        {"%%41", "%A", true},
    };
    for (const auto& c : cases) {
        // Set to the opposite of what is expected, so the check fails if PercentDecode leaves the
        // flag untouched. It has to write false as well as true.
        bool broken = !c.broken;
        EXPECT_EQ(PercentDecode(c.text, &broken), c.decoded) << c.text;
        EXPECT_EQ(broken, c.broken) << c.text;
    }
}

// The kind is what stands before the first colon. For mbox the rest is split at the last comma, so
// "a,b,c" gives root "a,b" and sent "c", and an empty part on either side is an error. mbox-dir
// takes one path, so its commas belong to the path. A leading "~" or "~/" is expanded in both mbox
// parts, but "~other" stays as written.
TEST(StoreLocationTest, ParsesTheThreeKindsWithOneLineErrors) {
    struct Case {
        const char* text;
        bool ok;
        // Rows that must fail put {} here. It is just a filler: kind, root and sent are compared
        // when the parse succeeds.
        StoreLocation::Kind kind;
        const char* root;
        const char* sent;
    };
    const Case cases[] = {
        {"maildir:/home/me/Maildir", true, StoreLocation::Kind::Maildir, "/home/me/Maildir", ""},
        {"maildir:relative/dir", true, StoreLocation::Kind::Maildir, "relative/dir", ""},
        {"mbox:/var/mail/me", true, StoreLocation::Kind::Mbox, "/var/mail/me", ""},
        {"mbox:in.mbox,sent.mbox", true, StoreLocation::Kind::Mbox, "in.mbox", "sent.mbox"},
        {"mbox:a,b,c", true, StoreLocation::Kind::Mbox, "a,b", "c"},
        {"thunderbird:/home/me/.thunderbird/x.default", true, StoreLocation::Kind::Thunderbird,
         "/home/me/.thunderbird/x.default", ""},
        // "~/" as a shell would have expanded it, had it stood at the start of the word.
        {"maildir:~/Mail", true, StoreLocation::Kind::Maildir, "/home/me/Mail", ""},
        {"mbox:~/in,~/sent", true, StoreLocation::Kind::Mbox, "/home/me/in", "/home/me/sent"},
        {"thunderbird:~", true, StoreLocation::Kind::Thunderbird, "/home/me", ""},
        {"maildir:~other/Mail", true, StoreLocation::Kind::Maildir, "~other/Mail", ""},
        {"mbox-dir:~/mail", true, StoreLocation::Kind::MboxDir, "/home/me/mail", ""},
        {"mbox-dir:/a,b/c", true, StoreLocation::Kind::MboxDir, "/a,b/c", ""},
        {"mbox-dir:", false, {}, "", ""},
        {"maildir:", false, {}, "", ""},
        {"mbox:in,", false, {}, "", ""},
        {"mbox:,sent", false, {}, "", ""},
        {"imap:host", false, {}, "", ""},
        {"/home/me/Maildir", false, {}, "", ""},
        {"", false, {}, "", ""},
    };
    // The rows with "~" expect paths under /home/me, so HOME must have this value before the first
    // parse and for as long as the loop runs.
    const mailtest::ScopedEnv home("HOME", "/home/me");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Made new for every row, so a sent path or an error text left by an earlier row can't
        // satisfy or break a later check.
        StoreLocation location;
        std::string error;
        EXPECT_EQ(ParseStoreLocation(c.text, location, error), c.ok);
        if (c.ok) {
            EXPECT_TRUE(error.empty());
            EXPECT_EQ(location.kind, c.kind);
            EXPECT_EQ(location.root, c.root);
            EXPECT_EQ(location.sent, c.sent);
        } else {
            EXPECT_FALSE(error.empty());
            // Errors are meant to be shown as one line, so a line end inside the text counts as a
            // failure even when the wording is right.
            EXPECT_EQ(error.find('\n'), std::string::npos);
        }
    }
}

TEST(StoreSettingTest, TheFirstLineThatIsNoCommentHoldsTheLocation) {
    struct Case {
        const char* what;
        // A view with its own length, not a C string, because one row holds a NUL. That row passes
        // 13 by hand: ten characters of "maildir:/m", the NUL, the x and the line end. Left to
        // count for itself, the view would stop at ten and look like a valid location.
        std::string_view bytes;
        std::optional<std::string> location; // formatted; nothing: refused
    };
    const Case cases[] = {
        {"one line", "maildir:/m", "maildir:/m"},
        {"comments, blanks and CRLF around it", "# where my mail is\r\n\n   mbox:/in,/sent \t\r\n", "mbox:/in,/sent"},
        {"only the first location counts", "maildir:/a\nmbox:/b\n", "maildir:/a"},
        {"no final line end", "\n\nthunderbird:~/tb", "thunderbird:/home/me/tb"},
        {"an empty file", "", std::nullopt},
        {"only comments", "# maildir:/m\n#\n", std::nullopt},
        {"not a location", "Maildir\n", std::nullopt},
        {"a NUL inside", std::string_view("maildir:/m\0x\n", 13), std::nullopt},
    };
    const mailtest::ScopedEnv home("HOME", "/home/me");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StoreLocation location;
        std::string error;
        const bool ok = ParseStoreSetting(c.bytes, location, error);
        EXPECT_EQ(ok, c.location.has_value());
        if (ok) {
            // Compares the location written back as text, which covers kind and paths in one go.
            // The text is the normal form, not the input: blanks around the line are gone, and
            // "thunderbird:~/tb" reads "thunderbird:/home/me/tb".
            EXPECT_EQ(DescribeStoreLocation(location), *c.location);
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(error.find('\n'), std::string::npos);
        }
    }
}

TEST(StoreSettingTest, FileUnderXdgConfigHomeElseUnderHome) {
    // Makes an Environment from a map, so the path rules can be tried without touching the
    // variables of the process. The map is moved into the lookup function, which then owns it; a
    // reference to the parameter would dangle once this lambda returns.
    const auto env = [](std::map<std::string, std::string> variables) {
        return Environment{[variables = std::move(variables)](const char* name) -> std::optional<std::string> {
            const auto it = variables.find(name);
            return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
        }};
    };
    // With both variables set, an absolute XDG_CONFIG_HOME wins. It stands for the configuration
    // folder itself, so no ".config" is added, as it is below HOME.
    EXPECT_EQ(StoreSettingPath(env({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}})), fs::path("/x/quillet/store"));
    EXPECT_EQ(StoreSettingPath(env({{"HOME", "/h"}})), fs::path("/h/.config/quillet/store"));
    // A relative or empty XDG_CONFIG_HOME is passed over, as the XDG rules say.
    EXPECT_EQ(StoreSettingPath(env({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel"}})),
              fs::path("/h/.config/quillet/store"));
    EXPECT_EQ(StoreSettingPath(env({{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}})), fs::path("/h/.config/quillet/store"));

    mailtest::TempDir dir;
    const Environment here = env({{"XDG_CONFIG_HOME", dir.path().string()}});
    StoreLocation location;
    std::string error;
    // No file is the normal state of a user who has set nothing, so it is reported as Absent and
    // kept apart from a file that is there but can't be used.
    EXPECT_EQ(ReadStoreSetting(here, location, error), SettingState::Absent);
    mailtest::WriteFile(dir.path() / "quillet" / "store", "mbox:/var/mail/me\n");
    EXPECT_EQ(ReadStoreSetting(here, location, error), SettingState::Valid);
    EXPECT_EQ(DescribeStoreLocation(location), "mbox:/var/mail/me");
    mailtest::WriteFile(dir.path() / "quillet" / "store", "pop3:host\n");
    EXPECT_EQ(ReadStoreSetting(here, location, error), SettingState::Invalid);
    // The user has to know which file to mend, so the error must hold its full path.
    EXPECT_NE(error.find((dir.path() / "quillet" / "store").string()), std::string::npos) << error;
    // The file must go first, since a directory can't be made where a file stands. A directory at
    // this place is then Invalid, not Absent: something is there, and passing over it quietly
    // would hide the user's mistake.
    fs::remove(dir.path() / "quillet" / "store");
    fs::create_directories(dir.path() / "quillet" / "store");
    EXPECT_EQ(ReadStoreSetting(here, location, error), SettingState::Invalid);
}

TEST(StoreSettingTest, AFoldersLineChoosesTheFoldersOfEveryStore) {
    struct Case {
        std::string_view bytes;
        // Part of the expected error, looked for inside the full text; null when the settings must
        // be accepted. For accepted rows the scope is compared instead.
        const char* errorPart; // null: taken
        FolderScope scope = FolderScope::InboxAndSent;
    };
    const Case cases[] = {
        {"maildir:/m\n", nullptr},
        {"maildir:/m\nfolders = all\n", nullptr, FolderScope::All},
        {"folders=all\nmaildir:/m\nmbox:/in\n", nullptr, FolderScope::All},
        {"maildir:/m\nfolders = inbox\n", nullptr},
        {"maildir:/m\nfolders = every\n", "line 2: folders is 'inbox' (the Inbox and the Sent folder) or 'all'"},
        {"maildir:/m\nfolders = all\nfolders = all\n", "line 3: folders given twice"},
        // A folders line alone names no store: the discovery's store is read with those folders.
        {"folders = all\n", nullptr, FolderScope::All},
        {"# written by hand\n\nfolders = inbox\n", nullptr},
        {"folders = all\nca-file = /ca\n", "ca-file, password-command and oauth-token-command go with an IMAP store"},
        {"# no line but comments\n", "no store location"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::vector<StoreLocation> locations;
        std::string error;
        // Starts as the other scope than the row expects. A row without a folders line therefore
        // passes only if the parser writes the default InboxAndSent itself, not if it leaves the
        // caller's value alone.
        FolderScope scope = FolderScope::All == c.scope ? FolderScope::InboxAndSent : FolderScope::All;
        const bool ok = ParseStoreSettings(c.bytes, locations, error, nullptr, &scope);
        EXPECT_EQ(ok, c.errorPart == nullptr) << error;
        if (ok) {
            EXPECT_EQ(scope, c.scope);
            // A reader of one store gets one, or is told there is none.
            const bool named = c.bytes.find(':') != std::string_view::npos;
            // A colon in the text serves as the sign that a store is named, which holds as long as
            // no accepted row has one in a comment or a folders line. With "folders = all" alone,
            // ParseStoreSettings succeeds with an empty list, while ParseStoreSetting, which must
            // deliver a store, fails.
            EXPECT_EQ(locations.empty(), !named);
            StoreLocation first;
            EXPECT_EQ(ParseStoreSetting(c.bytes, first, error), named) << error;
        } else {
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        }
    }
}

TEST(StoreSettingTest, SeveralLocationsAreReadInOrderEachWithItsEntries) {
    const mailtest::ScopedEnv home("HOME", "/home/me");
    std::vector<StoreLocation> locations;
    std::string error;
    ASSERT_TRUE(ParseStoreSettings("ca-file = ~/a.pem\nimap://a@h\n# work\nmaildir:/m\nimap://b@h\n"
                                   "password-command = pass b\nmbox:/in,/sent\n",
                                   locations, error))
        << error;
    // ASSERT, because the lines below index the vector and must not run on a shorter one.
    ASSERT_EQ(locations.size(), 4u);
    EXPECT_EQ(locations[0].imap.user, "a");
    EXPECT_EQ(locations[0].imap.caFile, fs::path("/home/me/a.pem"));
    // Together with the empty caFile of user b below, this shows that entries don't leak from one
    // location to another, in either direction.
    EXPECT_EQ(locations[0].imap.passwordCommand, "");
    // Compares the whole location, so it would also notice an account entry that had slipped into
    // the local store.
    EXPECT_EQ(locations[1], (StoreLocation{StoreLocation::Kind::Maildir, "/m"}));
    EXPECT_EQ(locations[2].imap.user, "b");
    EXPECT_EQ(locations[2].imap.caFile, fs::path());
    EXPECT_EQ(locations[2].imap.passwordCommand, "pass b");
    EXPECT_EQ(locations[3], (StoreLocation{StoreLocation::Kind::Mbox, "/in", "/sent"}));
    // The first is the one a reader of one store takes.
    StoreLocation first;
    ASSERT_TRUE(ParseStoreSetting("maildir:/m\nmaildir:/n\n", first, error));
    EXPECT_EQ(first.root, "/m");
    // Each entry may be given once per location, not once per file.
    EXPECT_TRUE(ParseStoreSettings("imap://a@h\nca-file = /a\nimap://b@h\nca-file = /b\n", locations, error));
    // The vector still held four locations from the call above. A size of two shows that the
    // parser replaces the contents and doesn't append to them.
    ASSERT_EQ(locations.size(), 2u);
    EXPECT_EQ(locations[1].imap.caFile, fs::path("/b"));
    // Read twice, a store would count twice.
    EXPECT_FALSE(ParseStoreSettings("maildir:/m\nmaildir:/n\nmaildir:/m\n", locations, error));
    // The error gives the line of the repetition, not of the first mention, and says which store
    // it is. The different store between the two doesn't hide the match.
    EXPECT_EQ(error, "line 3: the store maildir:/m is named twice");
}

TEST(StoreSettingTest, AccountEntriesGoWithAnImapLocation) {
    struct Case {
        const char* what;
        std::string_view bytes;
        const char* errorPart; // null: taken
        // Rows that leave these three out expect empty values, so an accepted row also checks that
        // nothing was filled in besides what it names.
        const char* caFile = "";
        const char* passwordCommand = "";
        const char* tokenCommand = "";
    };
    const Case cases[] = {
        {"entries after the location", "imap://me@h\nca-file = ~/ca.pem\npassword-command = pass show mail\n", nullptr,
         "/home/me/ca.pem", "pass show mail"},
        {"an entry before it, blanks and CRLF", "# token\r\noauth-token-command=oama access me \r\n\r\nimap://me@h\r\n",
         nullptr, "", "", "oama access me"},
        {"a value keeps its inner blanks and signs", "imap://me@h\npassword-command = a='x y' b=#c\n", nullptr, "",
         "a='x y' b=#c"},
        {"a later location is a store of its own", "imap://me@h\nca-file = /ca\nmaildir:/m\n", nullptr, "/ca"},
        {"an entry after a later location is that one's", "imap://me@h\nmaildir:/m\nca-file = /ca\n",
         "line 2: ca-file, password-command and oauth-token-command go with an IMAP store"},
        {"an unknown entry", "imap://me@h\npasswd = hunter2\n", "no such entry 'passwd'"},
        {"an entry given twice", "imap://me@h\nca-file = /a\nca-file = /b\n", "line 3: ca-file given twice"},
        {"an empty value", "imap://me@h\npassword-command =\n", "password-command is empty"},
        {"both commands", "imap://me@h\npassword-command = a\noauth-token-command = b\n", "exclude each other"},
        {"an entry for a local store", "maildir:/m\nca-file = /ca\n", "go with an IMAP store"},
        {"entries without a location", "ca-file = /ca\n", "no store location"},
        {"a bad location after an entry", "ca-file = /ca\nimap://nobody\n", "line 2:"},
        // Found by the store_settings fuzz target: a lone CR kept a second line inside a command.
        {"a carriage return inside an entry", "imap://me@h\r\noauth-token-command = a\r\rb\r\n",
         "line 2: a carriage return inside the line"},
        {"a carriage return inside the location", "imap://me@h\rmaildir:/m\n", "line 1: a carriage return"},
    };
    const mailtest::ScopedEnv home("HOME", "/home/me");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StoreLocation location;
        std::string error;
        const bool ok = ParseStoreSetting(c.bytes, location, error);
        EXPECT_EQ(ok, c.errorPart == nullptr) << error;
        if (ok) {
            EXPECT_EQ(location.imap.caFile, fs::path(c.caFile));
            EXPECT_EQ(location.imap.passwordCommand, c.passwordCommand);
            EXPECT_EQ(location.imap.tokenCommand, c.tokenCommand);
            // A setting counts as naming a command when either of the two commands is filled. A CA
            // file alone doesn't make it one, which the row with nothing but a ca-file checks.
            EXPECT_EQ(NamesCommand(location), *c.passwordCommand != '\0' || *c.tokenCommand != '\0');
        } else {
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos);
        }
    }
}

// The two kinds of setting: one that runs a command, and one that only names a server and the CA
// that vouches for it, where the password from ~/.netrc goes; the same rule holds for both.
constexpr std::string_view kSettings[] = {"imap://me@h\npassword-command = pass show mail\n",
                                          "imap://me@h.example.org\nca-file = /etc/ca.pem\n"};

// An environment with XDG_CONFIG_HOME alone. Any other name, HOME included, is reported as unset,
// so a test can't fall back to the real settings of whoever runs it. The name is wrapped in a
// string_view to compare its characters, not its address, and the path is captured by value to
// outlive the call.
Environment ConfigHome(const fs::path& dir) {
    return Environment{[dir](const char* name) -> std::optional<std::string> {
        return std::string_view(name) == "XDG_CONFIG_HOME" ? std::optional<std::string>(dir.string()) : std::nullopt;
    }};
}

TEST(StoreSettingTest, ASettingOthersMayWriteIsNotUsedAtAll) {
    mailtest::TempDir dir;
    const fs::path folder = dir.path() / "quillet";
    const fs::path file = folder / "store";
    const Environment here = ConfigHome(dir.path());
    using P = fs::perms;
    // Mode 0600 for the file and 0700 for the folder: nobody but the owner may write. Each row
    // adds bits to these, so a refusal comes from the bits the row names.
    const P own = P::owner_read | P::owner_write;
    const P ownFolder = P::owner_all;
    struct Case {
        const char* what;
        P fileMode;
        P folderMode;
        const char* errorPart; // null: taken
    };
    // Reading by others is allowed, writing by group or others is not, for the file and for its
    // folder alike. The folder counts because whoever may write it can put another file in place
    // of this one, whatever the mode of the file itself.
    const Case cases[] = {
        {"the user's alone, readable by others", own | P::group_read | P::others_read,
         ownFolder | P::group_read | P::group_exec | P::others_read | P::others_exec, nullptr},
        {"others may write the file", own | P::others_write, ownFolder, "others may change it"},
        {"its group may write the file", own | P::group_write, ownFolder, "others may change it"},
        {"others may write its folder", own, ownFolder | P::others_all, "is writable by others"},
        {"its group may write its folder", own, ownFolder | P::group_all, "is writable by others"},
        // Others cannot replace a file of the user's in a sticky folder, but may put one there when it
        // is missing, and a folder of the user's own needs none of that.
        {"a sticky shared folder", own, ownFolder | P::others_all | P::sticky_bit, "is writable by others"},
    };
    for (const std::string_view setting : kSettings) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " holding " + std::string(setting));
            fs::create_directories(folder);
            // Takes back the mode the previous row left, before the file is written. Replacing the
            // mode also clears the sticky bit and the group and other bits, which adding the
            // owner's rights would leave in place.
            fs::permissions(folder, ownFolder, std::filesystem::perm_options::replace);
            mailtest::WriteFile(file, setting);
            // The modes of the row are set after the writing, since the file must exist to be
            // given one and a mode set earlier could depend on how the file was created.
            fs::permissions(folder, c.folderMode);
            fs::permissions(file, c.fileMode);
            StoreLocation location;
            std::string error;
            const SettingState state = ReadStoreSetting(here, location, error);
            if (c.errorPart == nullptr) {
                EXPECT_EQ(state, SettingState::Valid) << error;
                EXPECT_EQ(location.kind, StoreLocation::Kind::Imap);
                // The checks below are about refusals, so an accepted row ends here. It checks
                // just the kind because the two settings differ in their entries.
                continue;
            }
            EXPECT_EQ(state, SettingState::Invalid);
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
            EXPECT_NE(error.find(file.string()), std::string::npos) << error;
            // The reason says how to mend it.
            const fs::path mended =
                (c.fileMode & P::group_write) != P::none || (c.fileMode & P::others_write) != P::none ? file : folder;
            // The advice has to name the thing that is too open: the file when its own mode has a
            // group or other write bit, and the folder in the remaining rows. The command takes
            // the write right from group and others and leaves the rest of the mode alone.
            EXPECT_NE(error.find("(chmod go-w " + mended.string() + ")"), std::string::npos) << error;
            // Nothing of it is taken.
            EXPECT_EQ(location.imap.passwordCommand, "");
            // A refused setting must leave the location without a command and without a CA file,
            // so a caller that went on in spite of the error would still have nothing of it to
            // use.
            EXPECT_EQ(location.imap.caFile, fs::path());
        }
    }

    // Judged before it is read: a file others may write is refused for that, whatever it holds.
    fs::permissions(folder, ownFolder, std::filesystem::perm_options::replace);
    // This text would be refused for its unknown kind as well. Getting the message about who may
    // change the file shows that the mode is checked before the contents.
    mailtest::WriteFile(file, "pop3:nowhere\n");
    fs::permissions(file, own | P::group_write);
    StoreLocation location;
    std::string error;
    EXPECT_EQ(ReadStoreSetting(here, location, error), SettingState::Invalid);
    EXPECT_NE(error.find("others may change it"), std::string::npos) << error;
}

// A setting reached through a symbolic link (a dotfile manager's) is judged by the folder of the file
// it leads to as well.
TEST(StoreSettingTest, ALinkedSettingIsJudgedByTheFolderOfItsFileToo) {
    mailtest::TempDir dir;
    const Environment here = ConfigHome(dir.path() / "config");
    const fs::path file = dir.path() / "config" / "quillet" / "store";
    const fs::path dotfiles = dir.path() / "dotfiles";
    // Uses the setting that names a server and a CA file and runs no command, so the check of the
    // linked folder can't depend on a command being there.
    mailtest::WriteFile(dotfiles / "store", kSettings[1]);
    fs::create_directories(file.parent_path());
    // Mode 0700 set outright, so that the umask of the test run can't leave the folder of the link
    // group-writable and cause a refusal of its own.
    fs::permissions(file.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    fs::create_symlink(dotfiles / "store", file);
    StoreLocation location;
    std::string error;
    EXPECT_EQ(ReadStoreSetting(here, location, error), SettingState::Valid) << error;

    // Adds one bit to the folder the link leads to and leaves the link, its own folder and the
    // file as they were. The change from Valid to Invalid can thus come from nothing but the
    // target's folder, which is also the one the advice has to name.
    fs::permissions(dotfiles, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(ReadStoreSetting(here, location, error), SettingState::Invalid);
    EXPECT_NE(error.find("(chmod go-w " + dotfiles.string() + ")"), std::string::npos) << error;
}

// Another user's file, or a folder of another user's holding the user's file: neither is used. Only
// root can make them here, so the test needs root; the other user is nobody (65534).
TEST(StoreSettingTest, AnotherUsersSettingOrFolderIsNotUsedAtAll) {
    // Giving a file away with chown needs root. For other users the test is reported as skipped,
    // not as passed, so the log shows that these rules were not tried.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file or folder to another user (nobody)";
    }
    mailtest::TempDir dir;
    const fs::path folder = dir.path() / "quillet";
    const fs::path file = folder / "store";
    const Environment here = ConfigHome(dir.path());
    for (const std::string_view setting : kSettings) {
        SCOPED_TRACE(setting);
        mailtest::WriteFile(file, setting);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        StoreLocation location;
        std::string error;
        // The starting point must be accepted, or the refusals below would prove nothing about
        // ownership. ASSERT ends the test here if it isn't.
        ASSERT_EQ(ReadStoreSetting(here, location, error), SettingState::Valid) << error;

        // nobody's file, mode 0600, in the user's own folder.
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        // The accepted read above has filled the location. It is emptied so that the check of
        // caFile below sees what the refused read did, not what was left from before.
        location = {};
        EXPECT_EQ(ReadStoreSetting(here, location, error), SettingState::Invalid);
        EXPECT_NE(error.find("belongs to another user (uid 65534)"), std::string::npos) << error;
        EXPECT_NE(error.find(file.string()), std::string::npos) << error;
        EXPECT_EQ(location.imap.caFile, fs::path());

        // The user's file in nobody's folder (0755): nobody may put another file in its place.
        ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
        // The file went back to root just before, so the folder is now the one thing that belongs
        // to someone else. The message has to speak of the folder for the same reason.
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        // Mode 0755 gives group and others no write right, so the rule about modes has nothing to
        // object to and the refusal must come from the owner. An owner can change the contents of
        // a folder whatever the others may do.
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        EXPECT_EQ(ReadStoreSetting(here, location, error), SettingState::Invalid);
        EXPECT_NE(error.find("its folder " + folder.string() + " belongs to another user (uid 65534)"),
                  std::string::npos)
            << error;
        // Hands the folder back so that the second setting starts from the same state; otherwise
        // its first read, which must be Valid, would be refused.
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    }
}

} // namespace
