// The fast reader of a message's header block.
#include "mailstore/HeaderBlock.h"

#include "mailstore/TextCodec.h"

#include <cstring>

namespace mailstore {

namespace {

enum class Wanted { None, Received, Date, From, Sender, To, Cc, DeliveredTo, OriginalTo, MozillaStatus };

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

Wanted Classify(std::string_view name) {
    if (name.empty()) {
        return Wanted::None;
    }
    // The first letter and the length pick one candidate, so most fields cost one comparison.
    switch (Lower(name[0])) {
    case 'r':
        return EqualsIgnoreAsciiCase(name, "Received") ? Wanted::Received : Wanted::None;
    case 'c':
        return EqualsIgnoreAsciiCase(name, "Cc") ? Wanted::Cc : Wanted::None;
    case 'd':
        if (name.size() == 4) {
            return EqualsIgnoreAsciiCase(name, "Date") ? Wanted::Date : Wanted::None;
        }
        return EqualsIgnoreAsciiCase(name, "Delivered-To") ? Wanted::DeliveredTo : Wanted::None;
    case 'f':
        return EqualsIgnoreAsciiCase(name, "From") ? Wanted::From : Wanted::None;
    case 's':
        return EqualsIgnoreAsciiCase(name, "Sender") ? Wanted::Sender : Wanted::None;
    case 't':
        return EqualsIgnoreAsciiCase(name, "To") ? Wanted::To : Wanted::None;
    case 'x':
        if (name.size() == 13) {
            return EqualsIgnoreAsciiCase(name, "X-Original-To") ? Wanted::OriginalTo : Wanted::None;
        }
        return EqualsIgnoreAsciiCase(name, "X-Mozilla-Status") ? Wanted::MozillaStatus : Wanted::None;
    default:
        return Wanted::None;
    }
}

RawField* Target(HeaderFields& fields, Wanted wanted) {
    switch (wanted) {
    case Wanted::Received:
        return &fields.received;
    case Wanted::Date:
        return &fields.date;
    case Wanted::From:
        return &fields.from;
    case Wanted::Sender:
        return &fields.sender;
    case Wanted::To:
        return &fields.to;
    case Wanted::Cc:
        return &fields.cc;
    case Wanted::DeliveredTo:
        return &fields.deliveredTo;
    case Wanted::OriginalTo:
        return &fields.originalTo;
    case Wanted::MozillaStatus:
        return &fields.mozillaStatus;
    case Wanted::None:
        break;
    }
    return nullptr;
}

// The line's content without its LF or CRLF.
std::string_view Content(std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

} // namespace

std::size_t FindHeaderBlockEnd(std::string_view bytes, bool* complete) {
    if (bytes.size() > kMaxHeaderBlockBytes) {
        bytes = bytes.substr(0, kMaxHeaderBlockBytes);
    }
    const char* data = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t lineStart = 0;
    while (lineStart < size) {
        // An empty line: LF alone, or CR LF.
        if (data[lineStart] == '\n') {
            if (complete != nullptr) {
                *complete = true;
            }
            return lineStart + 1;
        }
        if (data[lineStart] == '\r' && lineStart + 1 < size && data[lineStart + 1] == '\n') {
            if (complete != nullptr) {
                *complete = true;
            }
            return lineStart + 2;
        }
        const void* lf = std::memchr(data + lineStart, '\n', size - lineStart);
        if (lf == nullptr) {
            break;
        }
        lineStart = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
    }
    if (complete != nullptr) {
        *complete = false;
    }
    return size;
}

void ScanHeaderFields(std::string_view block, HeaderFields& fields) {
    const char* data = block.data();
    const std::size_t size = block.size();
    RawField* current = nullptr; // the field whose continuation lines are being gathered
    std::size_t pos = 0;
    while (pos < size) {
        const void* lf = std::memchr(data + pos, '\n', size - pos);
        const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1 : size;
        const std::string_view line = Content(block.substr(pos, end - pos));
        pos = end;
        if (line.empty()) {
            break; // the empty line ending the block
        }
        if (line[0] == ' ' || line[0] == '\t') {
            if (current != nullptr) {
                current->value.append(line);
            }
            continue;
        }
        current = nullptr;
        // Most fields are none of ours: their first letter tells so without looking for the colon.
        switch (line[0] | 0x20) {
        case 'c':
        case 'r':
        case 'd':
        case 'f':
        case 's':
        case 't':
        case 'x':
            break;
        default:
            continue;
        }
        // A field name is printable ASCII up to the colon; obsolete syntax allows blanks before it.
        std::size_t colon = 0;
        while (colon < line.size() && line[colon] != ':' && line[colon] > ' ' && line[colon] < 127) {
            ++colon;
        }
        std::size_t nameEnd = colon;
        while (colon < line.size() && (line[colon] == ' ' || line[colon] == '\t')) {
            ++colon;
        }
        if (colon >= line.size() || line[colon] != ':' || nameEnd == 0) {
            continue;
        }
        const Wanted wanted = Classify(line.substr(0, nameEnd));
        RawField* target = Target(fields, wanted);
        if (target == nullptr) {
            continue;
        }
        if (target->found) {
            if (wanted != Wanted::To && wanted != Wanted::Cc) {
                continue; // only the topmost counts
            }
            target->value.append(", ");
        }
        target->found = true;
        target->value.append(line.substr(colon + 1));
        current = target;
    }
}

int ParseMozillaStatus(std::string_view value) {
    std::size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) {
        ++i;
    }
    int result = 0;
    int digits = 0;
    for (; i < value.size() && digits < 4; ++i, ++digits) {
        const int d = HexDigitValue(value[i]);
        if (d < 0) {
            break;
        }
        result = result * 16 + d;
    }
    return digits == 0 ? -1 : result;
}

} // namespace mailstore
