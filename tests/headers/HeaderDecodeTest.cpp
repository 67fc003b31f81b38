// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding a header block into the six message properties: a table of real-world shapes and bad
// input, the fast path against GMime on a generated sample, and the limits of huge fields.
#include "mailstore/headers/HeaderDecode.h"
#include "core/RunRecords.h"
#include "mailstore/headers/EncodedWords.h"
#include "mailstore/headers/HeaderBlock.h"
#include "mailstore/headers/PropsMessage.h"
#include "mailstore/headers/TextCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>

using namespace mailstore;
using namespace std::string_view_literals;

namespace {

// Unix seconds as the UTC instant the properties carry.
FileTime Utc(std::int64_t unixSeconds) {
    return *UnixToFileTime(unixSeconds);
}

constexpr std::int64_t k20261222T020726Z = 1797905246;

std::optional<std::u16string> U(const char* utf8) {
    return Utf8ToUtf16(utf8);
}

struct DecodeCase {
    const char* what;
    std::string block;
    FileTime fallback;
    std::optional<FileTime> time;
    std::optional<std::u16string> senderName;
    std::optional<std::u16string> senderAddress;
    std::optional<std::u16string> displayTo;
    std::optional<std::u16string> receivedBy;
};

const std::optional<std::u16string> kAbsent;

std::vector<DecodeCase> DecodeCases() {
    const FileTime t = Utc(k20261222T020726Z);
    return {
        {"plain message",
         "Received: from a by b; Tue, 22 Dec 2026 02:07:26 +0000\r\n"
         "Date: Mon, 21 Dec 2026 10:00:00 +0000\r\n"
         "From: Ann Smith <ann@example.com>\r\nTo: Bob <bob@example.org>, carl@example.net\r\n"
         "Delivered-To: me@example.com\r\nSubject: hi\r\n\r\nbody\r\n",
         0, t, U("Ann Smith"), U("ann@example.com"), U("Bob; carl@example.net"), U("me@example.com")},
        {"topmost Received wins, date after its last semicolon",
         "Received: from a (x; y) by b; id 7; Tue, 22 Dec 2026 02:07:26 +0000\n"
         "Received: from c by d; Mon, 21 Dec 2026 00:00:00 +0000\nDate: Sun, 20 Dec 2026 00:00:00 +0000\n\n",
         0, t, kAbsent, kAbsent, kAbsent, kAbsent},
        {"Received without a date falls back to Date",
         "Received: from a by b\nDate: Tue, 22 Dec 2026 03:07:26 +0100\n\n", 0, t, kAbsent, kAbsent, kAbsent, kAbsent},
        {"unparsable Date falls back to the given time", "Date: yesterday at noon\nFrom: a@b.c\n\n", Utc(1000),
         Utc(1000), kAbsent, U("a@b.c"), kAbsent, kAbsent},
        {"no time at all", "Date: never\n\n", 0, std::nullopt, kAbsent, kAbsent, kAbsent, kAbsent},
        {"folded fields and a comment",
         "From: \"Smith, Ann\"\r\n (work)\r\n <ann@example.com>\r\nTo: Bob\r\n\t<bob@x.org>\r\n\r\n", 0, std::nullopt,
         U("Smith, Ann"), U("ann@example.com"), U("Bob"), kAbsent},
        {"comment as the name", "From: ann@example.com (Ann Smith)\n\n", 0, std::nullopt, U("Ann Smith"),
         U("ann@example.com"), kAbsent, kAbsent},
        {"no From: the Sender", "Sender: List <list@example.com>\nTo: a@b.c\n\n", 0, std::nullopt, U("List"),
         U("list@example.com"), U("a@b.c"), kAbsent},
        {"no From, no Sender", "To: a@b.c\n\n", 0, std::nullopt, kAbsent, kAbsent, U("a@b.c"), kAbsent},
        {"groups are flattened, empty groups give nothing",
         "To: undisclosed-recipients:;, Team: Ann <a@b.c>, d@e.f;\n\n", 0, std::nullopt, kAbsent, kAbsent,
         U("Ann; d@e.f"), kAbsent},
        {"several To fields", "To: a@b.c\nTo: Dee <d@e.f>\n\n", 0, std::nullopt, kAbsent, kAbsent, U("a@b.c; Dee"),
         kAbsent},
        {"encoded words in several charsets",
         "From: =?UTF-8?B?SsO2cmcgTcO8bGxlcg==?= <j@x.de>\n"
         "To: =?ISO-8859-1?Q?Fran=E7ois?= <f@x.fr>, =?KOI8-R?B?8MXU0s/X?= <p@x.ru>, =?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?= "
         "<t@x.jp>\n\n",
         0, std::nullopt, U("Jörg Müller"), U("j@x.de"), U("François; Петров; テスト"), kAbsent},
        {"encoded word in an unknown charset: bytes as UTF-8 or Windows-1252",
         "From: =?x-made-up?Q?caf=E9?= <c@x.fr>\nTo: =?made-up?B?Y2Fmw6k=?= <d@x.fr>\n\n", 0, std::nullopt, U("café"),
         U("c@x.fr"), U("café"), kAbsent},
        {"raw 8-bit UTF-8", "From: Jörg <j@x.de>\n\n", 0, std::nullopt, U("Jörg"), U("j@x.de"), kAbsent, kAbsent},
        {"raw 8-bit, not UTF-8: Windows-1252", "From: J\xf6rg \x93Q\x94 <j@x.de>\n\n", 0, std::nullopt,
         U("Jörg \u201cQ\u201d"), U("j@x.de"), kAbsent, kAbsent},
        {"invalid UTF-8 among valid", "From: caf\xc3\xa9 \xff <c@x.fr>\n\n", 0, std::nullopt, U("cafÃ© ÿ"), U("c@x.fr"),
         kAbsent, kAbsent},
        {"NUL bytes are dropped", std::string("From: An\0n <a@b.c>\n\n"sv), 0, std::nullopt, U("Ann"), U("a@b.c"),
         kAbsent, kAbsent},
        {"Delivered-To before X-Original-To, the topmost",
         "X-Original-To: o@x.org\nDelivered-To: first@x.org\nDelivered-To: second@x.org\n\n", 0, std::nullopt, kAbsent,
         kAbsent, kAbsent, U("first@x.org")},
        {"X-Original-To alone", "X-Original-To: o@x.org\n\n", 0, std::nullopt, kAbsent, kAbsent, kAbsent, U("o@x.org")},
        {"no empty line after the headers", "From: a@b.c\nTo: d@e.f", 0, std::nullopt, kAbsent, U("a@b.c"), U("d@e.f"),
         kAbsent},
        {"nothing read past the header block",
         "Subject: x\n\nFrom: a@b.c\nTo: d@e.f\nDate: Tue, 22 Dec 2026 02:07:26 +0000\n", 0, std::nullopt, kAbsent,
         kAbsent, kAbsent, kAbsent},
        {"an mbox From line is not a field", "From a@b.c Tue Dec 22 02:07:26 2026\nTo: d@e.f\n\n", 0, std::nullopt,
         kAbsent, kAbsent, U("d@e.f"), kAbsent},
        {"garbage lines are passed over", "\x01\x02 garbage\nno colon here\n: no name\nFrom: a@b.c\n\n", 0,
         std::nullopt, kAbsent, U("a@b.c"), kAbsent, kAbsent},
        {"obsolete date form with a zone name", "Date: 22 Dec 26 02:07:26 GMT\n\n", 0, t, kAbsent, kAbsent, kAbsent,
         kAbsent},
    };
}

TEST(HeaderDecode, TableOfCases) {
    for (const DecodeMode mode : {DecodeMode::Auto, DecodeMode::GMimeOnly}) {
        for (const DecodeCase& c : DecodeCases()) {
            SCOPED_TRACE(std::string(c.what) + (mode == DecodeMode::Auto ? " (auto)" : " (GMime)"));
            const MessageProps p = ReadMessageProps(c.block, c.fallback, mode);
            EXPECT_EQ(p.deliveryTime, c.time);
            EXPECT_EQ(p.senderName, c.senderName);
            EXPECT_EQ(p.senderAddress, c.senderAddress);
            EXPECT_EQ(p.displayTo, c.displayTo);
            EXPECT_EQ(p.receivedByAddress, c.receivedBy);
        }
    }
}

// A walk asks only for the properties it counts: each one asked for is exactly what the whole decode
// gives, each one not asked for is absent, for every combination.
TEST(HeaderDecode, OnlyThePropertiesAskedForAreDecoded) {
    HeaderFields fields;
    for (const DecodeCase& c : DecodeCases()) {
        fields.Clear();
        ScanHeaderFields(c.block, fields);
        for (PropSet props = 0; props <= kAllProps; ++props) {
            SCOPED_TRACE(std::string(c.what) + ", properties " + std::to_string(props));
            const MessageProps p = DecodeMessageProps(fields, c.fallback, DecodeMode::Auto, props);
            const auto expect = [&](PropSet prop, const auto& value) {
                return (props & prop) != 0 ? value : std::nullopt;
            };
            EXPECT_EQ(p.deliveryTime, expect(kPropDeliveryTime, c.time));
            EXPECT_EQ(p.senderName, expect(kPropSender, c.senderName));
            EXPECT_EQ(p.senderAddress, expect(kPropSender, c.senderAddress));
            EXPECT_EQ(p.displayTo, expect(kPropDisplayTo, c.displayTo));
            EXPECT_EQ(p.receivedByAddress, expect(kPropReceivedBy, c.receivedBy));
        }
    }
}

// Encoded words in display names. The expected texts were computed once with an independent decoder,
// Python 3.11's email.header: str(make_header(decode_header(phrase))).
struct EncodedWordCase {
    const char* what;
    const char* phrase;
    const char* text;
};

constexpr EncodedWordCase kEncodedWordCases[] = {
    {"padded B-word then another", "=?UTF-8?B?QUI=?= =?UTF-8?B?REVG?=", "ABDEF"},
    {"a long Cyrillic name in three B-words, the second padded",
     "=?utf-8?B?0JDQu9C10LrRgdCw0L3QtNGAINCQ0LvQtdC60YHQsNC90LTRgNC+0LLQuNGH?= "
     "=?utf-8?B?INCa0L7QvdGB0YLQsNC90YLQuNC90L7Qv9C+0LvRjNGB0LrQuNC5LdCp0LU=?= =?utf-8?B?0YDQsdCw0YbQutC+0Lk=?=",
     "Александр Александрович Константинопольский-Щербацкой"},
    {"one Q-word with underscores and hex", "=?ISO-8859-1?Q?Fran=E7ois_Dupont?=", "François Dupont"},
    {"Q-words in lower case, blanks between them dropped",
     "=?utf-8?q?J=C3=B6rg?= \t =?utf-8?q?_M=C3=BCller?=", "Jörg Müller"},
    {"mixed charsets side by side", "=?iso-8859-1?q?Fran=E7ois?= =?utf-8?q?_M=C3=BCller?=", "François Müller"},
    {"a UTF-8 character split across two B-words", "=?UTF-8?B?ww==?= =?UTF-8?B?qQ==?=", "é"},
    {"a UTF-8 character split across two Q-words", "=?utf-8?q?caf=C3?= =?utf-8?q?=A9?=", "café"},
    {"a CJK name split mid-character", "=?utf-8?B?5pel5g==?= =?utf-8?B?nKzoqp4=?=", "日本語"},
    {"characters outside the base64 alphabet are passed over", "=?UTF-8?B?QU*JD?=", "ABC"},
    {"data after the padding is not read", "=?utf-8?b?QQ==QkM=?=", "A"},
    {"missing padding", "=?utf-8?b?0J/RgA?=", "Пр"},
    {"a Q-word with a stray equals sign", "=?utf-8?q?a=ZZb?=", "a=ZZb"},
    {"plain words around an encoded word keep their blanks", "John =?utf-8?q?D=C3=B6e?= Jr", "John Döe Jr"},
    {"KOI8-R", "=?KOI8-R?B?8MXU0s/X?=", "Петров"},
    {"windows-1251 in Q", "=?windows-1251?Q?=CF=E5=F2=F0=EE=E2?=", "Петров"},
    {"ISO-2022-JP", "=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=", "テスト"},
    {"a comma and quotes inside the decoded text", "=?utf-8?q?Smith=2C_=22Ann=22?=", "Smith, \"Ann\""},
    {"two words glued without a blank", "=?utf-8?q?a?==?utf-8?q?b?=", "ab"},
    {"an unknown encoding letter is not an encoded word", "=?utf-8?x?abc?= Z", "=?utf-8?x?abc?= Z"},
};

TEST(EncodedWords, DecodedAsAnIndependentDecoderDoes) {
    for (const EncodedWordCase& c : kEncodedWordCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DecodeEncodedWords(c.phrase), c.text);
        for (const DecodeMode mode : {DecodeMode::Auto, DecodeMode::GMimeOnly}) {
            const std::string block = std::string("From: ") + c.phrase + " <a@example.com>\nTo: " + c.phrase +
                                      " <b@example.com>, Zed <z@example.com>\n\n";
            const MessageProps p = ReadMessageProps(block, 0, mode);
            EXPECT_EQ(p.senderName, U(c.text));
            EXPECT_EQ(p.senderAddress, U("a@example.com"));
            EXPECT_EQ(p.displayTo, U((std::string(c.text) + "; Zed").c_str()));
        }
    }
}

