// SPDX-License-Identifier: GPL-3.0-or-later
// The summary cache's settings and place: whether it is on (the program's switch and the setting
// file), its logger, its folder, and the writer's pause for tests. The file itself is
// SummaryFormat.h's; reading it SummaryReader.cpp's, writing it SummaryWriter.cpp's.
#include "mailstore/cache/SummaryCache.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace mailstore {

namespace {

// Each flag is loaded and stored on its own with no lock over them, so a change to one says
// nothing about the others.
std::atomic<bool> g_enabled{true};
std::atomic<bool> g_writesHeld{false};
std::atomic<SummaryCacheLogger> g_logger{nullptr};

void Log(const std::string& line) {
    // One load serves both the test and the call, so a logger set to null in between cannot turn
    // this into a call through null.
    if (const SummaryCacheLogger logger = g_logger.load()) {
        logger(line);
    }
}

} // namespace

void SetSummaryCacheEnabled(bool on) {
    g_enabled.store(on);
}

void HoldSummaryCacheWrites(bool hold) {
    g_writesHeld.store(hold);
}

bool SummaryCacheWritesHeld() {
    return g_writesHeld.load();
}

std::optional<std::filesystem::path> SummaryCacheSettingPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty value is passed over and HOME decides.
    if (xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg) / "quillet" / "summary-cache";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(home) / ".config" / "quillet" / "summary-cache";
}
// The program's switch is tested first, so no file is opened when it is off. The setting file is
// read again at every call, so an edit counts from the next one.
bool SummaryCacheEnabled() {
    if (!g_enabled.load()) {
        return false;
    }
    const std::optional<std::filesystem::path> setting = SummaryCacheSettingPath();
    if (!setting) {
        return true;
    }
    char text[4096] = {};
    const int fd = ::open(setting->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    // Only the first 4095 bytes count. A failed read leaves the text empty, which means on.
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    // The first line that is neither blank nor a comment, as in the store setting.
    std::string_view rest(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    std::string_view word;
    // With "# note\n  off now\n" the first pass skips the comment, and the second drops the indent
    // and ends with the word "off".
    while (!rest.empty() && word.empty()) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        // The last line may lack its newline: for "off" alone, size + 1 is 4 but only 3 bytes
        // remain, and removing more than remain is undefined.
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        const std::size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string_view::npos || line[start] == '#') {
            continue;
        }
        line.remove_prefix(start);
        word = line.substr(0, line.find_first_of(" \t\r"));
    }
    if (word == "off") {
        Log("summary cache off by the setting " + setting->string());
        return false;
    }
    // The comparison is case-sensitive, so "Off" lands here and leaves the cache on.
    if (!word.empty() && word != "on") {
        Log("summary cache on: the setting " + setting->string() + " says \"" + std::string(word.substr(0, 40)) +
            "\", neither on nor off");
    }
    return true;
}

void SetSummaryCacheLogger(SummaryCacheLogger logger) {
    g_logger.store(logger);
}

void LogSummaryCache(const std::string& line) {
    Log(line);
}

std::filesystem::path SummaryCacheFolder() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg) / "quillet";
    }
    const char* home = std::getenv("HOME");
    // Without a usable HOME this still gives a path, /.cache/quillet, where
    // SummaryCacheSettingPath gives none.
    return std::filesystem::path(home != nullptr && home[0] != '\0' ? home : "/") / ".cache" / "quillet";
}

int SummaryCacheWritePauseMs() {
    const char* text = std::getenv("QUILLET_CACHE_WRITE_PAUSE_MS");
    // Text that is no number gives 0 from atoi, and a negative one is raised to 0.
    return text != nullptr ? std::max(0, std::atoi(text)) : 0;
}

} // namespace mailstore
