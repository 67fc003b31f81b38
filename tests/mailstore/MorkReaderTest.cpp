// SPDX-License-Identifier: GPL-3.0-or-later
// The Mork reader on small files written out here: how each construct Thunderbird writes changes
// the document (dictionaries, escapes and line wraps, tables, row and cell cuts, groups committed,
// aborted and cut short), and the faults it refuses with their place in the file.
#include "mailstore/clients/MorkReader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace mailstore;

namespace {

const std::string kMagic = "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n";
const std::string kColumns = "< <(a=c)> // (f=iso-8859-1)\n"
                             "  (80=ns:msg:db:row:scope:msgs:all)(81=sender)(82=recipients)\n"
                             "  (83=ns:msg:db:table:kind:msgs)(84=ns:msg:db:table:kind:thread)>\n";

// Each table's rows as "id:sender" in table order, by table kind.
std::map<std::string, std::vector<std::string>> TableRows(const MorkDocument& doc) {
    std::map<std::string, std::vector<std::string>> out;
    const MorkName sender = doc.FindName("sender");
    for (const MorkTable& table : doc.tables) {
        std::vector<std::string>& rows = out[table.kind == kNoMorkName ? "" : doc.names[table.kind]];
        for (const std::uint32_t index : table.rows) {
            const MorkRow& row = doc.rows[index];
            std::string_view value = "-";
            doc.CellValue(row, sender, value);
            rows.push_back(std::to_string(row.id) + ":" + std::string(value));
        }
    }
    return out;
}

struct GoodCase {
    const char* what;
    std::string body; // after the magic line and the column dictionary
    std::vector<std::string> msgs;
    bool unfinished = false;
};

TEST(MorkReaderTest, AppliesWhatEachConstructSays) {
    const GoodCase cases[] = {
        {"references and literals",
         "<(90=Ann <a@b>)>{1:^80 {(k^83:c)(s=9)} [1(^81^90)] [2(^81=Bob)]}",
         {"1:Ann <a@b>", "2:Bob"}},
        {"escapes and the writer's line wrap",
         "{1:^80 {(k^83:c)} [1(^81=a\\)b\\\\c\\$d$C3$A9)] [2(^81=exam\\\nple.\\\r\nru)] [3(^81=(x\\) // no comment)]}",
         {"1:a)b\\c$d\xC3\xA9", "2:example.ru", "3:(x) // no comment"}},
        {"a dictionary entry wrapped before '='",
         "<(90\n    ==?UTF-8?Q?Zo=C3=AB?=)>{1:^80 {(k^83:c)} [1(^81^90)]}",
         {"1:=?UTF-8?Q?Zo=C3=AB?="}},
        {"a later dictionary entry replaces an id",
         "<(90=old)>{1:^80 {(k^83:c)} [1(^81^90)]}<(90=new)>{1:^80 [2(^81^90)]}",
         {"1:old", "2:new"}},
        {"an escaped, wrapped dictionary value used twice, and an id given again before any use",
         "<(90=a\\)b$C3$A9\\\n c)(91=x)>{1:^80 {(k^83:c)} [1(^81^90)]}<(91=y)>{1:^80 [2(^81^90)] [3(^81^91)]}",
         {"1:a)b\xC3\xA9 c", "2:a)b\xC3\xA9 c", "3:y"}},
        {"a value given twice before any cell uses it",
         "<(90=first)(90=second)>{1:^80 {(k^83:c)} [1(^81^90)]}",
         {"1:second"}},
        {"a value replaced in a later group: rows read before keep the old one",
         "<(90=old)>{1:^80 {(k^83:c)} [1(^81^90)]}\n@$${1{@\n<(90=new)>{1:^80 [2(^81^90)]}\n@$$}1}@\n"
         "{1:^80 [3(^81^90)]}",
         {"1:old", "2:new", "3:new"}},
        {"a value replaced in an aborted group stays",
         "<(90=kept)>\n@$${1{@\n<(90=gone)>\n@$$}~~}@\n{1:^80 {(k^83:c)} [1(^81^90)]}",
         {"1:kept"}},
        {"a value that names the table's kind and a row's cell",
         "<(90=ns:msg:db:table:kind:msgs)>{1:^80 {(k^90)} [1(^81^90)]}",
         {"1:ns:msg:db:table:kind:msgs"}},
        {"a literal column name and an empty cell",
         "{1:^80 {(k^83:c)} [1(sender=Ann)(^82)] [2(^81=)]}",
         {"1:Ann", "2:"}},
        {"rows named by id alone, and in the meta part",
         "[5:^80(^81=Eve)]{1:^80 {(k^83:c)(s=9)7:m } 5 [6(^81=Fay)]}",
         {"5:Eve", "6:Fay"}},
        {"a row updated outside its table keeps its place",
         "{1:^80 {(k^83:c)} [1(^81=Ann)] [2(^81=Bob)]}[1:^80(^81=Anna)]",
         {"1:Anna", "2:Bob"}},
        {"[- replaces every cell; -( cuts one",
         "{1:^80 {(k^83:c)} [1(^81=Ann)(^82=x)] [2(^81=Bob)]}[-1:^80(^82=y)][2:^80-(^81)]",
         {"1:-", "2:-"}},
        {"a row leaves its table, and {- empties it",
         "{1:^80 {(k^83:c)} [1(^81=Ann)] [2(^81=Bob)] [3(^81=Cy)]}{1:^80 -2 -[3]}{2:^80 {(k^84:c)} 1}"
         "{-2:^80 {(k^84:c)}}",
         {"1:Ann"}},
        {"a row that leaves and joins again goes to the end",
         "{1:^80 {(k^83:c)} [1(^81=Ann)] [2(^81=Bob)]}{1:^80 -1}{1:^80 1}",
         {"2:Bob", "1:Ann"}},
        {"committed, aborted and empty groups",
         "{1:^80 {(k^83:c)} [1(^81=Ann)]}\n@$${1{@\n{1:^80 [2(^81=Bob)]}\n@$$}1}@\n"
         "@$${2{@\n{1:^80 -1 [3(^81=Cy)]}\n@$$}~~}@\n@$${A{@\n@$$}A}@\n",
         {"1:Ann", "2:Bob"}},
        {"a group cut short is ignored",
         "{1:^80 {(k^83:c)} [1(^81=Ann)]}\n@$${1{@\n{1:^80 -1 [2(^81=Bo",
         {"1:Ann"},
         true},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.what);
        MorkDocument doc;
        MorkError error;
        ASSERT_TRUE(ParseMork(kMagic + kColumns + c.body, doc, error)) << error.offset << ": " << error.message;
        EXPECT_EQ(TableRows(doc)["ns:msg:db:table:kind:msgs"], c.msgs);
        EXPECT_EQ(doc.unfinishedGroup, c.unfinished);
    }
}

