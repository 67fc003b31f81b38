// SPDX-License-Identifier: GPL-3.0-or-later
// Message boundaries of mbox files, and the mbox folder as the walk uses it: rows, properties,
// expunged messages, empty and truncated files, and a file rewritten during the walk.
#include "mailstore/cache/ReadAhead.h"
#include "mailstore/headers/HeaderDecode.h"
#include "mailstore/headers/TextCodec.h"
#include "mailstore/local/MboxScanner.h"
#include "mailstore/local/MboxStore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace mailstore;
using namespace std::string_view_literals;
namespace fs = std::filesystem;

namespace {

FileTime Utc(std::int64_t unixSeconds) {
    return *UnixToFileTime(unixSeconds);
}

constexpr std::int64_t k20261222T020726Z = 1797905246;

struct ScanCase {
    const char* what;
    std::string bytes;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> headerBytes;
};

std::vector<ScanCase> ScanCases() {
    const std::string a = "From a@b Tue Dec 22 02:07:26 2026\nFrom: a@b\n\nbody\n";
    const std::string b = "From b@c Tue Dec 22 02:07:26 2026\r\nTo: x@y\r\n\r\nbody\r\n";
    const auto ha = static_cast<std::uint32_t>(a.find("\n\n") + 2);
    const auto hb = static_cast<std::uint32_t>(b.find("\r\n\r\n") + 4);
    const std::string midLine = a + "text From x\nFrom y here\n\n";
    const std::string quoted = a + "\n>From y Tue Dec 22 02:07:26 2026\n\n";
    const std::string expunged = "From - Tue Dec 22 02:07:26 2026\nX-Mozilla-Status: 0009\nFrom: x@y\n\nbody\n\n";
    const std::string kept = "From - Tue Dec 22 02:07:26 2026\nX-Mozilla-Status: 0001\n\n";
    const std::string first = "From - x\nX-Mozilla-Status: 0001\nX-Mozilla-Status: 0008\n\n";
    const std::uint64_t la = a.size();
    // c-client's folder data message as alpine 2.26 writes it at the top of every folder it creates,
    // and a message it marked deleted without expunging it.
    const std::string folderData = "From MAILER-DAEMON Mon Jan  4 15:56:03 2027\n"
                                   "Date: 04 Jan 2027 15:56:03 +0000\n"
                                   "From: Mail System Internal Data <MAILER-DAEMON@example.org>\n"
                                   "Subject: DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL DATA\n"
                                   "Message-ID: <1799078163@example.org>\n"
                                   "X-IMAP: 1794736815 0000000002\n"
                                   "Status: RO\n\n"
                                   "This text is part of the internal format of your mail folder, and is not\n"
                                   "a real message.\n\n";
    const std::string deleted = "From s@t Sun Dec 24 22:13:20 2023\nFrom: s@t\nStatus: O\nX-Status: D\n"
                                "X-Keywords:\nX-UID: 2\n\nbody\n\n";
    const std::string answered = "From s@t Sun Dec 24 22:13:20 2023\nStatus: RO\nX-Status: A\nX-Status: D\n\n";
    const std::string subjectOnly = "From MAILER-DAEMON x\nSubject: DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL "
                                    "DATA\nX-IMAPbase: 1 2\n\nmine\n\n";
    const std::string xImapOnly = "From MAILER-DAEMON x\nX-IMAP: 1 2\nSubject: internal data\n\n";
    const auto hAnswered = static_cast<std::uint32_t>(answered.size());
    return {
        {"empty file", "", {}, {}},
        {"no From line at all", "Subject: x\n\nbody\n", {}, {}},
        {"one message", a, {0}, {ha}},
        {"two messages, LF", a + "\n" + a, {0, la + 1}, {ha, ha}},
        {"CRLF line ends", b + "\r\n" + b, {0, b.size() + 2}, {hb, hb}},
        {"From mid-line and in a body line not after an empty line", midLine + a, {0, midLine.size()}, {ha, ha}},
        {">From is quoted, not a boundary", quoted + a, {0, quoted.size()}, {ha, ha}},
        {"From after an empty body line is a boundary", a + "\nFrom nobody\n", {0, la + 1}, {ha, 12}},
        {"truncated in the headers", a + "\nFrom x Tue Dec 22 02:07:26 2026\nTo: y", {0, la + 1}, {ha, 37}},
        {"empty line at the very start", "\n" + a, {1}, {ha}},
        {"Thunderbird expunged messages are not rows",
         expunged + a + "\n" + kept,
         {expunged.size(), expunged.size() + la + 1},
         {ha, static_cast<std::uint32_t>(kept.size())}},
        {"c-client's folder data message at the top is no row", folderData + a, {folderData.size()}, {ha}},
        {"the same message further down is a row",
         a + "\n" + folderData,
         {0, la + 1},
         {ha, static_cast<std::uint32_t>(folderData.find("\n\n") + 2)}},
        {"its subject alone, or its X-IMAP field alone, is a row",
         subjectOnly + xImapOnly,
         {0, subjectOnly.size()},
         {static_cast<std::uint32_t>(subjectOnly.find("\n\n") + 2), static_cast<std::uint32_t>(xImapOnly.size())}},
        {"c-client's deleted messages are not rows, the first X-Status counts",
         deleted + a + "\n" + answered,
         {deleted.size(), deleted.size() + la + 1},
         {ha, hAnswered}},
        {"only the first status field counts",
         first + "From - y\nX-Mozilla-Status: 0008\nX-Mozilla-Status: 0001\n\n",
         {0},
         {static_cast<std::uint32_t>(first.size())}},
    };
}

TEST(MboxScanner, Boundaries) {
    for (const ScanCase& c : ScanCases()) {
        SCOPED_TRACE(c.what);
        const std::vector<MboxEntry> entries = ScanMboxBoundaries(c.bytes);
        ASSERT_EQ(entries.size(), c.offsets.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].offset, c.offsets[i]) << i;
            EXPECT_EQ(entries[i].headerBytes, c.headerBytes[i]) << i;
            EXPECT_EQ(c.bytes.compare(entries[i].offset, 5, "From "), 0);
        }
    }
}

