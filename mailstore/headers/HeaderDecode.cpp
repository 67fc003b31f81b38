// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding of the header fields the analysis reads into the six message properties.
#include "mailstore/headers/HeaderDecode.h"

#include "base/CalendarTime.h"
#include "base/DateText.h"
#include "base/MailText.h"
#include "mailstore/headers/EncodedWords.h"
#include "mailstore/headers/GMimeSetup.h"
#include "mailstore/headers/TextCodec.h"

#include <gmime/gmime.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

namespace mailstore {

namespace {

// An address list longer than this is cut at a top-level comma before GMime sees it: the display-to
// text needs far fewer recipients than that many bytes give, and the parse stays bounded.
constexpr std::size_t kMaxAddressListBytes = 64 * 1024;
// Groups within groups are not valid mail; a hostile nesting is not followed further than this.
constexpr int kMaxGroupDepth = 4;

constexpr std::array<bool, 256> MakeAtextTable() {
    std::array<bool, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c) {
        table[static_cast<std::size_t>(c)] = true;
        table[static_cast<std::size_t>(c - 32)] = true;
    }
    for (int c = '0'; c <= '9'; ++c) {
        table[static_cast<std::size_t>(c)] = true;
    }
    for (const char c : std::string_view("!#$%&'*+-/=?^_`{|}~")) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}

constexpr std::array<bool, 256> kAtext = MakeAtextTable();

// The bytes that end or change the scan of an address-list item.
constexpr std::array<bool, 256> MakeListSpecialTable() {
    std::array<bool, 256> table{};
    table[static_cast<unsigned char>(',')] = true;
    table[static_cast<unsigned char>('"')] = true;
    table[static_cast<unsigned char>('\\')] = true;
    return table;
}

constexpr std::array<bool, 256> kListSpecial = MakeListSpecialTable();

bool HasEightBit(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, s.data() + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) {
            return true;
        }
    }
    for (; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0x80) {
            return true;
        }
    }
    return false;
}

bool IsAtext(char c) {
    return kAtext[static_cast<unsigned char>(c)];
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// A dot-atom: atext runs separated by single dots.
bool IsDotAtom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') {
        return false;
    }
    char prev = 0;
    for (const char c : s) {
        if (c == '.') {
            if (prev == '.') {
                return false;
            }
        } else if (!IsAtext(c)) {
            return false;
        }
        prev = c;
    }
    return true;
}

// local@domain of dot-atoms, with nothing GMime would rewrite (encoded words, IDN labels).
bool IsPlainAddrSpec(std::string_view s) {
    const std::size_t at = s.find('@');
    if (at == std::string_view::npos || s.find('@', at + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view domain = s.substr(at + 1);
    for (std::size_t i = 0; i + 3 < domain.size(); ++i) {
        if ((domain[i] | 0x20) == 'x' && (domain[i + 1] | 0x20) == 'n' && domain[i + 2] == '-' &&
            domain[i + 3] == '-') {
            return false;
        }
    }
    return IsDotAtom(s.substr(0, at)) && IsDotAtom(domain);
}

// Cuts a long address list at a comma outside quotes, comments and angle brackets.
std::string_view CapAddressList(std::string_view value) {
    if (value.size() <= kMaxAddressListBytes) {
        return value;
    }
    bool quoted = false;
    int comment = 0;
    bool angle = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\') {
            ++i;
            continue;
        }
        if (quoted) {
            quoted = c != '"';
        } else if (comment > 0) {
            comment += c == '(' ? 1 : (c == ')' ? -1 : 0);
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            comment = 1;
        } else if (c == '<') {
            angle = true;
        } else if (c == '>') {
            angle = false;
        } else if (c == ',' && !angle && i >= kMaxAddressListBytes) {
            return value.substr(0, i);
        }
    }
    return value.substr(0, kMaxAddressListBytes * 2 < value.size() ? kMaxAddressListBytes * 2 : value.size());
}

