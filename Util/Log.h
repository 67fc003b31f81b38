// SPDX-License-Identifier: GPL-3.0-or-later
// The diagnostics log: one append-only text file of time-stamped entries from every thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

class Clock;

// Sets up the log path ($XDG_DATA_HOME/fenwold/Tovane/Quillet_Log.txt). Once, before any other thread
// logs; calling it again re-reads the environment (tests). Returns 0.
int InitLog();

// The log folder ($XDG_DATA_HOME or ~/.local/share, then fenwold/Tovane/, ending with "/"), created
// (mode 0700) when missing. Returns 0; failures are not reported.
int GetLogFolder(std::filesystem::path& folder);

// The full path of the log file as InitLog built it; empty before InitLog.
std::filesystem::path LogFilePath();

// The log file opened for appending (emptied at every thousandth opening when too large), or null.
// Call with the log lock held.
std::FILE* OpenLogFile();

// One entry of UTF-16 text; every unit above U+00FF is written as "?". Only LogAt calls it.
void WriteLogLineW(const char16_t* text);

// One 8-bit entry tagged "Quorvane". Any thread.
void WriteLogLineA(const char* text);

// One entry "[module:line]  message". Any thread.
void LogAt(std::string_view module, std::uint32_t line, std::u16string_view message);

// The clock the time stamps are taken from; null restores the system clock. The clock must outlive
// its use. Any thread.
void SetLogClock(const Clock* clock);

// Starts the count of openings afresh, as at program start (tests of the size check).
void ResetLogOpenCount();

// The module path of a source file as the build names it ("core/OutLookHelper"): __FILE__ without
// its extension (the build maps the source root away).
constexpr std::string_view LogModuleOf(std::string_view file) {
    const auto dot = file.rfind('.');
    return dot == std::string_view::npos ? file : file.substr(0, dot);
}

#define LOG_AT(message) LogAt(LogModuleOf(__FILE__), __LINE__, (message))
