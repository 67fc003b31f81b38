// SPDX-License-Identifier: GPL-3.0-or-later
// The fast reader of a message's header block.
#include "mailstore/headers/HeaderBlock.h"

#include "mailstore/headers/TextCodec.h"

#include <array>
#include <atomic>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mailstore {

namespace {

enum class Wanted {
    None,
    Received,
    Date,
    From,
    Sender,
    To,
    Cc,
    DeliveredTo,
    OriginalTo,
    MozillaStatus,
    // The conversation fields, asked for only while conversation decoding is on.
    MessageId,
    InReplyTo,
    References,
    ListId,
    ListUnsubscribe,
    Precedence,
    AutoSubmitted,
};

std::atomic<ConversationDecode> g_conversationDecoding{ConversationDecode::Off};

// Whether `line` starts with the field name `lower` (lower-case letters and '-'), in any case, followed
// by blanks (obsolete syntax) and its colon; `colon` is then where the colon is. The name is compared in
// place: a line that is none of ours is not read to its colon.
bool NamesField(std::string_view line, std::string_view lower, std::size_t& colon) {
    if (line.size() <= lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const char c = line[i];
        const char want = lower[i];
        if (c != want && !(want >= 'a' && want <= 'z' && c == want - 32)) {
            return false;
        }
    }
    std::size_t i = lower.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
        ++i;
    }
    if (i == line.size() || line[i] != ':') {
        return false;
    }
    colon = i;
    return true;
}

// The conversation field a header line starts, or None.
Wanted ClassifyConversation(std::string_view line, std::size_t& colon) {
    switch (line[0] | 0x20) {
    case 'm':
        return NamesField(line, "message-id", colon) ? Wanted::MessageId : Wanted::None;
    case 'i':
        return NamesField(line, "in-reply-to", colon) ? Wanted::InReplyTo : Wanted::None;
    case 'r':
        return NamesField(line, "references", colon) ? Wanted::References : Wanted::None;
    case 'l':
        if (NamesField(line, "list-id", colon)) {
            return Wanted::ListId;
        }
        return NamesField(line, "list-unsubscribe", colon) ? Wanted::ListUnsubscribe : Wanted::None;
    case 'p':
        return NamesField(line, "precedence", colon) ? Wanted::Precedence : Wanted::None;
    case 'a':
        return NamesField(line, "auto-submitted", colon) ? Wanted::AutoSubmitted : Wanted::None;
    default:
        return Wanted::None;
    }
}

// The field a header line starts, the first letter being one of the candidate table's of `mode`.
Wanted Classify(std::string_view line, std::size_t& colon, ConversationDecode mode) {
    const bool conversations = mode == ConversationDecode::Full;
    // The first letter picks one or two candidates, so most fields cost one comparison.
    switch (line[0] | 0x20) {
    case 'r':
        if (NamesField(line, "received", colon)) {
            return Wanted::Received;
        }
        return conversations ? ClassifyConversation(line, colon) : Wanted::None;
    case 'm':
        return mode != ConversationDecode::Off ? ClassifyConversation(line, colon) : Wanted::None;
    case 'i':
    case 'l':
    case 'p':
    case 'a':
        return conversations ? ClassifyConversation(line, colon) : Wanted::None;
    case 'c':
        return NamesField(line, "cc", colon) ? Wanted::Cc : Wanted::None;
    case 'd':
        if (NamesField(line, "date", colon)) {
            return Wanted::Date;
        }
        return NamesField(line, "delivered-to", colon) ? Wanted::DeliveredTo : Wanted::None;
    case 'f':
        return NamesField(line, "from", colon) ? Wanted::From : Wanted::None;
    case 's':
        return NamesField(line, "sender", colon) ? Wanted::Sender : Wanted::None;
    case 't':
        return NamesField(line, "to", colon) ? Wanted::To : Wanted::None;
    case 'x':
        if (NamesField(line, "x-original-to", colon)) {
            return Wanted::OriginalTo;
        }
        return NamesField(line, "x-mozilla-status", colon) ? Wanted::MozillaStatus : Wanted::None;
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
    case Wanted::MessageId:
        return &fields.messageId;
    case Wanted::InReplyTo:
        return &fields.inReplyTo;
    case Wanted::References:
        return &fields.references;
    case Wanted::ListId:
        return &fields.listId;
    case Wanted::ListUnsubscribe:
        return &fields.listUnsubscribe;
    case Wanted::Precedence:
        return &fields.precedence;
    case Wanted::AutoSubmitted:
        return &fields.autoSubmitted;
    case Wanted::None:
        break;
    }
    return nullptr;
}