// Where Python's decoder gives up, a mail reader still shows what it can.
TEST(EncodedWords, LenientWherePythonRefuses) {
    // A lone base64 character left over (no whole byte): dropped; Python raises on the whole header.
    EXPECT_EQ(DecodeEncodedWords("=?UTF-8?B?QUJDR?="), "ABC");
    // An RFC 2231 language after the charset; Python looks up "utf-8*en" as a charset and fails.
    EXPECT_EQ(DecodeEncodedWords("=?UTF-8*en?Q?Zo=C3=AB?="), "Zoë");
    // An unknown charset: valid UTF-8 stays UTF-8, other bytes are Windows-1252.
    EXPECT_EQ(DecodeEncodedWords("=?x-made-up?Q?caf=E9_=93q=94?="), "café \u201cq\u201d");
    // ISO-8859-1 labels carry Windows-1252 quotes at 0x80..0x9F.
    EXPECT_EQ(DecodeEncodedWords("=?iso-8859-1?q?=93Hi=94?="), "\u201cHi\u201d");
    // Controls never reach a name; NUL is dropped.
    EXPECT_EQ(DecodeEncodedWords("=?utf-8?q?a=00b=0Ac?="), "ab c");
    // Not encoded words: glued to other text, no closing, an empty charset.
    for (const char* kept : {"x=?utf-8?q?a?=", "=?utf-8?q?a?=x", "=?utf-8?q?a", "=??q?a?=", "=?utf-8?q?a b?="}) {
        EXPECT_EQ(DecodeEncodedWords(kept), kept);
    }
    // A second word of a run glued to other text ends the run: the first is decoded, the rest kept.
    EXPECT_EQ(DecodeEncodedWords("=?utf-8?q?a?= =?utf-8?q?b?=x"), "a =?utf-8?q?b?=x");
    EXPECT_EQ(DecodeEncodedWords("=?utf-8?q?a?==?utf-8?q?b?=x"), "a=?utf-8?q?b?=x");
}

