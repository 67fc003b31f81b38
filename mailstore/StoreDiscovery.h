// SPDX-License-Identifier: GPL-3.0-or-later
// Finding the store a run reads: the location named with --store, else the store setting file, else
// the first store of one discovery order (DiscoveryOrder: MAILDIR, ~/Maildir, then the mail clients'
// stores, then MAIL). A store kind joins the discovery with one entry in that list.
#pragma once

#include "mailstore/DiscoveryContext.h"
#include "mailstore/MailSource.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mailstore {

// One rule of the discovery order: its name (as --help and FoundStore::origin show it), the search
// itself, which returns the store it found or nothing, and the places it looks at, one line each as the
// user would look them up ("MAILDIR (not set)", "~/Maildir (/home/ann/Maildir)").
struct StoreDiscoverer {
    const char* rule;
    std::optional<FoundStore> (*find)(const DiscoveryContext& context);
    void (*where)(const DiscoveryContext& context, std::vector<std::string>& places);
};

// The discovery order, first to last; the first rule that finds a store decides.
std::span<const StoreDiscoverer> DiscoveryOrder();

// The rules of the discovery order joined with ", ", for messages and --help.
std::string DiscoveryOrderText();

// The first store of the discovery order, or nothing.
std::optional<FoundStore> FindDefaultStore(const Environment& environment);

// The stores mail clients keep under a home folder, in a fixed order: Thunderbird's default profile
// (classic, snap and flatpak locations), KMail's local folders ($XDG_DATA_HOME/local-mail), Evolution's
// accounts (its key files under $XDG_CONFIG_HOME, caches under $XDG_CACHE_HOME, local folders under
// $XDG_DATA_HOME), Geary's accounts ($XDG_DATA_HOME/geary/*/geary.db), the MH folders of Claws Mail's
// and Sylpheed's default account (~/.claws-mail, ~/.sylpheed-2.0: folderlist.xml and accountrc).
std::vector<FoundStore> FindClientStores(const Environment& environment, const std::filesystem::path& home);

// When a store was last used, by its files: the newest modification time of its Inbox and Sent
// folders (an mbox file, a maildir folder with its cur/ and new/, a Thunderbird folder's summary; for
// Evolution and Geary the database with its journal or write-ahead log).
// Nothing when none of them can be seen.
std::optional<std::filesystem::file_time_type> LastUsed(const FoundStore& found);

// Of several stores, the most recently used one (the first of those used last); nothing when empty.
std::optional<FoundStore> MostRecentlyUsed(const std::vector<FoundStore>& stores);

// The places FindDefaultStore looks at, in its order, one line each: the `where` of every rule.
std::vector<std::string> DescribeDefaultSearch(const Environment& environment);

// The default account's Inbox and Sent of a Thunderbird profile folder, or nothing; then `error` (when
// given) tells why where the profile's settings cannot be followed.
std::optional<FoundStore> FindThunderbirdStore(const std::filesystem::path& profileDir, std::string* error = nullptr);

// A found store as a person reads it; the --store syntax where there is one.
std::string DescribeFoundStore(const FoundStore& found);

// Opens what the discovery found; null when it cannot be opened.
std::unique_ptr<Store> OpenFoundStore(const FoundStore& found);

// Opens an explicitly named store; null when it cannot be opened.
std::unique_ptr<Store> OpenStoreAt(const StoreLocation& location);

// FindDefaultStore then OpenFoundStore.
std::unique_ptr<Store> OpenDefaultStore(const Environment& environment);

// The store a run reads, and why.
struct StoreChoice {
    std::optional<StoreLocation> location; // named by SetStoreLocation (--store) or the setting file
    std::optional<FoundStore> found;       // else found by the discovery; neither: no store
    std::string origin;                    // "--store", the setting file's path, or the discovery rule
    std::string problem;                   // the setting file cannot be used: why (then nothing is read)
    bool settingProblem = false;           // the problem is the setting file's (then the fix is there)
    // The location as the user wrote it and where: "maildir:~/Maildr (from ~/.config/quillet/store,
    // line 1)", "maildir:/srv/mail (--store)"; empty for a store the discovery found.
    std::string named;
    std::vector<SkippedStore> skipped; // named stores the discovery passed over before `found`, and why
};

// The location set with SetStoreLocation, else the setting file of the environment, else the
// discovery. Any thread; reads the files afresh.
StoreChoice ChooseStore(const Environment& environment);

// Every store a run reads, in order: each location set with SetStoreLocations, else each of a usable
// setting file (one of a folders line alone names none), else the one of the discovery (a setting that cannot be used:
// one choice with the problem). Never empty; ChooseStore is its first.
std::vector<StoreChoice> ChooseStores(const Environment& environment);

// The location ChooseStore takes when one is named (SetStoreLocation, else a usable setting file),
// without the discovery's search; nothing when none is named. Any thread.
std::optional<StoreLocation> NamedStoreLocation(const Environment& environment);

// The chosen store, or null when there is none or it cannot be opened.
std::unique_ptr<Store> OpenChosenStore(const StoreChoice& choice);

// The chosen store; when the discovery chose, the stores of the discovery order in turn until one
// opens, so that one that cannot be opened is passed over. `skipped` gets every store passed over,
// with why. When none opens, the problem noted (StoreProblem) says why the chosen one could not be
// opened: for a named store, "LOCATION (from FILE, line N): why" or "LOCATION (--store): why".
std::unique_ptr<Store> OpenChosenStore(const StoreChoice& choice, const Environment& environment,
                                       std::vector<SkippedStore>& skipped);

// The stores the latest OpenStore passed over, and why (empty when it read the first it found). Any
// thread.
std::vector<SkippedStore> LastSkippedStores();
// The same, and forgets them, so that a later run whose store comes from elsewhere (a test's opener)
// does not tell them again. Any thread.
std::vector<SkippedStore> TakeSkippedStores();

// The chosen store as a person reads it, with where it came from; the problem or "no mail store
// found" when nothing is read.
std::string DescribeChoice(const StoreChoice& choice);

// Opens the set location, else the one of the store setting file, else the default store found
// afresh by the discovery order. Null when there is none or it cannot be opened.
std::unique_ptr<Store> OpenStore();

// The folders a run reads: those set with SetFolderScope (--folders), else the store setting's
// "folders" line (also where it is the file's only line, for the store the discovery finds), else the
// Inbox and Sent folder. Any thread; reads the setting afresh.
FolderScope ChosenFolderScope(const Environment& environment);

// Opens every store of ChooseStores, in order; false at the first that does not open (none, or it
// cannot be opened), with that store as DescribeChoice tells it in `failed` (and its location in
// `failedLocation`, when one is given and the store was named), and `stores` holding those opened
// before it.
bool OpenStores(std::vector<std::unique_ptr<Store>>& stores, std::string& failed,
                std::optional<StoreLocation>* failedLocation = nullptr);

// Where OpenStore looks, one line a place, for telling the user that no store was found: the set
// location, else the places of the default search in their order.
std::vector<std::string> DescribeStoreSearch();

} // namespace mailstore