TEST(MboxScanner, PiecesOfAnySizeGiveTheSameBoundaries) {
    std::string bytes;
    for (const ScanCase& c : ScanCases()) {
        bytes += c.bytes + "\n";
    }
    bytes += "From long Tue Dec 22 02:07:26 2026\nX-Long: " + std::string(5000, 'x') + "\n\n";
    const std::vector<MboxEntry> whole = ScanMboxBoundaries(bytes);
    ASSERT_FALSE(whole.empty());
    for (const std::size_t piece : {1, 2, 3, 7, 255, 256, 257, 4096}) {
        std::vector<MboxEntry> entries;
        MboxScanner scanner(entries, MemoryView(bytes));
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            scanner.Feed(std::string_view(bytes).substr(at, piece));
        }
        scanner.Finish();
        EXPECT_EQ(entries, whole) << piece;
    }
}

// The first Content-Length of a header block, read plainly: digits between blanks on the field's line
// (of which the scanner sees the first 256 bytes).
std::optional<std::uint64_t> ReferenceContentLength(std::string_view line) {
    static const std::regex field("content-length:[ \t]*([0-9]{1,18})[ \t\r\n]*", std::regex::icase);
    std::match_results<std::string_view::const_iterator> match;
    const std::string_view head = line.substr(0, 256);
    if (!std::regex_match(head.begin(), head.end(), match, field)) {
        return std::nullopt;
    }
    return std::stoull(match[1].str());
}

// A counted body ending at `end` ends its message when it ends at a line start and is followed by the
// end of the file, or by an optional empty line and a "From " line or the end of the file.
bool ReferenceBodyEnds(std::string_view bytes, std::size_t bodyStart, std::uint64_t end) {
    if (end > bytes.size() || (end > bodyStart && bytes[end - 1] != '\n')) {
        return false;
    }
    std::string_view rest = bytes.substr(end);
    if (rest.starts_with("\r\n")) {
        rest.remove_prefix(2);
    } else if (rest.starts_with("\n")) {
        rest.remove_prefix(1);
    }
    return rest.empty() || rest.starts_with("From ");
}