TEST(EncodedWords, OnlyDisplayNamesOfAnAddressListAreRewritten) {
    std::string out = "untouched";
    EXPECT_FALSE(QuoteEncodedWords("Ann <a@b.c>, \"=?utf-8?q?x?=\" <d@e.f>", out));
    EXPECT_EQ(out, "untouched");
    EXPECT_FALSE(QuoteEncodedWords("a@b.c (=?utf-8?q?x?=), <=?utf-8?q?y?=@e.f>", out));
    ASSERT_TRUE(QuoteEncodedWords("=?utf-8?q?a=22b=5C?= <a@b.c>, Team: =?utf-8?b?w6k=?= <d@e.f>;", out));
    EXPECT_EQ(out, "\"a\\\"b\\\\\" <a@b.c>, Team: \"\u00e9\" <d@e.f>;");
    // Raw Windows-1252 elsewhere in the field is made UTF-8 with it, so the field stays one encoding.
    ASSERT_TRUE(QuoteEncodedWords("J\xf6rg <j@x.de>, =?utf-8?q?=C3=A9?= <e@x.de>", out));
    EXPECT_EQ(out, "J\u00f6rg <j@x.de>, \"\u00e9\" <e@x.de>");
}

TEST(HeaderBlock, EndOfTheBlock) {
    struct Case {
        std::string bytes;
        std::size_t end;
        bool complete;
    };
    const Case cases[] = {
        {"", 0, false},
        {"\n", 1, true},
        {"\r\nbody", 2, true},
        {"A: b\nC: d\n\nbody\n\nmore", 11, true},
        {"A: b\r\nC: d\r\n\r\nbody", 14, true},
        {"A: b\r\n \r\nC: d\r\n\r\n", 17, true}, // a blank continuation line is not the end
        {"A: b\nC: d", 9, false},
        {"A: b\n\r", 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        bool complete = !c.complete;
        EXPECT_EQ(FindHeaderBlockEnd(c.bytes, &complete), c.end);
        EXPECT_EQ(complete, c.complete);
    }
}

TEST(HeaderDecode, HugeLineAndManyRecipientsAreCut) {
    // A 1 MB To: line of 10,000 recipients, then a From after it: all within one header block.
    std::string block = "To: ";
    for (int i = 0; i < 10000; ++i) {
        block += (i ? ", " : "") + std::string("Recipient Number ") + std::to_string(i) + " <r" + std::to_string(i) +
                 "@example.com>";
    }
    block += " " + std::string(1024 * 1024 - block.size(), 'x').replace(0, 1, ","); // trailing garbage item
    block += "\nFrom: a@b.c\nSubject: " + std::string(1024 * 1024, 's') + "\n\n";
    for (const DecodeMode mode : {DecodeMode::Auto, DecodeMode::GMimeOnly}) {
        const MessageProps p = ReadMessageProps(block, 0, mode);
        ASSERT_TRUE(p.displayTo);
        EXPECT_EQ(p.displayTo->size(), kMailTextMaxUnits);
        EXPECT_EQ(p.displayTo->substr(0, 40), u"Recipient Number 0; Recipient Number 1; ");
        EXPECT_EQ(p.senderAddress, U("a@b.c"));
    }
}

TEST(HeaderDecode, SurrogatePairNeverSplitAtTheCut) {
    // 253 units of 'a' then U+1F600 (two units): the pair would straddle unit 254 and is left out.
    const std::string emoji = "\xF0\x9F\x98\x80";
    for (const std::size_t prefix : {std::size_t{252}, std::size_t{253}}) {
        const std::string name = std::string(prefix, 'a') + emoji + "tail";
        const std::string block = "From: =?UTF-8?B?placeholder?= <a@b.c>\nTo: \"" + name + "\" <t@b.c>\n\n";
        const MessageProps p = ReadMessageProps(block, 0);
        ASSERT_TRUE(p.displayTo);
        const std::u16string& text = *p.displayTo;
        ASSERT_LE(text.size(), kMailTextMaxUnits);
        const char16_t last = text.back();
        EXPECT_FALSE(last >= 0xD800 && last <= 0xDBFF) << prefix;
        EXPECT_EQ(text.size(), prefix == 252 ? 254u : 253u);
    }
}

TEST(HeaderDecode, NamesLongerThanTheFieldAreFitted) {
    const std::string block = "From: " + std::string(1000, 'N') + " <" + std::string(300, 'l') + "@x.org>\n\n";
    const MessageProps p = ReadMessageProps(block, 0);
    ASSERT_TRUE(p.senderName && p.senderAddress);
    EXPECT_EQ(*p.senderName, std::u16string(kMailTextMaxUnits, u'N'));
    EXPECT_EQ(p.senderAddress->size(), kMailTextMaxUnits);
}

// The fast path must give exactly GMime's answer wherever it answers at all.
TEST(HeaderDecode, FastPathEqualsGMimeOnAGeneratedSample) {
    std::mt19937 rng(20261222);
    auto pick = [&](std::initializer_list<const char*> items) {
        return std::string(items.begin()[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng)]);
    };
    auto number = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto two = [](int v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int fastDates = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string date = pick({"", "Mon, ", "Tue, ", "Sun, ", "Fri,", "mon, "});
        date += std::to_string(number(0, 32)) + pick({" ", "  ", "\t"}) + months[number(0, 11)] + " " +
                std::to_string(number(1960, 2100)) + " " + two(number(0, 24)) + ":" + two(number(0, 60));
        if (number(0, 1) == 1) {
            date += ":" + two(number(0, 60));
        }
        date +=
            " " + pick({"+", "-"}) + two(number(0, 16)) + two(number(0, 60)) + pick({"", " (UTC)", " (a(b))", "  "});
        if (number(0, 20) == 0) {
            date = pick({"GMT ", ""}) + date + pick({" GMT", " EST", "x"});
        }
        const auto fast = ParseMailDate(date, DecodeMode::Auto);
        const auto slow = ParseMailDate(date, DecodeMode::GMimeOnly);
        ASSERT_EQ(fast, slow) << date;
        fastDates += fast.has_value();
    }
    EXPECT_GT(fastDates, 1000);

    const char* atoms[] = {"Ann",
                           "Bob",
                           "O'Neil",
                           "J.",
                           "x-y",
                           "Zoë",
                           "=?utf-8?q?Zo=C3=AB?=",
                           "\"Smith, J\"",
                           "A+B",
                           "_",
                           "(c)",
                           "#1",
                           "q?",
                           "\" padded  quote \"",
                           "\"\"",
                           "\"a\\\"b\"",
                           "\"=?utf-8?q?x?=\"",
                           "\"Zoë Hernández\"",
                           "\"caf\xe9\"",
                           "caf\xe9",
                           "\"日本 語\"",
                           "Łukasz"};
    const char* texts[] = {"Renée", "Sørensen", "a b", " lead",   "trail ",  "Γιώργος",   "\"q\"", "x",
                           "\t",    "日本語",   "",    "a_b=c?d", "caf\xe9", "\x93q\x94", "A.B"};
    auto encoded = [&](const std::string& text) {
        static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out = "=?" + pick({"UTF-8", "utf-8", "iso-8859-1", "ISO-8859-1", "us-ascii", "UTF-8*en", "koi8-r"});
        if (number(0, 1) == 0) {
            out += "?B?";
            for (std::size_t k = 0; k < text.size(); k += 3) {
                const std::size_t n = std::min<std::size_t>(3, text.size() - k);
                std::uint32_t v = 0;
                for (std::size_t j = 0; j < 3; ++j) {
                    v = (v << 8) | (j < n ? static_cast<unsigned char>(text[k + j]) : 0);
                }
                for (std::size_t j = 0; j < 4; ++j) {
                    out += j <= n ? b64[(v >> (18 - 6 * j)) & 63] : '=';
                }
            }
        } else {
            out += pick({"?Q?", "?q?"});
            for (const char c : text) {
                const auto b = static_cast<unsigned char>(c);
                if (c == ' ' && number(0, 1) == 0) {
                    out += '_';
                } else if (std::isalnum(b) && number(0, 3) != 0) {
                    out += c;
                } else {
                    const char* hex = number(0, 1) ? "0123456789ABCDEF" : "0123456789abcdef";
                    out += '=';
                    out += hex[b >> 4];
                    out += hex[b & 15];
                }
            }
        }
        return out + "?=";
    };
    const char* locals[] = {"ann", "bob.smith", "a+tag", "x_y", "a..b", ".a", "\"q r\"", "o'neil", "A=B", "x"};
    const char* domains[] = {"example.com", "EXAMPLE.ORG", "x",    "mail.example.co.uk", "xn--bcher-kva.de",
                             "[1.2.3.4]",   "a-b.c",       "b..c", "Xn--80ak6aa92e.com"};
    auto phrase = [&]() {
        std::string out;
        if (number(0, 2) == 0) {
            for (int w = number(1, 3); w > 0; --w) {
                out += encoded(texts[number(0, static_cast<int>(std::size(texts)) - 1)]) + pick({" ", "  ", "\t", ""});
            }
            return out;
        }
        for (int w = number(1, 3); w > 0; --w) {
            out += std::string(atoms[number(0, static_cast<int>(std::size(atoms)) - 1)]) + pick({" ", "  ", "\t"});
        }
        return out;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string list;
        const int count = number(1, 4);
        for (int k = 0; k < count; ++k) {
            if (k > 0) {
                list += pick({",", ", ", " ,  ", ",\t"});
            }
            const std::string addr = std::string(locals[number(0, 9)]) + "@" + domains[number(0, 8)];
            switch (number(0, 4)) {
            case 0:
                list += addr;
                break;
            case 4:
                list += addr + pick({" ", "", "  "}) + "(" +
                        pick({"Ann Smith", " A.  B ", "x(y)", "\"q\"", "", "Zoë"}) + ")";
                break;
            case 1:
                list += "<" + addr + ">";
                break;
            default:
                list += phrase() + pick({"", " "}) + "<" + addr + ">" + pick({"", " "});
                break;
            }
        }
        const std::vector<Mailbox> fast = ParseMailboxes(list, SIZE_MAX, DecodeMode::Auto);
        const std::vector<Mailbox> slow = ParseMailboxes(list, SIZE_MAX, DecodeMode::GMimeOnly);
        ASSERT_EQ(fast.size(), slow.size()) << list;
        for (std::size_t k = 0; k < fast.size(); ++k) {
            ASSERT_EQ(fast[k].name, slow[k].name) << list;
            ASSERT_EQ(fast[k].address, slow[k].address) << list;
        }
        const std::string block = "From: " + list + "\nTo: " + list + "\nDelivered-To: " + list + "\n\n";
        ASSERT_EQ(ReadMessageProps(block, 0, DecodeMode::Auto), ReadMessageProps(block, 0, DecodeMode::GMimeOnly))
            << list;
    }
}

