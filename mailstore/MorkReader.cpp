// The Mork reader: one pass over the bytes, applying each dictionary, table and row to the document
// as it comes, the way the writer's later groups update what the file said before.
#include "mailstore/MorkReader.h"

#include "mailstore/TextCodec.h"

#include <algorithm>
#include <unordered_map>

namespace mailstore {

namespace {

constexpr std::string_view kMagic = "// <!-- <mdb:mork:z v=\"1.4\"/> -->";
constexpr std::string_view kGroupStart = "@$${";
constexpr std::string_view kGroupEnd = "@$$}";
constexpr std::string_view kGroupAbort = "~~}@";
constexpr std::uint32_t kRemoved = UINT32_MAX;
constexpr std::size_t kCellsPerRow = 8;
// A guess at the rows of a file from its size, so that the maps of a large summary are not rebuilt
// over and over while it is read.
constexpr std::size_t kBytesPerRowGuess = 256;

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// Where a literal name (a column or a scope written out) ends.
bool EndsName(char c) {
    return IsSpace(c) || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == '<' || c == '>' ||
           c == '^' || c == '=' || c == ':';
}

struct ObjectKey {
    MorkName scope;
    std::uint64_t id;
    friend bool operator==(const ObjectKey&, const ObjectKey&) = default;
};

struct ObjectKeyHash {
    std::size_t operator()(const ObjectKey& key) const noexcept {
        return std::hash<std::uint64_t>()(key.id * 0x9E3779B97F4A7C15ull ^ key.scope);
    }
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

// What a cell's value is: an atom, or (for a reference into the column scope, as meta-tables use)
// a name.
struct CellValueRef {
    bool isName = false;
    std::uint32_t index = 0;
};

class Reader {
public:
    Reader(std::string_view text, MorkDocument& document, const MorkFilter* filter)
        : m_text(text), m_end(text.size()), m_doc(document), m_filter(filter) {
        m_rowIndex.reserve(text.size() / kBytesPerRowGuess);
        m_doc.rows.reserve(text.size() / kBytesPerRowGuess);
        m_doc.atomBytes.reserve(text.size() / 2);
    }

    bool Read(MorkError& error) {
        if (m_text.substr(0, kMagic.size()) != kMagic) {
            return Fail(0, "not a Mork 1.4 file (its first line is not the Mork magic comment)", error);
        }
        m_pos = kMagic.size();
        if (!ReadItems(/*inGroup=*/false)) {
            error = m_error;
            return false;
        }
        for (std::size_t t = 0; t < m_doc.tables.size(); ++t) {
            std::vector<std::uint32_t>& rows = m_doc.tables[t].rows;
            std::erase(rows, kRemoved);
        }
        if (m_filter != nullptr) {
            std::erase_if(m_doc.tables, [this](const MorkTable& table) {
                return m_wantKind == kNoMorkName || table.kind != m_wantKind || !WantRow(table.scope);
            });
        }
        return true;
    }

private:
    bool Fail(std::size_t offset, std::string message, MorkError& error) {
        error.offset = offset;
        error.message = std::move(message);
        return false;
    }
    bool Fail(std::string message) {
        m_error.offset = m_pos;
        m_error.message = std::move(message);
        return false;
    }
    bool FailEnd(const char* inside) {
        if (m_end < m_text.size()) {
            return Fail(std::string("a group ends inside ") + inside);
        }
        return Fail(std::string("the file ends inside ") + inside);
    }

    bool AtEnd() const { return m_pos >= m_end; }
    char Peek() const { return m_pos < m_end ? m_text[m_pos] : '\0'; }

    // Spaces, line ends and // comments.
    bool SkipSpace() {
        while (m_pos < m_end) {
            const char c = m_text[m_pos];
            if (IsSpace(c)) {
                ++m_pos;
            } else if (c == '/') {
                if (m_pos + 1 >= m_end || m_text[m_pos + 1] != '/') {
                    return Fail("a '/' that starts no comment");
                }
                const std::size_t eol = m_text.find_first_of("\r\n", m_pos);
                m_pos = eol == std::string_view::npos || eol > m_end ? m_end : eol;
            } else {
                break;
            }
        }
        return true;
    }

