// SPDX-License-Identifier: GPL-3.0-or-later
// Mail stores on disk for tests: Maildir folders and stores, mbox entries, and pointing the runs at
// a store.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// cur/, new/ and tmp/ of a Maildir folder (new/ left out on request, as some writers do).
void MakeMaildirFolder(const std::filesystem::path& dir, bool withNew = true);

// A Maildir++ store's two folders, each with cur/, new/ and tmp/: the Inbox at root, the Sent folder
// as root/.Sent.
void MakeMaildirWithSent(const std::filesystem::path& root);

// One message of an mbox file: the "From " line with the envelope sender and the asctime() date
// ("Wed Mar  1 12:00:00 2023"), the message as given, and the empty line that ends it.
std::string MboxEntry(std::string_view sender, std::string_view date, std::string_view message);

// Makes every later run read this Maildir, or this pair of mbox files.
void UseMaildir(const std::filesystem::path& root);
void UseMbox(const std::filesystem::path& inbox, const std::filesystem::path& sent);

} // namespace testsupport