// The display name of the fast path: atoms and blanks kept as written (GMime keeps runs of blanks
// too), or one quoted string of plain text trimmed of blanks. Encoded words were made quoted strings
// before (QuoteEncodedWords); any left are not well-formed and go to GMime. `utf8`: the phrase is known
// to be well-formed UTF-8 (a piece, cut at ASCII bytes, of a list that is).
bool FastPhrase(std::string_view phrase, std::string& name, bool utf8) {
    if (phrase.empty()) {
        name.clear();
        return true;
    }
    if (phrase.front() == '"') {
        if (phrase.size() < 2 || phrase.back() != '"') {
            return false;
        }
        const std::string_view content = phrase.substr(1, phrase.size() - 2);
        bool eightBit = false;
        for (const char c : content) {
            const auto b = static_cast<unsigned char>(c);
            eightBit = eightBit || b >= 0x80;
            if ((b < ' ' || b == 0x7F || c == '"' || c == '\\') && b < 0x80) {
                return false;
            }
        }
        // Raw 8-bit text only as valid UTF-8, which reaches GMime unchanged too.
        if (content.find("=?") != std::string_view::npos || (eightBit && !utf8 && !IsValidUtf8(content))) {
            return false;
        }
        name.assign(Trim(content));
        return true;
    }
    if (phrase.find("=?") != std::string_view::npos) {
        return false;
    }
    bool eightBit = false;
    for (const char c : phrase) {
        const bool high = static_cast<unsigned char>(c) >= 0x80;
        eightBit = eightBit || high;
        if (!IsAtext(c) && !IsBlank(c) && c != '.' && !high) {
            return false;
        }
    }
    if (eightBit && !utf8 && !IsValidUtf8(phrase)) {
        return false;
    }
    name.assign(phrase);
    return true;
}

// The fast path for the common shapes "addr@dom" and "Name <addr@dom>" (the name as atoms or one
// quoted string), lists of them included. False as soon as anything is
// outside that subset; the caller then asks GMime. `utf8`: the value is known to be well-formed UTF-8.
template <typename Fn> bool FastMailboxes(std::string_view value, bool utf8, Fn&& each) {
    // Whether 8-bit text is UTF-8 or Windows-1252 is decided for the field as GMime is given it.
    const std::string_view capped = CapAddressList(value);
    if (!utf8 && HasEightBit(capped) && !IsValidUtf8(capped)) {
        return false;
    }
    // Every item of a list that is UTF-8 throughout is, too; past the cap the items are checked alone.
    utf8 = utf8 || capped.size() == value.size();
    std::size_t pos = 0;
    thread_local std::string name;
    while (true) {
        // The item runs to the next comma outside a quoted string.
        std::size_t end = pos;
        bool quoted = false;
        while (true) {
            while (end < value.size() && !kListSpecial[static_cast<unsigned char>(value[end])]) {
                ++end;
            }
            if (end == value.size() || (value[end] == ',' && !quoted)) {
                break;
            }
            if (value[end] == '\\') {
                return false;
            }
            quoted = value[end] == '"' ? !quoted : quoted;
            ++end;
        }
        if (quoted) {
            return false;
        }
        const std::string_view item = Trim(value.substr(pos, end - pos));
        if (item.empty()) {
            return false;
        }
        std::string_view address;
        if (item.back() == '>') {
            const std::size_t lt = item.rfind('<');
            if (lt == std::string_view::npos || !FastPhrase(Trim(item.substr(0, lt)), name, utf8)) {
                return false;
            }
            address = item.substr(lt + 1, item.size() - lt - 2);
        } else if (item.back() == ')') {
            // "addr (Name)": the comment is the name, when it is plain words.
            const std::size_t open = item.find('(');
            if (open == std::string_view::npos) {
                return false;
            }
            address = Trim(item.substr(0, open));
            const std::string_view comment = item.substr(open + 1, item.size() - open - 2);
            for (const char c : comment) {
                if (!IsAtext(c) && c != ' ' && c != '.') {
                    return false;
                }
            }
            name.assign(Trim(comment));
        } else {
            name.clear();
            address = item;
        }
        if (!IsPlainAddrSpec(address)) {
            return false;
        }
        if (!each(std::string_view(name), address)) {
            return true;
        }
        if (end >= value.size()) {
            return true;
        }
        pos = end + 1;
    }
}

