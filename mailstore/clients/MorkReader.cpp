// SPDX-License-Identifier: GPL-3.0-or-later
// The Mork reader: one pass over the bytes, applying each dictionary, table and row to the document
// as it comes, the way the writer's later groups update what the file said before. Here the items,
// groups, tables and rows; the tokens are MorkTokens.h's, the dictionaries and the cells that use them
// MorkDictionaries.h's. A dictionary's value is only checked where it is defined and remembered by its
// place in the bytes; it is decoded into the document when a kept cell first uses it, so the values of
// columns left out (a summary's subjects and message ids) are never copied.
#include "mailstore/clients/MorkReader.h"

#include "mailstore/clients/MorkDictionaries.h"

#include <algorithm>
#include <unordered_map>

namespace mailstore {

namespace {

using namespace mork;

constexpr std::string_view kMagic = "// <!-- <mdb:mork:z v=\"1.4\"/> -->";
constexpr std::string_view kGroupStart = "@$${";
constexpr std::string_view kGroupEnd = "@$$}";
constexpr std::string_view kGroupAbort = "~~}@";
constexpr std::uint32_t kRemoved = UINT32_MAX;
constexpr std::uint32_t kNone = UINT32_MAX;
// The room a row's cells get first, without a filter naming its columns.
constexpr std::uint32_t kCellsPerRow = 8;
// A guess at the rows of a file from its size, so that the arrays of a large summary are not
// copied over and over while it is read (what is reserved and never used costs no memory).
constexpr std::size_t kBytesPerRowGuess = 256;

struct ObjectKey {
    MorkName scope;
    std::uint64_t id;
    friend bool operator==(const ObjectKey&, const ObjectKey&) = default;
};

std::uint64_t HashOf(const ObjectKey& key) {
    std::uint64_t h = (key.id ^ (std::uint64_t{key.scope} << 40)) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 32);
}

// Rows and tables found by their scope and id: an open-addressing table of indices into the array
// that holds them, with a part of each key's hash beside the index so that growing never reads the
// objects again. A map entry per row would cost several times as much for a million rows.
class ObjectIndex {
public:
    // The index stored for `key`, else `fresh` is stored for it and returned with `added` set.
    // `keyOf(index)` gives the key of an index stored before.
    template <typename KeyOf>
    std::uint32_t FindOrAdd(const ObjectKey& key, std::uint32_t fresh, bool& added, const KeyOf& keyOf) {
        if ((m_count + 1) * 2 > m_slots.size()) {
            Grow();
        }
        const auto hash = static_cast<std::uint32_t>(HashOf(key));
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = m_slots[i];
            if (slot.index == kNone) {
                slot = Slot{fresh, hash};
                ++m_count;
                added = true;
                return fresh;
            }
            if (slot.hash == hash && keyOf(slot.index) == key) {
                added = false;
                return slot.index;
            }
        }
    }

private:
    struct Slot {
        std::uint32_t index = kNone;
        std::uint32_t hash = 0; // where the slot belongs, and a first test of its key
    };

    void Grow() {
        std::vector<Slot> old = std::move(m_slots);
        m_slots.assign(old.empty() ? 64 : old.size() * 2, Slot{});
        const std::size_t mask = m_slots.size() - 1;
        for (const Slot& slot : old) {
            if (slot.index == kNone) {
                continue;
            }
            std::size_t i = slot.hash & mask;
            while (m_slots[i].index != kNone) {
                i = (i + 1) & mask;
            }
            m_slots[i] = slot;
        }
    }

    std::vector<Slot> m_slots;
    std::size_t m_count = 0;
};

// A table while it is read: where each of its rows stands in MorkTable::rows (removed ones are left
// there as kRemoved and compacted at the end, so that removing rows one by one stays linear). A small
// table (a thread of a few messages) keeps a map; a large one (the message table) an array by row
// index, which costs less than a map entry per row.
class TableState {
public:
    static constexpr std::size_t kDenseFrom = 4096;
    static constexpr std::uint32_t kAbsent = UINT32_MAX;