TEST(PropsMessage, AbsentPropertiesCarryTheErrorTag) {
    const std::uint32_t tags[] = {PR_DISPLAY_TO_W,  PR_RECEIVED_BY_NAME_W,     PR_RECEIVED_BY_EMAIL_ADDRESS_W,
                                  PR_SENDER_NAME_W, PR_SENDER_EMAIL_ADDRESS_W, PR_MESSAGE_DELIVERY_TIME};
    MessageProps props;
    props.displayTo = u"Bob";
    props.senderAddress = u"a@b.c";
    props.deliveryTime = Utc(k20261222T020726Z);
    PropsMessage message(props);
    std::vector<PropValue> values;
    EXPECT_EQ(message.GetProps(tags, 6, values), PropsResult::Warning);
    ASSERT_EQ(values.size(), 6u);
    EXPECT_EQ(values[0].tag, PR_DISPLAY_TO_W);
    EXPECT_EQ(values[0].text, u"Bob");
    EXPECT_EQ(values[1].tag, ErrorTagOf(PR_RECEIVED_BY_NAME_W));
    EXPECT_EQ(values[2].tag, ErrorTagOf(PR_RECEIVED_BY_EMAIL_ADDRESS_W));
    EXPECT_EQ(values[3].tag, ErrorTagOf(PR_SENDER_NAME_W));
    EXPECT_EQ(values[4].tag, PR_SENDER_EMAIL_ADDRESS_W);
    EXPECT_EQ(values[4].text, u"a@b.c");
    EXPECT_EQ(values[5].tag, PR_MESSAGE_DELIVERY_TIME);
    EXPECT_EQ(values[5].time, Utc(k20261222T020726Z));

    props.receivedByAddress = u"me@x";
    props.senderName = u"Ann";
    const std::uint32_t five[] = {PR_DISPLAY_TO_W, PR_RECEIVED_BY_EMAIL_ADDRESS_W, PR_SENDER_NAME_W,
                                  PR_SENDER_EMAIL_ADDRESS_W, PR_MESSAGE_DELIVERY_TIME};
    EXPECT_EQ(PropsMessage(props).GetProps(five, 5, values), PropsResult::Ok);
}

