// SPDX-License-Identifier: GPL-3.0-or-later
// The dictionaries of a Mork file as the reader (MorkReader.cpp) meets them: the names of the column
// scope, the column ids and the atom ids with their values, which filter's names are wanted, and the
// cells that use them, read by the form of their value. A value is remembered by its place in the
// bytes and decoded into the document only when a kept cell first uses it.
#pragma once

#include "mailstore/clients/MorkDocument.h"
#include "mailstore/clients/MorkTokens.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mailstore::mork {

constexpr std::uint32_t kNone = UINT32_MAX;

// Names looked up by a view of the bytes, without a string made for each.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>()(name); }
};

// What a cell's value is: an atom of the document, a name (a reference into the column scope, as
// meta-tables use), or for a meta cell a text left in Dictionaries::m_value.
struct CellValueRef {
    enum class Kind { Atom, Name, Text };
    Kind kind = Kind::Atom;
    std::uint32_t index = 0;
};

// What becomes of a cell's value: nothing (read for its syntax), stored in the document (a row's
// cell, where the filter keeps its column), or handed to the reader (a meta cell).
enum class CellUse { Skip, Row, Meta };

class Dictionaries : protected Tokenizer {
public:
    Dictionaries(std::string_view text, MorkDocument& document, const MorkFilter* filter,
                 const std::function<void(std::size_t)>* passed)
        : Tokenizer(text, passed), m_doc(document), m_filter(filter) {}

protected:
    // The index of a name of the column scope, added the first time; notes whether the filter wants it.
    MorkName InternName(std::string_view name);
    // A scope after ':': a reference into the column dictionary (its name also in `name`) or a name
    // written out (`name` kNoMorkName).
    bool ReadScope(std::string_view& scope, MorkName& name);
    // An object id: hex digits and an optional ":scope"; `scope` stays kNoMorkName without one.
    bool ReadMid(std::uint64_t& id, MorkName& scope);
    // "<" [ "<(a=c)>" ] "(ID=value)"... ">": names for the ids of the atom scope (the default) or of
    // the column scope.
    bool ReadDict();
    // "<(a=c)>": the dictionary's scope. Other meta cells say nothing the reader needs.
    bool ReadDictMeta(bool& columnScope);
    // After '(': "column=literal", "column^ID[:scope]" or "column" alone (an empty value), then ')'.
    // The column is a name written out or "^ID" into the column dictionary. A row's cell (CellUse::Row)
    // of a column the filter leaves out is read as strictly as one it keeps, but its value is not stored.
    bool ReadCell(MorkName& column, CellValueRef& value, CellUse use);
    // ReadCell by the cell's parts: its column, then its value by form.
    bool ReadCellColumn(MorkName& column);
    void EmptyValue(CellUse use, CellValueRef& value);
    bool ReadLiteralValue(CellUse use, CellValueRef& value);
    bool ReadReferenceValue(CellUse use, CellValueRef& value);
    void SetColumn(std::uint64_t id, MorkName name);
    // Atom ids as the writer hands them out, from 80 up: an array while they stay below the file's
    // size (no file can define more), a map above that. The array holds 32 bits an id and a bit
    // whether decoded: an offset into the file (never 0, which stands for undefined) or the atom
    // plus one.
    void SetAtomSlot(std::uint64_t id, std::uint64_t slot);
    // The document's atom for a defined id, its value decoded from the bytes the first time.
    std::uint32_t AtomOfSlot(std::uint64_t id, std::uint64_t slot);
    // A name as a row's value: one atom per name, however many cells use it.
    std::uint32_t NameAtom(MorkName name);

    std::uint32_t EndAtom() {
        m_doc.atomEnds.push_back(static_cast<std::uint32_t>(m_doc.atomBytes.size()));
        return static_cast<std::uint32_t>(m_doc.atomEnds.size() - 1);
    }

    // Column ids: an array for the small ones the writer uses, a map for others.
    static constexpr std::uint64_t kColumnArrayIds = 1 << 16;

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

    std::uint32_t EmptyAtom() {
        if (m_emptyAtom == kNone) {
            m_emptyAtom = EndAtom();
        }
        return m_emptyAtom;
    }

    bool WantColumn(MorkName column) const { return m_wantColumn.empty() || m_wantColumn[column]; }

    bool WantRow(MorkName scope) const {
        return m_filter == nullptr || (m_wantScope != kNoMorkName && scope == m_wantScope);
    }

    MorkDocument& m_doc;
    const MorkFilter* m_filter;
    MorkName m_wantScope = kNoMorkName;
    MorkName m_wantKind = kNoMorkName;
    std::vector<bool> m_wantColumn; // by name, when the filter names its columns
    std::string m_value;            // a column name's or a meta cell's value, reused
    std::unordered_map<std::string, MorkName, NameHash, std::equal_to<>> m_nameIndex;
    std::vector<MorkName> m_columnArray;
    std::unordered_map<std::uint64_t, MorkName> m_columns;
    std::vector<std::uint32_t> m_atomSlots;
    std::vector<bool> m_atomDecoded;
    std::unordered_map<std::uint64_t, std::uint64_t> m_farAtomSlots;
    std::uint32_t m_emptyAtom = kNone;
    std::vector<std::uint32_t> m_nameAtoms; // by name: its atom, or kNone
};

} // namespace mailstore::mork