// The rules written plainly, line by line, to check the scanner's shortcuts against.
std::vector<MboxEntry> ReferenceScan(std::string_view bytes) {
    std::vector<MboxEntry> out;
    bool prevEmpty = true;
    bool open = false;
    bool inHeaders = false;
    bool expunged = false;
    bool statusSeen = false;
    bool lengthSeen = false;
    bool xStatusSeen = false;
    bool deleted = false;
    bool xImap = false;
    bool subjectSeen = false;
    bool dataSubject = false;
    std::uint64_t length = UINT64_MAX; // none
    MboxEntry entry;
    auto close = [&](std::uint64_t end) {
        if (open && inHeaders) {
            entry.headerBytes = static_cast<std::uint32_t>(end - entry.offset);
        }
        if (open && !expunged && !deleted && !(entry.offset == 0 && xImap && dataSubject)) {
            out.push_back(entry);
        }
        open = false;
    };
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t lf = bytes.find('\n', pos);
        const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
        const std::string_view line = bytes.substr(pos, end - pos);
        if (line == "\n" || line == "\r\n") {
            prevEmpty = true;
            if (open && inHeaders) {
                entry.headerBytes = static_cast<std::uint32_t>(end - entry.offset);
                inHeaders = false;
                if (length <= bytes.size() && ReferenceBodyEnds(bytes, end, end + length)) {
                    pos = end + length; // the counted body is not looked at
                    continue;
                }
            }
        } else {
            if (prevEmpty && line.starts_with("From ")) {
                close(pos);
                open = inHeaders = true;
                expunged = statusSeen = lengthSeen = false;
                xStatusSeen = deleted = xImap = subjectSeen = dataSubject = false;
                length = UINT64_MAX;
                entry = MboxEntry{pos, 0, ParseFromLineDate(line.substr(0, 256))};
            } else if (open && inHeaders && !lengthSeen && line.size() >= 15 &&
                       EqualsIgnoreAsciiCase(line.substr(0, 15), "content-length:")) {
                lengthSeen = true;
                length = ReferenceContentLength(line).value_or(UINT64_MAX);
            } else if (open && inHeaders && !xStatusSeen && line.starts_with("X-Status:")) {
                xStatusSeen = true;
                // The scanner sees a line's first 256 bytes.
                deleted = line.substr(0, 256).find('D', 9) != std::string_view::npos;
            } else if (open && inHeaders && entry.offset == 0 && line.starts_with("X-IMAP:")) {
                xImap = true;
            } else if (open && inHeaders && entry.offset == 0 && !subjectSeen && line.starts_with("Subject:")) {
                subjectSeen = true;
                std::string_view value = line.substr(0, 256).substr(8);
                while (!value.empty() && std::string_view(" \t\r\n").find(value.back()) != std::string_view::npos) {
                    value.remove_suffix(1);
                }
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                    value.remove_prefix(1);
                }
                dataSubject = value == "DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL DATA";
            } else if (open && inHeaders && !statusSeen && line.starts_with("X-Mozilla-Status:")) {
                statusSeen = true;
                // Four hex digits after the blank; flag 0x0008 is in the last one.
                const std::string_view digits = line.substr(18, 4);
                expunged = digits.size() == 4 &&
                           digits.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos &&
                           (std::stoi(std::string(digits.substr(3)), nullptr, 16) & 8) != 0;
            }
            prevEmpty = false;
        }
        pos = end;
    }
    close(bytes.size());
    return out;
}

TEST(MboxScanner, RandomFilesMatchThePlainRules) {
    std::mt19937 rng(7);
    const char* parts[] = {"From ",
                           "From a@b Tue Dec 22 02:07:26 2026",
                           "\n",
                           "\r\n",
                           "\r",
                           "x",
                           "text line",
                           "X-Mozilla-Status: 0008",
                           "X-Mozilla-Status: 0001",
                           "X-Status: D",
                           "X-Status: A",
                           "X-IMAP: 1 2",
                           "Subject: DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL DATA",
                           " ",
                           ">From ",
                           "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                           "Content-Length: 0",
                           "Content-Length: 5",
                           "content-length:12 ",
                           "Content-Length: 33",
                           "Content-Length: x1",
                           "Content-Length: 99999999999999999999"};
    for (int round = 0; round < 600; ++round) {
        std::string bytes;
        const int count = std::uniform_int_distribution<int>(0, 400)(rng);
        for (int i = 0; i < count; ++i) {
            bytes += parts[std::uniform_int_distribution<std::size_t>(0, std::size(parts) - 1)(rng)];
        }
        const std::vector<MboxEntry> expected = ReferenceScan(bytes);
        ASSERT_EQ(ScanMboxBoundaries(bytes), expected) << round;
        const std::size_t piece = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
        std::vector<MboxEntry> entries;
        MboxScanner scanner(entries, MemoryView(bytes));
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            scanner.Feed(std::string_view(bytes).substr(at, piece));
        }
        scanner.Finish();
        ASSERT_EQ(entries, expected) << round << " piece " << piece;
    }
}

