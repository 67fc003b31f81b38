// The Mork reader: one pass over the bytes, applying each dictionary, table and row to the document
// as it comes, the way the writer's later groups update what the file said before. A dictionary's
// value is only checked where it is defined and remembered by its place in the bytes; it is decoded
// into the document when a kept cell first uses it, so the values of columns left out (a summary's
// subjects and message ids) are never copied.
#include "mailstore/clients/MorkReader.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace mailstore {

namespace {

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
// How often the caller is told how far the reader has come.
constexpr std::size_t kPassedEvery = std::size_t{4} << 20;

constexpr std::array<std::int8_t, 256> MakeHexDigits() {
    std::array<std::int8_t, 256> digits{};
    for (int c = 0; c < 256; ++c) {
        digits[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c >= '0' && c <= '9'   ? c - '0'
                                                                       : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                                              : -1);
    }
    return digits;
}
constexpr std::array<std::int8_t, 256> kHexDigits = MakeHexDigits();

// A hexadecimal digit's value, -1 for any other byte: ids are most of what the reader reads.
int HexValue(char c) {
    return kHexDigits[static_cast<unsigned char>(c)];
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// Where a literal name (a column or a scope written out) ends.
bool EndsName(char c) {
    return IsSpace(c) || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == '<' || c == '>' ||
           c == '^' || c == '=' || c == ':';
}

// Names looked up by a view of the bytes, without a string made for each.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>()(name); }
};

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

// What a cell's value is: an atom of the document, a name (a reference into the column scope, as
// meta-tables use), or for a meta cell a text left in Reader::m_value.
struct CellValueRef {
    enum class Kind { Atom, Name, Text };
    Kind kind = Kind::Atom;
    std::uint32_t index = 0;
};

// What becomes of a cell's value: nothing (read for its syntax), stored in the document (a row's
// cell, where the filter keeps its column), or handed to the reader (a meta cell).
enum class CellUse { Skip, Row, Meta };

// A table as the reader knows it, kept or not: its kind must never change, so it is remembered for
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

class Reader {
public:
    Reader(std::string_view text, MorkDocument& document, const MorkFilter* filter, const MorkProgress& passed)
        : m_text(text), m_end(text.size()), m_doc(document), m_filter(filter), m_passed(passed ? &passed : nullptr) {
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

    void TellPassed() {
        if (m_passed != nullptr && m_pos >= m_nextPassed) {
            m_nextPassed = m_pos + kPassedEvery;
            (*m_passed)(m_pos);
        }
    }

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

    // 1 to 16 hexadecimal digits.
    bool ReadHexId(std::uint64_t& id) {
        id = 0;
        const std::size_t start = m_pos;
        int digit = 0;
        while (m_pos < m_end && (digit = HexValue(m_text[m_pos])) >= 0) {
            if (m_pos - start == 16) {
                return Fail("an id of more than 16 hexadecimal digits");
            }
            id = (id << 4) | static_cast<std::uint64_t>(digit);
            ++m_pos;
        }
        if (m_pos == start) {
            return AtEnd() ? FailEnd("an id") : Fail("an id that is not a hexadecimal number");
        }
        return true;
    }

    MorkName InternName(std::string_view name) {
        const auto it = m_nameIndex.find(name);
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

    std::uint32_t EndAtom() {
        m_doc.atomEnds.push_back(static_cast<std::uint32_t>(m_doc.atomBytes.size()));
        return static_cast<std::uint32_t>(m_doc.atomEnds.size() - 1);
    }

    // A literal value up to its unescaped ')', which is left unread, appended to `out` where there is
    // one (else only checked). Escapes: "\)", "\\", "\$", a backslash before a line end (the writer's
    // line wrap: both vanish) and "$" with two hex digits.
    bool ReadLiteral(std::string* out) {
        while (m_pos < m_end) {
            // Plain bytes in one piece: most values have no escape at all.
            std::size_t plain = m_pos;
            while (plain < m_end && m_text[plain] != ')' && m_text[plain] != '\\' && m_text[plain] != '$') {
                ++plain;
            }
            if (out != nullptr) {
                out->append(m_text.data() + m_pos, plain - m_pos);
            }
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
                    if (out != nullptr) {
                        *out += e;
                    }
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
                const int high = m_pos < m_end ? HexValue(m_text[m_pos]) : -1;
                const int low = m_pos + 1 < m_end ? HexValue(m_text[m_pos + 1]) : -1;
                if (high < 0 || low < 0) {
                    --m_pos;
                    return Fail("a bad escape: '$' without two hexadecimal digits in a value");
                }
                if (out != nullptr) {
                    *out += static_cast<char>(high * 16 + low);
                }
                m_pos += 2;
            }
        }
        return FailEnd("a value");
    }

    // The literal at `start`, read and checked before (ReadLiteral), appended to `out`.
    void DecodeLiteral(std::size_t start, std::string& out) {
        const std::size_t pos = m_pos;
        const std::size_t end = m_end;
        m_pos = start;
        m_end = m_text.size();
        [[maybe_unused]] const bool ok = ReadLiteral(&out);
        m_pos = pos;
        m_end = end;
    }

    // A scope after ':': a reference into the column dictionary (its name also in `name`) or a name
    // written out (`name` kNoMorkName).
    bool ReadScope(std::string_view& scope, MorkName& name) {
        name = kNoMorkName;
        if (Peek() == '^') {
            ++m_pos;
            std::uint64_t id = 0;
            if (!ReadHexId(id)) {
                return false;
            }
            name = FindColumn(id);
            if (name == kNoMorkName) {
                return Fail("a scope that names an undefined column");
            }
            scope = m_doc.names[name];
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
            if (!ReadScope(name, scope)) {
                return false;
            }
            if (scope == kNoMorkName) {
                scope = InternName(name);
            }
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
            TellPassed();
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
                if (!ReadLiteral(&m_value)) {
                    return false;
                }
                ++m_pos; // ')'
                SetColumn(id, InternName(m_value));
                continue;
            }
            const std::size_t start = m_pos;
            if (!ReadLiteral(nullptr)) {
                return false;
            }
            ++m_pos; // ')'
            SetAtomSlot(id, PendingSlot(start));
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
            if (!ReadCell(column, value, CellUse::Meta)) {
                return false;
            }
            if (m_doc.names[column] == "a") {
                const std::string_view scope =
                    value.kind == CellValueRef::Kind::Name ? std::string_view(m_doc.names[value.index]) : m_value;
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
    // The column is a name written out or "^ID" into the column dictionary. A row's cell (CellUse::Row)
    // of a column the filter leaves out is read as strictly as one it keeps, but its value is not stored.
    bool ReadCell(MorkName& column, CellValueRef& value, CellUse use) {
        if (!SkipSpace()) {
            return false;
        }
        if (Peek() == '^') {
            ++m_pos;
            std::uint64_t id = 0;
            if (!ReadHexId(id)) {
                return false;
            }
            column = FindColumn(id);
            if (column == kNoMorkName) {
                return Fail("a cell of an undefined column");
            }
            if (Peek() == ':') {
                ++m_pos; // the column's scope: always the column scope
                std::string_view scope;
                MorkName name = kNoMorkName;
                if (!ReadScope(scope, name)) {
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
        if (use == CellUse::Row && !WantColumn(column)) {
            use = CellUse::Skip;
        }
        if (!SkipSpace()) {
            return false;
        }
        if (AtEnd()) {
            return FailEnd("a cell");
        }
        const char c = m_text[m_pos];
        if (c == ')') {
            ++m_pos;
            if (use == CellUse::Row) {
                value = CellValueRef{CellValueRef::Kind::Atom, EmptyAtom()};
            } else if (use == CellUse::Meta) {
                m_value.clear();
                value = CellValueRef{CellValueRef::Kind::Text, 0};
            }
            return true;
        }
        if (c == '=') {
            ++m_pos;
            if (use == CellUse::Skip) {
                if (!ReadLiteral(nullptr)) {
                    return false;
                }
            } else if (use == CellUse::Meta) {
                m_value.clear();
                if (!ReadLiteral(&m_value)) {
                    return false;
                }
                value = CellValueRef{CellValueRef::Kind::Text, 0};
            } else {
                // Straight into the atom buffer: a summary's values are mostly written out in their cells.
                if (!ReadLiteral(&m_doc.atomBytes)) {
                    return false;
                }
                value = CellValueRef{CellValueRef::Kind::Atom, EndAtom()};
            }
            ++m_pos; // ')'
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
            MorkName name = kNoMorkName;
            if (!ReadScope(scope, name)) {
                return false;
            }
            if (scope == "c") {
                columnRef = true;
            } else if (scope != "a") {
                return Fail("a cell value in an unknown scope");
            }
        }
        if (columnRef) {
            const MorkName name = FindColumn(id);
            if (name == kNoMorkName) {
                return Fail("a cell value that names an undefined column");
            }
            value = use == CellUse::Row ? CellValueRef{CellValueRef::Kind::Atom, NameAtom(name)}
                                        : CellValueRef{CellValueRef::Kind::Name, name};
        } else {
            const std::uint64_t slot = FindAtomSlot(id);
            if (slot == kNoSlot) {
                return Fail("a cell value that names an undefined atom");
            }
            if (use == CellUse::Row) {
                value = CellValueRef{CellValueRef::Kind::Atom, AtomOfSlot(id, slot)};
            } else if (use == CellUse::Meta) {
                m_value.clear();
                if ((slot & 1) != 0) {
                    DecodeLiteral(static_cast<std::size_t>(slot >> 1), m_value);
                } else {
                    m_value = m_doc.Atom(static_cast<std::uint32_t>((slot >> 1) - 1));
                }
                value = CellValueRef{CellValueRef::Kind::Text, 0};
            }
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

    // Column ids: an array for the small ones the writer uses, a map for others.
    static constexpr std::uint64_t kColumnArrayIds = 1 << 16;

    void SetColumn(std::uint64_t id, MorkName name) {
        if (id < kColumnArrayIds) {
            if (id >= m_columnArray.size()) {
                m_columnArray.resize(static_cast<std::size_t>(id) + 1, kNoMorkName);
            }
            m_columnArray[static_cast<std::size_t>(id)] = name;
        } else {
            m_columns[id] = name;
        }
    }

    MorkName FindColumn(std::uint64_t id) const {
        if (id < kColumnArrayIds) {
            return id < m_columnArray.size() ? m_columnArray[static_cast<std::size_t>(id)] : kNoMorkName;
        }
        const auto it = m_columns.find(id);
        return it == m_columns.end() ? kNoMorkName : it->second;
    }

    // An atom id's slot: kNoSlot while undefined; the place of its value in the bytes (odd: the
    // offset shifted up, 1 set) until a kept cell uses it; then its atom in the document (even: the
    // index plus one, shifted up).
    static constexpr std::uint64_t kNoSlot = 0;
    static std::uint64_t PendingSlot(std::size_t offset) { return (std::uint64_t{offset} << 1) | 1; }
    static std::uint64_t AtomSlot(std::uint32_t atom) { return (std::uint64_t{atom} + 1) << 1; }

    // Atom ids as the writer hands them out, from 80 up: an array while they stay below the file's
    // size (no file can define more), a map above that. The array holds 32 bits an id and a bit
    // whether decoded: an offset into the file (never 0, which stands for undefined) or the atom
    // plus one.
    void SetAtomSlot(std::uint64_t id, std::uint64_t slot) {
        if (id < m_text.size()) {
            if (id >= m_atomSlots.size()) {
                m_atomSlots.resize(static_cast<std::size_t>(id) + 1, 0);
                m_atomDecoded.resize(static_cast<std::size_t>(id) + 1, false);
            }
            m_atomSlots[static_cast<std::size_t>(id)] = static_cast<std::uint32_t>(slot >> 1);
            m_atomDecoded[static_cast<std::size_t>(id)] = (slot & 1) == 0;
        } else {
            m_farAtomSlots[id] = slot;
        }
    }

    std::uint64_t FindAtomSlot(std::uint64_t id) const {
        if (id < m_text.size()) {
            if (id >= m_atomSlots.size() || m_atomSlots[static_cast<std::size_t>(id)] == 0) {
                return kNoSlot;
            }
            const std::uint64_t value = m_atomSlots[static_cast<std::size_t>(id)];
            return m_atomDecoded[static_cast<std::size_t>(id)] ? value << 1 : (value << 1) | 1;
        }
        const auto it = m_farAtomSlots.find(id);
        return it == m_farAtomSlots.end() ? kNoSlot : it->second;
    }

    // The document's atom for a defined id, its value decoded from the bytes the first time.
    std::uint32_t AtomOfSlot(std::uint64_t id, std::uint64_t slot) {
        if ((slot & 1) == 0) {
            return static_cast<std::uint32_t>((slot >> 1) - 1);
        }
        DecodeLiteral(static_cast<std::size_t>(slot >> 1), m_doc.atomBytes);
        const std::uint32_t atom = EndAtom();
        SetAtomSlot(id, AtomSlot(atom));
        return atom;
    }

    std::uint32_t EmptyAtom() {
        if (m_emptyAtom == kNone) {
            m_emptyAtom = EndAtom();
        }
        return m_emptyAtom;
    }

    // A name as a row's value: one atom per name, however many cells use it.
    std::uint32_t NameAtom(MorkName name) {
        if (name >= m_nameAtoms.size()) {
            m_nameAtoms.resize(std::size_t{name} + 1, kNone);
        }
        if (m_nameAtoms[name] == kNone) {
            m_doc.atomBytes.append(m_doc.names[name]);
            m_nameAtoms[name] = EndAtom();
        }
        return m_nameAtoms[name];
    }

    bool WantColumn(MorkName column) const { return m_wantColumn.empty() || m_wantColumn[column]; }

    bool WantRow(MorkName scope) const {
        return m_filter == nullptr || (m_wantScope != kNoMorkName && scope == m_wantScope);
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

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_end; // the end of the text, or of the group being read
    bool m_stop = false;
    MorkDocument& m_doc;
    const MorkFilter* m_filter;
    const MorkProgress* m_passed;
    std::size_t m_nextPassed = kPassedEvery;
    MorkName m_wantScope = kNoMorkName;
    MorkName m_wantKind = kNoMorkName;
    std::vector<bool> m_wantColumn; // by name, when the filter names its columns
    std::uint32_t m_cellRoom = kCellsPerRow;
    MorkError m_error;
    std::string m_value; // a column name's or a meta cell's value, reused
    std::unordered_map<std::string, MorkName, NameHash, std::equal_to<>> m_nameIndex;
    std::vector<MorkName> m_columnArray;
    std::unordered_map<std::uint64_t, MorkName> m_columns;
    std::vector<std::uint32_t> m_atomSlots;
    std::vector<bool> m_atomDecoded;
    std::unordered_map<std::uint64_t, std::uint64_t> m_farAtomSlots;
    std::uint32_t m_emptyAtom = kNone;
    std::vector<std::uint32_t> m_nameAtoms; // by name: its atom, or kNone
    ObjectIndex m_rowIndex;
    ObjectIndex m_tableIndex;
    std::vector<TableInfo> m_tables;
    std::vector<TableState> m_tableStates; // by document table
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
    const std::uint32_t begin = index == 0 ? 0 : atomEnds[index - 1];
    return std::string_view(atomBytes).substr(begin, atomEnds[index] - begin);
}

std::span<const MorkCell> MorkDocument::Cells(const MorkRow& row) const {
    return std::span<const MorkCell>(cells).subspan(row.firstCell, row.cellCount);
}

bool MorkDocument::CellValue(const MorkRow& row, MorkName column, std::string_view& value) const {
    for (const MorkCell& cell : Cells(row)) {
        if (cell.column == column) {
            value = Atom(cell.value);
            return true;
        }
    }
    return false;
}

bool ParseMork(std::string_view bytes, MorkDocument& document, MorkError& error, const MorkFilter* filter,
               const MorkProgress& passed) {
    document = MorkDocument{};
    return Reader(bytes, document, filter, passed).Read(error);
}

} // namespace mailstore
