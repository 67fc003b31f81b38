// SPDX-License-Identifier: GPL-3.0-or-later
// Writing and removing the store setting file, as the desktop program's store chooser does: the file
// is the user's alone (0600 in a 0700 folder) and is replaced whole, never left half written.
#pragma once

#include "mailstore/MailSource.h"

#include <string>
#include <vector>

namespace mailstore {

struct Environment;

// The setting file's text for a location: its line in the --store syntax and, for an IMAP account,
// its ca-file entry (and a password or token command when it has one). Read back by ParseStoreSetting
// it gives the same location. Pure.
std::string StoreSettingText(const StoreLocation& location);

// The text for several stores read into one run, one location line each in their order, each with
// its entries, and "folders = all" when every folder is to be read. One store read with its Inbox and
// Sent folder gives StoreSettingText's text. Pure.
std::string StoreSettingText(const std::vector<StoreLocation>& locations, FolderScope folders);

// Writes the location as the setting file: its folder is made (0700) where missing, the text goes to a
// temporary file of mode 0600 beside it, synced, and is renamed over the old file. False with a reason
// (the system's error text) when any step fails; the old file is then as it was.
bool WriteStoreSetting(const Environment& environment, const StoreLocation& location, std::string& error);

// The same for several stores and the folders they are read with. Refused, the old file kept, when
// there is none or the text would not read back as these stores (one named twice, a line break in a
// path).
bool WriteStoreSettings(const Environment& environment, const std::vector<StoreLocation>& locations,
                        FolderScope folders, std::string& error);

// The setting for the store the discovery finds, read with these folders: for every folder a file of
// the folders line alone (it names no store), for the Inbox and Sent folder no file at all (removed,
// as RemoveStoreSetting does). False with a reason, the old file kept, when that fails.
bool WriteFoundStoreSetting(const Environment& environment, FolderScope folders, std::string& error);

// Removes the setting file, so that the discovery chooses again; a missing file is no error.
bool RemoveStoreSetting(const Environment& environment, std::string& error);

} // namespace mailstore