TEST(MboxScanner, FileScannedInPartsEqualsOneScan) {
    std::mt19937 rng(11);
    const char* parts[] = {"From a@b Tue Dec 22 02:07:26 2026\n",
                           "From: x@y\n",
                           "\n",
                           "\r\n",
                           "\r",
                           "body line\n",
                           "X-Mozilla-Status: 0008\n",
                           "From \n"};
    const fs::path path = fs::temp_directory_path() / ("quillet-mbox-parts-" + std::to_string(::getpid()));
    for (int round = 0; round < 60; ++round) {
        std::string bytes;
        const int count = std::uniform_int_distribution<int>(0, 3000)(rng);
        for (int i = 0; i < count; ++i) {
            bytes += i % 97 == 0 ? std::string(5000, 'z') : parts[std::uniform_int_distribution<int>(0, 7)(rng)];
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const std::vector<MboxEntry> expected = ScanMboxBoundaries(bytes);
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            std::vector<MboxEntry> entries;
            std::uint64_t read = 0;
            ASSERT_TRUE(ScanMboxFile(fd, bytes.size(), threads, 64, entries, read));
            EXPECT_EQ(read, bytes.size());
            ASSERT_EQ(entries, expected) << "round " << round << " threads " << threads;
        }
        ::close(fd);
    }
    fs::remove(path);
}

// mboxcl2 as Dovecot and mutt write it, with the faults seen elsewhere: bodies with unescaped "From "
// lines after empty lines, and Content-Length counts that are right, a little off, beyond the end,
// no number, or absent; CRLF messages; messages without the empty line that separates them.
std::string RandomCountedMbox(std::mt19937& rng, int messages) {
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const char* bodyLines[] = {"body line\n",          "\n",   "From inside the body\n",
                               "From: not a header\n", "\r\n", ">From quoted\n"};
    std::string bytes;
    for (int m = 0; m < messages; ++m) {
        const bool crlf = pick(8) == 0;
        const char* eol = crlf ? "\r\n" : "\n";
        std::string body;
        for (int lines = pick(12); lines > 0; --lines) {
            body += pick(40) == 0 ? std::string(3000, 'z') + "\n" : bodyLines[pick(6)];
        }
        if (pick(10) == 0) {
            body += "no line end";
        }
        std::string headers = std::string("From a@b Tue Dec 22 02:07:26 2026") + eol + "From: x@y" + eol;
        if (pick(6) == 0) {
            headers += std::string("X-Mozilla-Status: 000") + (pick(2) ? "8" : "1") + eol;
        }
        const long long offs[] = {0, 0, 0, 0, -1, 1, -10, 7, 100000};
        switch (pick(5)) {
        case 0:
            break; // no count
        case 1:
            headers += std::string("Content-Length: x") + eol;
            break;
        default:
            headers += "Content-Length: " +
                       std::to_string(std::max<long long>(0, static_cast<long long>(body.size()) + offs[pick(9)])) +
                       eol;
        }
        bytes += headers + eol + body;
        if (pick(5) != 0) {
            bytes += eol; // the separating empty line
        }
    }
    return bytes;
}

TEST(MboxScanner, CountedBodiesMatchThePlainRulesWholeInPiecesAndInParts) {
    std::mt19937 rng(23);
    const fs::path path = fs::temp_directory_path() / ("quillet-mbox-counted-" + std::to_string(::getpid()));
    for (int round = 0; round < 120; ++round) {
        const std::string bytes = RandomCountedMbox(rng, std::uniform_int_distribution<int>(0, 80)(rng));
        const std::vector<MboxEntry> expected = ReferenceScan(bytes);
        ASSERT_EQ(ScanMboxBoundaries(bytes), expected) << round;
        const std::size_t piece = std::uniform_int_distribution<std::size_t>(1, 300)(rng);
        std::vector<MboxEntry> entries;
        MboxScanner scanner(entries, MemoryView(bytes));
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            scanner.Feed(std::string_view(bytes).substr(at, piece));
        }
        scanner.Finish();
        ASSERT_EQ(entries, expected) << round << " piece " << piece;

        // Parts as small as 64 bytes start in the middle of counted bodies, after their empty lines.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        for (const unsigned threads : {2u, 5u, 16u}) {
            std::vector<MboxEntry> parts;
            std::uint64_t read = 0;
            ASSERT_TRUE(ScanMboxFile(fd, bytes.size(), threads, 64, parts, read));
            EXPECT_EQ(read, bytes.size());
            ASSERT_EQ(parts, expected) << "round " << round << " threads " << threads;
        }
        ::close(fd);
    }
    fs::remove(path);
}