template <typename Fn> bool VisitList(InternetAddressList* list, int depth, Fn& each) {
    const int length = internet_address_list_length(list);
    for (int i = 0; i < length; ++i) {
        InternetAddress* ia = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
            const char* name = internet_address_get_name(ia);
            const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
            if (!each(std::string_view(name ? name : ""), std::string_view(addr ? addr : ""))) {
                return false;
            }
        } else if (INTERNET_ADDRESS_IS_GROUP(ia) && depth < kMaxGroupDepth) {
            InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia));
            if (members != nullptr && !VisitList(members, depth + 1, each)) {
                return false;
            }
        }
    }
    return true;
}

template <typename Fn> void GMimeMailboxes(std::string_view value, Fn&& each) {
    const std::string text = HeaderBytesToUtf8(CapAddressList(value));
    InternetAddressList* list = internet_address_list_parse(MimeParserOptions(), text.c_str());
    if (list == nullptr) {
        return;
    }
    VisitList(list, 0, each);
    g_object_unref(list);
}

// Calls each(name, address) for the mailboxes of an address list, in order, until it returns false.
// The fast path looks at up to `fastItems` items.
template <typename Fn> void ForEachMailbox(std::string_view value, DecodeMode mode, std::size_t fastItems, Fn&& each) {
    // Both paths see the encoded words already decoded, so GMime never joins their payloads.
    thread_local std::string quoted;
    bool utf8 = false;
    if (QuoteEncodedWords(value, quoted)) {
        value = quoted;
        utf8 = true; // the rewritten list is UTF-8 throughout
    }
    if (mode == DecodeMode::Auto && fastItems == 1) {
        // One item: the fast path stops right after handing it on, or gives up before.
        if (FastMailboxes(value, utf8, [&](std::string_view name, std::string_view address) {
                each(name, address);
                return false;
            })) {
            return;
        }
    } else if (mode == DecodeMode::Auto) {
        // The fast path can give up on a later item after passing earlier ones, so its items are
        // only handed on once all it looked at passed.
        struct Seen {
            std::string name;
            std::string address;
        };
        thread_local std::vector<Seen> seen;
        std::size_t count = 0;
        const bool fast = FastMailboxes(value, utf8, [&](std::string_view name, std::string_view address) {
            if (count == seen.size()) {
                seen.emplace_back();
            }
            seen[count].name.assign(name);
            seen[count].address.assign(address);
            ++count;
            return count < fastItems;
        });
        if (fast) {
            for (std::size_t i = 0; i < count; ++i) {
                if (!each(std::string_view(seen[i].name), std::string_view(seen[i].address))) {
                    break;
                }
            }
            return;
        }
    }
    GMimeMailboxes(value, each);
}

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The strict RFC 5322 form "[Www, ]D Mon YYYY HH:MM[:SS] +HHMM" with an optional trailing comment
// free of nesting; nothing else (GMime takes the rest).
std::optional<std::int64_t> FastDate(std::string_view s) {
    s = Trim(s);
    if (!s.empty() && s.back() == ')') {
        const std::size_t open = s.rfind('(');
        if (open == std::string_view::npos || s.substr(open + 1).find_first_of("()\\") != s.size() - open - 2) {
            return std::nullopt;
        }
        s = Trim(s.substr(0, open));
    }
    std::string_view parts[6];
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        if (n == 6) {
            return std::nullopt;
        }
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ') {
            ++i;
        }
        parts[n++] = s.substr(start, i - start);
    }
    std::size_t k = 0;
    if (n == 6) {
        static constexpr std::string_view kDays[] = {"Mon,", "Tue,", "Wed,", "Thu,", "Fri,", "Sat,", "Sun,"};
        if (std::find(std::begin(kDays), std::end(kDays), parts[0]) == std::end(kDays)) {
            return std::nullopt;
        }
        k = 1;
    } else if (n != 5) {
        return std::nullopt;
    }
    int day = 0;
    int year = 0;
    if (!ParseDecimal(parts[k], 1, 2, day) || !ParseDecimal(parts[k + 2], 4, 4, year)) {
        return std::nullopt;
    }
    const int month = MonthFromAbbreviation(parts[k + 1]);
    const std::string_view time = parts[k + 3];
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (month == 0 || (time.size() != 5 && time.size() != 8) || time[2] != ':' ||
        !ParseDecimal(time.substr(0, 2), 2, 2, hour) || !ParseDecimal(time.substr(3, 2), 2, 2, minute)) {
        return std::nullopt;
    }
    if (time.size() == 8 && (time[5] != ':' || !ParseDecimal(time.substr(6, 2), 2, 2, second))) {
        return std::nullopt;
    }
    const std::string_view zone = parts[k + 4];
    int zh = 0;
    int zm = 0;
    if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') || !ParseDecimal(zone.substr(1, 2), 2, 2, zh) ||
        !ParseDecimal(zone.substr(3, 2), 2, 2, zm)) {
        return std::nullopt;
    }
    if (year < 1970 || year > 9999 || day < 1 ||
        day > LastDayOfMonth(static_cast<std::uint16_t>(year), static_cast<std::uint16_t>(month)) || hour > 23 ||
        minute > 59 || second > 59 || zh > 14 || zm > 59) {
        return std::nullopt;
    }
    const std::int64_t offset = (zone[0] == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
    return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
           minute * 60 + second - offset;
}

