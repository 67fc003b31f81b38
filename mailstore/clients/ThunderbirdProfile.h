// SPDX-License-Identifier: GPL-3.0-or-later
// Thunderbird's own settings files, read just far enough to find the default profile, its default
// account's mail folders and that account's Sent folder: profiles.ini, installs.ini and prefs.js.
// The parsers are pure functions on the file text, so they can be fuzzed.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailstore {

// One [ProfileN] section of profiles.ini.
struct IniProfile {
    std::string section;
    std::string name;
    std::string path;       // as written (forward slashes)
    bool isRelative = true; // IsRelative=1 (the default) or 0
    bool isDefault = false; // Default=1
};

// One [Install<hash>] section (profiles.ini or installs.ini): the profile an installation uses.
struct IniInstall {
    std::string section;
    std::string defaultPath; // Default=
    bool locked = false;     // Locked=1
};

struct ProfilesIni {
    std::vector<IniProfile> profiles; // in file order
    std::vector<IniInstall> installs; // in file order
};

struct InstallsIni {
    std::vector<IniInstall> installs; // in file order
};

ProfilesIni ParseProfilesIni(std::string_view text);
InstallsIni ParseInstallsIni(std::string_view text);

// The user_pref("name", value) lines of prefs.js. String values are unescaped (JavaScript escapes,
// \uXXXX as UTF-8); numbers and booleans are kept as written ("42", "true"). A later line for the
// same name wins, as it does in Thunderbird. Malformed lines are passed over.
using PrefsMap = std::map<std::string, std::string, std::less<>>;
PrefsMap ParsePrefsJs(std::string_view text);

// The default profile's folder of a Thunderbird data folder (~/.thunderbird and its kin): an
// installation's Default= (installs.ini, then profiles.ini's [Install] sections), else the profile
// marked Default=1, else the only profile. Nothing when none exists on disk.
std::optional<std::filesystem::path> FindDefaultProfile(const std::filesystem::path& dataDir);

// The default account's mail of a profile, from its prefs.js.
struct ThunderbirdAccount {
    std::filesystem::path serverDir; // the account's local folder of mail
    bool maildirStore = false;       // the account keeps maildir folders, not mbox files
    std::filesystem::path inbox;     // the Inbox file (or folder)
    std::filesystem::path sent;      // the Sent file (or folder); may not exist
    // The server folder the Inbox is in, whose folders a count of every folder reads (Local Folders
    // for an account deferred to it), and that server's virtual folders (saved searches).
    std::filesystem::path folderRoot;
    std::vector<std::filesystem::path> virtualFolders;
    // The address of every identity of the profile's accounts (mail.identity.*.useremail), the default
    // account's first, each once.
    std::vector<std::string> identities;
};

// Nothing when prefs.js is missing or names no usable default account. The Inbox is that of the
// account a server is deferred to (deferred_to_account, Thunderbird's Global Inbox), followed to its
// end; a deferral that names no account or loops gives nothing, with `error` (when given) naming the
// pref.
std::optional<ThunderbirdAccount> ReadDefaultAccount(const std::filesystem::path& profileDir,
                                                     std::string* error = nullptr);

// The path under a server folder of a folder URI's path part ("Sent", "INBOX/Sent" →
// "INBOX.sbd/Sent"); URI escapes are decoded. Nothing when the URI is of no server or is empty.
std::optional<std::filesystem::path> FolderUriToPath(std::string_view uri, const std::filesystem::path& serverDir);

} // namespace mailstore