    std::uint32_t Find(std::uint32_t row) const {
        if (m_dense) {
            return row < m_byRow.size() ? m_byRow[row] : kAbsent;
        }
        const auto it = m_position.find(row);
        return it == m_position.end() ? kAbsent : it->second;
    }
    // `rowCount`: the rows of the whole document. Only a table holding a good share of them turns to
    // an array, so that a file of many middling tables cannot make an array of every row for each.
    void Set(std::uint32_t row, std::uint32_t position, std::size_t rowCount) {
        if (!m_dense && m_position.size() >= kDenseFrom && m_position.size() >= rowCount / 8) {
            m_byRow.assign(rowCount, kAbsent);
            for (const auto& [r, p] : m_position) {
                m_byRow[r] = p;
            }
            m_position = {};
            m_dense = true;
        }
        if (m_dense) {
            if (row >= m_byRow.size()) {
                m_byRow.resize(std::size_t{row} + 1, kAbsent);
            }
            m_byRow[row] = position;
        } else {
            m_position[row] = position;
        }
    }
    void Erase(std::uint32_t row) {
        if (m_dense) {
            if (row < m_byRow.size()) {
                m_byRow[row] = kAbsent;
            }
        } else {
            m_position.erase(row);
        }
    }
    void Clear() {
        m_position = {};
        m_byRow = {};
        m_dense = false;
    }

private:
    bool m_dense = false;
    std::unordered_map<std::uint32_t, std::uint32_t> m_position;
    std::vector<std::uint32_t> m_byRow;
};

// the tables a filter leaves out as well (a summary's thread tables, one per thread), in 16 bytes.
struct TableInfo {
    std::uint64_t id = 0;
    MorkName scope = kNoMorkName;
    // Its kind (kNoMorkName while not told) until the document keeps the table; then kKeptTable and
    // its index in MorkDocument::tables, which holds the kind. Neither names nor tables reach 2^31:
    // each takes bytes of a file below 4 GiB.
    std::uint32_t kindOrDoc = kNoMorkName;
};
constexpr std::uint32_t kKeptTable = 0x80000000;

class Reader : private Dictionaries {
public:
    Reader(std::string_view text, MorkDocument& document, const MorkFilter* filter, const MorkProgress& passed)
        : Dictionaries(text, document, filter, passed ? &passed : nullptr) {
        m_doc.rows.reserve(text.size() / kBytesPerRowGuess);
        m_doc.atomBytes.reserve(text.size() / 4);
        if (m_filter != nullptr && !m_filter->columns.empty()) {
            m_cellRoom = static_cast<std::uint32_t>(std::min<std::size_t>(m_filter->columns.size(), kCellsPerRow));
        }
        m_doc.cells.reserve(text.size() / kBytesPerRowGuess * m_cellRoom);
        m_tables.reserve(text.size() / kBytesPerRowGuess);
        m_atomSlots.reserve(text.size() / kBytesPerRowGuess * 4);
    }

    bool Read(MorkError& error) {
        if (m_text.size() > UINT32_MAX) {
            return Fail(0, "a file of 4 GiB or more", error);
        }
        if (m_text.substr(0, kMagic.size()) != kMagic) {
            return Fail(0, "not a Mork 1.4 file (its first line is not the Mork magic comment)", error);
        }
        m_pos = kMagic.size();
        if (!ReadItems(/*inGroup=*/false)) {
            error = m_error;
            return false;
        }
        for (MorkTable& table : m_doc.tables) {
            std::erase(table.rows, kRemoved);
        }
        if (m_filter != nullptr) {
            std::erase_if(m_doc.tables, [this](const MorkTable& table) {
                return m_wantKind == kNoMorkName || table.kind != m_wantKind || !WantRow(table.scope);
            });
        }
        return true;
    }

private:
    using Dictionaries::Fail;
    bool Fail(std::size_t offset, std::string message, MorkError& error) {
        error.offset = offset;
        error.message = std::move(message);
        return false;
    }