// The first letters of the fields we read, either case: most lines are none of ours and are passed
// over on this one look.
constexpr std::array<bool, 256> MakeCandidateTable(std::string_view letters) {
    std::array<bool, 256> table{};
    for (const char c : letters) {
        table[static_cast<unsigned char>(c)] = true;
        table[static_cast<unsigned char>(c - 32)] = true;
    }
    return table;
}

constexpr std::array<bool, 256> kCandidate = MakeCandidateTable("crdfstx");
constexpr std::array<bool, 256> kMessageIdCandidate = MakeCandidateTable("crdfstxm");
constexpr std::array<bool, 256> kConversationCandidate = MakeCandidateTable("crdfstxmilpa");

#if defined(__SSE2__)
// Bit i set when p[i] is LF, for the 16 bytes at p.
inline std::uint32_t LfMask16(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
}
#endif

// Bit i set when data[base + i] is LF, for the up to 64 bytes from base.
inline std::uint64_t LfMask(const char* data, std::size_t size, std::size_t base) {
    std::uint64_t mask = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    if (base + 64 <= size) {
        const char* p = data + base;
        return static_cast<std::uint64_t>(LfMask16(p)) | static_cast<std::uint64_t>(LfMask16(p + 16)) << 16 |
               static_cast<std::uint64_t>(LfMask16(p + 32)) << 32 | static_cast<std::uint64_t>(LfMask16(p + 48)) << 48;
    }
    for (; i < 64 && base + i + 16 <= size; i += 16) {
        mask |= static_cast<std::uint64_t>(LfMask16(data + base + i)) << i;
    }
#endif
    for (; i < 64 && base + i < size; ++i) {
        mask |= static_cast<std::uint64_t>(data[base + i] == '\n') << i;
    }
    return mask;
}

// The positions of the LF bytes of a buffer, in order, found 64 bytes at a time.
class LfCursor {
public:
    LfCursor(const char* data, std::size_t size) : m_data(data), m_size(size), m_mask(LfMask(data, size, 0)) {}

    // The next LF's position, or the buffer's size when there is none.
    std::size_t Next() {
        while (m_mask == 0) {
            m_base += 64;
            if (m_base >= m_size) {
                m_base = m_size;
                return m_size;
            }
            m_mask = LfMask(m_data, m_size, m_base);
        }
        const std::size_t at = m_base + static_cast<std::size_t>(__builtin_ctzll(m_mask));
        m_mask &= m_mask - 1;
        return at;
    }

private:
    const char* m_data;
    std::size_t m_size;
    std::size_t m_base = 0;
    std::uint64_t m_mask;
};

// True when every field starting with this letter has been found and none of them gathers more: the
// line is passed over without reading its name (a Received: chain of twenty hops, a dozen X- fields).
inline bool AllFound(const HeaderFields& fields, char first, bool conversations) {
    switch (first | 0x20) {
    case 'r':
        return fields.received.found && (!conversations || fields.references.found);
    case 'm':
        return fields.messageId.found;
    case 'i':
        return fields.inReplyTo.found;
    case 'l':
        return fields.listId.found && fields.listUnsubscribe.found;
    case 'p':
        return fields.precedence.found;
    case 'a':
        return fields.autoSubmitted.found;
    case 'd':
        return fields.date.found && fields.deliveredTo.found;
    case 'f':
        return fields.from.found;
    case 's':
        return fields.sender.found;
    case 'x':
        return fields.originalTo.found && fields.mozillaStatus.found;
    default:
        return false; // To: and Cc: fields are all joined
    }
}

// Appends to a field's value, moving it out of the block into its own buffer first.
void Join(RawField& field, std::string_view piece) {
    if (field.joined.empty() || field.value.data() != field.joined.data()) {
        field.joined.assign(field.value);
    }
    field.joined.append(piece);
    field.value = field.joined;
}

} // namespace

