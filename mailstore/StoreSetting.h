// SPDX-License-Identifier: GPL-3.0-or-later
// The store setting both programs read: a small file, $XDG_CONFIG_HOME/quillet/store (else
// ~/.config/quillet/store), holding one store location in the --store syntax and, for an IMAP
// account, "NAME = VALUE" entries (ca-file, password-command, oauth-token-command), so that a user
// whose mail is not where the discovery looks can point the programs at it without a terminal.
#pragma once

#include "mailstore/MailSource.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace mailstore {

struct Environment;

// Where the setting file is; nothing when neither XDG_CONFIG_HOME nor a home folder is known.
std::optional<std::filesystem::path> StoreSettingPath(const Environment& environment);

// The first location of ParseStoreSettings: the first line that is neither blank, a comment ("#") nor
// an entry, without the blanks around it, with the entries put into its IMAP account. False with a
// one-line reason when there is none, it does not parse, or an entry is unknown, repeated, empty or
// not for an IMAP store. Pure, for tests and fuzzing.
bool ParseStoreSetting(std::string_view bytes, StoreLocation& location, std::string& error,
                       struct SettingLine* locationLine = nullptr);

// Where the location stands in the file, as the user wrote it (ParseStoreSetting's locationLine):
// for telling what cannot be used.
struct SettingLine {
    std::size_t number = 0; // from 1
    std::string text;       // the line without the blanks around it
};

// The locations in a setting file's bytes, one a line, in their order (several stores are read one
// after the other into one run), and where each stands (when `lines` is given); each entry goes with
// the location line before it, entries before the first location with the first. False with a
// one-line reason when there is none, one does not parse or is named twice, or an entry is unknown,
// repeated for its location, empty or not for an IMAP store. Pure, for tests and fuzzing.
// A line "folders = all" (or "inbox", the default) chooses the folders of every store (`folders`).
// A file whose only line is such a folders line names no store: true with no location, for the store
// the discovery finds, read with those folders.
bool ParseStoreSettings(std::string_view bytes, std::vector<StoreLocation>& locations, std::string& error,
                        std::vector<SettingLine>* lines = nullptr, FolderScope* folders = nullptr);

// True when the location has a password or token command to run.
bool NamesCommand(const StoreLocation& location);

// Why the setting file open as `fd` (at `path`, its status `file`) may not be used, empty when it may,
// as ssh judges its own files: the file must be the user's own and writable by them alone, and its
// folder (and, for a file reached through a symbolic link, the folder of the file itself) must be the
// user's or root's and writable by its owner alone, so that nobody else can change the file or put
// another in its place. The reason says how to mend it. A setting names the server a password goes to
// and the CA that vouches for it, so one that others could write is not used at all.
std::string SettingRefusal(const std::filesystem::path& path, int fd, const struct stat& file);

enum class SettingState {
    Absent,  // no setting file: the discovery decides
    Valid,   // `location` holds the setting
    Invalid, // the file is there but cannot be used: `error` says why
};

// Reads the setting file of the environment; one that SettingRefusal refuses is Invalid, whatever
// it holds. A file of a folders line alone names no store: Absent here (the discovery decides).
SettingState ReadStoreSetting(const Environment& environment, StoreLocation& location, std::string& error,
                              SettingLine* line = nullptr);
// Every location of the setting file (ParseStoreSettings): Valid with none for a folders line alone.
SettingState ReadStoreSettings(const Environment& environment, std::vector<StoreLocation>& locations,
                               std::string& error, std::vector<SettingLine>* lines = nullptr,
                               FolderScope* folders = nullptr);

} // namespace mailstore
