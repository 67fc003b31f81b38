// SPDX-License-Identifier: GPL-3.0-or-later
// Thunderbird folders read from their summaries (.msf): the rows and columns taken, the delivery time,
// contacts decoded exactly as from a message's header, the choice between local messages and the
// summary, a summary that cannot be read, and the summary cache over walks cut short.
#include "MailstoreTestSupport.h"

#include "mailstore/cache/SummaryCache.h"
#include "mailstore/clients/ThunderbirdSummary.h"
#include "mailstore/headers/HeaderDecode.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

using namespace mailstore;
using namespace mailtest;

namespace {

TEST(ThunderbirdSummaryTest, TakesTheMessageRowsAndTheirDates) {
    const std::string text = MsfText({
        {1, "Ann <ann@example.org>", "Bob <bob@example.org>", 1700000000, 1700000100, 1},
        {2, "Gone <gone@example.org>", "x@example.org", 1700000200, 0, 0x9}, // expunged
        {5, "Cy <cy@example.org>", "", 1700000300, 0, 0},                    // no received date
        {7, "", "", 0, 0, 0},                                                // no date at all
    });
    SummaryMessages messages;
    std::string error;
    ASSERT_TRUE(ReadSummaryMessages(text, messages, error)) << error;
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].sender, "Ann <ann@example.org>");
    EXPECT_EQ(messages[0].recipients, "Bob <bob@example.org>");
    EXPECT_EQ(messages[0].date, 1700000000);
    EXPECT_EQ(messages[0].received, 1700000100);
    EXPECT_EQ(messages[1].sender, "Cy <cy@example.org>");
    EXPECT_EQ(messages[1].received, std::nullopt);
    EXPECT_EQ(messages[2].date, std::nullopt);

    // The delivery time: the received date where there is one, else the date, else none.
    EXPECT_EQ(SummaryMessageProps(messages[0]).deliveryTime, Unix(1700000100));
    EXPECT_EQ(SummaryMessageProps(messages[1]).deliveryTime, Unix(1700000300));
    EXPECT_EQ(SummaryMessageProps(messages[2]).deliveryTime, std::nullopt);
}

TEST(ThunderbirdSummaryTest, RefusesWhatIsNoFolderSummary) {
    SummaryMessages messages;
    std::string error;
    EXPECT_FALSE(ReadSummaryMessages("// <!-- <mdb:mork:z v=\"1.4\"/> -->\n<(80=x)>\n", messages, error));
    EXPECT_EQ(error, "not a folder summary (no message table)");
    const std::string text = MsfText({{1, "Ann <ann@example.org>", "b@example.org", 1700000000, 0, 1}});
    const std::string cut = text.substr(0, text.find("ann@"));
    EXPECT_FALSE(ReadSummaryMessages(cut, messages, error));
    EXPECT_EQ(error, "byte " + std::to_string(cut.size()) + ": the file ends inside a value");
}

// A contact counts the same whether it comes from a message or from its summary row: the summary
// keeps the header text as it was, and the same decoder reads both.
TEST(ThunderbirdSummaryTest, ContactsDecodeAsFromTheMessage) {
    struct Case {
        const char* from;
        const char* to;
        const char* cc;
    };
    const Case cases[] = {
        {"Ann <ann@example.org>", "Bob <bob@example.org>, =?UTF-8?Q?Zo=C3=AB?= <zoe@example.org>", ""},
        {"=?UTF-8?B?0JjQstCw0L0=?= <ivan@example.ru>", "\"Smith, John\" <john@example.org>",
         "=?UTF-8?B?QUI=?= =?UTF-8?B?REVG?= <ab@example.org>"},
        {"=?ISO-8859-1?Q?Andr=E9?= <andre@example.fr>", "=?KOI8-R?B?8NLJ18XU?= <p@example.ru>", "c@example.org"},
        {"\"M\xC3\xBCller (work)\" <m@example.de>", "undisclosed-recipients:;", ""},
        {"ann@example.org (Ann Example)", "group: a@example.org, b@example.org;", "Team: x@example.org;"},
        {"\xE9t\xE9 <raw@example.org>", "no-address-here", ""},
        {"", "", ""},
    };
    SetRecipientDecoding(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        std::string header;
        if (*c.from != '\0') {
            header += "From: " + std::string(c.from) + "\n";
        }
        if (*c.to != '\0') {
            header += "To: " + std::string(c.to) + "\n";
        }
        if (*c.cc != '\0') {
            header += "Cc: " + std::string(c.cc) + "\n";
        }
        header += "\nbody\n";
        const MessageProps fromMessage = ReadMessageProps(header, Unix(1700000000));
        SummaryMessage row;
        row.sender = c.from;
        row.recipients = c.to;
        row.cc = c.cc;
        row.date = 1700000000;
        const MessageProps fromSummary = SummaryMessageProps(row);
        EXPECT_EQ(fromSummary, fromMessage);

        // The row written into a summary file and read back gives the same again.
        SummaryMessages messages;
        std::string error;
        ASSERT_TRUE(ReadSummaryMessages(MsfText({{1, c.from, c.to, 1700000000, 0, 1, c.cc}}), messages, error))
            << error;
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(SummaryMessageProps(messages[0]), fromMessage);
    }
    SetRecipientDecoding(false);
}