std::optional<std::int64_t> GMimeDate(std::string_view value) {
    const std::string text = HeaderBytesToUtf8(value.substr(0, 4096));
    GDateTime* date = g_mime_utils_header_decode_date(text.c_str());
    if (date == nullptr) {
        return std::nullopt;
    }
    const std::int64_t seconds = g_date_time_to_unix(date);
    g_date_time_unref(date);
    return seconds;
}

std::optional<FileTime> DateOf(std::string_view value, DecodeMode mode) {
    const std::optional<std::int64_t> seconds = ParseMailDate(value, mode);
    return seconds ? UnixToFileTime(*seconds) : std::nullopt;
}

std::optional<std::u16string> Fitted(std::string_view utf8) {
    if (utf8.empty()) {
        return std::nullopt;
    }
    std::optional<std::u16string> text(std::in_place);
    text->reserve(std::min(utf8.size(), kMailTextMaxUnits + 2));
    AppendUtf8AsUtf16(utf8, *text, kMailTextMaxUnits + 2);
    if (text->size() > kMailTextMaxUnits) {
        *text = FitMailText(*text);
    }
    return text;
}

// The first mailbox of a field: true when there was one.
bool FirstMailbox(const RawField& field, DecodeMode mode, std::optional<std::u16string>& name,
                  std::optional<std::u16string>& address) {
    if (!field.found) {
        return false;
    }
    bool found = false;
    ForEachMailbox(field.value, mode, 1, [&](std::string_view n, std::string_view a) {
        if (n.empty() && a.empty()) {
            return true;
        }
        name = Fitted(n);
        address = Fitted(a);
        found = true;
        return false;
    });
    return found;
}

} // namespace

namespace {
std::atomic<bool> g_recipientDecoding{false};
std::atomic<PropSet> g_decodedProps{kAllProps};
} // namespace

void SetDecodedProps(PropSet props) {
    g_decodedProps.store(props & kAllProps, std::memory_order_relaxed);
}