// The walk takes the texts out of a message it reads once; a tag asked for twice gets its text both
// times, and a message only read is unchanged.
TEST(PropsMessage, TakenTextsAreWholeEvenForATagAskedForTwice) {
    MessageProps props;
    props.displayTo = u"Bob";
    props.senderName = u"Ann";
    props.senderAddress = u"a@b.c";
    props.recipients = std::vector<RecipientText>{{u"Bob", u"bob@x"}};
    const std::uint32_t twice[] = {PR_SENDER_NAME_W, PR_DISPLAY_TO_W, PR_SENDER_NAME_W, PR_RECIPIENT_MAILBOXES,
                                   PR_RECIPIENT_MAILBOXES};
    for (const bool take : {false, true}) {
        PropsMessage message(props);
        std::vector<PropValue> values;
        const PropsResult result = take ? message.TakeProps(twice, 5, values) : message.GetProps(twice, 5, values);
        EXPECT_EQ(result, PropsResult::Ok) << take;
        ASSERT_EQ(values.size(), 5u);
        EXPECT_EQ(values[0].text, u"Ann") << take;
        EXPECT_EQ(values[1].text, u"Bob") << take;
        EXPECT_EQ(values[2].text, u"Ann") << take;
        EXPECT_EQ(values[3].recipients, *props.recipients) << take;
        EXPECT_EQ(values[4].recipients, *props.recipients) << take;
        if (!take) {
            const std::uint32_t one[] = {PR_SENDER_NAME_W};
            EXPECT_EQ(message.TakeProps(one, 1, values), PropsResult::Ok);
            ASSERT_EQ(values.size(), 1u);
            EXPECT_EQ(values[0].text, u"Ann");
        }
    }
    // Taken: each text once, where it was asked for.
    PropsMessage message(props);
    const std::uint32_t once[] = {PR_SENDER_EMAIL_ADDRESS_W, PR_DISPLAY_TO_W, PR_RECIPIENT_MAILBOXES};
    std::vector<PropValue> values(7);
    values[0].text = u"left over from before";
    EXPECT_EQ(message.TakeProps(once, 3, values), PropsResult::Ok);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].text, u"a@b.c");
    EXPECT_EQ(values[1].text, u"Bob");
    EXPECT_EQ(values[2].recipients, *props.recipients);
}

