// SPDX-License-Identifier: GPL-3.0-or-later
// The chart library with the program's value axis, as the chart page serves it, for writers that
// inline it into a self-contained file.
#pragma once

#include <string>

// The script text (UTF-8, LF line ends). Any thread.
std::string ChartLibraryText();
