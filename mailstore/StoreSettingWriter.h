// SPDX-License-Identifier: GPL-3.0-or-later
// Writing and removing the store setting file, as the desktop program's store chooser does: the file
// is the user's alone (0600 in a 0700 folder) and is replaced whole, never left half written.
#pragma once

#include "mailstore/MailSource.h"

#include <string>

namespace mailstore {

struct Environment;

// The setting file's text for a location: its line in the --store syntax and, for an IMAP account,
// its ca-file entry. Read back by ParseStoreSetting it gives the same location. Pure.
std::string StoreSettingText(const StoreLocation& location);

// Writes the location as the setting file: its folder is made (0700) where missing, the text goes to a
// temporary file of mode 0600 beside it, synced, and is renamed over the old file. False with a reason
// (the system's error text) when any step fails; the old file is then as it was.
bool WriteStoreSetting(const Environment& environment, const StoreLocation& location, std::string& error);

// Removes the setting file, so that the discovery chooses again; a missing file is no error.
bool RemoveStoreSetting(const Environment& environment, std::string& error);

} // namespace mailstore