// A table of thousands of rows is kept in another way than a small one; cuts and rows joining again
// must come out the same.
TEST(MorkReaderTest, LargeTablesKeepOrderThroughCutsAndReturns) {
    std::string body = "{1:^80 {(k^83:c)}";
    for (int i = 1; i <= 6000; ++i) {
        body += " [" + std::to_string(i) + "(^81=" + std::to_string(i) + ")]";
    }
    body += "}\n{1:^80 -3 -10 -5999}{1:^80 3 6001}{1:^80 -6001}{1:^80 6001}";
    MorkDocument doc;
    MorkError error;
    ASSERT_TRUE(ParseMork(kMagic + kColumns + body, doc, error)) << error.message;
    std::vector<std::string> expected;
    for (int i = 1; i <= 6000; ++i) {
        if (i != 3 && i != 10 && i != 5999) {
            expected.push_back(std::to_string(std::stoi(std::to_string(i), nullptr, 16)) + ":" + std::to_string(i));
        }
    }
    expected.push_back("3:3");
    expected.push_back(std::to_string(0x6001) + ":-");
    EXPECT_EQ(TableRows(doc)["ns:msg:db:table:kind:msgs"], expected);
}

// Read for the message table alone, the reader keeps only it and its rows, and still refuses a fault
// in what it leaves out.
TEST(MorkReaderTest, AFilterKeepsOneKindOfTable) {
    const MorkFilter filter{"ns:msg:db:row:scope:msgs:all", "ns:msg:db:table:kind:msgs", {}};
    const std::string text = kMagic + kColumns + "< <(a=c)> (85=m)(86=ns:other)>\n" +
                             "{1:^80 {(k^83:c)(s=9)} [1(^81=Ann)] [2(^81=Bob)]}\n[1:m(^81=thread row)]\n" +
                             "{FFFFFFFE:^80 {(k^84:c)(s=9)1:m } 1 [3(^81=Cy)]}\n{1:^86 [1(^81=other)]}\n" +
                             "@$${1{@\n{1:^80 -1 [4(^81=Dee)]}\n[2:^80(^81=Bo)]\n@$$}1}@\n";
    MorkDocument doc;
    MorkError error;
    ASSERT_TRUE(ParseMork(text, doc, error, &filter)) << error.message;
    ASSERT_EQ(doc.tables.size(), 1u);
    EXPECT_EQ(TableRows(doc)["ns:msg:db:table:kind:msgs"], (std::vector<std::string>{"2:Bo", "4:Dee"}));
    EXPECT_EQ(doc.rows.size(), 4u); // 1, 2, 3 (its cells kept: a message row in a thread table) and 4

    MorkDocument all;
    ASSERT_TRUE(ParseMork(text, all, error));
    EXPECT_EQ(TableRows(all)["ns:msg:db:table:kind:msgs"], TableRows(doc)["ns:msg:db:table:kind:msgs"]);
    EXPECT_EQ(all.tables.size(), 3u);

    // Only the columns named keep their cells.
    const MorkFilter senders{filter.rowScope, filter.tableKind, {"sender"}};
    MorkDocument some;
    ASSERT_TRUE(ParseMork(kMagic + kColumns + "{1:^80 {(k^83:c)} [1(^81=Ann)(^82=Bob)(x=y)]}", some, error, &senders))
        << error.message;
    ASSERT_EQ(some.rows.size(), 1u);
    ASSERT_EQ(some.Cells(some.rows[0]).size(), 1u);
    EXPECT_EQ(some.names[some.Cells(some.rows[0])[0].column], "sender");

    // A value first used by a cell left out, then by one kept; values only cells left out use are
    // not kept at all.
    ASSERT_TRUE(ParseMork(kMagic + kColumns + "<(90=Ann)(91=" + std::string(100, 'x') +
                              ")>{1:^80 {(k^83:c)} [1(^82^90)(^82^91)]}"
                              "{1:^80 [2(^82^91)(^81^90)]}",
                          some, error, &senders))
        << error.message;
    EXPECT_EQ(TableRows(some)["ns:msg:db:table:kind:msgs"], (std::vector<std::string>{"1:-", "2:Ann"}));
    EXPECT_EQ(some.atomBytes, "Ann");

    const std::string bad = kMagic + kColumns + "{1:^80 {(k^83:c)} [1(^81=Ann)]}\n[1:m(^81=bad \\q)]\n";
    EXPECT_FALSE(ParseMork(bad, doc, error, &filter));
    EXPECT_NE(error.message.find("bad escape"), std::string::npos);
}