    bool ReadItems(bool inGroup) {
        for (;;) {
            if (!SkipSpace()) {
                return false;
            }
            if (AtEnd()) {
                return true;
            }
            TellPassed();
            const char c = m_text[m_pos];
            bool ok = false;
            switch (c) {
            case '<':
                ++m_pos;
                ok = ReadDict();
                break;
            case '{':
                ++m_pos;
                ok = ReadTable();
                break;
            case '[':
                ++m_pos;
                ok = ReadRow(nullptr, false);
                break;
            case '@':
                if (inGroup) {
                    return Fail("a group inside a group");
                }
                ok = ReadGroup();
                if (ok && m_stop) {
                    return true;
                }
                break;
            default:
                return Fail(std::string("unexpected '") + c + "' between items");
            }
            if (!ok) {
                return false;
            }
        }
    }

    // "@$${ID{@" ... "@$$}ID}@": a change committed as a whole. One whose end is missing was never
    // committed: it and everything after it are ignored. An aborted one ("@$$}~~}@") is skipped.
    bool ReadGroup() {
        if (m_text.substr(m_pos, kGroupStart.size()) != kGroupStart) {
            return Fail("an '@' that starts no group");
        }
        m_pos += kGroupStart.size();
        std::uint64_t id = 0;
        if (!ReadHexId(id)) {
            return false;
        }
        if (m_text.substr(m_pos, 2) != "{@") {
            return Fail("a group start without its closing \"{@\"");
        }
        m_pos += 2;
        const std::size_t close = m_text.find(kGroupEnd, m_pos);
        const std::size_t nested = m_text.find(kGroupStart, m_pos);
        if (nested < close) {
            m_pos = nested;
            return Fail("a group inside a group");
        }
        if (close == std::string_view::npos) {
            m_doc.unfinishedGroup = true;
            m_stop = true;
            m_pos = m_end;
            return true;
        }
        std::size_t after = close + kGroupEnd.size();
        if (m_text.substr(after, kGroupAbort.size()) == kGroupAbort) {
            m_pos = after + kGroupAbort.size();
            return true;
        }
        const std::size_t contentStart = m_pos;
        m_pos = after;
        std::uint64_t endId = 0;
        if (!ReadHexId(endId)) {
            return false;
        }
        if (endId != id) {
            return Fail("a group ends with another id than it began with");
        }
        if (m_text.substr(m_pos, 2) != "}@") {
            return Fail("a group end without its closing \"}@\"");
        }
        after = m_pos + 2;
        m_pos = contentStart;
        m_end = close;
        const bool ok = ReadItems(/*inGroup=*/true);
        m_end = m_text.size();
        if (!ok) {
            return false;
        }
        m_pos = after;
        return true;
    }

    // A table of another kind or row scope keeps no rows; one whose kind is not told yet does until it is.
    bool WantTable(const TableInfo& table) const {
        const MorkName kind = KindOf(table);
        return m_filter == nullptr || (WantRow(table.scope) && (kind == kNoMorkName || kind == m_wantKind));
    }

    static std::uint32_t DocOf(const TableInfo& table) {
        return table.kindOrDoc != kNoMorkName && (table.kindOrDoc & kKeptTable) != 0 ? table.kindOrDoc & ~kKeptTable
                                                                                     : kNone;
    }
    MorkName KindOf(const TableInfo& table) const {
        const std::uint32_t doc = DocOf(table);
        return doc == kNone ? table.kindOrDoc : m_doc.tables[doc].kind;
    }

    std::uint32_t RowFor(MorkName scope, std::uint64_t id) {
        bool added = false;
        const std::uint32_t row = m_rowIndex.FindOrAdd(
            ObjectKey{scope, id}, static_cast<std::uint32_t>(m_doc.rows.size()), added, [this](std::uint32_t i) {
                return ObjectKey{m_doc.rows[i].scope, m_doc.rows[i].id};
            });
        if (added) {
            m_doc.rows.push_back(MorkRow{id, scope, 0, 0, 0});
        }
        return row;
    }