PropSet DecodedProps() {
    return g_decodedProps.load(std::memory_order_relaxed);
}

void SetRecipientDecoding(bool on) {
    g_recipientDecoding.store(on, std::memory_order_relaxed);
}

bool RecipientDecoding() {
    return g_recipientDecoding.load(std::memory_order_relaxed);
}

std::string_view MessageIdText(std::string_view value, bool last) {
    const std::size_t open = last ? value.rfind('<') : value.find('<');
    if (open == std::string_view::npos) {
        return {};
    }
    const std::size_t close = value.find('>', open + 1);
    if (close == std::string_view::npos) {
        return {};
    }
    return value.substr(open + 1, close - open - 1);
}

std::uint64_t MessageIdHash(std::string_view id) {
    if (id.empty()) {
        return 0;
    }
    const std::uint64_t hash = XXH3_64bits(id.data(), id.size());
    return hash != 0 ? hash : 1;
}

ConversationFields ReadConversationFields(std::string_view headerBlock) {
    thread_local HeaderFields fields;
    fields.Clear();
    ScanHeaderFields(headerBlock, fields);
    return DecodeConversationFields(fields);
}

ConversationFields DecodeConversationFields(const HeaderFields& fields) {
    // The first word of a value, lower case: "Bulk", " auto-replied; reason=..." and the like.
    const auto token = [](std::string_view value) {
        std::size_t i = 0;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) {
            ++i;
        }
        std::string word;
        for (; i < value.size() && value[i] != ' ' && value[i] != '\t' && value[i] != ';' && value[i] != '('; ++i) {
            const char c = value[i];
            word += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        }
        return word;
    };
    ConversationFields out;
    if (fields.messageId.found) {
        out.id = MessageIdHash(MessageIdText(fields.messageId.value));
    }
    if (fields.inReplyTo.found) {
        out.repliesTo = MessageIdHash(MessageIdText(fields.inReplyTo.value));
    }
    if (out.repliesTo == 0 && fields.references.found) {
        out.repliesTo = MessageIdHash(MessageIdText(fields.references.value, true));
    }
    if (fields.listId.found) {
        out.bulk = true;
        for (const char c : MessageIdText(fields.listId.value)) {
            out.listId += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        }
    }
    if (fields.listUnsubscribe.found) {
        out.bulk = true;
    }
    if (fields.precedence.found) {
        const std::string precedence = token(fields.precedence.value);
        out.bulk = out.bulk || precedence == "bulk" || precedence == "list" || precedence == "junk";
    }
    if (fields.autoSubmitted.found && token(fields.autoSubmitted.value) != "no") {
        out.bulk = true;
    }
    return out;
}

std::vector<Mailbox> ParseMailboxes(std::string_view rawValue, std::size_t limit, DecodeMode mode) {
    std::vector<Mailbox> result;
    if (limit == 0) {
        return result;
    }
    ForEachMailbox(rawValue, mode, limit, [&](std::string_view name, std::string_view address) {
        result.push_back(Mailbox{std::string(name), std::string(address)});
        return result.size() < limit;
    });
    return result;
}

std::optional<std::int64_t> ParseMailDate(std::string_view rawValue, DecodeMode mode) {
    if (mode == DecodeMode::Auto) {
        if (const std::optional<std::int64_t> fast = FastDate(rawValue)) {
            return fast;
        }
    }
    return GMimeDate(rawValue);
}

std::optional<FileTime> UnixToFileTime(std::int64_t seconds) {
    constexpr std::int64_t kEpochSeconds = static_cast<std::int64_t>(kUnixEpochTicks / kTicksPerSecond);
    constexpr std::int64_t kMaxSeconds = static_cast<std::int64_t>(UINT64_MAX / kTicksPerSecond) - kEpochSeconds;
    if (seconds < -kEpochSeconds || seconds > kMaxSeconds) {
        return std::nullopt;
    }
    return static_cast<FileTime>(seconds + kEpochSeconds) * kTicksPerSecond;
}

