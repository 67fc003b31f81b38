// SPDX-License-Identifier: GPL-3.0-or-later
// What proves a folder of message files (a Maildir folder's cur/ and new/, an MH folder) unchanged
// without listing it: the device, inode, modification and status change times of its directories, as
// they were before the walk that wrote its cache section listed them. A create, delete or rename inside
// a directory (a Maildir flag change is a rename) sets both times; touch -d can set the modification
// time back, never the status change time. A message rewritten in place without a rename changes
// neither, and is missed until the folder changes otherwise: conforming Maildir writers never do that,
// and --recheck (SetSummaryCacheRecheck) lists and checks every file.
#pragma once

#include "mailstore/cache/SummaryCache.h"

#include <string>
#include <vector>

namespace mailstore {

// Whether a folder whose directories prove it unchanged is taken from the cache without a listing.
// On by default; off lists every folder and checks every file against its row, as without the proof
// (quillet-report --recheck). Any thread.
void SetSummaryCacheRecheck(bool on);
bool SummaryCacheRecheck();

// The identity of the directories `dirs` of one folder, in the form a cache section keeps it (its file
// identity): the first directory's device and inode, the newest modification and status change times,
// and a hash of every directory's device, inode and both times (one missing counts as absent, so its
// coming back changes the identity). When a time is within kSettledNs of now or in the future, a change
// may still come within the same clock tick: then the identity is marked unsettled, and proves nothing.
// Take it before the listing, so that any change while the folder is listed and walked shows next time.
CachedFileIdentity FolderDirectoriesIdentity(const std::vector<std::string>& dirs);
bool SettledFolderIdentity(const CachedFileIdentity& identity);

// True when `summary` is the section of a walk that gave a row for every message of the folder whose
// directories had the identity `now` has, and `now` is settled: its rows are the folder's messages,
// in the walk's order, without listing or checking a file. Never with SummaryCacheRecheck.
bool FolderProvenUnchanged(const FolderSummary* summary, const CachedFileIdentity& now);

} // namespace mailstore
