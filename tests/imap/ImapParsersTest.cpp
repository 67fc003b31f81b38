// SPDX-License-Identifier: GPL-3.0-or-later
// The pure parts of the IMAP store: the location forms, the framing and parsing of server responses,
// INTERNALDATE, quoting, UID sets, the SASL login messages, and ~/.netrc entries. Tables of cases on bytes, no
// sockets.
#include "mailstore/MailSource.h"
#include "mailstore/imap/ImapBudget.h"
#include "mailstore/imap/ImapResponse.h"
#include "mailstore/imap/ImapSasl.h"
#include "mailstore/imap/ImapUidSet.h"
#include "mailstore/imap/Netrc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace mailstore;

namespace {

// One location and what it must parse to. For a refused one only `ok` and `errorPart` are
// compared; the other columns are fillers.
struct LocationCase {
    const char* text;
    bool ok;
    ImapAccount::Security security;
    const char* user;
    const char* host;
    int port;
    const char* errorPart; // for refused ones: a part of the reason
};

// Parses each text, compares the account field by field, then describes the location and parses
// that again. Refused forms need only contain a telling word, so the wording of a reason can
// change without touching the table.
TEST(ImapLocation, FormsAndRefusals) {
    using S = ImapAccount::Security;
    const LocationCase cases[] = {
        {"imap://me@imap.example.org", true, S::Tls, "me", "imap.example.org", 993, ""},
        {"imap://me@imap.example.org:1993/", true, S::Tls, "me", "imap.example.org", 1993, ""},
        {"imap+starttls://me@mail.home.arpa", true, S::StartTls, "me", "mail.home.arpa", 143, ""},
        {"imap+starttls://me@mail.home.arpa:10143", true, S::StartTls, "me", "mail.home.arpa", 10143, ""},
        // Logins that are mail addresses, as written and %-encoded.
        {"imap://me@example.org@imap.example.org", true, S::Tls, "me@example.org", "imap.example.org", 993, ""},
        {"imap://me%40example.org@imap.example.org", true, S::Tls, "me@example.org", "imap.example.org", 993, ""},
        {"imap://me@[2001:db8::1]:993", true, S::Tls, "me", "2001:db8::1", 993, ""},
        {"imap+plain://tester@127.0.0.1:10143", true, S::Plain, "tester", "127.0.0.1", 10143, ""},
        {"imap+plain://tester@[::1]:10143", true, S::Plain, "tester", "::1", 10143, ""},
        // The password would cross a network in the clear.
        {"imap+plain://tester@imap.example.org:143", false, S::Plain, "", "", 0, "this machine only"},
        {"imap+plain://tester@localhost:143", false, S::Plain, "", "", 0, "this machine only"},
        {"imap+plain://tester@192.168.1.2:143", false, S::Plain, "", "", 0, "this machine only"},
        {"imap://imap.example.org", false, S::Tls, "", "", 0, "user"},
        {"imap://@imap.example.org", false, S::Tls, "", "", 0, "user"},
        {"imap://me@", false, S::Tls, "", "", 0, "server"},
        {"imap://me@imap.example.org:0", false, S::Tls, "", "", 0, "port"},
        {"imap://me@imap.example.org:65536", false, S::Tls, "", "", 0, "port"},
        {"imap://me@imap.example.org:", false, S::Tls, "", "", 0, "port"},
        {"imap://me@imap.example.org:99x", false, S::Tls, "", "", 0, "port"},
        {"imap://me@imap.example.org/INBOX", false, S::Tls, "", "", 0, "path"},
        {"imap:me@imap.example.org", false, S::Tls, "", "", 0, "written"},
        {"imap://me%4@imap.example.org", false, S::Tls, "", "", 0, "escape"},
        {"imap://me%00x@imap.example.org", false, S::Tls, "", "", 0, "escape"},
        {"imap://me@[::1", false, S::Tls, "", "", 0, "]"},
        {"imap://me@host name", false, S::Tls, "", "", 0, "server name"},
        {"imaps://me@imap.example.org", false, S::Tls, "", "", 0, "unknown store kind"},
    };
    for (const LocationCase& c : cases) {
        SCOPED_TRACE(c.text);
        StoreLocation location;
        std::string error;
        ASSERT_EQ(ParseStoreLocation(c.text, location, error), c.ok) << error;
        if (!c.ok) {
            // An empty part would be found in any text, so a refused row must name one.
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(location.kind, StoreLocation::Kind::Imap);
        EXPECT_EQ(location.imap.security, c.security);
        EXPECT_EQ(location.imap.user, c.user);
        EXPECT_EQ(location.imap.host, c.host);
        EXPECT_EQ(location.imap.port, c.port);
        // What is shown reads back as the same account.
        StoreLocation again;
        // The IPv6 rows are the hard ones here: the host is kept without brackets, and the
        // description has to put them back, or 2001:db8::1 and its port would run together.
        ASSERT_TRUE(ParseStoreLocation(DescribeStoreLocation(location), again, error)) << error;
        EXPECT_EQ(again.imap.host, c.host);
        EXPECT_EQ(again.imap.port, c.port);
    }
}

// Frames of a byte stream fed in pieces of `piece` bytes.
std::vector<std::string> Frames(const std::string& stream, std::size_t piece, FrameResult* last = nullptr) {
    std::vector<std::string> frames;
    std::string buffer;
    // One scan state goes along with the growing buffer and is not reset here after a frame is cut
    // off, so FindImapResponseEnd has to leave it ready for a buffer that starts with the next
    // frame.
    ImapFrameScan scan;
    std::size_t fed = 0;
    for (;;) {
        std::size_t length = 0;
        const FrameResult r = FindImapResponseEnd(buffer, scan, length);
        if (r == FrameResult::Complete) {
            frames.push_back(buffer.substr(0, length));
            // The frame is removed and the rest examined before more is fed, because one piece may
            // hold several frames.
            buffer.erase(0, length);
            continue;
        }
        // Ends on a refusal or when the stream is used up. `last` tells which: NeedMore means that
        // the rest, if there is any, is no whole frame. It is never Complete, since that case goes
        // round the loop again.
        if (r != FrameResult::NeedMore || fed >= stream.size()) {
            if (last != nullptr) {
                *last = r;
            }
            return frames;
        }
        // substr stops at the end of the stream, so the last piece may be shorter. `fed` may then
        // pass the size, which is why the check above uses >=.
        buffer += stream.substr(fed, piece);
        fed += piece;
    }
}

// Joins five frames into one stream and expects the same five back for each size of piece. Pieces
// of one or two bytes split the length of a literal, its line end and its content at every
// possible place.
TEST(ImapFraming, LiteralsAndPieces) {
    // The literal is "Date: x {3}" and its line end, 8 + 3 + 2 = 13 bytes. The {3} in it is
    // content: read as a literal of its own, it would swallow the closing bracket and run into the
    // next frame.
    const std::string fetch1 = "* 1 FETCH (UID 7 BODY[HEADER.FIELDS (DATE)] {13}\r\nDate: x {3}\r\n)\r\n";
    // A literal of no bytes does not end the response; the line goes on with UID 8 right after it.
    const std::string fetch2 = "* 2 FETCH (BODY[] {0}\r\n UID 8)\r\n";
    const std::string twoLiterals = "* LIST () \"/\" {3}\r\nabc\r\n";
    // Framing goes by the braces at the end of a line, not by the kind of response, so even a
    // status text can carry a literal.
    const std::string tagged = "Q3 OK [READ-ONLY] done {5}\r\n12345\r\n";
    // A line feed without a carriage return ends a line as well.
    const std::string bareLf = "* OK hello\n";
    const std::string stream = fetch1 + fetch2 + twoLiterals + tagged + bareLf;
    const std::vector<std::string> expected = {fetch1, fetch2, twoLiterals, tagged, bareLf};
    // The same frames whether the bytes come at once, one by one or in odd pieces.
    for (const std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{13}}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(Frames(stream, piece), expected);
    }
}

TEST(ImapFraming, BoundedSize) {
    // Starts as Complete, a value Frames never stores, so the checks below can only pass on a
    // result that was really written.
    FrameResult last = FrameResult::Complete;
    // A literal longer than any response may be is refused before its bytes are read.
    EXPECT_TRUE(Frames("* 1 FETCH (BODY[] {4000000000}\r\nab", 64, &last).empty());
    EXPECT_EQ(last, FrameResult::TooLarge);
    // More than 10 digits is no literal: the line ends there, and the parser refuses it.
    const std::vector<std::string> frames = Frames("* 1 FETCH (BODY[] {99999999999}\r\nab", 64, &last);
    // The line up to its end is the one frame; the "ab" after it stays behind as an unfinished
    // one.
    ASSERT_EQ(frames.size(), 1u);
    ImapResponse r;
    std::string error;
    EXPECT_FALSE(ParseImapResponse(frames[0], r, error));
    // A line without an end is refused once it passes the limit.
    const std::string endless(kMaxImapResponseBytes + 10, 'x');
    EXPECT_TRUE(Frames(endless, 1 << 20, &last).empty());
    EXPECT_EQ(last, FrameResult::TooLarge);
}

// The same `r` goes through all the calls, so what is checked after a parse must come from that
// response and not be left from the one before.
TEST(ImapParse, Responses) {
    ImapResponse r;
    std::string error;
    ASSERT_TRUE(ParseImapResponse("* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] Dovecot ready.\r\n", r, error));
    EXPECT_EQ(r.kind, ImapResponse::Kind::Untagged);
    EXPECT_EQ(r.keyword, "OK");
    EXPECT_EQ(r.code, "CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN");
    EXPECT_EQ(r.text, "Dovecot ready.");

    // The keyword is sent in lower case and read in upper case, so callers can compare it with
    // plain constants. The tag stays as it was sent.
    ASSERT_TRUE(ParseImapResponse("Q2 no [AUTHENTICATIONFAILED] Authentication failed.\r\n", r, error));
    EXPECT_EQ(r.kind, ImapResponse::Kind::Tagged);
    EXPECT_EQ(r.tag, "Q2");
    EXPECT_EQ(r.keyword, "NO");
    EXPECT_EQ(r.code, "AUTHENTICATIONFAILED");

    // A number in front of the keyword goes to `number`, so callers find EXISTS where they find
    // any other keyword.
    ASSERT_TRUE(ParseImapResponse("* 172 EXISTS\r\n", r, error));
    EXPECT_EQ(r.number, 172u);
    EXPECT_EQ(r.keyword, "EXISTS");

    ASSERT_TRUE(ParseImapResponse("+ \r\n", r, error));
    EXPECT_EQ(r.kind, ImapResponse::Kind::Continuation);

    ASSERT_TRUE(ParseImapResponse("* LIST (\\HasNoChildren \\Sent) \".\" \"&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-\"\r\n", r,
                                  error));
    // The three values are the flag list, the separator and the name. The name is kept in the
    // encoded form the server sent; nothing is decoded at this level.
    ASSERT_EQ(r.values.size(), 3u);
    ASSERT_EQ(r.values[0].items.size(), 2u);
    EXPECT_EQ(r.values[0].items[1].text, "\\Sent");
    EXPECT_EQ(r.values[1].text, ".");
    EXPECT_EQ(r.values[2].text, "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-");

    ASSERT_TRUE(ParseImapResponse("* LIST () NIL {6}\r\nIn\"box\r\n", r, error));
    // NIL has a type of its own, so a missing separator cannot be mistaken for the text "NIL". The
    // quote in the literal after it is one of its six bytes and opens no string.
    EXPECT_EQ(r.values[1].type, ImapValue::Type::Nil);
    EXPECT_EQ(r.values[2].text, "In\"box");
}

// Two stages: ParseImapResponse must accept each frame as well-formed, and only ReadImapFetch
// decides whether its items make sense. So a wrong UID is caught in the second stage and a broken
// line in the first.
TEST(ImapParse, FetchAnswers) {
    struct Case {
        std::string frame;
        bool ok;
        std::optional<std::uint32_t> uid;
        std::optional<std::string> date;
        std::optional<std::string> header;
    };
    // Brackets and quotes in a header are ordinary bytes inside a literal. The length is taken
    // from the string, so the text can be changed freely.
    const std::string header = "From: A <a@example.org>\r\nTo: \"B (x)\" <b@example.org>\r\n\r\n";
    // An item that was not sent stays without a value, while a header sent as NIL is an empty
    // string: the message was answered for but has no such fields. Refused are a UID without a
    // number, with letters or beyond 32 bits, items that are not in a list, and a header that is a
    // list.
    const std::vector<Case> cases = {
        {"* 1 FETCH (UID 41 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" BODY[HEADER.FIELDS (RECEIVED DATE FROM "
         "SENDER TO)] {" +
             std::to_string(header.size()) + "}\r\n" + header + ")\r\n",
         true, 41u, "17-Jul-1996 02:44:25 -0700", header},
        // Items in another order, a quoted section, flags of another client.
        {"* 2 FETCH (BODY[HEADER.FIELDS (\"DATE\")] \"Date: x\" FLAGS (\\Seen) UID 42)\r\n", true, 42u, std::nullopt,
         "Date: x"},
        {"* 3 FETCH (UID 43 BODY[HEADER.FIELDS (DATE)] NIL)\r\n", true, 43u, std::nullopt, ""},
        {"* 4 FETCH (FLAGS (\\Seen))\r\n", true, std::nullopt, std::nullopt, std::nullopt},
        {"* 5 FETCH (UID)\r\n", false, std::nullopt, std::nullopt, std::nullopt},
        {"* 6 FETCH (UID x)\r\n", false, std::nullopt, std::nullopt, std::nullopt},
        {"* 7 FETCH (UID 99999999999)\r\n", false, std::nullopt, std::nullopt, std::nullopt},
        {"* 8 FETCH UID 1\r\n", false, std::nullopt, std::nullopt, std::nullopt},
        {"* 9 FETCH (BODY[HEADER] (a b))\r\n", false, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        ImapResponse r;
        std::string error;
        ASSERT_TRUE(ParseImapResponse(c.frame, r, error)) << error;
        ImapFetch fetch;
        ASSERT_EQ(ReadImapFetch(r, fetch), c.ok);
        if (c.ok) {
            EXPECT_EQ(fetch.uid, c.uid);
            EXPECT_EQ(fetch.internalDate, c.date);
            EXPECT_EQ(fetch.header, c.header);
        }
    }
}

// A refusal must come with a reason as well, so the caller has something to show.
TEST(ImapParse, NotImap) {
    const char* cases[] = {
        "\r\n",
        "Q1\r\n",
        "Q1 FETCH (UID 1)\r\n",           // a tagged answer is a status
        "* 1 FETCH (UID 1\r\n",           // list not closed
        "* 1 FETCH (UID 1))\r\n",         // one ')' too many
        "* 1 FETCH (X \"abc)\r\n",        // quoted string not closed
        "* 1 FETCH (BODY[HEADER {5}\r\n", // section not closed
        "* 1 FETCH (BODY[] {5}\r\nab",    // literal cut short
        "* 1 FETCH (BODY[] {x}\r\nab)\r\n",
        "* OK [READ-ONLY done\r\n",
        "* 99999999999 EXISTS\r\n",
    };
    for (const char* frame : cases) {
        SCOPED_TRACE(frame);
        ImapResponse r;
        std::string error;
        EXPECT_FALSE(ParseImapResponse(frame, r, error));
        EXPECT_FALSE(error.empty());
    }
    // Lists nested deeper than any server sends.
    std::string deep = "* 1 FETCH ";
    // The brackets are balanced, so nothing but the depth can be the cause of the refusal.
    deep += std::string(kMaxImapNesting + 2, '(') + std::string(kMaxImapNesting + 2, ')') + "\r\n";
    ImapResponse r;
    std::string error;
    EXPECT_FALSE(ParseImapResponse(deep, r, error));
}

// One set is filled step by step: three names at first, then up to exactly 500, then one more. The
// later steps count on what the earlier ones left in it.
TEST(ImapBudget, CapabilityNamesAndCommandNames) {
    std::set<std::string> names;
    // Names are stored in upper case, so auth=plain is found as AUTH=PLAIN, and the double space
    // adds no empty name.
    EXPECT_TRUE(AddImapCapabilityCode("CAPABILITY IMAP4rev1 auth=plain  STARTTLS", names));
    EXPECT_EQ(names, (std::set<std::string>{"IMAP4REV1", "AUTH=PLAIN", "STARTTLS"}));
    EXPECT_TRUE(AddImapCapabilityCode("UIDVALIDITY 7", names)); // another code adds nothing
    EXPECT_EQ(names.size(), 3u);
    // Repeats cost nothing; a name too long to be one is not kept; the 501st new name is refused.
    std::string code = "CAPABILITY " + std::string(300, 'X');
    for (int i = 0; i < 20; ++i) {
        code += " IMAP4rev1";
    }
    EXPECT_TRUE(AddImapCapabilityCode(code, names));
    EXPECT_EQ(names.size(), 3u);
    ImapResponse response;
    std::string error;
    std::string line = "* CAPABILITY";
    // N0 to N496 are 497 names; with the three already held they make 500, which is still allowed.
    for (int i = 0; i < 497; ++i) {
        line += " N" + std::to_string(i);
    }
    ASSERT_TRUE(ParseImapResponse(line + "\r\n", response, error)) << error;
    EXPECT_TRUE(AddImapCapabilities(response, names));
    EXPECT_EQ(names.size(), 500u);
    // This line has 498 names, fewer than the bound, and all but N497 are known. The refusal
    // therefore comes from the size of the set, not from the length of the response.
    ASSERT_TRUE(ParseImapResponse(line + " N497\r\n", response, error)) << error;
    EXPECT_FALSE(AddImapCapabilities(response, names));
    // One response of more names than the bound is refused however few are new.
    std::set<std::string> fresh;
    std::string many = "* CAPABILITY";
    // Here the set is empty and would end up with a single name, so it is the 600 names of one
    // response that are counted.
    for (int i = 0; i < 600; ++i) {
        many += " IMAP4rev1";
    }
    ASSERT_TRUE(ParseImapResponse(many + "\r\n", response, error)) << error;
    EXPECT_FALSE(AddImapCapabilities(response, fresh));

    // The command a bound names is never more than its name: AUTHENTICATE's argument is a secret.
    EXPECT_EQ(ImapCommandName("AUTHENTICATE PLAIN AHVzZXIAaHVudGVyMg=="), "AUTHENTICATE");
    EXPECT_EQ(ImapCommandName("LOGIN \"me\" \"hunter2\""), "LOGIN");
    // For UID commands the second word belongs to the name, since "UID" alone would not tell a
    // FETCH from a SEARCH. The result is in upper case whatever was sent.
    EXPECT_EQ(ImapCommandName("uid fetch 1:* (UID)"), "UID FETCH");
    EXPECT_EQ(ImapCommandName("CAPABILITY"), "CAPABILITY");
    EXPECT_EQ(DescribeImapBound(DescribeImapBytes(kMaxImapUntaggedBytes), "LIST"),
              "the server sent more than 32 MiB in answer to LIST");

    // The budget may be used up exactly, 60 + 40 = 100; the first byte beyond it is refused.
    ImapAnswerBudget budget(100);
    EXPECT_TRUE(budget.Take(60));
    EXPECT_TRUE(budget.Take(40));
    EXPECT_FALSE(budget.Take(1));
}

TEST(ImapInternalDate, Forms) {
    // The zone is subtracted to get UTC: 02:44:25 -0700 is 09:44:25 UTC on the same day.
    EXPECT_EQ(ParseImapInternalDate("17-Jul-1996 02:44:25 -0700"), 837596665);
    // A day of one digit may be padded with a space, or not padded as in the next line; both give
    // the same second.
    EXPECT_EQ(ParseImapInternalDate(" 7-Jul-1996 02:44:25 +0000"), 836707465);
    EXPECT_EQ(ParseImapInternalDate("7-jul-1996 02:44:25 +0000"), 836707465);
    // 0 is a valid time, so a caller has to test whether there is a value, not whether it is zero.
    EXPECT_EQ(ParseImapInternalDate("01-Jan-1970 01:00:00 +0100"), 0);
    EXPECT_EQ(ParseImapInternalDate("29-Feb-2024 23:59:59 +0000"), 1709251199);
    // Each of these has one thing wrong: nothing at all, day 32, an unknown month, hour 24, a zone
    // without a sign or cut short, a year of two digits, text after the zone.
    for (const char* bad : {"", "32-Jan-2020 00:00:00 +0000", "01-Foo-2020 00:00:00 +0000",
                            "01-Jan-2020 24:00:00 +0000", "01-Jan-2020 00:00:00 0000", "01-Jan-2020 00:00:00 +00",
                            "01-Jan-20 00:00:00 +0000", "01-Jan-2020 00:00:00 +0000 x"}) {
        EXPECT_EQ(ParseImapInternalDate(bad), std::nullopt) << bad;
    }
}

// An empty result means that the text cannot go between quotes, so the caller must not put it into
// the command line as it is. An empty text is no such case: it gives a pair of quotes.
TEST(ImapQuote, QuotedOrLiteral) {
    EXPECT_EQ(QuoteImapString("INBOX"), "\"INBOX\"");
    EXPECT_EQ(QuoteImapString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(QuoteImapString(""), "\"\"");
    EXPECT_EQ(QuoteImapString("p\xc3\xa4ss"), std::nullopt);
    EXPECT_EQ(QuoteImapString("a\r\nQ2 DELETE INBOX"), std::nullopt); // no command can be smuggled in
}

TEST(Netrc, Entries) {
    // The body of a macro runs to the next empty line. So the machine line inside it is no entry,
    // and entries count again from bare.example.org on.
    const std::string netrc = "# a comment is a token too, passed over\n"
                              "machine imap.example.org login other password wrong\n"
                              "machine imap.example.org\n  login me\n  password \"s3cret with space\"\n"
                              "macdef init\ncd /\nmachine evil.example.org login me password macro\n\n"
                              "machine bare.example.org password any-user\n"
                              "default login me password fallback\n";
    // The first entry for this machine has another login and must be passed over. The one that
    // fits is spread over several lines, and its quoted password keeps its spaces.
    EXPECT_EQ(FindNetrcPassword(netrc, "imap.example.org", "me"), "s3cret with space");
    EXPECT_EQ(FindNetrcPassword(netrc, "imap.example.org", "other"), "wrong");
    // An entry without a login fits any user.
    EXPECT_EQ(FindNetrcPassword(netrc, "bare.example.org", "whoever"), "any-user");
    EXPECT_EQ(FindNetrcPassword(netrc, "evil.example.org", "me"), "fallback"); // inside a macro: no entry
    EXPECT_EQ(FindNetrcPassword(netrc, "unknown.example.org", "me"), "fallback");
    // The default entry names a login too, so it answers for unknown machines but not for another
    // user.
    EXPECT_EQ(FindNetrcPassword(netrc, "unknown.example.org", "you"), std::nullopt);
    EXPECT_EQ(FindNetrcPassword("", "imap.example.org", "me"), std::nullopt);
    // A file that ends after a keyword, before its value, gives no password; an empty one would
    // otherwise be sent to the server.
    EXPECT_EQ(FindNetrcPassword("machine", "imap.example.org", "me"), std::nullopt);
    EXPECT_EQ(FindNetrcPassword("machine h login me password", "h", "me"), std::nullopt);
}

// The fields of both messages are separated by the byte 1, and two of them end the message. The
// expected text of the escaped name is split before "auth" because a hex escape takes every hex
// digit that follows it, and "a" is one.
TEST(ImapSasl, OAuthMessagesAsTheProvidersDocumentThem) {
    // Google's XOAUTH2 example and RFC 7628's OAUTHBEARER example, byte for byte after base64.
    EXPECT_EQ(EncodeBase64(XOAuth2Message("someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg")),
              "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1semRHRXVZ"
              "Mjl0Q2cBAQ==");
    EXPECT_EQ(EncodeBase64(OAuthBearerMessage("user@example.com", "server.example.com", 143,
                                              "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==")),
              "bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9MTQzAWF1dGg9QmVhcmVyIHZGOWRmdDRxbVRj"
              "Mk52YjNSbGNrQmhiSFJoZG1semRHRXVZMjl0Q2c9PQEB");
    // The GS2 header escapes what would end the name.
    EXPECT_EQ(OAuthBearerMessage("a,b=c", "h", 993, "t"), "n,a=a=2Cb=3Dc,\x01host=h\x01port=993\x01"
                                                          "auth=Bearer t\x01\x01");
    // The length is given because the text starts with a zero byte, where a plain C string would
    // end. The part before that byte, the identity to act as, is left empty.
    EXPECT_EQ(SaslPlainMessage("me", "pw"), std::string("\0me\0pw", 6));
}

TEST(ImapSasl, Base64AndTheChallengeShownToTheUser) {
    // An empty text decodes to an empty string, which is not the same as a failure. Padding may be
    // missing altogether, as in QUJ, but not by half, as in QQ=. A carriage return is refused, so
    // a caller has to cut off the line end first.
    const struct {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", std::string()},      {"QQ==", std::string("A")}, {"QUI=", std::string("AB")}, {"QUJD", std::string("ABC")},
        {"QUJD\r", std::nullopt}, {"QUJ", std::string("AB")}, // padding left off
        {"Q", std::nullopt},      {"QQ=", std::nullopt},      {"QU=I", std::nullopt},      {"Q*==", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecodeBase64(c.text), c.bytes) << c.text;
    }
    // The third string contains a zero byte and needs its length of 4; the round trip must not
    // stop there.
    for (const std::string& bytes :
         {std::string(), std::string("x"), std::string("\x01\xff\x00z", 4), std::string("{\"status\":\"401\"}")}) {
        EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)), bytes);
    }
    // Dovecot's answer to a refused token; a server's text that is not base64 is shown shortened;
    // control bytes never reach the user's screen.
    EXPECT_EQ(DescribeOAuthChallenge("eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJtYWlsIn0="),
              "{\"status\":\"401\",\"schemes\":\"bearer\",\"scope\":\"mail\"}");
    EXPECT_EQ(DescribeOAuthChallenge("not base64!"), "not base64!");
    EXPECT_EQ(DescribeOAuthChallenge(EncodeBase64("a\x1b[2Jb")), "a [2Jb");
    // 500 letters are also 125 whole groups of base64, or 375 bytes. Either reading is longer than
    // the 200 bytes that are shown.
    EXPECT_EQ(DescribeOAuthChallenge(std::string(500, 'x')).size(), 200u);
}

// A set in three stages: the text, the ranges in the order they were read, and the sorted and
// merged ranges with the number of distinct UIDs. For a refused text the last three are not
// compared.
struct UidSetCase {
    const char* set;
    bool ok;
    std::vector<ImapUidRange> ranges; // as given
    std::vector<ImapUidRange> normalized;
    std::uint64_t count;
};

TEST(ImapUidSetTest, ReadsRangesAndRefusesWhatIsNoSet) {
    // In the second row 12:10 is turned round to 10:12, and 9 then joins it as its neighbour, so
    // 1:3 and 9:12 remain with 3 + 4 = 7 UIDs. Refused are 0, which is no UID, the open end *,
    // empty parts, and 4294967296, one more than 32 bits hold.
    const UidSetCase cases[] = {
        {"7", true, {{7, 7}}, {{7, 7}}, 1},
        {"1:3,9,12:10", true, {{1, 3}, {9, 9}, {10, 12}}, {{1, 3}, {9, 12}}, 7},
        {"4294967294:4294967295", true, {{4294967294u, 4294967295u}}, {{4294967294u, 4294967295u}}, 2},
        // A server's "everything" stays one range of four billion UIDs.
        {"1:4294967295", true, {{1, 4294967295u}}, {{1, 4294967295u}}, 4294967295u},
        {"4294967295:1,4294967295",
         true,
         {{1, 4294967295u}, {4294967295u, 4294967295u}},
         {{1, 4294967295u}},
         4294967295u},
        // Repeats and overlaps count once.
        {"5,1:2,3,2:4,9,5", true, {{5, 5}, {1, 2}, {3, 3}, {2, 4}, {9, 9}, {5, 5}}, {{1, 5}, {9, 9}}, 6},
        {"0", false, {}, {}, 0},
        {"1:*", false, {}, {}, 0},
        {"1,,2", false, {}, {}, 0},
        {"1:2:3", false, {}, {}, 0},
        {"-1", false, {}, {}, 0},
        {"4294967296", false, {}, {}, 0},
        {"", true, {}, {}, 0},
    };
    for (const UidSetCase& c : cases) {
        std::vector<ImapUidRange> ranges;
        // A refusal ends the case here: what it leaves in `ranges` is not checked, so callers
        // should not count on it.
        EXPECT_EQ(AddImapUidSet(c.set, ranges), c.ok) << c.set;
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(ranges, c.ranges) << c.set;
        // NormalizeImapUids changes the vector in place, so the ranges as read have to be compared
        // before this call.
        EXPECT_EQ(NormalizeImapUids(ranges), c.count) << c.set;
        EXPECT_EQ(ranges, c.normalized) << c.set;
    }
    // The ranges are sorted and do not touch, as normalizing leaves them. Both ends of a range
    // belong to it, so the UIDs tried below are the ends and their nearest neighbours outside.
    const std::vector<ImapUidRange> held = {{1, 3}, {9, 12}, {4294967295u, 4294967295u}};
    for (const std::uint32_t uid : {1u, 2u, 3u, 9u, 12u, 4294967295u}) {
        EXPECT_TRUE(ImapUidsHold(held, uid)) << uid;
    }
    for (const std::uint32_t uid : {0u, 4u, 8u, 13u, 4294967294u}) {
        EXPECT_FALSE(ImapUidsHold(held, uid)) << uid;
    }
}

TEST(ImapUidSetTest, PlainSearchAnswersOfAnySize) {
    // A mailbox of 300,000 messages without ESEARCH: one line, far more numbers than a response may
    // have values, read as ranges.
    std::string line = "* SEARCH";
    // Every thousandth UID is left out, 300000 itself included. That makes 300 runs of 999
    // numbers, 299700 UIDs in all, and the last run ends at 299999.
    for (std::uint32_t uid = 1; uid <= 300000; ++uid) {
        if (uid % 1000 != 0) {
            line += " " + std::to_string(uid);
        }
    }
    line += "\r\n";
    ImapResponse response;
    std::string error;
    ASSERT_TRUE(ParseImapResponse(line, response, error)) << error;
    EXPECT_EQ(response.keyword, "SEARCH");
    // The numbers of a SEARCH answer are left in `text` for AddImapSearchUids and not made into
    // values, so the limit on values does not stop a large mailbox.
    EXPECT_TRUE(response.values.empty());
    std::vector<ImapUidRange> ranges;
    ASSERT_TRUE(AddImapSearchUids(response.text, ranges));
    EXPECT_EQ(ranges.size(), 300u);
    EXPECT_EQ(NormalizeImapUids(ranges), 299700u);
    EXPECT_EQ(ranges.front(), (ImapUidRange{1, 999}));
    EXPECT_EQ(ranges.back(), (ImapUidRange{299001, 299999}));

    // A number one higher than the last extends the range, so 3 4 5 becomes 3:5. Falling numbers
    // stay apart: 9 8 gives two ranges, which only NormalizeImapUids would join. Ranges and commas
    // belong to the other form and are refused here.
    const struct {
        const char* text;
        bool ok;
        std::vector<ImapUidRange> ranges;
    } cases[] = {
        {"", true, {}},
        {"7", true, {{7, 7}}},
        {"3 4 5 9 8 4294967295", true, {{3, 5}, {9, 9}, {8, 8}, {4294967295u, 4294967295u}}},
        {"1  2", true, {{1, 2}}},
        {"1 2:3", false, {}},
        {"1,2", false, {}},
        {"0", false, {}},
        {"4294967296", false, {}},
        {"(MODSEQ 5)", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<ImapUidRange> out;
        EXPECT_EQ(AddImapSearchUids(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.ranges) << c.text;
        }
    }
}

// What the mailbox holds, what the cache has of it, the most ranges a command may have, and the
// set to be asked for. An empty set means that there is nothing to fetch.
struct FetchSetCase {
    std::vector<ImapUidRange> listed;
    std::vector<std::uint32_t> cached;
    std::size_t maxRanges;
    const char* set;
};

TEST(ImapUidSetTest, FetchesTheUncachedUidsInFewRanges) {
    // With 2, 4, 5, 6, 7 and 9 cached, the UIDs 1, 3, 8 and 10 are wanted, in four ranges. To get
    // down to two, the gaps of one cached message (2 and 9) are bridged and the gap of four stays,
    // which gives 1:3,8:10. UIDs 2 and 9 are fetched again for it.
    const FetchSetCase cases[] = {
        {{{1, 5}}, {1, 2, 3, 4, 5}, 10, ""},
        {{{1, 5}}, {}, 10, "1:5"},
        // UIDs missing from the mailbox (expunged) do not split a range.
        {{{1, 2}, {7, 7}, {9, 9}, {20, 20}}, {1, 20}, 10, "2:9"},
        {{{1, 6}}, {2, 4}, 10, "1,3,5:6"},
        // Too many ranges: the smallest gaps (in cached messages) are bridged, the uncached ones all stay.
        {{{1, 10}}, {2, 4, 5, 6, 7, 9}, 2, "1:3,8:10"},
        {{{1, 10}}, {2, 4, 5, 6, 7, 9}, 1, "1:10"},
        // Among equal gaps the first ones are kept.
        {{{1, 7}}, {2, 4, 6}, 3, "1,3,5:7"},
        // Four billion UIDs with one cached: two ranges, not four billion numbers.
        {{{1, 4294967295u}}, {5}, 10, "1:4,6:4294967295"},
        {{{1, 4294967295u}}, {1, 4294967295u}, 10, "2:4294967294"},
    };
    for (const FetchSetCase& c : cases) {
        std::vector<ImapUidRange> fetched;
        // The result comes twice, as text for the command and as ranges. Reading the text back
        // shows that both name the same UIDs.
        EXPECT_EQ(ImapFetchSet(c.listed, c.cached, c.maxRanges, fetched), c.set) << c.set;
        std::vector<ImapUidRange> parsed;
        ASSERT_TRUE(AddImapUidSet(c.set, parsed));
        EXPECT_EQ(fetched, parsed) << c.set;
    }
}

TEST(ImapUidSetTest, MergedSetAsksForEveryUncachedUid) {
    // A mailbox of 20,000 UIDs with holes, every third one not cached: far more ranges than allowed.
    std::vector<ImapUidRange> listed;
    std::vector<std::uint32_t> uids;
    // After each multiple of 7 the next two numbers are left out: 7 is followed by 10, 14 by 17.
    // The loop counts the UIDs taken, not the numbers passed.
    for (std::uint32_t uid = 1; uids.size() < 20000; uid += uid % 7 == 0 ? 3 : 1) {
        uids.push_back(uid);
        listed.push_back({uid, uid});
    }
    EXPECT_EQ(NormalizeImapUids(listed), 20000u);
    std::vector<std::uint32_t> cached;
    for (std::size_t i = 0; i < uids.size(); ++i) {
        // Positions 0, 3, 6 and so on stay uncached, 6,667 of the 20,000. Positions are used, not
        // UIDs, so two cached messages lie between any two wanted ones even across a hole.
        if (i % 3 != 0) {
            cached.push_back(uids[i]);
        }
    }
    std::vector<ImapUidRange> fetched;
    const std::string set = ImapFetchSet(listed, cached, 1000, fetched);
    // The allowance is used in full. Fewer ranges would still cover everything, but would fetch
    // more cached messages again.
    EXPECT_EQ(fetched.size(), 1000u);
    EXPECT_EQ(static_cast<std::size_t>(std::count(set.begin(), set.end(), ',')), 999u);
    std::size_t refetched = 0;
    for (std::size_t i = 0; i < uids.size(); ++i) {
        if (i % 3 == 0) {
            // Merging may add messages to the set but must never drop one: an uncached UID that is
            // not asked for would be missing from the counts.
            EXPECT_TRUE(ImapUidsHold(fetched, uids[i])) << uids[i];
        } else {
            refetched += ImapUidsHold(fetched, uids[i]) ? 1 : 0;
        }
    }
    // 6,667 ranges of one message with two cached between: 5,667 gaps are bridged, no more.
    EXPECT_EQ(refetched, 5667u * 2);
}

} // namespace