// Hand-written cases of Content-Length, each with the messages it must give (by their senders).
TEST(MboxScanner, ContentLengthIsHonouredOnlyWhereItIsConsistent) {
    const std::string from = "From a@b Tue Dec 22 02:07:26 2026\n";
    const auto message = [&](const std::string& who, const std::string& length, const std::string& body) {
        return "From " + who + " Tue Dec 22 02:07:26 2026\nFrom: " + who + "\n" +
               (length.empty() ? "" : "Content-Length: " + length + "\n") + "\n" + body;
    };
    const std::string body = "Hello\n\nFrom the body, unescaped\nmore\n";
    const std::string n = std::to_string(body.size());
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> senders;
    };
    const Case cases[] = {
        {"a right count keeps a body From line in its message, then an empty line and the next",
         message("a", n, body) + "\n" + message("b", "0", ""),
         {"a", "b"}},
        {"a right count, then the next From line with no empty line between",
         message("a", n, body) + message("b", "", "x\n"),
         {"a", "b"}},
        {"a right count up to the end of the file", message("a", n, body), {"a"}},
        {"a right count, an empty line, the end of the file", message("a", n, body) + "\n", {"a"}},
        {"CRLF separator", message("a", n, body) + "\r\n" + message("b", "", ""), {"a", "b"}},
        {"a count pointing into the middle of a line: the From rule",
         message("a", std::to_string(body.size() - 3), body) + "\n" + message("b", "", ""),
         {"a", "From", "b"}},
        {"a count one past the end of the file: the From rule",
         message("a", std::to_string(body.size() + 1), body),
         {"a", "From"}},
        {"a count far past the end of the file", message("a", "99999999", body), {"a", "From"}},
        {"a count too small, ending at a line start before a body line that is not From",
         message("a", "6", body) + "\n" + message("b", "", ""),
         {"a", "From", "b"}},
        {"a count ending right before a body From line after an empty line is taken",
         message("a", "7", body) + "\n",
         {"a", "From"}},
        {"a body line From right after a right count is the next message",
         message("a", "6", "Hello\nFrom c Tue Dec 22 02:07:26 2026\nFrom: c\n\n"),
         {"a", "c"}},
        {"a count that is no number", message("a", "12x", body) + "\n" + message("b", "", ""), {"a", "From", "b"}},
        {"only the first count counts",
         "From a x\nFrom: a\nContent-Length: " + n + "\nContent-Length: 3\n\n" + body + "\n" + message("b", "", ""),
         {"a", "b"}},
        {"a count in the body is no count", message("a", "", "Content-Length: 0\n\nFrom x\n"), {"a", "From"}},
        {"a count of zero with no body", message("a", "0", "") + message("b", "0", ""), {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> senders;
        for (const MboxEntry& entry : ScanMboxBoundaries(c.bytes)) {
            // The word after "From " of the message's first line, or after "From: " of its second.
            const std::string_view rest = std::string_view(c.bytes).substr(entry.offset + 5);
            const std::string_view word = rest.substr(0, rest.find_first_of(" \n"));
            senders.emplace_back(word == "the" || word == "x" ? "From" : std::string(word));
        }
        EXPECT_EQ(senders, c.senders);
        EXPECT_EQ(ScanMboxBoundaries(c.bytes), ReferenceScan(c.bytes));
    }
}

TEST(MboxScanner, FromLineDates) {
    const FileTime t = Utc(k20261222T020726Z);
    struct Case {
        const char* line;
        FileTime time;
    };
    const Case cases[] = {
        {"From a@b Tue Dec 22 02:07:26 2026", t},
        {"From a@b  Tue Dec 22 02:07:26 2026\r\n", t},
        {"From - Tue Dec 22 02:07:26 2026", t},
        {"From MAILER-DAEMON Tue Dec 22 03:07:26 +0100 2026", t},
        {"From a@b Tue Dec 22 03:07:26 2026 +0100", t},
        {"From a@b Tue Dec 22 02:07 2026", t - 26 * kTicksPerSecond},
        {"From a@b Tue Dec 32 02:07:26 2026", 0},
        {"From a@b", 0},
        {"From ", 0},
        {"Frob a@b Tue Dec 22 02:07:26 2026", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseFromLineDate(c.line), c.time) << c.line;
    }
}

class MboxFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("quillet-mbox-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override {
        SetReadAheadThreads(-1);
        std::error_code ec;
        fs::permissions(m_dir / "inbox", fs::perms::owner_all, ec);
        fs::remove_all(m_dir, ec);
    }
    fs::path Write(const std::string& name, const std::string& bytes) {
        const fs::path path = m_dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // The walk's use of a folder: count the rows, then open each and read its six properties.
    struct Walked {
        std::vector<MessageProps> props;
        bool failed = false; // a row could not be opened
    };
    static Walked Walk(Folder& folder) {
        Walked walked;
        std::unique_ptr<ContentsTable> table = folder.GetContentsTable();
        EXPECT_TRUE(table);
        if (!table) {
            return walked;
        }
        EXPECT_TRUE(table->SetColumns(PR_ENTRYID));
        std::uint32_t count = 0;
        EXPECT_TRUE(table->GetRowCount(count));
        for (std::uint32_t i = 0; i < count; ++i) {
            std::vector<EntryId> rows;
            EXPECT_TRUE(table->QueryRows(1, rows));
            EXPECT_EQ(rows.size(), 1u);
            std::unique_ptr<Message> message = folder.OpenEntry(rows.at(0));
            if (!message) {
                walked.failed = true;
                break;
            }
            walked.props.push_back(PropsOf(*message));
        }
        return walked;
    }
    static MessageProps PropsOf(Message& message) {
        const std::uint32_t tags[] = {PR_DISPLAY_TO_W,  PR_RECEIVED_BY_NAME_W,     PR_RECEIVED_BY_EMAIL_ADDRESS_W,
                                      PR_SENDER_NAME_W, PR_SENDER_EMAIL_ADDRESS_W, PR_MESSAGE_DELIVERY_TIME};
        std::vector<PropValue> values;
        EXPECT_NE(message.GetProps(tags, 6, values), PropsResult::Error);
        EXPECT_EQ(values.size(), 6u);
        EXPECT_EQ(values.at(1).tag, ErrorTagOf(PR_RECEIVED_BY_NAME_W));
        MessageProps p;
        if (values.at(0).tag == tags[0]) {
            p.displayTo = values[0].text;
        }
        if (values.at(2).tag == tags[2]) {
            p.receivedByAddress = values[2].text;
        }
        if (values.at(3).tag == tags[3]) {
            p.senderName = values[3].text;
        }
        if (values.at(4).tag == tags[4]) {
            p.senderAddress = values[4].text;
        }
        if (values.at(5).tag == tags[5]) {
            p.deliveryTime = values[5].time;
        }
        return p;
    }

    fs::path m_dir;
};

std::string Message(int i, const std::string& extra = "") {
    return "From sender" + std::to_string(i) + "@x.org Tue Dec 22 02:07:26 2026\n" + extra + "From: Sender " +
           std::to_string(i) + " <sender" + std::to_string(i) + "@x.org>\nTo: me@y.org\n\nBody " + std::to_string(i) +
           "\nFrom: not a header\n\n";
}

TEST_F(MboxFolderTest, RowsInFileOrderWithTheirProperties) {
    for (const int threads : {0, 1, 8}) {
        SetReadAheadThreads(threads);
        std::string bytes;
        for (int i = 0; i < 300; ++i) {
            bytes += Message(i, i % 7 == 3 ? "X-Mozilla-Status: 0008\n" : (i == 5 ? "Date: garbage\n" : ""));
        }
        const fs::path inbox = Write("inbox", bytes);
        std::unique_ptr<Store> store = OpenMboxStore(inbox, {});
        ASSERT_TRUE(store);
        EXPECT_FALSE(store->OpenSentItems());
        std::unique_ptr<Folder> folder = store->OpenInbox();
        ASSERT_TRUE(folder);
        const Walked walked = Walk(*folder);
        EXPECT_FALSE(walked.failed);
        std::size_t row = 0;
        for (int i = 0; i < 300; ++i) {
            if (i % 7 == 3) {
                continue; // expunged
            }
            ASSERT_LT(row, walked.props.size());
            const MessageProps& p = walked.props[row++];
            EXPECT_EQ(p.senderAddress, Utf8ToUtf16("sender" + std::to_string(i) + "@x.org"));
            EXPECT_EQ(p.displayTo, std::u16string(u"me@y.org"));
            // No Received and no (usable) Date: the "From " line's date.
            EXPECT_EQ(p.deliveryTime, Utc(k20261222T020726Z));
        }
        EXPECT_EQ(row, walked.props.size());
    }
}

TEST_F(MboxFolderTest, EmptyTruncatedMissingAndUnreadableFiles) {
    EXPECT_FALSE(OpenMboxFolder(m_dir / "missing"));
    EXPECT_FALSE(OpenMboxStore(m_dir / "missing", {}));
    EXPECT_FALSE(OpenMboxFolder(m_dir)); // a directory

    std::unique_ptr<Folder> empty = OpenMboxFolder(Write("empty", ""));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(Walk(*empty).props.empty());

    std::unique_ptr<Folder> truncated = OpenMboxFolder(Write("truncated", Message(1) + Message(2).substr(0, 60)));
    ASSERT_TRUE(truncated);
    const Walked walked = Walk(*truncated);
    ASSERT_EQ(walked.props.size(), 2u);
    EXPECT_EQ(walked.props[1].senderAddress, std::nullopt); // cut inside its From: field
    EXPECT_EQ(walked.props[1].deliveryTime, Utc(k20261222T020726Z));

    const fs::path locked = Write("inbox", Message(1));
    fs::permissions(locked, fs::perms::none);
    if (::geteuid() != 0) {
        EXPECT_FALSE(OpenMboxFolder(locked));
    }
}

TEST_F(MboxFolderTest, BadMessagesAreReadAndTheWalkGoesOn) {
    std::string many = "To: ";
    for (int i = 0; i < 10000; ++i) {
        many += (i ? ", r" : "r") + std::to_string(i) + "@x.org";
    }
    const std::string from = "From x@y Tue Dec 22 02:07:26 2026\n";
    const std::string bad[] = {
        from + "From: a@b.c\nSubject: plain\n",
        from + std::string("From: N\0l <nul@b.c>\nTo: \xff\xfe <t@b.c>\n\n"sv) + "\n",
        from + "X-Long: " + std::string(1024 * 1024, 'l') + "\nFrom: long@b.c\n\n",
        from + many + "\nFrom: many@b.c\n\n",
        from + "Date: not a date\nFrom: =?x-made-up?Q?caf=E9?= <date@b.c>\n\n",
        from + "Subject: no From\n\n",
    };
    std::string bytes;
    for (const std::string& message : bad) {
        bytes += message + "\nbody\n\n";
    }
    bytes += Message(99) + from + "From: last@b.c\nSubject: the file ends in the headers";
    for (const int threads : {0, 3}) {
        SetReadAheadThreads(threads);
        std::unique_ptr<Folder> folder = OpenMboxFolder(Write("inbox", bytes));
        ASSERT_TRUE(folder);
        const Walked walked = Walk(*folder);
        EXPECT_FALSE(walked.failed);
        ASSERT_EQ(walked.props.size(), 8u);
        EXPECT_EQ(walked.props[0].senderAddress, std::u16string(u"a@b.c"));
        EXPECT_EQ(walked.props[1].senderName, std::u16string(u"Nl"));
        EXPECT_EQ(walked.props[2].senderAddress, std::u16string(u"long@b.c"));
        EXPECT_EQ(walked.props[3].senderAddress, std::u16string(u"many@b.c"));
        ASSERT_TRUE(walked.props[3].displayTo);
        EXPECT_EQ(walked.props[3].displayTo->size(), 254u);
        EXPECT_EQ(walked.props[4].senderName, std::u16string(u"café"));
        EXPECT_EQ(walked.props[4].deliveryTime, Utc(k20261222T020726Z)); // the From line's date
        EXPECT_EQ(walked.props[5].senderAddress, std::nullopt);
        EXPECT_EQ(walked.props[6].senderAddress, std::u16string(u"sender99@x.org"));
        EXPECT_EQ(walked.props[7].senderAddress, std::u16string(u"last@b.c"));
    }
}

TEST_F(MboxFolderTest, MailAppendedDuringTheWalkChangesNothingCounted) {
    for (const int threads : {0, 4}) {
        SetReadAheadThreads(threads);
        std::string bytes;
        for (int i = 0; i < 500; ++i) {
            bytes += Message(i);
        }
        const fs::path inbox = Write("inbox", bytes);
        std::unique_ptr<Folder> folder = OpenMboxFolder(inbox);
        ASSERT_TRUE(folder);
        std::unique_ptr<ContentsTable> table = folder->GetContentsTable();
        ASSERT_TRUE(table);
        std::vector<EntryId> rows;
        ASSERT_TRUE(table->QueryRows(1000, rows));
        ASSERT_EQ(rows.size(), 500u);
        ::usleep(20000);
        std::ofstream(inbox, std::ios::binary | std::ios::app) << Message(500) << Message(501);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            std::unique_ptr<mailstore::Message> message = folder->OpenEntry(rows[i]);
            ASSERT_TRUE(message) << i;
            EXPECT_EQ(PropsOf(*message).senderAddress, Utf8ToUtf16("sender" + std::to_string(i) + "@x.org"));
        }
    }
}

