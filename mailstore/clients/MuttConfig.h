// SPDX-License-Identifier: GPL-3.0-or-later
// mutt's and neomutt's configuration as far as it names the mail folders and the user's addresses
// plainly: `set` (and `unset`, `reset`) of folder, spoolfile (neomutt: spool_file), record, mbox,
// mbox_type, postponed, trash and from, `alternates` and `unalternates`, `my_hdr From:`, the mailboxes of
// `mailboxes`, `named-mailboxes` and `unmailboxes`, with mutt's quoting,
// `$NAME`/`${NAME}` from the environment, an earlier `my_` variable or one of those folder variables,
// the path shorthands `~`, `+` and `=` (the folder), `!` (spoolfile), `>` (mbox) and `<` (record), each
// expanded when it is set, as mutt does, and the files `source` names. Everything else is passed over:
// hooks, macros, a `source` of a command's output, and any value holding a backtick command, an unknown
// variable or a shorthand that depends on the session (`-`, `^`, `@alias`, `~user`) is "not plain" and
// never guessed at; nothing is ever run. ParseMuttConfig is a pure function of the text, the home
// folder, the environment and the files it is handed, so it can be fuzzed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailstore {

// One variable as the file leaves it.
struct MuttValue {
    enum class State {
        Default,  // not set in the file (or reset): mutt's default applies
        Set,      // set to `value` (empty: unset, or set to "")
        NotPlain, // set in a way not read here (a command, an unknown variable): unknown
    };
    State state = State::Default;
    std::string value; // Set: the expanded value
    friend bool operator==(const MuttValue&, const MuttValue&) = default;
};

struct MuttConfig {
    MuttValue folder;
    MuttValue spoolfile;
    MuttValue record;
    MuttValue mbox;
    MuttValue mboxType;                  // "mbox", "MMDF", "MH" or "Maildir" as written (another value is NotPlain)
    MuttValue postponed;                 // where postponed messages are kept (mutt's default ~/postponed)
    MuttValue trash;                     // where deleted messages are moved (mutt's default: none)
    MuttValue from;                      // the From address mail is sent with, as written (no path expansion)
    std::string headerFrom;              // the value of the last `my_hdr From:`; empty: none
    std::vector<std::string> alternates; // the user's other addresses, regular expressions as written
    std::vector<std::string> mailboxes;  // the mailboxes `mailboxes` lists, expanded, in order, each once
    std::vector<std::string> sourced;    // the files `source` named that were read, in order
    friend bool operator==(const MuttConfig&, const MuttConfig&) = default;
};

// Who reads the file, where mutt and neomutt read it differently: a `source` of a relative name (neomutt:
// relative to the sourcing file's folder; mutt: to the folder it was started in, not known here) and
// the spool before `spoolfile` is set (neomutt: $MAIL; mutt: none yet). Either: both, so neither is
// known.
enum class MuttReader { Either, Mutt, Neomutt };

// What expansion may look at: the home folder (for `~` and mutt's defaults ~/Mail, ~/sent, ~/mbox), the
// environment, and for `source` the files: `file` is where the text came from and `readFile` gives a
// file's text by its absolute path (nothing: it cannot be read). Without `readFile`, `source` is passed
// over.
struct MuttContext {
    MuttReader reader = MuttReader::Either;
    std::string home;
    std::function<std::optional<std::string>(std::string_view name)> variable;
    std::string file;
    std::function<std::optional<std::string>(const std::string& path)> readFile;
};

// The settings of one configuration file's text.
MuttConfig ParseMuttConfig(std::string_view text, const MuttContext& context);

} // namespace mailstore