    bool ReadItems(bool inGroup) {
        for (;;) {
            if (!SkipSpace()) {
                return false;
            }
            if (AtEnd()) {
                return true;
            }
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

    // 1 to 16 hexadecimal digits.
    bool ReadHexId(std::uint64_t& id) {
        id = 0;
        const std::size_t start = m_pos;
        while (m_pos < m_end && HexDigitValue(m_text[m_pos]) >= 0) {
            if (m_pos - start == 16) {
                return Fail("an id of more than 16 hexadecimal digits");
            }
            id = (id << 4) | static_cast<std::uint64_t>(HexDigitValue(m_text[m_pos]));
            ++m_pos;
        }
        if (m_pos == start) {
            return AtEnd() ? FailEnd("an id") : Fail("an id that is not a hexadecimal number");
        }
        return true;
    }

    MorkName InternName(std::string_view name) {
        const auto it = m_nameIndex.find(std::string(name));
        if (it != m_nameIndex.end()) {
            return it->second;
        }
        const auto index = static_cast<MorkName>(m_doc.names.size());
        m_doc.names.emplace_back(name);
        m_nameIndex.emplace(std::string(name), index);
        if (m_filter != nullptr && name == m_filter->rowScope) {
            m_wantScope = index;
        }
        if (m_filter != nullptr && name == m_filter->tableKind) {
            m_wantKind = index;
        }
        if (m_filter != nullptr && !m_filter->columns.empty()) {
            m_wantColumn.push_back(std::find(m_filter->columns.begin(), m_filter->columns.end(), name) !=
                                   m_filter->columns.end());
        }
        return index;
    }

    std::uint32_t AddAtom(std::string_view bytes) {
        m_doc.atomBytes.append(bytes);
        m_doc.atomEnds.push_back(m_doc.atomBytes.size());
        return static_cast<std::uint32_t>(m_doc.atomEnds.size() - 1);
    }

    // A literal value up to its unescaped ')', which is left unread, appended to `out`. Escapes: "\)",
    // "\\", "\$", a backslash before a line end (the writer's line wrap: both vanish) and "$" with two
    // hex digits.
    bool ReadLiteral(std::string& out) {
        while (m_pos < m_end) {
            // Plain bytes in one piece: most values have no escape at all.
            std::size_t plain = m_pos;
            while (plain < m_end && m_text[plain] != ')' && m_text[plain] != '\\' && m_text[plain] != '$') {
                ++plain;
            }
            out.append(m_text.data() + m_pos, plain - m_pos);
            m_pos = plain;
            if (m_pos >= m_end) {
                break;
            }
            const char c = m_text[m_pos];
            if (c == ')') {
                return true;
            }
            ++m_pos;
            if (c == '\\') {
                if (AtEnd()) {
                    break;
                }
                const char e = m_text[m_pos++];
                if (e == ')' || e == '\\' || e == '$') {
                    out += e;
                } else if (e == '\r' || e == '\n') {
                    const char pair = e == '\r' ? '\n' : '\r';
                    if (m_pos < m_end && m_text[m_pos] == pair) {
                        ++m_pos;
                    }
                } else {
                    m_pos -= 2;
                    return Fail(std::string("a bad escape \"\\") + e + "\" in a value");
                }
            } else if (c == '$') {
                const int high = m_pos < m_end ? HexDigitValue(m_text[m_pos]) : -1;
                const int low = m_pos + 1 < m_end ? HexDigitValue(m_text[m_pos + 1]) : -1;
                if (high < 0 || low < 0) {
                    --m_pos;
                    return Fail("a bad escape: '$' without two hexadecimal digits in a value");
                }
                out += static_cast<char>(high * 16 + low);
                m_pos += 2;
            }
        }
        return FailEnd("a value");
    }

    // A scope after ':': a reference into the column dictionary or a name written out.
    bool ReadScope(std::string_view& scope) {
        if (Peek() == '^') {
            ++m_pos;
            std::uint64_t id = 0;
            if (!ReadHexId(id)) {
                return false;
            }
            const auto it = m_columns.find(id);
            if (it == m_columns.end()) {
                return Fail("a scope that names an undefined column");
            }
            scope = m_doc.names[it->second];
            return true;
        }
        const std::size_t start = m_pos;
        while (m_pos < m_end && !EndsName(m_text[m_pos])) {
            ++m_pos;
        }
        if (m_pos == start) {
            return AtEnd() ? FailEnd("a scope") : Fail("an empty scope");
        }
        scope = m_text.substr(start, m_pos - start);
        return true;
    }

    // An object id: hex digits and an optional ":scope"; `scope` stays kNoMorkName without one.
    bool ReadMid(std::uint64_t& id, MorkName& scope) {
        if (!ReadHexId(id)) {
            return false;
        }
        scope = kNoMorkName;
        if (Peek() == ':') {
            ++m_pos;
            std::string_view name;
            if (!ReadScope(name)) {
                return false;
            }
            scope = InternName(name);
        }
        return true;
    }

    // "<" [ "<(a=c)>" ] "(ID=value)"... ">": names for the ids of the atom scope (the default) or of
    // the column scope.
    bool ReadDict() {
        bool columnScope = false;
        for (;;) {
            if (!SkipSpace()) {
                return false;
            }
            if (AtEnd()) {
                return FailEnd("a dictionary");
            }
            const char c = m_text[m_pos++];
            if (c == '>') {
                return true;
            }
            if (c == '<') {
                if (!ReadDictMeta(columnScope)) {
                    return false;
                }
                continue;
            }
            if (c != '(') {
                --m_pos;
                return Fail(std::string("unexpected '") + c + "' in a dictionary");
            }
            if (!SkipSpace()) {
                return false;
            }
            std::uint64_t id = 0;
            if (!ReadHexId(id)) {
                return false;
            }
            if (!SkipSpace()) {
                return false;
            }
            if (Peek() != '=') {
                return AtEnd() ? FailEnd("a dictionary") : Fail("a dictionary entry without '='");
            }
            ++m_pos;
            if (columnScope) {
                m_value.clear();
                if (!ReadLiteral(m_value)) {
                    return false;
                }
                ++m_pos; // ')'
                m_columns[id] = InternName(m_value);
                continue;
            }
            if (!ReadLiteral(m_doc.atomBytes)) {
                return false;
            }
            ++m_pos; // ')'
            m_doc.atomEnds.push_back(m_doc.atomBytes.size());
            SetAtomId(id, static_cast<std::uint32_t>(m_doc.atomEnds.size() - 1));
        }
    }

    // "<(a=c)>": the dictionary's scope. Other meta cells say nothing the reader needs.
    bool ReadDictMeta(bool& columnScope) {
        for (;;) {
            if (!SkipSpace()) {
                return false;
            }
            if (AtEnd()) {
                return FailEnd("a dictionary");
            }
            const char c = m_text[m_pos++];
            if (c == '>') {
                return true;
            }
            if (c != '(') {
                --m_pos;
                return Fail(std::string("unexpected '") + c + "' in a dictionary's meta part");
            }
            MorkName column = kNoMorkName;
            CellValueRef value;
            if (!ReadCell(column, value)) {
                return false;
            }
            if (m_doc.names[column] == "a") {
                const std::string_view scope =
                    value.isName ? std::string_view(m_doc.names[value.index]) : m_doc.Atom(value.index);
                if (scope == "c") {
                    columnScope = true;
                } else if (scope == "a") {
                    columnScope = false;
                } else {
                    return Fail("a dictionary of an unknown scope");
                }
            }
        }
    }

    // After '(': "column=literal", "column^ID[:scope]" or "column" alone (an empty value), then ')'.
    // The column is a name written out or "^ID" into the column dictionary.
    // With `keep` false, or for a row's cell (`rowCell`) of a column the filter leaves out, the cell is
    // read as strictly but its value is not stored.
    bool ReadCell(MorkName& column, CellValueRef& value, bool keep = true, bool rowCell = false) {
        if (!SkipSpace()) {
            return false;
        }
        if (Peek() == '^') {
            ++m_pos;
            std::uint64_t id = 0;
            if (!ReadHexId(id)) {
                return false;
            }
            const auto it = m_columns.find(id);
            if (it == m_columns.end()) {
                return Fail("a cell of an undefined column");
            }
            column = it->second;
            if (Peek() == ':') {
                ++m_pos; // the column's scope: always the column scope
                std::string_view scope;
                if (!ReadScope(scope)) {
                    return false;
                }
            }
        } else {
            const std::size_t start = m_pos;
            while (m_pos < m_end && !EndsName(m_text[m_pos])) {
                ++m_pos;
            }
            if (m_pos == start) {
                return AtEnd() ? FailEnd("a cell") : Fail("a cell without a column");
            }
            column = InternName(m_text.substr(start, m_pos - start));
        }
        keep = keep && (!rowCell || WantColumn(column));
        if (!SkipSpace()) {
            return false;
        }
        if (AtEnd()) {
            return FailEnd("a cell");
        }
        const char c = m_text[m_pos];
        if (c == ')') {
            ++m_pos;
            value = CellValueRef{false, keep ? AddAtom({}) : 0};
            return true;
        }
        if (c == '=') {
            ++m_pos;
            if (!keep) {
                m_value.clear();
                if (!ReadLiteral(m_value)) {
                    return false;
                }
                ++m_pos; // ')'
                return true;
            }
            // Straight into the atom buffer: a summary's values are mostly written out in their cells.
            if (!ReadLiteral(m_doc.atomBytes)) {
                return false;
            }
            ++m_pos; // ')'
            m_doc.atomEnds.push_back(m_doc.atomBytes.size());
            value = CellValueRef{false, static_cast<std::uint32_t>(m_doc.atomEnds.size() - 1)};
            return true;
        }
        if (c != '^') {
            return Fail(std::string("unexpected '") + c + "' in a cell");
        }
        ++m_pos;
        std::uint64_t id = 0;
        if (!ReadHexId(id)) {
            return false;
        }
        bool columnRef = false;
        if (Peek() == ':') {
            ++m_pos;
            std::string_view scope;
            if (!ReadScope(scope)) {
                return false;
            }
            if (scope == "c") {
                columnRef = true;
            } else if (scope != "a") {
                return Fail("a cell value in an unknown scope");
            }
        }
        if (columnRef) {
            const auto it = m_columns.find(id);
            if (it == m_columns.end()) {
                return Fail("a cell value that names an undefined column");
            }
            value = CellValueRef{true, it->second};
        } else {
            const std::uint32_t atom = FindAtomId(id);
            if (atom == kNoAtom) {
                return Fail("a cell value that names an undefined atom");
            }
            value = CellValueRef{false, atom};
        }
        if (!SkipSpace()) {
            return false;
        }
        if (Peek() != ')') {
            return AtEnd() ? FailEnd("a cell") : Fail("a cell value followed by more than ')'");
        }
        ++m_pos;
        return true;
    }

    static constexpr std::uint32_t kNoAtom = UINT32_MAX;

    void SetAtomId(std::uint64_t id, std::uint32_t atom) {
        if (id < m_text.size()) {
            if (id >= m_atomArray.size()) {
                m_atomArray.resize(
                    std::min(std::max<std::size_t>(static_cast<std::size_t>(id) + 1, m_atomArray.size() * 2),
                             m_text.size()),
                    kNoAtom);
            }
            m_atomArray[static_cast<std::size_t>(id)] = atom;
        } else {
            m_atoms[id] = atom;
        }
    }

    std::uint32_t FindAtomId(std::uint64_t id) const {
        if (id < m_text.size()) {
            return id < m_atomArray.size() ? m_atomArray[static_cast<std::size_t>(id)] : kNoAtom;
        }
        const auto it = m_atoms.find(id);
        return it == m_atoms.end() ? kNoAtom : it->second;
    }

    bool WantColumn(MorkName column) const { return m_wantColumn.empty() || m_wantColumn[column]; }

    bool WantRow(MorkName scope) const {
        return m_filter == nullptr || (m_wantScope != kNoMorkName && scope == m_wantScope);
    }
    // A table of another kind or row scope keeps no rows; one whose kind is not told yet does until it is.
    bool WantTable(std::size_t table) const {
        const MorkName kind = m_doc.tables[table].kind;
        return m_filter == nullptr ||
               (WantRow(m_doc.tables[table].scope) && (kind == kNoMorkName || kind == m_wantKind));
    }

    std::uint32_t AtomOf(const CellValueRef& value) {
        return value.isName ? AddAtom(m_doc.names[value.index]) : value.index;
    }

    std::uint32_t RowFor(MorkName scope, std::uint64_t id) {
        const auto [it, inserted] =
            m_rowIndex.try_emplace(ObjectKey{scope, id}, static_cast<std::uint32_t>(m_doc.rows.size()));
        if (inserted) {
            m_doc.rows.push_back(MorkRow{scope, id, {}});
            // Rows have up to a dozen cells, fewer where a filter keeps some: one or two allocations.
            m_doc.rows.back().cells.reserve(kCellsPerRow);
        }
        return it->second;
    }

    static void SetCell(MorkRow& row, MorkName column, std::uint32_t atom) {
        for (MorkCell& cell : row.cells) {
            if (cell.column == column) {
                cell.value = atom;
                return;
            }
        }
        row.cells.push_back(MorkCell{column, atom});
    }

    static void CutCell(MorkRow& row, MorkName column) {
        std::erase_if(row.cells, [column](const MorkCell& cell) { return cell.column == column; });
    }

    void AddToTable(std::size_t table, std::uint32_t row) {
        TableState& state = m_tableStates[table];
        if (state.Find(row) != TableState::kAbsent) {
            return;
        }
        std::vector<std::uint32_t>& rows = m_doc.tables[table].rows;
        state.Set(row, static_cast<std::uint32_t>(rows.size()), m_doc.rows.size());
        rows.push_back(row);
    }

    void CutFromTable(std::size_t table, std::uint32_t row) {
        TableState& state = m_tableStates[table];
        const std::uint32_t position = state.Find(row);
        if (position == TableState::kAbsent) {
            return;
        }
        m_doc.tables[table].rows[position] = kRemoved;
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
    bool ReadRow(const std::size_t* table, bool cut) {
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
            scope = m_doc.tables[*table].scope;
        }
        // A row the filter leaves out is read for its syntax only.
        const bool keep = WantRow(scope);
        const std::uint32_t row = keep ? RowFor(scope, id) : 0;
        if (cutCells && keep) {
            m_doc.rows[row].cells.clear();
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
            if (!ReadCell(column, value, keep && !cutNext, /*rowCell=*/true)) {
                return false;
            }
            if (!keep || !WantColumn(column)) {
                continue;
            }
            if (cutNext) {
                CutCell(m_doc.rows[row], column);
            } else {
                SetCell(m_doc.rows[row], column, AtomOf(value));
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
            if (!ReadCell(column, value)) {
                return false;
            }
        }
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
        const auto [it, inserted] = m_tableIndex.try_emplace(ObjectKey{scope, id}, m_doc.tables.size());
        const std::size_t table = it->second;
        if (inserted) {
            m_doc.tables.push_back(MorkTable{scope, id, kNoMorkName, {}});
            m_tableStates.emplace_back();
        }
        if (cutRows) {
            m_doc.tables[table].rows.clear();
            m_tableStates[table].Clear();
        }
        for (;;) {
            if (!SkipSpace()) {
                return false;
            }
            if (AtEnd()) {
                return FailEnd("a table");
            }
            const char c = m_text[m_pos];
            if (c == '}') {
                ++m_pos;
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
                if (!ReadRow(&table, cut)) {
                    return false;
                }
            } else if (HexDigitValue(d) >= 0) {
                std::uint64_t rowId = 0;
                MorkName rowScope = kNoMorkName;
                if (!ReadMid(rowId, rowScope)) {
                    return false;
                }
                const MorkName rowIn = rowScope == kNoMorkName ? scope : rowScope;
                if (!WantRow(rowIn) || !WantTable(table)) {
                    continue;
                }
                const std::uint32_t row = RowFor(rowIn, rowId);
                if (cut) {
                    CutFromTable(table, row);
                } else {
                    AddToTable(table, row);
                }
            } else {
                return Fail(std::string("unexpected '") + d + "' in a table");
            }
        }
    }

    bool ReadTableMeta(std::size_t table) {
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
            if (HexDigitValue(c) >= 0) {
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
            if (!ReadCell(column, value)) {
                return false;
            }
            if (m_doc.names[column] == "k") {
                const MorkName kind = value.isName ? value.index : InternName(std::string(m_doc.Atom(value.index)));
                // The writer gives a table its kind once; a filtered read relies on it.
                if (m_doc.tables[table].kind != kNoMorkName && m_doc.tables[table].kind != kind) {
                    return Fail("a table whose kind changes");
                }
                m_doc.tables[table].kind = kind;
            }
        }
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_end; // the end of the text, or of the group being read
    bool m_stop = false;
    MorkDocument& m_doc;
    const MorkFilter* m_filter;
    MorkName m_wantScope = kNoMorkName;
    MorkName m_wantKind = kNoMorkName;
    std::vector<bool> m_wantColumn; // by name, when the filter names its columns
    MorkError m_error;
    std::string m_value; // reused for each literal
    std::unordered_map<std::string, MorkName> m_nameIndex;
    std::unordered_map<std::uint64_t, MorkName> m_columns;
    // Atom ids as the writer hands them out, from 80 up: an array while they stay below the file's
    // size (no file can define more), a map above that.
    std::vector<std::uint32_t> m_atomArray;
    std::unordered_map<std::uint64_t, std::uint32_t> m_atoms;
    std::unordered_map<ObjectKey, std::uint32_t, ObjectKeyHash> m_rowIndex;
    std::unordered_map<ObjectKey, std::size_t, ObjectKeyHash> m_tableIndex;
    std::vector<TableState> m_tableStates;
};

} // namespace

MorkName MorkDocument::FindName(std::string_view name) const {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return static_cast<MorkName>(i);
        }
    }
    return kNoMorkName;
}

std::string_view MorkDocument::Atom(std::uint32_t index) const {
    if (index >= atomEnds.size()) {
        return {};
    }
    const std::uint64_t begin = index == 0 ? 0 : atomEnds[index - 1];
    return std::string_view(atomBytes).substr(begin, atomEnds[index] - begin);
}

bool MorkDocument::CellValue(const MorkRow& row, MorkName column, std::string_view& value) const {
    for (const MorkCell& cell : row.cells) {
        if (cell.column == column) {
            value = Atom(cell.value);
            return true;
        }
    }
    return false;
}

bool ParseMork(std::string_view bytes, MorkDocument& document, MorkError& error, const MorkFilter* filter) {
    document = MorkDocument{};
    return Reader(bytes, document, filter).Read(error);
}

} // namespace mailstore
