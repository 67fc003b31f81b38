// SPDX-License-Identifier: GPL-3.0-or-later
// The diagnostics log: entries from every thread, each one opening, appending to and closing the file,
// so the file is complete on disk after every entry.
#include "Util/Log.h"

#include "base/CalendarTime.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Recursive: LogAt holds it while WriteLogLineW, which may be called alone, takes it again.
std::recursive_mutex g_csLog;
std::filesystem::path g_szLogPath;
int g_nLogOpenCount = 0;
std::atomic<const Clock*> g_pLogClock{nullptr};

// The file is emptied at a check when length / 1024 exceeds this (5,243,904 bytes or more).
constexpr long kLogLimitKiB = 5120;
constexpr int kOpeningsPerSizeCheck = 1000;

std::filesystem::path DataHome() {
    // The XDG base directory rules: a relative $XDG_DATA_HOME is invalid and ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        if (const passwd* entry = getpwuid(getuid())) {
            home = entry->pw_dir;
        }
    }
    if (home == nullptr || home[0] == '\0') {
        return {};
    }
    return std::filesystem::path(home) / ".local" / "share";
}

// Creates the folder and any missing parent with mode 0700; an existing folder is no error.
void MakeFolder(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (part.empty()) {
            continue;
        }
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return;
        }
    }
}

// "[01-05-2014 09:03:07]": month first, 24-hour clock.
std::string TimeStamp() {
    const Clock* clock = g_pLogClock.load();
    const SystemTime now = clock != nullptr ? clock->LocalNow() : SystemClock().LocalNow();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%02d-%02d-%04d %02d:%02d:%02d]", now.wMonth, now.wDay, now.wYear, now.wHour,
                  now.wMinute, now.wSecond);
    return stamp;
}

void WriteLine(const std::string& line) {
    std::FILE* file = OpenLogFile();
    if (file == nullptr) {
        return; // the entry is lost; the next one tries again
    }
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
    std::fclose(file);
}

} // namespace

int InitLog() {
    std::lock_guard lock(g_csLog);
    g_szLogPath.clear();
    std::filesystem::path folder;
    GetLogFolder(folder);
    g_szLogPath = folder.empty() ? folder : folder / "Quillet_Log.txt";
    return 0;
}

int GetLogFolder(std::filesystem::path& folder) {
    folder.clear();
    const std::filesystem::path base = DataHome();
    if (base.empty()) {
        return 0;
    }
    const std::filesystem::path logFolder = base / "fenwold" / "Tovane";
    MakeFolder(logFolder);
    folder = logFolder / "";
    return 0;
}

std::filesystem::path LogFilePath() {
    std::lock_guard lock(g_csLog);
    return g_szLogPath;
}

std::FILE* OpenLogFile() {
    std::lock_guard lock(g_csLog);
    if (g_szLogPath.empty()) {
        return nullptr;
    }
    // fopen takes no lock on the file, so other programs can read it while it is open.
    std::FILE* file = std::fopen(g_szLogPath.c_str(), "ab");
    if (file == nullptr) {
        return nullptr;
    }
    if (std::fseek(file, 0, SEEK_END) != 0) {
        std::fclose(file);
        return nullptr;
    }
    if (++g_nLogOpenCount < kOpeningsPerSizeCheck) {
        return file;
    }
    g_nLogOpenCount = 0;
    const long length = std::ftell(file);
    if (length > 0 && length / 1024 > kLogLimitKiB) {
        std::fclose(file);
        return std::fopen(g_szLogPath.c_str(), "wb");
    }
    return file;
}

void WriteLogLineW(const char16_t* text) {
    if (text == nullptr) {
        return;
    }
    std::lock_guard lock(g_csLog);
    std::string line = TimeStamp();
    line += " :";
    for (const char16_t* unit = text; *unit != u'\0'; ++unit) {
        line += *unit <= 0xFF ? static_cast<char>(*unit) : '?';
    }
    line += "\r\n";
    WriteLine(line);
}

void WriteLogLineA(const char* text) {
    if (text == nullptr) {
        return;
    }
    std::lock_guard lock(g_csLog);
    std::string line = TimeStamp();
    line += " Quorvane:";
    line += text;
    line += "\r\n";
    WriteLine(line);
}

void LogAt(std::string_view module, std::uint32_t line, std::u16string_view message) {
    std::lock_guard lock(g_csLog);
    // Sized for the whole entry, so every message is written whole however long it is.
    std::u16string text;
    const std::string number = std::to_string(line);
    text.reserve(module.size() + number.size() + message.size() + 5);
    text += u'[';
    for (const char byte : module) {
        text += static_cast<char16_t>(static_cast<unsigned char>(byte));
    }
    text += u':';
    text.append(number.begin(), number.end());
    text += u"]  ";
    text += message;
    WriteLogLineW(text.c_str());
}

void SetLogClock(const Clock* clock) {
    g_pLogClock.store(clock);
}

void ResetLogOpenCount() {
    std::lock_guard lock(g_csLog);
    g_nLogOpenCount = 0;
}
