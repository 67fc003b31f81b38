// SPDX-License-Identifier: GPL-3.0-or-later
// Month abbreviations and decimal fields of dates written as text.
#include "base/DateText.h"

namespace {

constexpr std::string_view kMonthAbbreviations[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

} // namespace

int MonthFromAbbreviation(std::string_view name, bool ignoreCase) {
    if (name.size() != 3) {
        return 0;
    }
    if (!ignoreCase) {
        // Mail dates: one look at the letters, no loop over the months.
        switch (name[0]) {
        case 'J':
            return name == "Jan" ? 1 : name == "Jun" ? 6 : name == "Jul" ? 7 : 0;
        case 'F':
            return name == "Feb" ? 2 : 0;
        case 'M':
            return name == "Mar" ? 3 : name == "May" ? 5 : 0;
        case 'A':
            return name == "Apr" ? 4 : name == "Aug" ? 8 : 0;
        case 'S':
            return name == "Sep" ? 9 : 0;
        case 'O':
            return name == "Oct" ? 10 : 0;
        case 'N':
            return name == "Nov" ? 11 : 0;
        case 'D':
            return name == "Dec" ? 12 : 0;
        default:
            return 0;
        }
    }
    for (int m = 0; m < 12; ++m) {
        const std::string_view month = kMonthAbbreviations[m];
        bool same = true;
        for (std::size_t i = 0; i < 3 && same; ++i) {
            same = ignoreCase ? LowerAscii(name[i]) == LowerAscii(month[i]) : name[i] == month[i];
        }
        if (same) {
            return m + 1;
        }
    }
    return 0;
}

bool ParseDecimal(std::string_view digits, std::size_t minDigits, std::size_t maxDigits, int& value) {
    if (digits.size() < minDigits || digits.size() > maxDigits) {
        return false;
    }
    value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return true;
}
