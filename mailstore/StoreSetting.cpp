// Reading the store setting file.
#include "mailstore/StoreSetting.h"

#include "mailstore/StoreDiscovery.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace mailstore {

namespace {

// More than any location needs; a larger file is no setting of ours.
constexpr std::uintmax_t kMaxSettingBytes = 64 * 1024;

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

std::optional<std::filesystem::path> StoreSettingPath(const Environment& environment) {
    if (environment.get) {
        // The XDG rule: a relative XDG_CONFIG_HOME is to be ignored.
        if (const std::optional<std::string> config = environment.get("XDG_CONFIG_HOME");
            config && !config->empty() && (*config)[0] == '/') {
            return std::filesystem::path(*config) / "quillet" / "store";
        }
    }
    if (const std::optional<std::filesystem::path> home = HomeDirectory(environment)) {
        return *home / ".config" / "quillet" / "store";
    }
    return std::nullopt;
}

bool ParseStoreSetting(std::string_view bytes, StoreLocation& location, std::string& error) {
    for (std::size_t start = 0; start < bytes.size();) {
        const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
        const std::string_view line = Trim(bytes.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line.find('\0') != std::string_view::npos) {
            error = "the location holds a NUL byte";
            return false;
        }
        return ParseStoreLocation(line, location, error);
    }
    error = "no store location in the file";
    return false;
}

SettingState ReadStoreSetting(const Environment& environment, StoreLocation& location, std::string& error) {
    const std::optional<std::filesystem::path> path = StoreSettingPath(environment);
    if (!path) {
        return SettingState::Absent;
    }
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(*path, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
        return SettingState::Absent;
    }
    const std::string shown = path->string() + ": ";
    if (ec || !std::filesystem::is_regular_file(status)) {
        error = shown + "not a readable file";
        return SettingState::Invalid;
    }
    const std::uintmax_t size = std::filesystem::file_size(*path, ec);
    if (ec || size > kMaxSettingBytes) {
        error = shown + "not a readable file of at most 64 KiB";
        return SettingState::Invalid;
    }
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
        error = shown + std::strerror(errno);
        return SettingState::Invalid;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        error = shown + "cannot be read";
        return SettingState::Invalid;
    }
    std::string reason;
    if (!ParseStoreSetting(bytes, location, reason)) {
        error = shown + reason;
        return SettingState::Invalid;
    }
    return SettingState::Valid;
}

} // namespace mailstore