class ThunderbirdFolderTest : public ::testing::Test {
protected:
    TempDir m_dir;
    const fs::path& Root() const { return m_dir.path(); }
};

std::string MboxMessage(std::string_view from) {
    return "From - Tue Nov 14 22:13:20 2023\nFrom: " + std::string(from) +
           "\nTo: me@example.org\nDate: Tue, 14 Nov 2023 22:13:20 +0000\n\nbody\n\n";
}

TEST_F(ThunderbirdFolderTest, LocalMessagesWinOverTheSummary) {
    const std::string summary = MsfText({{1, "summary@example.org", "me@example.org", 1700000000, 0, 1},
                                         {2, "summary2@example.org", "me@example.org", 1700000000, 0, 1}});
    struct Case {
        const char* what;
        std::optional<std::string> mbox; // nothing: no file
        bool withSummary;
        std::vector<std::string> senders;
    };
    const Case cases[] = {
        {"downloaded folder: the mbox, as always", MboxMessage("local@example.org"), true, {"local@example.org"}},
        {"no local copy: the summary", std::nullopt, true, {"summary@example.org", "summary2@example.org"}},
        {"an empty local file: the summary", std::string(), true, {"summary@example.org", "summary2@example.org"}},
        {"no summary: the mbox", MboxMessage("local@example.org"), false, {"local@example.org"}},
        {"an empty file and no summary: no mail", std::string(), false, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = Root() / std::to_string(n++) / "Sent";
        fs::create_directories(folder.parent_path());
        if (c.mbox) {
            WriteFile(folder, *c.mbox);
        }
        if (c.withSummary) {
            WriteFile(SummaryPathOf(folder), summary);
        }
        const std::unique_ptr<Folder> opened = OpenThunderbirdFolder(folder, false);
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(SenderAddresses(WalkFolder(*opened)), c.senders);
    }
    EXPECT_EQ(OpenThunderbirdFolder(Root() / "nothing" / "Sent", false), nullptr);

    // A maildir folder without messages has no local copy either.
    const fs::path maildir = Root() / "maildir" / "Sent";
    MakeMaildirFolder(maildir);
    WriteFile(SummaryPathOf(maildir), summary);
    std::unique_ptr<Folder> opened = OpenThunderbirdFolder(maildir, true);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(WalkFolder(*opened).size(), 2u);
    WriteFile(maildir / "cur" / "1700000000123", Mail("local@example.org", "me@example.org", ""));
    opened = OpenThunderbirdFolder(maildir, true);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(SenderAddresses(WalkFolder(*opened)), std::vector<std::string>{"local@example.org"});
}

// Thunderbird writes a compacted summary with every value in one dictionary ahead of the rows. The
// reader lets the file's pages go behind it and reads a value again when a row first uses it,
// megabytes later: the rows come out as from the bytes in memory.
TEST_F(ThunderbirdFolderTest, ValuesDefinedFarAheadOfTheirRowsReadTheSameFromTheFile) {
    constexpr int kRows = 50000;
    std::string text = "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n"
                       "< <(a=c)> (80=ns:msg:db:row:scope:msgs:all)(81=subject)(82=sender)(85=recipients)\n"
                       "  (86=date)(96=ns:msg:db:table:kind:msgs)>\n<";
    const auto id = [](int n) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%X", 0x100 + n);
        return std::string(buffer);
    };
    for (int i = 0; i < kRows; ++i) {
        // A sender of its own, a subject the reader leaves out, and one recipient of a few.
        text += "(" + id(3 * i) + "=P$C3$A9r " + std::to_string(i) + " <p" + std::to_string(i) + "@example.org>)(" +
                id(3 * i + 1) + "=a subject the summary keeps " + std::string(60, 's') + ")\n";
        if (i < 7) {
            text += "(" + id(3 * i + 2) + "=r" + std::to_string(i) + "@example.org)";
        }
    }
    text += ">\n{1:^80 {(k^96:c)(s=9)}\n";
    for (int i = 0; i < kRows; ++i) {
        char date[16];
        std::snprintf(date, sizeof date, "%x", 1700000000 + i);
        text += "  [" + id(i) + "(^82^" + id(3 * i) + ")(^81^" + id(3 * i + 1) + ")(^85^" + id(3 * (i % 7) + 2) +
                ")(^86=" + date + ")]\n";
    }
    text += "}\n";
    ASSERT_GT(text.size(), std::size_t{8} << 20);
    const fs::path folder = Root() / "Sent";
    WriteFile(SummaryPathOf(folder), text);

    SummaryMessages fromBytes;
    std::string error;
    ASSERT_TRUE(ReadSummaryMessages(text, fromBytes, error)) << error;
    ASSERT_EQ(fromBytes.size(), std::size_t{kRows});
    EXPECT_EQ(fromBytes[kRows - 1].sender,
              "P\xC3\xA9r " + std::to_string(kRows - 1) + " <p" + std::to_string(kRows - 1) + "@example.org>");
    EXPECT_EQ(fromBytes[kRows - 1].recipients, "r" + std::to_string((kRows - 1) % 7) + "@example.org");
    EXPECT_EQ(fromBytes[kRows - 1].date, 1700000000 + kRows - 1);

    const std::unique_ptr<Folder> opened = OpenThunderbirdFolder(folder, false);
    ASSERT_NE(opened, nullptr);
    const std::vector<Walked> walked = WalkFolder(*opened);
    ASSERT_EQ(walked.size(), std::size_t{kRows});
    for (int i = 0; i < kRows; ++i) {
        const Walked& row = walked[static_cast<std::size_t>(i)];
        ASSERT_EQ(row.senderName, "P\xC3\xA9r " + std::to_string(i)) << i;
        ASSERT_EQ(row.senderAddress, "p" + std::to_string(i) + "@example.org") << i;
        ASSERT_EQ(row.displayTo, "r" + std::to_string(i % 7) + "@example.org") << i;
        ASSERT_EQ(row.time, Unix(1700000000 + i)) << i;
    }
}

