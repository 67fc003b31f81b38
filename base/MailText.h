// SPDX-License-Identifier: GPL-3.0-or-later
// The limit every mail and contact string is held to, shared by the mail-store layer that reads the
// strings and the core that counts them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Mail and contact strings hold at most this many UTF-16 units (a 255-unit buffer with its terminator).
constexpr std::size_t kMailTextMaxUnits = 254;

// Cuts a string to kMailTextMaxUnits units without splitting a surrogate pair.
std::u16string FitMailText(std::u16string_view text);
