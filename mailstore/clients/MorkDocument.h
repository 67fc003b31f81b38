// SPDX-License-Identifier: GPL-3.0-or-later
// What a read of a Mork file gives: the document of names, atoms, rows and tables (MorkReader.h reads
// it), what a reader that wants one kind of table keeps, and where and why a read gave up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mailstore {

// A name of the column scope (a column, a row scope or a table kind) as an index into
// MorkDocument::names; kNoMorkName where none was given.
using MorkName = std::uint32_t;
constexpr MorkName kNoMorkName = UINT32_MAX;

struct MorkCell {
    MorkName column = kNoMorkName;
    std::uint32_t value = 0; // atom index (MorkDocument::Atom)
};

// A row's cells are MorkDocument::cells from firstCell on, cellCount of them, one per column in the
// order first set (MorkDocument::Cells); room for cellRoom is kept there. One array for every row
// rather than one each: a summary has a row per message.
struct MorkRow {
    std::uint64_t id = 0;
    MorkName scope = kNoMorkName;
    std::uint32_t firstCell = 0;
    std::uint32_t cellCount = 0;
    std::uint32_t cellRoom = 0;
};

struct MorkTable {
    MorkName scope = kNoMorkName; // the scope of its rows
    std::uint64_t id = 0;
    MorkName kind = kNoMorkName;     // the meta-table's "k" cell
    std::vector<std::uint32_t> rows; // indices into MorkDocument::rows, in table order
};

struct MorkDocument {
    std::vector<std::string> names; // column-scope names, decoded
    // The values of the cells kept, decoded (escapes removed), end to end: atom i is the bytes from
    // atomEnds[i-1] (0 for the first) to atomEnds[i]. One buffer rather than a string each, for
    // summaries of a million rows. A dictionary's value is here only once a kept cell uses it.
    std::string atomBytes;
    std::vector<std::uint32_t> atomEnds;
    std::vector<MorkRow> rows;
    std::vector<MorkCell> cells;   // the rows' cells (MorkRow::firstCell)
    std::vector<MorkTable> tables; // in order of first appearance
    // Whether the file ends in a group that was never committed (a write cut short); Thunderbird
    // ignores such a group, and so does the reader.
    bool unfinishedGroup = false;

    // The index of a name, or kNoMorkName when the file never uses it.
    MorkName FindName(std::string_view name) const;
    std::string_view Atom(std::uint32_t index) const;
    std::span<const MorkCell> Cells(const MorkRow& row) const;
    // Whether a row has a cell in a column; its value in `value`.
    bool CellValue(const MorkRow& row, MorkName column, std::string_view& value) const;
};

struct MorkError {
    std::size_t offset = 0; // where in the file the reader gave up
    std::string message;    // one line: what was wrong there
};

// What a reader that wants one kind of table keeps: rows of one scope with the cells of some columns,
// and the tables of one kind whose rows are of that scope. Everything else is read as strictly, but not stored (a
// folder summary's thread tables and rows are as many as its messages, and its message rows have a dozen cells).
struct MorkFilter {
    std::string_view rowScope;
    std::string_view tableKind;
    std::vector<std::string_view> columns; // the cells kept; empty: every one
};

} // namespace mailstore