// A caller is told how far the reader has come, in order, also through groups; what it reads is
// the same as without being told.
TEST(MorkReaderTest, TellsHowFarItHasCome) {
    std::string dict = "<";
    std::string rows = "{1:^80 {(k^83:c)}";
    for (int i = 0; i < 70000; ++i) {
        const std::string id = std::to_string(0x1000 + i);
        dict += "(" + id + "=value " + std::to_string(i) + " " + std::string(100, 'v') + ")\n";
        rows += " [" + std::to_string(i + 1) + "(^81^" + id + ")]";
    }
    const std::string text =
        kMagic + kColumns + dict + ">\n@$${1{@\n" + rows + "}\n@$$}1}@\n{1:^80 [FFFFF(^81^4096)]}\n";
    std::vector<std::size_t> offsets;
    MorkDocument told;
    MorkError error;
    ASSERT_TRUE(ParseMork(text, told, error, nullptr, [&offsets](std::size_t offset) { offsets.push_back(offset); }))
        << error.message;
    ASSERT_GE(offsets.size(), 2u);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        EXPECT_LE(offsets[i], text.size());
        if (i > 0) {
            EXPECT_GT(offsets[i], offsets[i - 1]);
        }
    }
    MorkDocument plain;
    ASSERT_TRUE(ParseMork(text, plain, error)) << error.message;
    const std::vector<std::string> rowsTold = TableRows(told)["ns:msg:db:table:kind:msgs"];
    EXPECT_EQ(rowsTold, TableRows(plain)["ns:msg:db:table:kind:msgs"]);
    ASSERT_EQ(rowsTold.size(), 70001u);
    EXPECT_EQ(rowsTold.back(), std::to_string(0xFFFFF) + ":value 0 " + std::string(100, 'v'));
}