    // False when the cells would no longer fit the document's 32-bit indices, which only a file
    // made to be read unfiltered near 4 GiB comes close to.
    bool SetCell(MorkRow& row, MorkName column, std::uint32_t atom) {
        std::vector<MorkCell>& cells = m_doc.cells;
        for (std::uint32_t i = row.firstCell; i < row.firstCell + row.cellCount; ++i) {
            if (cells[i].column == column) {
                cells[i].value = atom;
                return true;
            }
        }
        if (row.cellCount == row.cellRoom) {
            // Moved to the end with twice the room; the old place is left unused, which rows that
            // outgrow the room of the filter's columns, or of the first guess, seldom do.
            const auto first = static_cast<std::uint32_t>(cells.size());
            const std::uint64_t room = row.cellRoom == 0 ? m_cellRoom : std::uint64_t{row.cellRoom} * 2;
            if (cells.size() + room > UINT32_MAX) {
                return false;
            }
            cells.resize(static_cast<std::size_t>(cells.size() + room));
            std::copy_n(cells.begin() + row.firstCell, row.cellCount, cells.begin() + first);
            row.firstCell = first;
            row.cellRoom = static_cast<std::uint32_t>(room);
        }
        cells[row.firstCell + row.cellCount++] = MorkCell{column, atom};
        return true;
    }

    void CutCell(MorkRow& row, MorkName column) {
        const auto begin = m_doc.cells.begin() + row.firstCell;
        const auto end = std::remove_if(begin, begin + row.cellCount,
                                        [column](const MorkCell& cell) { return cell.column == column; });
        row.cellCount = static_cast<std::uint32_t>(end - begin);
    }

    // The document's table for one the reader keeps rows of, made when it first needs one. Tables
    // do not nest, so they still come in the order they first appear.
    std::uint32_t DocTable(TableInfo& table) {
        if (DocOf(table) == kNone) {
            const auto doc = static_cast<std::uint32_t>(m_doc.tables.size());
            m_doc.tables.push_back(MorkTable{table.scope, table.id, table.kindOrDoc, {}});
            m_tableStates.emplace_back();
            table.kindOrDoc = kKeptTable | doc;
        }
        return DocOf(table);
    }

    void AddToTable(TableInfo& info, std::uint32_t row) {
        const std::uint32_t doc = DocTable(info);
        MorkTable& table = m_doc.tables[doc];
        TableState& state = m_tableStates[doc];
        if (state.Find(row) != TableState::kAbsent) {
            return;
        }
        state.Set(row, static_cast<std::uint32_t>(table.rows.size()), m_doc.rows.size());
        table.rows.push_back(row);
    }

    void CutFromTable(const TableInfo& info, std::uint32_t row) {
        const std::uint32_t doc = DocOf(info);
        if (doc == kNone) {
            return;
        }
        TableState& state = m_tableStates[doc];
        const std::uint32_t position = state.Find(row);
        if (position == TableState::kAbsent) {
            return;
        }
        m_doc.tables[doc].rows[position] = kRemoved;
        state.Erase(row);
    }

    // The start a row and a table share: an optional '-' (cut what the object holds first), then its id.
    bool ReadObjectStart(bool& cutFirst, std::uint64_t& id, MorkName& scope) {
        if (!SkipSpace()) {
            return false;
        }
        cutFirst = Peek() == '-';
        if (cutFirst) {
            ++m_pos;
        }
        return ReadMid(id, scope);
    }

