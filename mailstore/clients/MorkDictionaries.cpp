// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the dictionaries of a Mork file and the cells that use them.
#include "mailstore/clients/MorkDictionaries.h"

#include <algorithm>

namespace mailstore::mork {

// Resolves the ids and names of a Mork file to indexes into the document's names and atoms.
// ReadDict fills the column and atom tables, and ReadCell looks ids up in them, so a definition
// must be read before its use. Column names are decoded at once; an atom's value stays an offset
// into the bytes until a kept row cell needs it. Names are interned once, and the filter's wishes
// are noted by the same index, so names and m_wantColumn must grow together. A false return means
// the input was refused and reading should stop.
MorkName Dictionaries::InternName(std::string_view name) {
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

// For a reference, `scope` is a view into m_doc.names and `name` is its index; for a written name
// it is a view into the file's bytes and `name` stays kNoMorkName. That lets callers decide
// whether a written name is worth interning.
bool Dictionaries::ReadScope(std::string_view& scope, MorkName& name) {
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

bool Dictionaries::ReadMid(std::uint64_t& id, MorkName& scope) {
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
        // A written scope is interned here, so callers compare scopes by index whichever form the
        // file used.
        if (scope == kNoMorkName) {
            scope = InternName(name);
        }
    }
    return true;
}

// Runs from just after the opening '<' up to and including the closing '>'. Entries belong to the
// atom scope until a meta part changes `columnScope`, which then holds for the entries after it.
bool Dictionaries::ReadDict() {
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
            // Steps back so that m_pos stands on the unexpected character when Fail is called.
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
            // The buffer is reused and ReadLiteral adds to it, so it must be cleared first.
            m_value.clear();
            if (!ReadLiteral(&m_value)) {
                return false;
            }
            ++m_pos; // ')'
            SetColumn(id, InternName(m_value));
            continue;
        }
        // The place just after '=' is all that is kept of an atom's value; ReadLiteral(nullptr)
        // checks the syntax and moves on to the ')'. An offset of 100 gives the slot 201. An id
        // defined again gets a new pending slot, while cells read earlier keep the atom they had.
        const std::size_t start = m_pos;
        if (!ReadLiteral(nullptr)) {
            return false;
        }
        ++m_pos; // ')'
        SetAtomSlot(id, PendingSlot(start));
    }
}

bool Dictionaries::ReadDictMeta(bool& columnScope) {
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
        // A meta cell's value comes back either as a Name, to be looked up in the document, or as
        // a Text left in m_value, which the next meta cell overwrites.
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

// The column: "^ID[:scope]" into the column dictionary, or a name written out.
bool Dictionaries::ReadCellColumn(MorkName& column) {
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
        return true;
    }
    const std::size_t start = m_pos;
    while (m_pos < m_end && !EndsName(m_text[m_pos])) {
        ++m_pos;
    }
    if (m_pos == start) {
        return AtEnd() ? FailEnd("a cell") : Fail("a cell without a column");
    }
    // Interned even if the filter leaves the column out, because WantColumn needs the index to
    // tell.
    column = InternName(m_text.substr(start, m_pos - start));
    return true;
}

// "(column)": the empty value.
void Dictionaries::EmptyValue(CellUse use, CellValueRef& value) {
    // Empty row values share one atom. For CellUse::Skip `value` is left untouched.
    if (use == CellUse::Row) {
        value = CellValueRef{CellValueRef::Kind::Atom, EmptyAtom()};
    } else if (use == CellUse::Meta) {
        m_value.clear();
        value = CellValueRef{CellValueRef::Kind::Text, 0};
    }
}

// After '=': the value written out, and the cell's ')'.
bool Dictionaries::ReadLiteralValue(CellUse use, CellValueRef& value) {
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
        // EndAtom closes the atom at the present end of atomBytes, so nothing else may be added
        // there between the literal and this call.
        value = CellValueRef{CellValueRef::Kind::Atom, EndAtom()};
    }
    ++m_pos; // ')'
    return true;
}