TEST_F(MboxFolderTest, FileRewrittenDuringTheWalkFailsToOpen) {
    struct Rewrite {
        const char* what;
        void (*apply)(const fs::path& path);
    };
    const Rewrite rewrites[] = {
        {"compacted: a new file renamed over it",
         [](const fs::path& path) {
             const fs::path next = path.string() + ".new";
             std::ofstream(next, std::ios::binary) << Message(9) + Message(10);
             fs::rename(next, path);
         }},
        {"rewritten in place, shorter",
         [](const fs::path& path) { std::ofstream(path, std::ios::binary | std::ios::trunc) << Message(9); }},
        {"deleted", [](const fs::path& path) { fs::remove(path); }},
        {"same size, moved boundaries",
         [](const fs::path& path) {
             const auto size = fs::file_size(path);
             std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'z');
         }},
    };
    for (const Rewrite& rewrite : rewrites) {
        for (const int threads : {0, 4}) {
            SCOPED_TRACE(std::string(rewrite.what) + " threads " + std::to_string(threads));
            SetReadAheadThreads(threads);
            // More messages than the read-ahead keeps in flight, so that most are read after the change.
            constexpr std::size_t kMessages = 2000;
            std::string bytes;
            for (std::size_t i = 0; i < kMessages; ++i) {
                bytes += Message(static_cast<int>(i));
            }
            const fs::path inbox = Write("inbox", bytes);
            std::unique_ptr<Folder> folder = OpenMboxFolder(inbox);
            ASSERT_TRUE(folder);
            std::unique_ptr<ContentsTable> table = folder->GetContentsTable();
            ASSERT_TRUE(table);
            std::vector<EntryId> rows;
            ASSERT_TRUE(table->QueryRows(kMessages, rows));
            ASSERT_EQ(rows.size(), kMessages);
            ASSERT_TRUE(folder->OpenEntry(rows[0]));
            ASSERT_TRUE(folder->OpenEntry(rows[1]));
            // Let the read-ahead fill its window with the old bytes, and the file time move on.
            ::usleep(20000);
            rewrite.apply(inbox);
            // A message read before the change is that message as it was; none read after it opens.
            std::size_t opened = 0;
            for (std::size_t i = 2; i < rows.size(); ++i) {
                if (std::unique_ptr<mailstore::Message> message = folder->OpenEntry(rows[i])) {
                    ++opened;
                    EXPECT_EQ(PropsOf(*message).senderAddress, Utf8ToUtf16("sender" + std::to_string(i) + "@x.org"));
                }
            }
            EXPECT_LT(opened, threads == 0 ? 1u : 200u);
            // A new walk sees the new file, or no contents when there is none.
            if (fs::exists(inbox)) {
                const Walked again = Walk(*folder);
                EXPECT_FALSE(again.failed);
            } else {
                EXPECT_FALSE(folder->GetContentsTable());
            }
        }
    }
}

} // namespace
