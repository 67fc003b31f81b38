// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: a Thunderbird folder summary (Mork). Whatever the reader accepts must be a document
// whose every index points inside it, and writing that document out again and reading it back must
// give the same document; read for the message table alone, it must give that table's rows the same.
#include "mailstore/clients/MorkReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using namespace mailstore;

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string Hex(std::uint64_t value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// Escapes a value the way the writer does: ')', '\\' and '$' with a backslash, bytes outside
// printable ASCII as "$XX".
std::string Escape(std::string_view value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == ')' || c == '\\' || c == '$') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            out += '$';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// The document in Mork, every name in one column dictionary and every value written out in its cell.
std::string Write(const MorkDocument& doc) {
    std::string out = "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n< <(a=c)>\n";
    for (std::size_t i = 0; i < doc.names.size(); ++i) {
        out += "(" + Hex(i) + "=" + Escape(doc.names[i]) + ")\n";
    }
    out += ">\n";
    for (const MorkRow& row : doc.rows) {
        out += "[" + Hex(row.id) + ":^" + Hex(row.scope);
        for (const MorkCell& cell : doc.Cells(row)) {
            out += "(^" + Hex(cell.column) + "=" + Escape(doc.Atom(cell.value)) + ")";
        }
        out += "]\n";
    }
    for (const MorkTable& table : doc.tables) {
        out += "{" + Hex(table.id) + ":^" + Hex(table.scope);
        if (table.kind != kNoMorkName) {
            out += " {(k^" + Hex(table.kind) + ":c)}";
        }
        for (const std::uint32_t index : table.rows) {
            const MorkRow& row = doc.rows[index];
            out += " " + Hex(row.id) + ":^" + Hex(row.scope);
        }
        out += "}\n";
    }
    return out;
}

std::string_view NameOf(const MorkDocument& doc, MorkName name) {
    return name == kNoMorkName ? std::string_view("(none)") : std::string_view(doc.names[name]);
}

// Compared by names, not by their indices: the copy also names the columns its own markup uses.
bool SameDocument(const MorkDocument& a, const MorkDocument& b) {
    if (a.rows.size() != b.rows.size() || a.tables.size() != b.tables.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.rows.size(); ++i) {
        const MorkRow& x = a.rows[i];
        const MorkRow& y = b.rows[i];
        const std::span<const MorkCell> xc = a.Cells(x);
        const std::span<const MorkCell> yc = b.Cells(y);
        if (NameOf(a, x.scope) != NameOf(b, y.scope) || x.id != y.id || xc.size() != yc.size()) {
            return false;
        }
        for (std::size_t c = 0; c < xc.size(); ++c) {
            if (NameOf(a, xc[c].column) != NameOf(b, yc[c].column) || a.Atom(xc[c].value) != b.Atom(yc[c].value)) {
                return false;
            }
        }
    }
    for (std::size_t i = 0; i < a.tables.size(); ++i) {
        const MorkTable& x = a.tables[i];
        const MorkTable& y = b.tables[i];
        if (NameOf(a, x.scope) != NameOf(b, y.scope) || x.id != y.id || NameOf(a, x.kind) != NameOf(b, y.kind) ||
            x.rows != y.rows) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    MorkDocument doc;
    MorkError error;
    if (!ParseMork(bytes, doc, error)) {
        Check(!error.message.empty() && error.offset <= size);
        return 0;
    }
    // Every value byte comes from a byte of the file, once: the document's 32-bit offsets suffice.
    Check(doc.atomBytes.size() == (doc.atomEnds.empty() ? 0 : doc.atomEnds.back()) && doc.atomBytes.size() <= size);
    for (const MorkRow& row : doc.rows) {
        Check(row.scope < doc.names.size());
        Check(std::size_t{row.firstCell} + row.cellCount <= doc.cells.size() && row.cellCount <= row.cellRoom);
        for (const MorkCell& cell : doc.Cells(row)) {
            Check(cell.column < doc.names.size() && cell.value < doc.atomEnds.size());
        }
    }
    for (const MorkTable& table : doc.tables) {
        Check(table.scope < doc.names.size() && (table.kind == kNoMorkName || table.kind < doc.names.size()));
        for (const std::uint32_t row : table.rows) {
            Check(row < doc.rows.size());
        }
    }
    MorkDocument again;
    Check(ParseMork(Write(doc), again, error));
    Check(SameDocument(doc, again));

    // Read for the message table alone, the same bytes give that table's rows with the same cells.
    const MorkFilter filter{"ns:msg:db:row:scope:msgs:all", "ns:msg:db:table:kind:msgs", {}};
    MorkDocument only;
    Check(ParseMork(bytes, only, error, &filter));
    const auto wanted = [](const MorkDocument& d, const MorkTable& table) {
        return NameOf(d, table.scope) == "ns:msg:db:row:scope:msgs:all" &&
               NameOf(d, table.kind) == "ns:msg:db:table:kind:msgs";
    };
    std::size_t seen = 0;
    for (const MorkTable& table : doc.tables) {
        if (!wanted(doc, table)) {
            continue;
        }
        Check(seen < only.tables.size());
        const MorkTable& copy = only.tables[seen++];
        // The filter keeps the rows of its scope; a table may also hold rows of others.
        std::vector<std::uint32_t> rows;
        for (const std::uint32_t row : table.rows) {
            if (NameOf(doc, doc.rows[row].scope) == "ns:msg:db:row:scope:msgs:all") {
                rows.push_back(row);
            }
        }
        Check(wanted(only, copy) && copy.id == table.id && copy.rows.size() == rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const MorkRow& x = doc.rows[rows[i]];
            const MorkRow& y = only.rows[copy.rows[i]];
            const std::span<const MorkCell> xc = doc.Cells(x);
            const std::span<const MorkCell> yc = only.Cells(y);
            Check(x.id == y.id && xc.size() == yc.size());
            for (std::size_t c = 0; c < xc.size(); ++c) {
                Check(NameOf(doc, xc[c].column) == NameOf(only, yc[c].column) &&
                      doc.Atom(xc[c].value) == only.Atom(yc[c].value));
            }
        }
    }
    Check(seen == only.tables.size());
    return 0;
}
