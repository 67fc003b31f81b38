// SPDX-License-Identifier: GPL-3.0-or-later
// The IMAP server's responses as bytes: framing a stream into responses and parsing one.
#include "mailstore/imap/ImapResponse.h"

#include <cstring>

namespace mailstore {

namespace {

// Values in one response: more than any FETCH, LIST or CAPABILITY response has, and a bound on the
// memory a response made of "()" can ask for.
constexpr std::size_t kMaxImapValues = 100000;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

std::string UpperCopy(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = Upper(c);
    }
    return out;
}

// A decimal number of at most 10 digits that fits 32 bits.
bool ParseNumber(std::string_view s, std::uint32_t& value) {
    if (s.empty() || s.size() > 10) {
        return false;
    }
    std::uint64_t v = 0;
    for (const char c : s) {
        if (!IsDigit(c)) {
            return false;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) {
        return false;
    }
    value = static_cast<std::uint32_t>(v);
    return true;
}

// The literal's length when the line [start, end) (without CR LF) ends in "{N}", "{N+}" or "~{N}".
std::optional<std::size_t> LiteralAtLineEnd(std::string_view bytes, std::size_t start, std::size_t end) {
    if (end <= start || bytes[end - 1] != '}') {
        return std::nullopt;
    }
    std::size_t i = end - 1;
    if (i > start && bytes[i - 1] == '+') {
        --i;
    }
    const std::size_t digitsEnd = i;
    while (i > start && IsDigit(bytes[i - 1])) {
        --i;
    }
    if (i == digitsEnd || i == start || bytes[i - 1] != '{' || digitsEnd - i > 10) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    for (std::size_t k = i; k < digitsEnd; ++k) {
        n = n * 10 + static_cast<std::uint64_t>(bytes[k] - '0');
    }
    return static_cast<std::size_t>(n);
}

class Cursor {
public:
    explicit Cursor(std::string_view frame) : m_s(frame) {}

    bool AtLineEnd() const { return m_pos >= m_s.size() || m_s[m_pos] == '\r' || m_s[m_pos] == '\n'; }
    bool Peek(char c) const { return m_pos < m_s.size() && m_s[m_pos] == c; }
    void Skip() { ++m_pos; }
    void SkipSpaces() {
        while (m_pos < m_s.size() && m_s[m_pos] == ' ') {
            ++m_pos;
        }
    }
    // Up to the next space or line end.
    std::string_view Word() {
        const std::size_t start = m_pos;
        while (!AtLineEnd() && m_s[m_pos] != ' ') {
            ++m_pos;
        }
        return m_s.substr(start, m_pos - start);
    }
    // The rest of the line, without its line end.
    std::string_view RestOfLine() {
        const std::size_t start = m_pos;
        while (!AtLineEnd()) {
            ++m_pos;
        }
        return m_s.substr(start, m_pos - start);
    }

    bool Values(std::vector<ImapValue>& out, int depth, bool inList, std::size_t& count, std::string& error) {
        if (depth > kMaxImapNesting) {
            error = "lists nested too deeply";
            return false;
        }
        for (;;) {
            SkipSpaces();
            if (AtLineEnd()) {
                if (inList) {
                    error = "a list is not closed";
                    return false;
                }
                return true;
            }
            const char c = m_s[m_pos];
            if (c == ')') {
                if (!inList) {
                    error = "')' without '('";
                    return false;
                }
                ++m_pos;
                return true;
            }
            if (++count > kMaxImapValues) {
                error = "too many values";
                return false;
            }
            ImapValue value;
            if (c == '(') {
                ++m_pos;
                value.type = ImapValue::Type::List;
                if (!Values(value.items, depth + 1, true, count, error)) {
                    return false;
                }
            } else if (c == '"') {
                value.type = ImapValue::Type::String;
                if (!Quoted(value.text, error)) {
                    return false;
                }
            } else if (c == '{' || (c == '~' && m_pos + 1 < m_s.size() && m_s[m_pos + 1] == '{')) {
                value.type = ImapValue::Type::String;
                if (!Literal(value.text, error)) {
                    return false;
                }
            } else {
                if (!Atom(value.text, error)) {
                    return false;
                }
                value.type = value.text.size() == 3 && UpperCopy(value.text) == "NIL" ? ImapValue::Type::Nil
                                                                                      : ImapValue::Type::Atom;
            }
            out.push_back(std::move(value));
        }
    }

private:
    bool Quoted(std::string& text, std::string& error) {
        ++m_pos;
        for (;;) {
            if (AtLineEnd()) {
                error = "a quoted string is not closed";
                return false;
            }
            char c = m_s[m_pos++];
            if (c == '"') {
                return true;
            }
            if (c == '\\') {
                if (AtLineEnd()) {
                    error = "a quoted string is not closed";
                    return false;
                }
                c = m_s[m_pos++];
            }
            text.push_back(c);
        }
    }

    bool Literal(std::string& text, std::string& error) {
        if (m_s[m_pos] == '~') {
            ++m_pos;
        }
        ++m_pos;
        const std::size_t digits = m_pos;
        while (m_pos < m_s.size() && IsDigit(m_s[m_pos])) {
            ++m_pos;
        }
        std::uint32_t length = 0;
        if (!ParseNumber(m_s.substr(digits, m_pos - digits), length)) {
            error = "a literal without a length";
            return false;
        }
        if (Peek('+')) {
            ++m_pos;
        }
        if (!Peek('}')) {
            error = "a literal's length is not closed";
            return false;
        }
        ++m_pos;
        if (Peek('\r')) {
            ++m_pos;
        }
        if (!Peek('\n')) {
            error = "a literal's length is not at the line end";
            return false;
        }
        ++m_pos;
        if (m_s.size() - m_pos < length) {
            error = "a literal is cut short";
            return false;
        }
        text.assign(m_s.data() + m_pos, length);
        m_pos += length;
        return true;
    }

    // An atom, with a section "[...]" taken whole: "BODY[HEADER.FIELDS (DATE FROM)]<0>".
    bool Atom(std::string& text, std::string& error) {
        const std::size_t start = m_pos;
        while (!AtLineEnd()) {
            const char c = m_s[m_pos];
            if (c == ' ' || c == '(' || c == ')') {
                break;
            }
            if (c == '[') {
                bool quoted = false;
                ++m_pos;
                while (!AtLineEnd() && (quoted || m_s[m_pos] != ']')) {
                    if (m_s[m_pos] == '"') {
                        quoted = !quoted;
                    } else if (quoted && m_s[m_pos] == '\\') {
                        ++m_pos;
                        if (AtLineEnd()) {
                            break;
                        }
                    }
                    ++m_pos;
                }
                if (AtLineEnd()) {
                    error = "a section '[' is not closed";
                    return false;
                }
            }
            ++m_pos;
        }
        if (m_pos == start) {
            error = "an empty value";
            return false;
        }
        text.assign(m_s.data() + start, m_pos - start);
        return true;
    }

    std::string_view m_s;
    std::size_t m_pos = 0;
};

bool IsStatus(std::string_view keyword) {
    return keyword == "OK" || keyword == "NO" || keyword == "BAD" || keyword == "BYE" || keyword == "PREAUTH";
}

} // namespace

FrameResult FindImapResponseEnd(std::string_view bytes, ImapFrameScan& scan, std::size_t& length) {
    std::size_t pos = scan.scanned;
    for (;;) {
        if (scan.literalEnd != 0) {
            if (bytes.size() < scan.literalEnd) {
                scan.scanned = bytes.size();
                return FrameResult::NeedMore;
            }
            pos = scan.literalEnd;
            scan.segmentStart = pos;
            scan.literalEnd = 0;
        }
        const void* found = pos < bytes.size() ? std::memchr(bytes.data() + pos, '\n', bytes.size() - pos) : nullptr;
        if (found == nullptr) {
            scan.scanned = bytes.size();
            return bytes.size() > kMaxImapResponseBytes ? FrameResult::TooLarge : FrameResult::NeedMore;
        }
        const std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
        if (newline + 1 > kMaxImapResponseBytes) {
            return FrameResult::TooLarge;
        }
        const std::size_t lineEnd = newline > scan.segmentStart && bytes[newline - 1] == '\r' ? newline - 1 : newline;
        // Only the bytes since the last literal can hold its marker: a literal's own bytes never do.
        if (const std::optional<std::size_t> literal = LiteralAtLineEnd(bytes, scan.segmentStart, lineEnd)) {
            if (*literal > kMaxImapResponseBytes - (newline + 1)) {
                return FrameResult::TooLarge;
            }
            scan.literalEnd = newline + 1 + *literal;
            if (scan.literalEnd == newline + 1) {
                // An empty literal: the line goes on at once.
                pos = newline + 1;
                scan.segmentStart = pos;
                scan.literalEnd = 0;
            }
            continue;
        }
        length = newline + 1;
        scan = ImapFrameScan{};
        return FrameResult::Complete;
    }
}

bool ParseImapResponse(std::string_view frame, ImapResponse& response, std::string& error) {
    response = ImapResponse{};
    Cursor cur(frame);
    if (cur.Peek('+')) {
        cur.Skip();
        cur.SkipSpaces();
        response.kind = ImapResponse::Kind::Continuation;
        response.text = std::string(cur.RestOfLine());
        return true;
    }
    const std::string_view tag = cur.Word();
    if (tag.empty()) {
        error = "a response without a tag";
        return false;
    }
    if (tag == "*") {
        response.kind = ImapResponse::Kind::Untagged;
    } else {
        response.kind = ImapResponse::Kind::Tagged;
        response.tag = std::string(tag);
    }
    cur.SkipSpaces();
    std::string_view word = cur.Word();
    if (response.kind == ImapResponse::Kind::Untagged && !word.empty() && IsDigit(word.front())) {
        if (!ParseNumber(word, response.number)) {
            error = "a message number out of range";
            return false;
        }
        cur.SkipSpaces();
        word = cur.Word();
    }
    if (word.empty()) {
        error = "a response without a keyword";
        return false;
    }
    response.keyword = UpperCopy(word);
    if (response.kind == ImapResponse::Kind::Tagged && !IsStatus(response.keyword)) {
        error = "a tagged response that is not OK, NO or BAD";
        return false;
    }
    if (IsStatus(response.keyword)) {
        cur.SkipSpaces();
        if (cur.Peek('[')) {
            cur.Skip();
            // The code runs to the first ']': codes hold no brackets of their own.
            const std::string_view rest = cur.RestOfLine();
            const std::size_t close = rest.find(']');
            if (close == std::string_view::npos) {
                error = "a response code '[' is not closed";
                return false;
            }
            response.code = std::string(rest.substr(0, close));
            std::string_view text = rest.substr(close + 1);
            while (!text.empty() && text.front() == ' ') {
                text.remove_prefix(1);
            }
            response.text = std::string(text);
        } else {
            response.text = std::string(cur.RestOfLine());
        }
        return true;
    }
    if (response.kind == ImapResponse::Kind::Untagged && response.keyword == "SEARCH") {
        cur.SkipSpaces();
        response.text = std::string(cur.RestOfLine());
        return true;
    }
    std::size_t count = 0;
    return cur.Values(response.values, 0, false, count, error);
}

bool ReadImapFetch(const ImapResponse& response, ImapFetch& fetch) {
    fetch = ImapFetch{};
    if (response.values.size() != 1 || response.values[0].type != ImapValue::Type::List) {
        return false;
    }
    const std::vector<ImapValue>& items = response.values[0].items;
    if (items.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < items.size(); i += 2) {
        const ImapValue& name = items[i];
        const ImapValue& value = items[i + 1];
        if (name.type != ImapValue::Type::Atom) {
            return false;
        }
        const std::string upper = UpperCopy(name.text);
        if (upper == "UID") {
            std::uint32_t uid = 0;
            if (value.type != ImapValue::Type::Atom || !ParseNumber(value.text, uid)) {
                return false;
            }
            fetch.uid = uid;
        } else if (upper == "INTERNALDATE") {
            if (value.type == ImapValue::Type::String) {
                fetch.internalDate = value.text;
            }
        } else if (upper.compare(0, 5, "BODY[") == 0 && !fetch.header) {
            if (value.type == ImapValue::Type::String) {
                fetch.header = value.text;
            } else if (value.type == ImapValue::Type::Nil) {
                fetch.header = std::string();
            } else {
                return false;
            }
        }
    }
    return true;
}

std::optional<std::int64_t> ParseImapInternalDate(std::string_view s) {
    // dd-Mon-yyyy hh:mm:ss +zzzz, the day padded with a space or not at all.
    while (!s.empty() && s.front() == ' ') {
        s.remove_prefix(1);
    }
    std::size_t i = 0;
    const auto digits = [&](std::size_t count, int& value) {
        value = 0;
        for (std::size_t k = 0; k < count; ++k) {
            if (i >= s.size() || !IsDigit(s[i])) {
                return false;
            }
            value = value * 10 + (s[i++] - '0');
        }
        return true;
    };
    const auto expect = [&](char c) { return i < s.size() && s[i++] == c; };
    int day = 0;
    if (!digits(1, day)) {
        return std::nullopt;
    }
    if (i < s.size() && IsDigit(s[i])) {
        day = day * 10 + (s[i++] - '0');
    }
    if (!expect('-') || i + 3 > s.size()) {
        return std::nullopt;
    }
    static constexpr std::string_view kMonths = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";
    const std::string month = UpperCopy(s.substr(i, 3));
    i += 3;
    const std::size_t at = kMonths.find(month);
    if (at == std::string_view::npos || at % 3 != 0) {
        return std::nullopt;
    }
    const int mon = static_cast<int>(at / 3) + 1;
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int zone = 0;
    if (!expect('-') || !digits(4, year) || !expect(' ') || !digits(2, hour) || !expect(':') || !digits(2, minute) ||
        !expect(':') || !digits(2, second) || !expect(' ') || i >= s.size()) {
        return std::nullopt;
    }
    const char sign = s[i++];
    if ((sign != '+' && sign != '-') || !digits(4, zone) || i != s.size()) {
        return std::nullopt;
    }
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day < 1 || day > kDays[mon - 1] || hour > 23 || minute > 59 || second > 60 || zone % 100 > 59) {
        return std::nullopt;
    }
    // Days from the civil date (Howard Hinnant's algorithm).
    const int y = year - (mon <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (mon + (mon > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
    const std::int64_t offset = (zone / 100) * 3600 + (zone % 100) * 60;
    return days * 86400 + hour * 3600 + minute * 60 + second - (sign == '+' ? offset : -offset);
}

std::optional<std::string> QuoteImapString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0 || c == '\r' || c == '\n' || byte >= 0x80) {
            return std::nullopt;
        }
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

} // namespace mailstore
