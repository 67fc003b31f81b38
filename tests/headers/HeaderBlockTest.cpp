// SPDX-License-Identifier: GPL-3.0-or-later
// The vector scans of a header block against a plain line-by-line reader: on generated blocks of every
// shape (CR LF and LF, folding, repeated and misspelt fields, blanks before the colon, garbage, 8-bit
// and NUL bytes, lines across every 16- and 64-byte boundary) the end search, the field scan and the
// reference find the same end and the same field values, byte for byte.
#include "mailstore/headers/HeaderBlock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>

using namespace mailstore;

namespace {

// The reference: one line at a time, each line looked at from its first byte.
std::size_t ReferenceBlockEnd(std::string_view bytes, bool& complete) {
    bytes = bytes.substr(0, kMaxHeaderBlockBytes);
    std::size_t lineStart = 0;
    while (lineStart < bytes.size()) {
        if (bytes[lineStart] == '\n') {
            complete = true;
            return lineStart + 1;
        }
        if (bytes.substr(lineStart, 2) == "\r\n") {
            complete = true;
            return lineStart + 2;
        }
        const std::size_t lf = bytes.find('\n', lineStart);
        if (lf == std::string_view::npos) {
            break;
        }
        lineStart = lf + 1;
    }
    complete = false;
    return bytes.size();
}

struct ReferenceField {
    bool found = false;
    std::string value;
};

struct ReferenceFields {
    ReferenceField received, date, from, sender, to, cc, deliveredTo, originalTo, mozillaStatus;
};

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return out;
}

void ReferenceScan(std::string_view block, ReferenceFields& fields) {
    block = block.substr(0, kMaxHeaderBlockBytes);
    ReferenceField* current = nullptr;
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t end = block.find('\n', pos);
        end = end == std::string_view::npos ? block.size() : end + 1;
        std::string_view line = block.substr(pos, end - pos);
        pos = end;
        if (!line.empty() && line.back() == '\n') {
            line.remove_suffix(1);
        }
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            break;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            if (current != nullptr) {
                current->value.append(line);
            }
            continue;
        }
        current = nullptr;
        std::size_t colon = 0;
        while (colon < line.size() && line[colon] != ':' && line[colon] > ' ' && line[colon] < 127) {
            ++colon;
        }
        const std::string name = Lower(line.substr(0, colon));
        while (colon < line.size() && (line[colon] == ' ' || line[colon] == '\t')) {
            ++colon;
        }
        if (colon >= line.size() || line[colon] != ':' || name.empty()) {
            continue;
        }
        ReferenceField* target = name == "received"           ? &fields.received
                                 : name == "date"             ? &fields.date
                                 : name == "from"             ? &fields.from
                                 : name == "sender"           ? &fields.sender
                                 : name == "to"               ? &fields.to
                                 : name == "cc"               ? &fields.cc
                                 : name == "delivered-to"     ? &fields.deliveredTo
                                 : name == "x-original-to"    ? &fields.originalTo
                                 : name == "x-mozilla-status" ? &fields.mozillaStatus
                                                              : nullptr;
        if (target == nullptr) {
            continue;
        }
        if (target->found) {
            if (target != &fields.to && target != &fields.cc) {
                continue;
            }
            target->value.append(", ");
        }
        target->found = true;
        target->value.append(line.substr(colon + 1));
        current = target;
    }
}

// A block built from the pieces real and broken mail is made of.
std::string GenerateBlock(std::mt19937& rng) {
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    static const char* const kNames[] = {
        "Received",
        "received",
        "RECEIVED",
        "Date",
        "DATE",
        "From",
        "from",
        "Sender",
        "To",
        "tO",
        "Delivered-To",
        "delivered-to",
        "X-Original-To",
        "X-Mozilla-Status",
        "Subject",
        "DKIM-Signature",
        "Dates",
        "Fro",
        "Received-SPF",
        "X-Original-Tos",
        "Toe",
        "Return-Path",
        "ARC-Seal",
        "Delivered",
        "X-Mozilla-Status2",
        "Sendér",
        "T o",
        "Cc",
        "cC",
        "Ccs",
        "x-ORIGINAL-to",
        "From\xc3\xa9",
        "Received\x01",
        "",
    };
    static const std::string_view kValues[] = {
        " Ann <ann@example.com>",
        " from a by b; Tue, 22 Dec 2026 02:07:26 +0000",
        "",
        " ",
        "\t x@y.z",
        " =?UTF-8?B?SsO2cmc=?= <j@x.de>",
        " a@b.c, d@e.f",
        " caf\xc3\xa9",
        std::string_view(" a\0b", 4),
        " 0001",
        " \x80\xff",
        " ::",
        " a\rb",
        " trailing blanks   ",
    };
    static const char* const kLineEnds[] = {"\n", "\r\n", "\n", "\r\n", "\r\r\n", "\n\r"};
    std::string block;
    const std::size_t lines = pick(40);
    for (std::size_t i = 0; i < lines; ++i) {
        const std::size_t kind = pick(10);
        if (kind < 6) {
            block += kNames[pick(std::size(kNames))];
            block += std::string(pick(4) == 0 ? pick(3) : 0, pick(2) ? ' ' : '\t');
            block += ':';
            block += kValues[pick(std::size(kValues))];
        } else if (kind < 8) {
            block += pick(2) ? " " : "\t";
            block += kValues[pick(std::size(kValues))];
        } else if (kind == 8) {
            // A long line, so that lines cross the scan's 16- and 64-byte steps at every offset.
            block += pick(2) ? "To: " : "X-Long: ";
            block += std::string(pick(200), static_cast<char>('a' + pick(26)));
        } else {
            static const char* const kGarbage[] = {
                "From a@b.c Tue Dec 22 02:07:26 2026", "no colon here", ": no name", "\x01\x02", "\r", " ", "\t"};
            block += kGarbage[pick(std::size(kGarbage))];
        }
        block += kLineEnds[pick(std::size(kLineEnds))];
    }
    if (pick(4) != 0) {
        block += pick(2) ? "\n" : "\r\n";
        block += "From: body@example.com\nTo: body@example.com\n";
    }
    if (pick(8) == 0) {
        block.push_back(std::string_view("\r\n\0", 3)[pick(3)]); // a cut line end at the very end
    }
    return block;
}

