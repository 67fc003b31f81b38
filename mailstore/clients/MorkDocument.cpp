// SPDX-License-Identifier: GPL-3.0-or-later
// Looking up names, atoms and cells in a read Mork document.
#include "mailstore/clients/MorkDocument.h"

namespace mailstore {

// Scans every name in turn, so look a column up once and reuse its index across rows.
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
    // With atomEnds {3, 7}, atom 1 begins at 3 and is 4 bytes long.
    const std::uint32_t begin = index == 0 ? 0 : atomEnds[index - 1];
    return std::string_view(atomBytes).substr(begin, atomEnds[index] - begin);
}

std::span<const MorkCell> MorkDocument::Cells(const MorkRow& row) const {
    // Stops at cellCount, leaving out the unused room up to cellRoom; the row must be this
    // document's own.
    return std::span<const MorkCell>(cells).subspan(row.firstCell, row.cellCount);
}

bool MorkDocument::CellValue(const MorkRow& row, MorkName column, std::string_view& value) const {
    for (const MorkCell& cell : Cells(row)) {
        if (cell.column == column) {
            value = Atom(cell.value);
            return true;
        }
    }
    // `value` is left untouched here, while a cell holding an empty atom still gives true.
    return false;
}

} // namespace mailstore
