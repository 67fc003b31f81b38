// mutt's and neomutt's configuration as far as it names the mail folders plainly: `set` (and `unset`,
// `reset`) of folder, spoolfile (neomutt: spool_file), record, mbox and mbox_type, with mutt's quoting,
// `$NAME`/`${NAME}` from the environment or an earlier `my_` variable, and the path shorthands `~`, `+`
// and `=` (the folder), `!` (spoolfile), `>` (mbox) and `<` (record), each expanded when it is set, as
// mutt does. Everything else is passed over: source, hooks, macros, and any value holding a backtick
// command, an unknown variable or a shorthand that depends on the session (`-`, `^`, `@alias`, `~user`)
// is "not plain" and never guessed at; nothing is ever run. ParseMuttConfig is a pure function of the
// text, the home folder and the environment, so it can be fuzzed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
    MuttValue mboxType; // "mbox", "MMDF", "MH" or "Maildir" as written (another value is NotPlain)
    friend bool operator==(const MuttConfig&, const MuttConfig&) = default;
};

// What expansion may look at: the home folder (for `~` and mutt's defaults ~/Mail, ~/sent, ~/mbox) and
// the environment.
struct MuttContext {
    std::string home;
    std::function<std::optional<std::string>(std::string_view name)> variable;
};

// The settings of one configuration file's text.
MuttConfig ParseMuttConfig(std::string_view text, const MuttContext& context);

} // namespace mailstore
