// SPDX-License-Identifier: GPL-3.0-or-later
// Fitting mail strings to their limit.
#include "base/MailText.h"

std::u16string FitMailText(std::u16string_view text) {
    if (text.size() <= kMailTextMaxUnits) {
        return std::u16string(text);
    }
    std::size_t length = kMailTextMaxUnits;
    // Never keep the high half of a surrogate pair without its low half.
    if (text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) {
        --length;
    }
    return std::u16string(text.substr(0, length));
}
