// SPDX-License-Identifier: GPL-3.0-or-later
// Seeded random source, RFC 2047 encoded words and date formats for the benchmark corpus.
#include "bench/CorpusText.h"

#include <cmath>

namespace corpus {

namespace {

uint64_t splitmix(uint64_t& x) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789ABCDEF";
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Length of the UTF-8 sequence that starts with lead byte c.
size_t sequenceLength(unsigned char c) {
    if (c < 0x80) {
        return 1;
    }
    if ((c & 0xE0) == 0xC0) {
        return 2;
    }
    if ((c & 0xF0) == 0xE0) {
        return 3;
    }
    return 4;
}

void appendBase64(std::string& out, std::string_view bytes) {
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    if (i + 1 == bytes.size()) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += '=';
    }
}

void appendQ(std::string& out, unsigned char c) {
    if (c == ' ') {
        out += '_';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
               c == '+' || c == '-' || c == '/') {
        out += static_cast<char>(c);
    } else {
        out += '=';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
}

// Splits text into encoded words of at most 75 characters; encodeUnit appends one unit (a whole character)
// and returns how many characters it wrote. Words are separated by a space, which decoders drop.
template <typename Unit>
std::string encodeWords(std::string_view text, std::string_view prefix, size_t payloadLimit, Unit encodeUnit) {
    std::string out;
    std::string word;
    size_t i = 0;
    while (i < text.size()) {
        size_t len = sequenceLength(static_cast<unsigned char>(text[i]));
        if (i + len > text.size()) {
            len = text.size() - i;
        }
        std::string unit;
        encodeUnit(unit, text.substr(i, len));
        if (!word.empty() && word.size() + unit.size() > payloadLimit) {
            if (!out.empty()) {
                out += ' ';
            }
            out.append(prefix).append(word).append("?=");
            word.clear();
        }
        word += unit;
        i += len;
    }
    if (!word.empty()) {
        if (!out.empty()) {
            out += ' ';
        }
        out.append(prefix).append(word).append("?=");
    }
    return out;
}

} // namespace

Rng::Rng(uint64_t seed) {
    for (auto& s : s_) {
        s = splitmix(seed);
    }
}

uint64_t Rng::next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

int64_t Rng::logUniform(int64_t lo, int64_t hi) {
    const double l = std::log(static_cast<double>(lo));
    const double h = std::log(static_cast<double>(hi));
    return static_cast<int64_t>(std::exp(l + (h - l) * unit()));
}

uint64_t mixSeed(uint64_t seed, uint64_t stream) {
    uint64_t x = seed ^ (stream * 0xd1b54a32d192ed03ULL);
    splitmix(x);
    return splitmix(x);
}

bool isAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

bool fitsLatin1(std::string_view utf8) {
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x80 && c != 0xC2 && c != 0xC3) {
            return false;
        }
        if (c >= 0x80) {
            ++i;
        }
    }
    return true;
}

std::string encodeWordsB(std::string_view utf8) {
    // 75 - len("=?UTF-8?B?") - len("?=") = 63 base64 characters, i.e. 45 bytes of text; encode whole words of
    // bytes at character boundaries so that every word decodes on its own.
    std::string out;
    size_t i = 0;
    while (i < utf8.size()) {
        size_t end = i;
        while (end < utf8.size()) {
            size_t len = sequenceLength(static_cast<unsigned char>(utf8[end]));
            if (end + len - i > 45) {
                break;
            }
            end += len;
        }
        if (end == i) {
            end = utf8.size();
        }
        if (!out.empty()) {
            out += ' ';
        }
        out += "=?UTF-8?B?";
        appendBase64(out, utf8.substr(i, end - i));
        out += "?=";
        i = end;
    }
    return out;
}

std::string encodeWordsQUtf8(std::string_view utf8) {
    return encodeWords(utf8, "=?UTF-8?Q?", 75 - 12, [](std::string& out, std::string_view ch) {
        for (char c : ch) {
            appendQ(out, static_cast<unsigned char>(c));
        }
    });
}

std::string encodeWordsQLatin1(std::string_view utf8) {
    return encodeWords(utf8, "=?ISO-8859-1?Q?", 75 - 17, [](std::string& out, std::string_view ch) {
        unsigned char c = static_cast<unsigned char>(ch[0]);
        if (ch.size() == 2) {
            c = static_cast<unsigned char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(ch[1]) & 0x3F));
        }
        appendQ(out, c);
    });
}

void civilFromDays(int64_t z, int& year, unsigned& month, unsigned& day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

int64_t daysFromCivil(int year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

namespace {

void append2(std::string& out, unsigned v) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
}

struct Civil {
    int year;
    unsigned month, day, hour, minute, second, weekday;
};

Civil toCivil(int64_t t) {
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    int64_t secs = t - days * 86400;
    Civil c{};
    civilFromDays(days, c.year, c.month, c.day);
    c.hour = static_cast<unsigned>(secs / 3600);
    c.minute = static_cast<unsigned>(secs / 60 % 60);
    c.second = static_cast<unsigned>(secs % 60);
    c.weekday = static_cast<unsigned>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    return c;
}

} // namespace

void appendRfc5322Date(std::string& out, int64_t utc, int offsetMinutes) {
    const Civil c = toCivil(utc + offsetMinutes * 60);
    out += kWeekdays[c.weekday];
    out += ", ";
    out += std::to_string(c.day);
    out += ' ';
    out += kMonths[c.month - 1];
    out += ' ';
    out += std::to_string(c.year);
    out += ' ';
    append2(out, c.hour);
    out += ':';
    append2(out, c.minute);
    out += ':';
    append2(out, c.second);
    out += ' ';
    out += offsetMinutes < 0 ? '-' : '+';
    const unsigned off = static_cast<unsigned>(offsetMinutes < 0 ? -offsetMinutes : offsetMinutes);
    append2(out, off / 60);
    append2(out, off % 60);
}

void appendAsctime(std::string& out, int64_t utc) {
    const Civil c = toCivil(utc);
    out += kWeekdays[c.weekday];
    out += ' ';
    out += kMonths[c.month - 1];
    out += ' ';
    if (c.day < 10) {
        out += ' ';
    }
    out += std::to_string(c.day);
    out += ' ';
    append2(out, c.hour);
    out += ':';
    append2(out, c.minute);
    out += ':';
    append2(out, c.second);
    out += ' ';
    out += std::to_string(c.year);
}

} // namespace corpus
