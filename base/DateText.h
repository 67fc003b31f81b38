// SPDX-License-Identifier: GPL-3.0-or-later
// The pieces of dates written as text, shared by every reader of one (mail headers, mbox "From "
// lines, the command line): the English month abbreviations and fixed-width decimal fields.
#pragma once

#include <cstddef>
#include <string_view>

// The month (1 to 12) of an abbreviation "Jan" to "Dec"; 0 for anything else. With ignoreCase, "JAN"
// and "jan" count too.
int MonthFromAbbreviation(std::string_view name, bool ignoreCase = false);

// The value of a field of minDigits to maxDigits decimal digits and nothing else; false otherwise
// (value is then unspecified).
bool ParseDecimal(std::string_view digits, std::size_t minDigits, std::size_t maxDigits, int& value);