// After '^': "ID" of an atom, "ID:a" the same, or "ID:c" a name of the column dictionary; then the
// cell's ')'.
bool Dictionaries::ReadReferenceValue(CellUse use, CellValueRef& value) {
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
        // A row keeps only atoms, so a name is turned into one; otherwise the name's index is
        // handed back.
        value = use == CellUse::Row ? CellValueRef{CellValueRef::Kind::Atom, NameAtom(name)}
                                    : CellValueRef{CellValueRef::Kind::Name, name};
    } else {
        const std::uint64_t slot = FindAtomSlot(id);
        // Tested before `use` is looked at, so a skipped cell with an undefined atom is refused as
        // well.
        if (slot == kNoSlot) {
            return Fail("a cell value that names an undefined atom");
        }
        if (use == CellUse::Row) {
            value = CellValueRef{CellValueRef::Kind::Atom, AtomOfSlot(id, slot)};
        } else if (use == CellUse::Meta) {
            m_value.clear();
            // An odd slot is still pending and is decoded into m_value only; the document gains no
            // atom and the slot stays pending. An even slot holds the atom's index plus one: slot
            // 10 is atom 4.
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

// Starts after the cell's '(' and on success leaves m_pos after its ')'.
bool Dictionaries::ReadCell(MorkName& column, CellValueRef& value, CellUse use) {
    if (!SkipSpace() || !ReadCellColumn(column)) {
        return false;
    }
    // The column must be read before this can be decided. Skip takes the same path through the
    // syntax as Row but stores no value.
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
        EmptyValue(use, value);
        return true;
    }
    if (c == '=') {
        ++m_pos;
        return ReadLiteralValue(use, value);
    }
    if (c != '^') {
        return Fail(std::string("unexpected '") + c + "' in a cell");
    }
    ++m_pos;
    return ReadReferenceValue(use, value);
}

void Dictionaries::SetColumn(std::uint64_t id, MorkName name) {
    // The same bound as in FindColumn, or an id would be stored in one table and sought in the
    // other. Large ids go to the map, so that one of them cannot make the array huge.
    if (id < kColumnArrayIds) {
        if (id >= m_columnArray.size()) {
            m_columnArray.resize(static_cast<std::size_t>(id) + 1, kNoMorkName);
        }
        m_columnArray[static_cast<std::size_t>(id)] = name;
    } else {
        m_columns[id] = name;
    }
}

void Dictionaries::SetAtomSlot(std::uint64_t id, std::uint64_t slot) {
    if (id < m_text.size()) {
        if (id >= m_atomSlots.size()) {
            // Ids in the gap get 0, which FindAtomSlot reads as undefined. Both arrays grow
            // together because it checks the size of m_atomSlots alone.
            m_atomSlots.resize(static_cast<std::size_t>(id) + 1, 0);
            m_atomDecoded.resize(static_cast<std::size_t>(id) + 1, false);
        }
        // The slot's low bit moves into m_atomDecoded, inverted: pending slot 201 is stored as 100
        // and false, decoded slot 10 as 5 and true. FindAtomSlot puts them together again.
        m_atomSlots[static_cast<std::size_t>(id)] = static_cast<std::uint32_t>(slot >> 1);
        m_atomDecoded[static_cast<std::size_t>(id)] = (slot & 1) == 0;
    } else {
        m_farAtomSlots[id] = slot;
    }
}

// `slot` must be a defined one, since kNoSlot is even and would be taken for a decoded atom.
std::uint32_t Dictionaries::AtomOfSlot(std::uint64_t id, std::uint64_t slot) {
    if ((slot & 1) == 0) {
        return static_cast<std::uint32_t>((slot >> 1) - 1);
    }
    DecodeLiteral(static_cast<std::size_t>(slot >> 1), m_doc.atomBytes);
    const std::uint32_t atom = EndAtom();
    // The slot now names the atom, so later cells with this id share it and the value is decoded
    // once.
    SetAtomSlot(id, AtomSlot(atom));
    return atom;
}

std::uint32_t Dictionaries::NameAtom(MorkName name) {
    // Names may have been interned since the last call, so the table catches up here, with kNone
    // for those that have no atom yet.
    if (name >= m_nameAtoms.size()) {
        m_nameAtoms.resize(std::size_t{name} + 1, kNone);
    }
    if (m_nameAtoms[name] == kNone) {
        m_doc.atomBytes.append(m_doc.names[name]);
        m_nameAtoms[name] = EndAtom();
    }
    return m_nameAtoms[name];
}

} // namespace mailstore::mork