// A summary cut mid-row or with a bad escape gives no rows and says why; the other folder of the
// store is read all the same.
TEST_F(ThunderbirdFolderTest, AnUnreadableSummaryIsToldAndTheOtherFolderRead) {
    const fs::path dir = Root() / "ImapMail" / "imap.example.org";
    const std::string good = MsfText({{1, "Ann <ann@example.org>", "me@example.org", 1700000000, 0, 1}});
    WriteFile(SummaryPathOf(dir / "INBOX"), good);
    const std::string full = MsfText({{1, "Me <me@example.org>", "Ann <ann@example.org>", 1700000000, 0, 1},
                                      {2, "Me <me@example.org>", "Bob <bob@example.org>", 1700000000, 0, 1}});
    const struct {
        std::string text;
        std::string reason;
    } faults[] = {
        {full.substr(0, full.find("Bob")), "the file ends inside a value"},
        {full.substr(0, full.find("Bob")) + "B$ob>)]}", "'$' without two hexadecimal digits"},
        {full.substr(0, full.find("Bob")) + "B\\ob>)]}", "bad escape \"\\o\""},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.reason);
        WriteFile(SummaryPathOf(dir / "Sent"), fault.text);
        const std::unique_ptr<Store> store = OpenThunderbirdFolderStore(dir / "INBOX", dir / "Sent", false);
        ASSERT_NE(store, nullptr);
        const std::unique_ptr<Folder> sent = store->OpenSentItems();
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(sent->GetContentsTable(), nullptr);
        EXPECT_NE(sent->LastError().find((dir / "Sent.msf").string() + ": byte "), std::string::npos)
            << sent->LastError();
        EXPECT_NE(sent->LastError().find(fault.reason), std::string::npos) << sent->LastError();
        const std::unique_ptr<Folder> inbox = store->OpenInbox();
        ASSERT_NE(inbox, nullptr);
        EXPECT_EQ(SenderAddresses(WalkFolder(*inbox)), std::vector<std::string>{"ann@example.org"});
    }
    // Fixed on disk, the same folder reads again at the next walk.
    WriteFile(SummaryPathOf(dir / "Sent"), full);
    const std::unique_ptr<Folder> sent = OpenThunderbirdFolder(dir / "Sent", false);
    ASSERT_NE(sent, nullptr);
    const std::vector<Walked> rows = WalkFolder(*sent);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].displayTo, "Bob");
    EXPECT_TRUE(sent->LastError().empty());
}