TEST(MorkReaderTest, MetaCellsReferToColumnsAndKeepNoValue) {
    MorkDocument doc;
    MorkError error;
    ASSERT_TRUE(ParseMork(kMagic + kColumns + "{1:^80 {(k^84:c)(s=9u)[(x=1)]} [1(^81^84:c)]}", doc, error))
        << error.message;
    ASSERT_EQ(doc.tables.size(), 1u);
    EXPECT_EQ(doc.names[doc.tables[0].kind], "ns:msg:db:table:kind:thread");
    std::string_view value;
    ASSERT_TRUE(doc.CellValue(doc.rows.at(0), doc.FindName("sender"), value));
    EXPECT_EQ(value, "ns:msg:db:table:kind:thread");
    EXPECT_EQ(doc.FindName("no such column"), kNoMorkName);
}

struct BadCase {
    const char* what;
    std::string text;
    std::string message; // a part of the error message
    const char* at;      // the text from where the reader stopped on; nullptr: the end of the file
};

TEST(MorkReaderTest, RefusesFaultsWithTheirPlace) {
    const std::string head = kMagic + kColumns;
    const BadCase cases[] = {
        {"not Mork", "<html>", "not a Mork 1.4 file", "<html>"},
        {"another version", "// <!-- <mdb:mork:z v=\"1.5\"/> -->\n", "not a Mork 1.4 file", "//"},
        {"cut mid-row", head + "{1:^80 {(k^83:c)} [1(^81=Ann)] [2(^81=Bo", "the file ends inside a value", nullptr},
        {"cut between cells", head + "{1:^80 {(k^83:c)} [1(^81=Ann)", "the file ends inside a row", nullptr},
        {"cut in a dictionary", head + "<(90=Ann)(91", "the file ends inside a dictionary", nullptr},
        {"cut in a table", head + "{1:^80 {(k^83:c)} [1(^81=Ann)] 2", "the file ends inside a table", nullptr},
        {"a backslash before another character", head + "<(90=a\\b)>", "bad escape \"\\b\"", "\\b)"},
        {"a dollar without two hex digits", head + "<(90=a$4g)>", "'$' without two hexadecimal digits", "$4g"},
        {"a dollar at the end of a value", head + "<(90=a$)>", "'$' without two hexadecimal digits", "$)"},
        {"an undefined atom", head + "{1:^80 [1(^81^9F)]}", "undefined atom", ")]}"},
        {"an atom used before it is defined", head + "{1:^80 [1(^81^90)]}<(90=late)>", "undefined atom", ")]}<"},
        {"an undefined column", head + "{1:^80 [1(^AA=x)]}", "undefined column", "=x)"},
        {"a row outside a table without a scope", head + "[1(^81=x)]", "without a scope", "(^81=x)]"},
        {"a group ending with another id", head + "@$${1{@\n@$$}2}@", "another id", "}@"},
        {"a group inside a group", head + "@$${1{@\n@$${2{@\n@$$}2}@\n@$$}1}@", "a group inside a group", "@$${2"},
        {"a fault inside a group", head + "@$${1{@\n[1:^80(^81=x]\n@$$}1}@", "a group ends inside a value", "@$$}1"},
        {"garbage between items", head + "{1:^80} # x", "unexpected '#' between items", "# x"},
        {"a lone slash", head + "/ x", "'/' that starts no comment", "/ x"},
        {"an id of 17 digits", head + "{11111111111111111:^80}", "more than 16", "1:^80}"},
        {"a dictionary of another scope", head + "< <(a=x)> (80=y)>", "unknown scope", "> (80"},
        {"a table whose kind changes", head + "{1:^80 {(k^84:c)} 2}{1:^80 {(k^83:c)} 3}", "kind changes", "} 3}"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        MorkDocument doc;
        MorkError error;
        ASSERT_FALSE(ParseMork(c.text, doc, error));
        EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
        const std::size_t expected =
            c.at == nullptr ? c.text.size() : c.text.find(c.at, c.text.size() > head.size() ? head.size() : 0);
        EXPECT_EQ(error.offset, expected) << error.message;
    }
}

} // namespace