namespace {

// Received: (its date after the last semicolon) before Date:, else the fallback.
std::optional<FileTime> DeliveryTimeOf(const HeaderFields& fields, FileTime fallbackUtc, DecodeMode mode) {
    std::optional<FileTime> time;
    if (fields.received.found) {
        const std::size_t semicolon = fields.received.value.rfind(';');
        if (semicolon != std::string::npos) {
            time = DateOf(std::string_view(fields.received.value).substr(semicolon + 1), mode);
        }
    }
    if (!time && fields.date.found) {
        time = DateOf(fields.date.value, mode);
    }
    if (!time && fallbackUtc != 0) {
        time = fallbackUtc;
    }
    return time;
}

} // namespace

MessageProps DecodeMessageProps(const HeaderFields& fields, FileTime fallbackUtc, DecodeMode mode, PropSet wanted) {
    MessageProps props;
    if ((wanted & kPropDeliveryTime) != 0) {
        props.deliveryTime = DeliveryTimeOf(fields, fallbackUtc, mode);
    }

    if ((wanted & kPropSender) != 0 && !FirstMailbox(fields.from, mode, props.senderName, props.senderAddress)) {
        FirstMailbox(fields.sender, mode, props.senderName, props.senderAddress);
    }

    if (fields.to.found && (wanted & kPropDisplayTo) != 0) {
        std::u16string text;
        ForEachMailbox(fields.to.value, mode, kMailTextMaxUnits + 1,
                       [&](std::string_view name, std::string_view address) {
                           const std::string_view shown = name.empty() ? address : name;
                           if (shown.empty()) {
                               return true;
                           }
                           if (!text.empty()) {
                               text.append(u"; ");
                           }
                           AppendUtf8AsUtf16(shown, text, kMailTextMaxUnits + 2);
                           return text.size() <= kMailTextMaxUnits;
                       });
        if (!text.empty()) {
            props.displayTo = text.size() <= kMailTextMaxUnits ? std::move(text) : FitMailText(text);
        }
    }

    if (RecipientDecoding() && (fields.to.found || fields.cc.found)) {
        std::vector<RecipientText>& recipients = props.recipients.emplace();
        for (const RawField* field : {&fields.to, &fields.cc}) {
            if (!field->found || recipients.size() >= kMaxRecipients) {
                continue;
            }
            ForEachMailbox(
                field->value, mode, kMaxRecipients - recipients.size(),
                [&](std::string_view name, std::string_view address) {
                    if (!address.empty()) {
                        recipients.push_back(RecipientText{Fitted(name).value_or(u""), Fitted(address).value_or(u"")});
                    }
                    return recipients.size() < kMaxRecipients;
                });
        }
    }

    if (FullConversationDecoding()) {
        props.conversation = DecodeConversationFields(fields);
    } else if (MessageIdDecoding()) {
        ConversationFields& conversation = props.conversation.emplace();
        if (fields.messageId.found) {
            conversation.id = MessageIdHash(MessageIdText(fields.messageId.value));
        }
    }

    std::optional<std::u16string> unusedName;
    if ((wanted & kPropReceivedBy) != 0 &&
        (!FirstMailbox(fields.deliveredTo, mode, unusedName, props.receivedByAddress) || !props.receivedByAddress)) {
        props.receivedByAddress.reset();
        FirstMailbox(fields.originalTo, mode, unusedName, props.receivedByAddress);
    }
    return props;
}

MessageProps ReadMessageProps(std::string_view messageBytes, FileTime fallbackUtc, DecodeMode mode) {
    // Reused per thread so that a walk does not allocate the field buffers for every message. The scan
    // stops at the empty line ending the block.
    thread_local HeaderFields fields;
    fields.Clear();
    ScanHeaderFields(messageBytes, fields);
    return DecodeMessageProps(fields, fallbackUtc, mode);
}

} // namespace mailstore