std::string g_cacheLog;
void KeepCacheLog(std::string_view line) {
    g_cacheLog.append(line).append("\n");
}

// A walk stopped partway has read its rows from the file, not the cache: it leaves the cache as it
// was, so that no section short of rows is taken for the whole file (the summary has more rows than
// are decoded at a time, so that the walk stops with rows never decoded). A walk over the cached file
// stopped partway keeps the rows it did not reach.
TEST_F(ThunderbirdFolderTest, AWalkStoppedPartwayNeverLeavesACacheShortOfRows) {
    ScopedEnv cacheHome("XDG_CACHE_HOME", (Root() / "cache").string());
    SetSummaryCacheLogger(&KeepCacheLog);
    const fs::path msf = Root() / "Sent.msf";
    constexpr std::uint32_t kRows = 20000;
    std::vector<MsfRow> rows;
    for (std::uint32_t i = 0; i < kRows; ++i) {
        rows.emplace_back(i + 1, "Me <me@example.org>", "R" + std::to_string(i) + " <r" + std::to_string(i) + "@x.org>",
                          1700000000 + i);
    }
    WriteFile(msf, MsfText(rows));
    struct timespec times[2] = {};
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - 3600;
    ASSERT_EQ(::utimensat(AT_FDCWD, msf.c_str(), times, 0), 0);
    const fs::path store = Root() / "INBOX";
    const auto walkPart = [&](std::uint32_t count) {
        const std::unique_ptr<Folder> folder = OpenSummaryFileFolder(msf, store);
        ASSERT_NE(folder, nullptr);
        const std::unique_ptr<ContentsTable> table = folder->GetContentsTable();
        ASSERT_NE(table, nullptr);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::vector<EntryId> entry;
            ASSERT_TRUE(table->QueryRows(1, entry));
            ASSERT_EQ(entry.size(), 1u);
            EXPECT_NE(folder->OpenEntry(entry[0]), nullptr);
        }
    };
    // Each row's display To and time, as the walk reads them.
    const auto walkWhole = [&] {
        std::vector<std::string> out;
        if (const std::unique_ptr<Folder> folder = OpenSummaryFileFolder(msf, store)) {
            for (const Walked& one : WalkFolder(*folder)) {
                out.push_back(one.displayTo + " " + std::to_string(one.time.value_or(0)));
            }
        }
        return out;
    };
    std::vector<std::string> whole;
    for (std::uint32_t i = 0; i < kRows; ++i) {
        whole.push_back("R" + std::to_string(i) + " " + std::to_string(Unix(1700000000 + i)));
    }

    g_cacheLog.clear();
    walkPart(1);
    EXPECT_NE(g_cacheLog.find("not written, the walk stopped after 1 of 20000 messages"), std::string::npos)
        << g_cacheLog;
    EXPECT_FALSE(fs::exists(SummaryCacheFile(store)));
    EXPECT_EQ(walkWhole(), whole);
    EXPECT_NE(g_cacheLog.find("rebuilt, 0 of 20000 messages"), std::string::npos) << g_cacheLog;

    g_cacheLog.clear();
    walkPart(2);
    EXPECT_EQ(walkWhole(), whole);
    EXPECT_EQ(g_cacheLog.find("rebuilt"), std::string::npos) << g_cacheLog;
    EXPECT_NE(g_cacheLog.find("used, 20000 of 20000 messages"), std::string::npos) << g_cacheLog;
    SetSummaryCacheLogger(nullptr);
}

} // namespace