    // After '[': "[-" cuts every cell first; then the row's id and its cells, each "(...)" setting a
    // column and each "-(...)" cutting one; "[...]" inside is the row's meta part, of no use here.
    // In a table the row joins it (or, with `cut`, leaves it) and takes the table's scope by default.
    bool ReadRow(TableInfo* table, bool cut) {
        bool cutCells = false;
        std::uint64_t id = 0;
        MorkName scope = kNoMorkName;
        if (!ReadObjectStart(cutCells, id, scope)) {
            return false;
        }
        if (scope == kNoMorkName) {
            if (table == nullptr) {
                return Fail("a row outside any table without a scope");
            }
            scope = table->scope;
        }
        // A row the filter leaves out is read for its syntax only.
        const bool keep = WantRow(scope);
        const std::uint32_t row = keep ? RowFor(scope, id) : 0;
        if (cutCells && keep) {
            m_doc.rows[row].cellCount = 0;
        }
        for (;;) {
            if (!SkipSpace()) {
                return false;
            }
            if (AtEnd()) {
                return FailEnd("a row");
            }
            const char c = m_text[m_pos++];
            if (c == ']') {
                break;
            }
            bool cutNext = false;
            if (c == '-') {
                if (!SkipSpace()) {
                    return false;
                }
                if (Peek() != '(') {
                    return AtEnd() ? FailEnd("a row") : Fail("a '-' in a row before no cell");
                }
                ++m_pos;
                cutNext = true;
            } else if (c == '[') {
                if (!ReadMetaCells(']', "a row's meta part")) {
                    return false;
                }
                continue;
            } else if (c != '(') {
                --m_pos;
                return Fail(std::string("unexpected '") + c + "' in a row");
            }
            MorkName column = kNoMorkName;
            CellValueRef value;
            if (!ReadCell(column, value, keep && !cutNext ? CellUse::Row : CellUse::Skip)) {
                return false;
            }
            if (!keep || !WantColumn(column)) {
                continue;
            }
            if (cutNext) {
                CutCell(m_doc.rows[row], column);
            } else {
                if (!SetCell(m_doc.rows[row], column, value.index)) {
                    return Fail("more cells than the reader can hold");
                }
            }
        }
        if (table != nullptr && keep && WantTable(*table)) {
            if (cut) {
                CutFromTable(*table, row);
            } else {
                AddToTable(*table, row);
            }
        }
        return true;
    }

    // Cells up to `close`, read for their syntax and otherwise passed over.
    bool ReadMetaCells(char close, const char* inside) {
        for (;;) {
            if (!SkipSpace()) {
                return false;
            }
            if (AtEnd()) {
                return FailEnd(inside);
            }
            const char c = m_text[m_pos++];
            if (c == close) {
                return true;
            }
            if (c != '(') {
                --m_pos;
                return Fail(std::string("unexpected '") + c + "' in " + inside);
            }
            MorkName column = kNoMorkName;
            CellValueRef value;
            if (!ReadCell(column, value, CellUse::Skip)) {
                return false;
            }
        }
    }

    std::uint32_t TableFor(MorkName scope, std::uint64_t id) {
        bool added = false;
        const std::uint32_t table = m_tableIndex.FindOrAdd(
            ObjectKey{scope, id}, static_cast<std::uint32_t>(m_tables.size()), added, [this](std::uint32_t i) {
                return ObjectKey{m_tables[i].scope, m_tables[i].id};
            });
        if (added) {
            m_tables.push_back(TableInfo{id, scope, kNoMorkName});
        }
        return table;
    }