TEST(TextCodec, HeaderBytes) {
    EXPECT_EQ(HeaderBytesToUtf8("plain"), "plain");
    EXPECT_EQ(HeaderBytesToUtf8("\xe9t\xe9"), "été");
    EXPECT_EQ(HeaderBytesToUtf8("\x80\x81"), "€\xc2\x81");
    EXPECT_EQ(HeaderBytesToUtf8(std::string("a\0b\x01"
                                            "c\td",
                                            7)),
              "ab c\td");
    EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));     // a surrogate
    EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));         // overlong
    EXPECT_FALSE(IsValidUtf8("\xf4\x90\x80\x80")); // above U+10FFFF
    EXPECT_EQ(Utf8ToUtf16("a\xff"), u"a\uFFFD");
    EXPECT_EQ(Utf16ToUtf8(u"\xD83D\xDE00!"), "\xF0\x9F\x98\x80!");
    EXPECT_EQ(FoldCaseUtf8("ÉLÉMENTS ENVOYÉS Отправленные"), "éléments envoyés отправленные");
}

} // namespace

// The conversation fields as a report reads them, and not at all while conversation decoding is off.
TEST(HeaderDecode, ConversationFields) {
    struct Case {
        const char* what;
        const char* block;
        const char* id;        // the id text hashed, or null for none
        const char* repliesTo; // likewise
        bool bulk;
        const char* listId;
    };
    const Case cases[] = {
        {"ids with blanks and a comment", "Message-ID:  <a@b.example> (x)\nIn-Reply-To: <p@q.example>\n\n",
         "a@b.example", "p@q.example", false, ""},
        {"In-Reply-To with two ids: the first", "In-Reply-To: <one@x> <two@x>\n\n", nullptr, "one@x", false, ""},
        {"no In-Reply-To: the last of a folded References",
         "References: <r1@x>\n <r2@x>\n\t<r3@x>\nMessage-Id: <m@x>\n\n", "m@x", "r3@x", false, ""},
        {"an In-Reply-To without an id gives way to References",
         "in-reply-to: your mail of Monday\nreferences: <r@x>\n\n", nullptr, "r@x", false, ""},
        {"an empty id is none", "Message-ID: <>\n\n", nullptr, nullptr, false, ""},
        {"List-Id lower case", "List-Id: Dev List <DEV.Lists.Example>\n\n", nullptr, nullptr, true,
         "dev.lists.example"},
        {"List-Unsubscribe alone", "List-Unsubscribe: <mailto:x@y>\n\n", nullptr, nullptr, true, ""},
        {"Precedence bulk", "Precedence: Bulk\n\n", nullptr, nullptr, true, ""},
        {"Precedence junk", "Precedence: junk\n\n", nullptr, nullptr, true, ""},
        {"Precedence first-class", "Precedence: first-class\n\n", nullptr, nullptr, false, ""},
        {"Auto-Submitted no", "Auto-Submitted: No (not by a robot)\n\n", nullptr, nullptr, false, ""},
        {"Auto-Submitted with a parameter", "Auto-Submitted: auto-replied; owner=x\n\n", nullptr, nullptr, true, ""},
        {"the topmost of a repeated field", "Message-ID: <first@x>\nMessage-ID: <second@x>\n\n", "first@x", nullptr,
         false, ""},
    };
    const auto hashOf = [](const char* id) { return id == nullptr ? 0 : MessageIdHash(id); };
    SetConversationDecoding(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MessageProps p = ReadMessageProps(c.block, 0);
        ASSERT_TRUE(p.conversation.has_value());
        EXPECT_EQ(p.conversation->id, hashOf(c.id));
        EXPECT_EQ(p.conversation->repliesTo, hashOf(c.repliesTo));
        EXPECT_EQ(p.conversation->bulk, c.bulk);
        EXPECT_EQ(p.conversation->listId, c.listId);
    }
    // A walk that only counts each message once reads the Message-ID alone: the same id, nothing else.
    SetConversationDecoding(ConversationDecode::MessageId);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("Message-ID alone: ") + c.what);
        const MessageProps p = ReadMessageProps(c.block, 0);
        ASSERT_TRUE(p.conversation.has_value());
        EXPECT_EQ(*p.conversation, (ConversationFields{hashOf(c.id), 0, false, {}}));
    }
    HeaderFields idOnly;
    ScanHeaderFields("References: <r@x>\nReceived: by x\nIn-Reply-To: <i@x>\nList-Id: <l.x>\nPrecedence: bulk\n"
                     "Auto-Submitted: auto-replied\nMessage-ID: <a@b>\n\n",
                     idOnly);
    EXPECT_TRUE(idOnly.messageId.found && idOnly.received.found);
    EXPECT_FALSE(idOnly.references.found || idOnly.inReplyTo.found || idOnly.listId.found || idOnly.precedence.found ||
                 idOnly.autoSubmitted.found);
    SetConversationDecoding(false);
    HeaderFields fields;
    ScanHeaderFields("Message-ID: <a@b>\nReferences: <r@x>\nList-Id: <l.x>\nReceived: by x\n\n", fields);
    EXPECT_FALSE(fields.messageId.found || fields.references.found || fields.listId.found);
    EXPECT_TRUE(fields.received.found);
    EXPECT_FALSE(ReadMessageProps("Message-ID: <a@b>\n\n", 0).conversation.has_value());
}
