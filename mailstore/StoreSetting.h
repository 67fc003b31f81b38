// The store setting both programs read: a small file, $XDG_CONFIG_HOME/quillet/store (else
// ~/.config/quillet/store), holding one store location in the --store syntax, so that a user whose
// mail is not where the discovery looks can point the programs at it without a terminal.
#pragma once

#include "mailstore/MailSource.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mailstore {

struct Environment;

// Where the setting file is; nothing when neither XDG_CONFIG_HOME nor a home folder is known.
std::optional<std::filesystem::path> StoreSettingPath(const Environment& environment);

// The location in a setting file's bytes: the first line that is neither blank nor a comment ("#"),
// without the blanks around it. False with a one-line reason when there is none or it does not parse.
// Pure, for tests and fuzzing.
bool ParseStoreSetting(std::string_view bytes, StoreLocation& location, std::string& error);

enum class SettingState {
    Absent,  // no setting file: the discovery decides
    Valid,   // `location` holds the setting
    Invalid, // the file is there but cannot be used: `error` says why
};

// Reads the setting file of the environment.
SettingState ReadStoreSetting(const Environment& environment, StoreLocation& location, std::string& error);

} // namespace mailstore