    // After '{': "{-" drops every row first; the table's id with its row scope; then its meta part
    // "{(k^ID:c)...}" naming its kind, rows "[...]", rows named by id alone, and "-" before a row that
    // leaves the table.
    bool ReadTable() {
        bool cutRows = false;
        std::uint64_t id = 0;
        MorkName scope = kNoMorkName;
        if (!ReadObjectStart(cutRows, id, scope)) {
            return false;
        }
        if (scope == kNoMorkName) {
            return Fail("a table without a row scope");
        }
        const std::uint32_t table = TableFor(scope, id);
        if (const std::uint32_t doc = DocOf(m_tables[table]); cutRows && doc != kNone) {
            m_doc.tables[doc].rows.clear();
            m_tableStates[doc].Clear();
        }
        for (;;) {
            if (!SkipSpace()) {
                return false;
            }
            if (AtEnd()) {
                return FailEnd("a table");
            }
            TellPassed();
            const char c = m_text[m_pos];
            if (c == '}') {
                ++m_pos;
                if (WantTable(m_tables[table])) {
                    DocTable(m_tables[table]);
                }
                return true;
            }
            bool cut = false;
            if (c == '-') {
                ++m_pos;
                cut = true;
                if (!SkipSpace()) {
                    return false;
                }
                if (AtEnd()) {
                    return FailEnd("a table");
                }
            }
            const char d = m_text[m_pos];
            if (d == '{' && !cut) {
                ++m_pos;
                if (!ReadTableMeta(table)) {
                    return false;
                }
            } else if (d == '[') {
                ++m_pos;
                // Tables do not nest: nothing read in the row adds to m_tables.
                if (!ReadRow(&m_tables[table], cut)) {
                    return false;
                }
            } else if (HexValue(d) >= 0) {
                std::uint64_t rowId = 0;
                MorkName rowScope = kNoMorkName;
                if (!ReadMid(rowId, rowScope)) {
                    return false;
                }
                const MorkName rowIn = rowScope == kNoMorkName ? scope : rowScope;
                if (!WantRow(rowIn) || !WantTable(m_tables[table])) {
                    continue;
                }
                const std::uint32_t row = RowFor(rowIn, rowId);
                if (cut) {
                    CutFromTable(m_tables[table], row);
                } else {
                    AddToTable(m_tables[table], row);
                }
            } else {
                return Fail(std::string("unexpected '") + d + "' in a table");
            }
        }
    }

    bool ReadTableMeta(std::uint32_t table) {
        for (;;) {
            if (!SkipSpace()) {
                return false;
            }
            if (AtEnd()) {
                return FailEnd("a table's meta part");
            }
            const char c = m_text[m_pos++];
            if (c == '}') {
                return true;
            }
            if (c == '[') {
                if (!ReadMetaCells(']', "a table's meta row")) {
                    return false;
                }
                continue;
            }
            if (HexValue(c) >= 0) {
                // The id of the table's meta row ("2:m"), which says nothing the reader needs.
                --m_pos;
                std::uint64_t id = 0;
                MorkName scope = kNoMorkName;
                if (!ReadMid(id, scope)) {
                    return false;
                }
                continue;
            }
            if (c != '(') {
                --m_pos;
                return Fail(std::string("unexpected '") + c + "' in a table's meta part");
            }
            MorkName column = kNoMorkName;
            CellValueRef value;
            if (!ReadCell(column, value, CellUse::Meta)) {
                return false;
            }
            if (m_doc.names[column] == "k") {
                const MorkName kind = value.kind == CellValueRef::Kind::Name ? value.index : InternName(m_value);
                TableInfo& info = m_tables[table];
                // The writer gives a table its kind once; a filtered read relies on it.
                if (KindOf(info) != kNoMorkName && KindOf(info) != kind) {
                    return Fail("a table whose kind changes");
                }
                const std::uint32_t doc = DocOf(info);
                if (doc == kNone) {
                    info.kindOrDoc = kind;
                } else {
                    m_doc.tables[doc].kind = kind;
                    if (!WantTable(info)) {
                        // Dropped at the end; its rows need not wait for that.
                        m_doc.tables[doc].rows = {};
                        m_tableStates[doc].Clear();
                    }
                }
            }
        }
    }

    bool m_stop = false;
    std::uint32_t m_cellRoom = kCellsPerRow;
    ObjectIndex m_rowIndex;
    ObjectIndex m_tableIndex;
    std::vector<TableInfo> m_tables;
    std::vector<TableState> m_tableStates; // by document table
};

} // namespace

bool ParseMork(std::string_view bytes, MorkDocument& document, MorkError& error, const MorkFilter* filter,
               const MorkProgress& passed) {
    document = MorkDocument{};
    return Reader(bytes, document, filter, passed).Read(error);
}

} // namespace mailstore