std::size_t FindHeaderBlockEnd(std::string_view bytes, bool* complete) {
    if (bytes.size() > kMaxHeaderBlockBytes) {
        bytes = bytes.substr(0, kMaxHeaderBlockBytes);
    }
    const char* data = bytes.data();
    const std::size_t size = bytes.size();
    const auto found = [complete](std::size_t end) {
        if (complete != nullptr) {
            *complete = true;
        }
        return end;
    };
    // An empty line: LF alone, or CR LF; at the start, or after an LF.
    if (size > 0 && data[0] == '\n') {
        return found(1);
    }
    if (size > 1 && data[0] == '\r' && data[1] == '\n') {
        return found(2);
    }
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen places at a time: an LF followed by LF, or by CR LF. The loads at i + 1 and i + 2 need
    // two bytes beyond the sixteen.
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    for (; i + 18 <= size; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 2));
        const __m128i next =
            _mm_or_si128(_mm_cmpeq_epi8(b, lf), _mm_and_si128(_mm_cmpeq_epi8(b, cr), _mm_cmpeq_epi8(c, lf)));
        const int hits = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, lf), next));
        if (hits != 0) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
            return found(at + (data[at + 1] == '\n' ? 2 : 3));
        }
    }
#endif
    for (; i + 1 < size; ++i) {
        if (data[i] != '\n') {
            continue;
        }
        if (data[i + 1] == '\n') {
            return found(i + 2);
        }
        if (data[i + 1] == '\r' && i + 2 < size && data[i + 2] == '\n') {
            return found(i + 3);
        }
    }
    if (complete != nullptr) {
        *complete = false;
    }
    return size;
}

std::size_t ScanHeaderFields(std::string_view block, HeaderFields& fields, bool* complete) {
    if (block.size() > kMaxHeaderBlockBytes) {
        block = block.substr(0, kMaxHeaderBlockBytes);
    }
    const char* data = block.data();
    const std::size_t size = block.size();
    RawField* current = nullptr; // the field whose continuation lines are being gathered
    const ConversationDecode mode = ConversationDecoding();
    const bool conversations = mode == ConversationDecode::Full;
    const std::array<bool, 256>& candidate = conversations                     ? kConversationCandidate
                                             : mode == ConversationDecode::Off ? kCandidate
                                                                               : kMessageIdCandidate;
    LfCursor cursor(data, size);
    for (std::size_t pos = 0; pos < size;) {
        const std::size_t lf = cursor.Next();
        std::size_t end = lf; // the line's content, without its LF or CRLF
        if (end > pos && data[end - 1] == '\r') {
            --end;
        }
        const std::size_t lineStart = pos;
        pos = lf + 1;
        if (end == lineStart) {
            // The empty line ending the block; a CR without its LF at the very end is not one yet.
            if (lf < size) {
                if (complete != nullptr) {
                    *complete = true;
                }
                return pos;
            }
            break;
        }
        const char first = data[lineStart];
        if (first == ' ' || first == '\t') {
            if (current != nullptr) {
                Join(*current, std::string_view(data + lineStart, end - lineStart));
            }
            continue;
        }
        current = nullptr;
        if (!candidate[static_cast<unsigned char>(first)] || AllFound(fields, first, conversations)) {
            continue;
        }
        const std::string_view line(data + lineStart, end - lineStart);
        std::size_t colon = 0;
        const Wanted wanted = Classify(line, colon, mode);
        RawField* target = Target(fields, wanted);
        if (target == nullptr) {
            continue;
        }
        const std::string_view value = line.substr(colon + 1);
        if (target->found) {
            if (wanted != Wanted::To && wanted != Wanted::Cc) {
                continue; // only the topmost counts
            }
            Join(*target, ", ");
            Join(*target, value);
        } else {
            target->found = true;
            target->value = value;
        }
        current = target;
    }
    if (complete != nullptr) {
        *complete = false;
    }
    return size;
}

void SetConversationDecoding(ConversationDecode mode) {
    g_conversationDecoding.store(mode, std::memory_order_relaxed);
}

void SetConversationDecoding(bool on) {
    SetConversationDecoding(on ? ConversationDecode::Full : ConversationDecode::Off);
}

ConversationDecode ConversationDecoding() {
    return g_conversationDecoding.load(std::memory_order_relaxed);
}

bool MessageIdDecoding() {
    return ConversationDecoding() != ConversationDecode::Off;
}

bool FullConversationDecoding() {
    return ConversationDecoding() == ConversationDecode::Full;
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