void ExpectSame(const ReferenceField& expected, const RawField& actual, const char* name) {
    EXPECT_EQ(actual.found, expected.found) << name;
    EXPECT_EQ(std::string(actual.value), expected.value) << name;
}

} // namespace

TEST(HeaderBlock, VectorScanEqualsTheLineByLineReader) {
    std::mt19937 rng(20261222);
    HeaderFields fields;
    for (int i = 0; i < 30000; ++i) {
        std::string block = GenerateBlock(rng);
        // Every start offset within a 64-byte step: the same block shifted in memory.
        const std::size_t shift = static_cast<std::size_t>(i % 64);
        const std::string stored = std::string(shift, 'p') + block;
        const std::string_view bytes = std::string_view(stored).substr(shift);
        SCOPED_TRACE(testing::PrintToString(block));

        bool expectedComplete = false;
        bool complete = !expectedComplete;
        const std::size_t expectedEnd = ReferenceBlockEnd(bytes, expectedComplete);
        ASSERT_EQ(FindHeaderBlockEnd(bytes, &complete), expectedEnd);
        ASSERT_EQ(complete, expectedComplete);

        ReferenceFields expected;
        ReferenceScan(bytes, expected);
        fields.Clear();
        bool scanComplete = !expectedComplete;
        ASSERT_EQ(ScanHeaderFields(bytes, fields, &scanComplete), expectedEnd);
        ASSERT_EQ(scanComplete, expectedComplete);
        ExpectSame(expected.received, fields.received, "received");
        ExpectSame(expected.date, fields.date, "date");
        ExpectSame(expected.from, fields.from, "from");
        ExpectSame(expected.sender, fields.sender, "sender");
        ExpectSame(expected.to, fields.to, "to");
        ExpectSame(expected.cc, fields.cc, "cc");
        ExpectSame(expected.deliveredTo, fields.deliveredTo, "delivered-to");
        ExpectSame(expected.originalTo, fields.originalTo, "x-original-to");
        ExpectSame(expected.mozillaStatus, fields.mozillaStatus, "x-mozilla-status");
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(HeaderBlock, ASingleLineValueIsAViewIntoTheBlockAndAFoldedOneIsJoined) {
    const std::string block = "From: Ann <a@b.c>\r\nTo: x@y.z,\r\n\tq@r.s\r\nTo: t@u.v\r\n\r\nTo: body@x.y\r\n";
    HeaderFields fields;
    ScanHeaderFields(block, fields);
    EXPECT_EQ(fields.from.value, " Ann <a@b.c>");
    EXPECT_TRUE(fields.from.value.data() >= block.data() && fields.from.value.data() < block.data() + block.size());
    EXPECT_EQ(fields.to.value, " x@y.z,\tq@r.s,  t@u.v");
    // Cleared, the same fields serve the next block.
    fields.Clear();
    ScanHeaderFields("to: only@one.org\n\n", fields);
    EXPECT_EQ(fields.to.value, " only@one.org");
    EXPECT_FALSE(fields.from.found);
}

TEST(HeaderBlock, NothingBeyondTheLimitIsRead) {
    // A block with no empty line, longer than the limit, and a field just past the limit.
    std::string block = "To: a@b.c\n";
    block += "X-Fill: " + std::string(kMaxHeaderBlockBytes - block.size() - 9, 'f') + "\n";
    block += "From: beyond@limit.org\n\n";
    bool complete = true;
    EXPECT_EQ(FindHeaderBlockEnd(block, &complete), kMaxHeaderBlockBytes);
    EXPECT_FALSE(complete);
    HeaderFields fields;
    ScanHeaderFields(block, fields);
    EXPECT_TRUE(fields.to.found);
    EXPECT_FALSE(fields.from.found);
}