// Thunderbird keeps the Message-ID without its brackets and the ids of References; a report reads its
// conversation fields from them as from the message's own header.
// A folder's own flags, as its summary's folder-info row keeps them: never a message row's flags, and
// the value of the last commit group that changed them.
TEST_F(ThunderbirdFolderTest, FolderFlagsComeFromTheFolderInfoRow) {
    const std::string plain = MsfText({{1, "a@example.org", "me@example.org", 1700000000, 0, 0x104}});
    const std::string infoRow = "[1(^A1^80)]";
    ASSERT_NE(plain.find(infoRow), std::string::npos);
    std::string flagged = plain;
    flagged.replace(flagged.find(infoRow), infoRow.size(), "[1(^A1^80)(^88=104)]");
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::uint32_t> flags;
    };
    const Case cases[] = {
        {"no flags in the folder-info row, though the message row has some", plain, std::nullopt},
        {"Trash", flagged, 0x104},
        {"made Junk by a later commit group", flagged + MsfGroup(2, "{1:^9F {(k^A0:c)(s=9u)} [1(^88=40000004)]}"),
         0x40000004},
        {"cut inside the folder-info row", flagged.substr(0, flagged.rfind("(^88=")), std::nullopt},
        {"not a summary", "From - Tue Nov 14 22:13:20 2023\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        const fs::path msf = Root() / "Folder.msf";
        WriteFile(msf, c.text);
        EXPECT_EQ(ReadSummaryFolderFlags(msf), c.flags) << c.what;
    }
    EXPECT_EQ(ReadSummaryFolderFlags(Root() / "missing.msf"), std::nullopt);
}

TEST(ThunderbirdSummaryTest, ConversationFieldsDecodeAsFromTheMessage) {
    SetConversationDecoding(true);
    SummaryMessage message;
    message.sender = "Ann <ann@example.org>";
    message.messageIdHash = MessageIdHash("m1@example.org");
    message.references = "<r0@example.org> <r1@example.org>";
    const MessageProps props = SummaryMessageProps(message, DecodeMode::Auto);
    const MessageProps fromHeader = ReadMessageProps(
        "From: Ann <ann@example.org>\nMessage-ID: <m1@example.org>\nReferences: <r0@example.org> <r1@example.org>\n\n",
        0);
    SetConversationDecoding(false);
    ASSERT_TRUE(props.conversation.has_value());
    EXPECT_EQ(props.conversation->id, MessageIdHash("m1@example.org"));
    EXPECT_EQ(props.conversation->repliesTo, MessageIdHash("r1@example.org"));
    EXPECT_FALSE(props.conversation->bulk);
    EXPECT_EQ(props, fromHeader);
}

// A row's Message-ID and References are read only as far as the walk decodes them: a walk that only
// counts each message once gets the id alone and leaves References unread.
TEST(ThunderbirdSummaryTest, ConversationColumnsReadAsFarAsDecoded) {
    std::string text = MsfText({{1, "Ann <ann@example.org>", "me@example.org", 1700000000}});
    text.replace(text.find("(85=recipients)"), 0, "(84=references)");
    text.replace(text.find("(^81=s)"), 0, "(^83=m1@example.org)(^84=<r0@example.org> <r1@example.org>)");
    struct Case {
        ConversationDecode mode;
        std::uint64_t messageIdHash;
        std::string_view references;
        std::optional<ConversationFields> conversation;
    };
    const Case cases[] = {
        {ConversationDecode::Off, 0, "", std::nullopt},
        {ConversationDecode::MessageId, MessageIdHash("m1@example.org"), "",
         ConversationFields{MessageIdHash("m1@example.org"), 0, false, {}}},
        {ConversationDecode::Full, MessageIdHash("m1@example.org"), "<r0@example.org> <r1@example.org>",
         ConversationFields{MessageIdHash("m1@example.org"), MessageIdHash("r1@example.org"), false, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        SetConversationDecoding(c.mode);
        SummaryMessages messages;
        std::string error;
        const bool read = ReadSummaryMessages(text, messages, error);
        const MessageProps props = read && messages.size() == 1 ? SummaryMessageProps(messages[0]) : MessageProps{};
        SetConversationDecoding(false);
        ASSERT_TRUE(read) << error;
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].messageIdHash, c.messageIdHash);
        EXPECT_EQ(messages[0].references, c.references);
        EXPECT_EQ(props.conversation, c.conversation);
    }
}
