// SPDX-License-Identifier: GPL-3.0-or-later
// Reading mutt's and neomutt's configuration: the tokens as mutt splits them, then the folder variables.
#include "mailstore/clients/MuttConfig.h"

#include "mailstore/headers/TextCodec.h"

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

namespace mailstore {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// No path is longer (PATH_MAX); a longer value, which `$my_var$my_var` lines could double at each line,
// is not plain.
constexpr std::size_t kMaxValueBytes = 4096;

// `source` nests no deeper and reads no more files than any real configuration does; a file that
// sources itself, or files that source each other, stop at the first repeat.
constexpr std::size_t kMaxSourceDepth = 16;
constexpr std::size_t kMaxSourcedFiles = 64;
// No one has more addresses than this; more `alternates` lines are passed over.
constexpr std::size_t kMaxAlternates = 256;
// Nor more mailboxes than this.
constexpr std::size_t kMaxMailboxes = 1024;

struct Token {
    std::string text;
    bool plain = true;
};

// A `$NAME`'s value; nothing when it is not known.
using VariableLookup = std::function<std::optional<std::string>(const std::string& name)>;

// One logical line's commands, read as mutt's token splitter reads them.
class LineReader {
public:
    LineReader(std::string_view line, const VariableLookup& lookup) : m_line(line), m_lookup(lookup) {}

    void SkipBlanks() {
        while (m_pos < m_line.size() && IsBlank(m_line[m_pos])) {
            ++m_pos;
        }
    }
    // At the end of the command: the end of the line, a ';' or a comment.
    bool AtCommandEnd() const { return m_pos >= m_line.size() || m_line[m_pos] == ';' || m_line[m_pos] == '#'; }
    bool AtLineEnd() const { return m_pos >= m_line.size() || m_line[m_pos] == '#'; }
    char Peek() const { return m_pos < m_line.size() ? m_line[m_pos] : '\0'; }
    void Skip() { ++m_pos; }

    // A token ends at a blank, ';' or '#' outside quotes, and with `stopAtEquals` at '='. Quotes are
    // removed; '\' escapes outside single quotes; `$NAME` and `${NAME}` are replaced outside single
    // quotes. A backtick command, an unknown variable or an open quote makes the token not plain.
    Token Read(bool stopAtEquals) {
        Token token;
        char quote = '\0';
        while (m_pos < m_line.size()) {
            if (token.text.size() > kMaxValueBytes) {
                token.plain = false; // the rest is read only to find where the token ends
                token.text.clear();
            }
            const char c = m_line[m_pos];
            if (quote == '\0' && (IsBlank(c) || c == ';' || c == '#' || (stopAtEquals && c == '='))) {
                break;
            }
            ++m_pos;
            if (quote != '\0' && c == quote) {
                quote = '\0';
            } else if (quote == '\0' && (c == '"' || c == '\'')) {
                quote = c;
            } else if (c == '\\' && quote != '\'') {
                if (m_pos < m_line.size()) {
                    token.text += Escaped(m_line[m_pos++]);
                }
            } else if (c == '`' && quote != '\'') {
                // A command's output: never run, so the value is unknown.
                token.plain = false;
                const std::size_t close = m_line.find('`', m_pos);
                m_pos = close == std::string_view::npos ? m_line.size() : close + 1;
            } else if (c == '$' && quote != '\'' && m_pos < m_line.size() &&
                       (m_line[m_pos] == '{' || IsNameChar(m_line[m_pos]))) {
                ExpandVariable(token);
            } else {
                token.text += c;
            }
        }
        if (quote != '\0' || token.text.size() > kMaxValueBytes) {
            token.plain = false;
        }
        if (!token.plain) {
            token.text.clear();
        }
        return token;
    }

    // The tokens up to the end of the command, passed over.
    void SkipCommand() {
        for (SkipBlanks(); !AtCommandEnd(); SkipBlanks()) {
            Read(false);
        }
    }

private:
    static char Escaped(char c) {
        switch (c) {
        case 'n':
            return '\n';
        case 't':
            return '\t';
        case 'r':
            return '\r';
        case 'f':
            return '\f';
        case 'e':
            return '\x1b';
        default:
            return c;
        }
    }

    void ExpandVariable(Token& token) {
        std::string name;
        if (m_line[m_pos] == '{') {
            const std::size_t close = m_line.find('}', m_pos);
            if (close == std::string_view::npos) {
                m_pos = m_line.size();
                token.plain = false;
                return;
            }
            name = std::string(m_line.substr(m_pos + 1, close - m_pos - 1));
            m_pos = close + 1;
        } else {
            while (m_pos < m_line.size() && IsNameChar(m_line[m_pos])) {
                name += m_line[m_pos++];
            }
        }
        if (const std::optional<std::string> value = m_lookup(name)) {
            token.text += *value;
            return;
        }
        token.plain = false;
    }

    std::string_view m_line;
    std::size_t m_pos = 0;
    const VariableLookup& m_lookup;
};

std::string FolderOf(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

class ConfigReader {
public:
    explicit ConfigReader(const MuttContext& context)
        : m_context(context), m_lookup([this](const std::string& name) { return Lookup(name); }) {}

    // The text of `file` (empty: not known), line by line.
    void ReadText(std::string_view text, const std::string& file) {
        m_reading.push_back(file);
        std::string line;
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            std::string_view part = text.substr(start, end - start);
            start = end + 1;
            if (!part.empty() && part.back() == '\r') {
                part.remove_suffix(1);
            }
            // A line ending in a backslash goes on in the next.
            if (!part.empty() && part.back() == '\\' && start < text.size()) {
                line += part.substr(0, part.size() - 1);
                continue;
            }
            line += part;
            ReadLine(line);
            line.clear();
        }
        if (!line.empty()) {
            ReadLine(line);
        }
        m_reading.pop_back();
    }

    const MuttConfig& Config() const { return m_config; }

private:
    void ReadLine(std::string_view line) {
        LineReader reader(line, m_lookup);
        for (;;) {
            reader.SkipBlanks();
            if (reader.AtLineEnd()) {
                return;
            }
            if (reader.Peek() == ';') {
                reader.Skip();
                continue;
            }
            const Token command = reader.Read(false);
            if (command.plain && (command.text == "set" || command.text == "unset" || command.text == "reset")) {
                ReadAssignments(reader, command.text);
            } else if (command.plain && (command.text == "alternates" || command.text == "unalternates")) {
                ReadAlternates(reader, command.text == "alternates");
            } else if (command.plain && (command.text == "mailboxes" || command.text == "named-mailboxes")) {
                ReadMailboxes(reader, command.text == "named-mailboxes");
            } else if (command.plain && command.text == "unmailboxes") {
                ReadUnmailboxes(reader);
            } else if (command.plain && (command.text == "my_hdr" || command.text == "unmy_hdr")) {
                ReadHeader(reader, command.text == "my_hdr");
            } else if (command.plain && command.text == "source") {
                for (reader.SkipBlanks(); !reader.AtCommandEnd(); reader.SkipBlanks()) {
                    Source(reader.Read(false));
                }
            } else {
                reader.SkipCommand();
            }
        }
    }

    // `alternates [-group NAME]... REGEX...`, `unalternates [-group NAME]... REGEX...|*`. A regular
    // expression not read plainly is passed over: it cannot be told.
    void ReadAlternates(LineReader& reader, bool add) {
        for (reader.SkipBlanks(); !reader.AtCommandEnd(); reader.SkipBlanks()) {
            const Token token = reader.Read(false);
            if (token.plain && token.text == "-group") {
                reader.SkipBlanks();
                reader.Read(false);
                continue;
            }
            if (!token.plain || token.text.empty()) {
                continue;
            }
            std::vector<std::string>& list = m_config.alternates;
            if (add) {
                if (list.size() < kMaxAlternates && std::find(list.begin(), list.end(), token.text) == list.end()) {
                    list.push_back(token.text);
                }
            } else if (token.text == "*") {
                list.clear();
            } else {
                list.erase(std::remove(list.begin(), list.end(), token.text), list.end());
            }
        }
    }

    // `mailboxes [-label NAME|-nolabel] [-notify|-nonotify] [-poll|-nopoll] MAILBOX...` and
    // `named-mailboxes NAME MAILBOX...`, each mailbox expanded as a path is when it is set. A mailbox not
    // read plainly is passed over.
    void ReadMailboxes(LineReader& reader, bool named) {
        bool labelNext = named;
        for (reader.SkipBlanks(); !reader.AtCommandEnd(); reader.SkipBlanks()) {
            const Token token = reader.Read(false);
            if (token.plain && token.text == "-label") {
                reader.SkipBlanks();
                reader.Read(false);
                continue;
            }
            if (token.plain && (token.text == "-nolabel" || token.text == "-notify" || token.text == "-nonotify" ||
                                token.text == "-poll" || token.text == "-nopoll")) {
                continue;
            }
            if (labelNext) {
                labelNext = false; // the name the mailbox is shown by
                continue;
            }
            labelNext = named;
            if (!token.plain || token.text.empty()) {
                continue;
            }
            const MuttValue path = ExpandPath(token.text);
            std::vector<std::string>& list = m_config.mailboxes;
            if (path.state == MuttValue::State::Set && !path.value.empty() && list.size() < kMaxMailboxes &&
                std::find(list.begin(), list.end(), path.value) == list.end()) {
                list.push_back(path.value);
            }
        }
    }

    // `unmailboxes MAILBOX...|*`.
    void ReadUnmailboxes(LineReader& reader) {
        for (reader.SkipBlanks(); !reader.AtCommandEnd(); reader.SkipBlanks()) {
            const Token token = reader.Read(false);
            if (!token.plain || token.text.empty()) {
                continue;
            }
            std::vector<std::string>& list = m_config.mailboxes;
            if (token.text == "*") {
                list.clear();
                continue;
            }
            if (const MuttValue path = ExpandPath(token.text); path.state == MuttValue::State::Set) {
                list.erase(std::remove(list.begin(), list.end(), path.value), list.end());
            }
        }
    }

    // `my_hdr From: ...` (the rest of the command is the field) and `unmy_hdr From` or `*`.
    void ReadHeader(LineReader& reader, bool add) {
        std::string field;
        bool plain = true;
        for (reader.SkipBlanks(); !reader.AtCommandEnd(); reader.SkipBlanks()) {
            const Token token = reader.Read(false);
            plain = plain && token.plain;
            if (field.size() + token.text.size() < kMaxValueBytes) {
                field += (field.empty() ? "" : " ") + token.text;
            }
        }
        const std::size_t colon = field.find(':');
        const std::string name = field.substr(0, colon);
        if (add) {
            if (plain && colon != std::string::npos && EqualsIgnoreAsciiCase(name, "from")) {
                std::string_view value = std::string_view(field).substr(colon + 1);
                while (!value.empty() && IsBlank(value.front())) {
                    value.remove_prefix(1);
                }
                m_config.headerFrom = std::string(value);
            }
        } else if (name == "*" || EqualsIgnoreAsciiCase(name, "from") || EqualsIgnoreAsciiCase(name, "from:")) {
            m_config.headerFrom.clear();
        }
    }

    // A file `source` names, read in place: its settings count from here on, as in mutt.
    void Source(const Token& name) {
        if (!m_context.readFile || !name.plain || name.text.empty() || name.text.back() == '|') {
            return; // a name ending in '|' is a command whose output mutt reads: never run
        }
        const MuttValue expanded = ExpandPath(name.text);
        if (expanded.state != MuttValue::State::Set || expanded.value.empty()) {
            return;
        }
        std::string path = expanded.value;
        if (path.front() != '/') {
            // neomutt reads a relative name in the sourcing file's folder, mutt in the folder it was
            // started in, which is not known here.
            const std::string folder = FolderOf(m_reading.back());
            if (m_context.reader != MuttReader::Neomutt || folder.empty() || folder.front() != '/') {
                return;
            }
            path = folder + path;
        }
        if (m_reading.size() > kMaxSourceDepth || m_config.sourced.size() >= kMaxSourcedFiles ||
            std::find(m_reading.begin(), m_reading.end(), path) != m_reading.end()) {
            return;
        }
        const std::optional<std::string> text = m_context.readFile(path);
        if (!text) {
            return;
        }
        m_config.sourced.push_back(path);
        ReadText(*text, path);
    }

    // `$NAME`: the environment, the user's own my_ variables, then mutt's own folder variables.
    std::optional<std::string> Lookup(const std::string& name) const {
        if (m_context.variable) {
            if (std::optional<std::string> value = m_context.variable(name)) {
                return value;
            }
        }
        if (const auto mine = m_myVars.find(name); mine != m_myVars.end()) {
            return mine->second.state == MuttValue::State::Set ? std::optional(mine->second.value) : std::nullopt;
        }
        if (name == "folder") {
            return Current(m_config.folder, "/Mail");
        }
        if (name == "spoolfile" || name == "spool_file") {
            return Current(m_config.spoolfile, nullptr);
        }
        if (name == "record") {
            return Current(m_config.record, "/sent");
        }
        if (name == "mbox") {
            return Current(m_config.mbox, "/mbox");
        }
        if (name == "postponed") {
            return Current(m_config.postponed, "/postponed");
        }
        return std::nullopt;
    }

    // The variable a name stands for; null for every other name.
    MuttValue* Variable(std::string_view name) {
        if (name == "folder") {
            return &m_config.folder;
        }
        if (name == "spoolfile" || name == "spool_file") {
            return &m_config.spoolfile;
        }
        if (name == "record") {
            return &m_config.record;
        }
        if (name == "mbox") {
            return &m_config.mbox;
        }
        if (name == "mbox_type") {
            return &m_config.mboxType;
        }
        if (name == "postponed") {
            return &m_config.postponed;
        }
        if (name == "trash") {
            return &m_config.trash;
        }
        if (name == "from") {
            return &m_config.from;
        }
        return nullptr;
    }

    void ReadAssignments(LineReader& reader, const std::string& command) {
        for (reader.SkipBlanks(); !reader.AtCommandEnd(); reader.SkipBlanks()) {
            bool reset = command == "reset";
            if (reader.Peek() == '?' || reader.Peek() == '&') {
                reset = reset || reader.Peek() == '&';
                if (reader.Peek() == '?') {
                    reader.Read(true); // a query changes nothing
                    continue;
                }
                reader.Skip();
            }
            const Token name = reader.Read(true);
            reader.SkipBlanks();
            std::optional<Token> value;
            if (reader.Peek() == '=') {
                reader.Skip();
                reader.SkipBlanks();
                value = reader.Read(false);
            }
            if (!name.plain) {
                continue;
            }
            if (command == "reset" && (name.text == "all" || name.text == "*")) {
                // Every variable back to its default; the files read, the alternates, the header
                // fields and the mailboxes, which are no variables, stay.
                MuttConfig kept;
                kept.sourced = std::move(m_config.sourced);
                kept.mailboxes = std::move(m_config.mailboxes);
                kept.headerFrom = std::move(m_config.headerFrom);
                kept.alternates = std::move(m_config.alternates);
                m_config = std::move(kept);
                continue;
            }
            // neomutt's `set folder+=x` changes the variable in a way not followed here.
            std::string_view base = name.text;
            const bool changed = !base.empty() && (base.back() == '+' || base.back() == '-');
            if (changed) {
                base.remove_suffix(1);
            }
            if (base.starts_with("my_")) {
                if (value && command == "set") {
                    m_myVars[std::string(base)] = changed || !value->plain
                                                      ? MuttValue{MuttValue::State::NotPlain, {}}
                                                      : MuttValue{MuttValue::State::Set, value->text};
                } else if (command == "unset" || reset) {
                    m_myVars.erase(std::string(base));
                }
                continue;
            }
            MuttValue* variable = Variable(base);
            if (variable == nullptr) {
                continue;
            }
            if (reset) {
                *variable = MuttValue{};
            } else if (command == "unset") {
                *variable = MuttValue{MuttValue::State::Set, {}};
            } else if (value && command == "set") {
                if (changed || !value->plain) {
                    *variable = MuttValue{MuttValue::State::NotPlain, {}};
                } else if (variable == &m_config.mboxType) {
                    *variable = MailboxType(value->text);
                } else if (variable == &m_config.from) {
                    *variable = MuttValue{MuttValue::State::Set, value->text}; // an address, not a path
                } else {
                    *variable = ExpandPath(value->text);
                }
            }
        }
    }

    static MuttValue MailboxType(const std::string& text) {
        for (const char* type : {"mbox", "MMDF", "MH", "Maildir"}) {
            if (EqualsIgnoreAsciiCase(text, type)) {
                return MuttValue{MuttValue::State::Set, type};
            }
        }
        return MuttValue{MuttValue::State::NotPlain, {}};
    }

    std::optional<std::string> Environment(const char* name) const {
        if (!m_context.variable) {
            return std::nullopt;
        }
        std::optional<std::string> value = m_context.variable(name);
        if (value && value->empty()) {
            return std::nullopt;
        }
        return value;
    }

    // A variable's value now, mutt's default where the file left it alone.
    std::optional<std::string> Current(const MuttValue& variable, const char* defaultUnderHome) const {
        switch (variable.state) {
        case MuttValue::State::Set:
            return variable.value;
        case MuttValue::State::NotPlain:
            return std::nullopt;
        case MuttValue::State::Default:
            break;
        }
        if (defaultUnderHome != nullptr) {
            return m_context.home + defaultUnderHome;
        }
        // The spool: neomutt starts from MAIL, else MAILDIR; mutt takes it only once its configuration
        // is read, and has none while it reads.
        switch (m_context.reader) {
        case MuttReader::Mutt:
            return std::string();
        case MuttReader::Either:
            return std::nullopt;
        case MuttReader::Neomutt:
            break;
        }
        if (std::optional<std::string> mail = Environment("MAIL")) {
            return mail;
        }
        return Environment("MAILDIR");
    }

    // mutt expands a path when it is set: the shorthand at its start is replaced, the rest appended.
    MuttValue ExpandPath(const std::string& text) const {
        if (text.empty()) {
            return MuttValue{MuttValue::State::Set, {}};
        }
        const std::string rest = text.substr(1);
        std::optional<std::string> base;
        switch (text[0]) {
        case '~':
            if (!rest.empty() && rest[0] != '/') {
                return MuttValue{MuttValue::State::NotPlain, {}}; // another user's home
            }
            base = m_context.home;
            break;
        case '+':
        case '=':
            base = Current(m_config.folder, "/Mail");
            if (base && !base->empty() && base->back() != '/') {
                *base += '/';
            }
            break;
        case '!':
            if (!rest.empty() && rest[0] == '!') {
                return MuttValue{MuttValue::State::NotPlain, {}}; // the folder last read
            }
            base = Current(m_config.spoolfile, nullptr);
            break;
        case '>':
            base = Current(m_config.mbox, "/mbox");
            break;
        case '<':
            base = Current(m_config.record, "/sent");
            break;
        case '-': // the folder last read
        case '^': // the folder open now
        case '@': // an alias's save folder
            return MuttValue{MuttValue::State::NotPlain, {}};
        default:
            return MuttValue{MuttValue::State::Set, text};
        }
        if (!base || base->size() + rest.size() > kMaxValueBytes) {
            return MuttValue{MuttValue::State::NotPlain, {}};
        }
        return MuttValue{MuttValue::State::Set, *base + rest};
    }

    const MuttContext& m_context;
    const VariableLookup m_lookup;
    MuttConfig m_config;
    std::map<std::string, MuttValue> m_myVars;
    std::vector<std::string> m_reading; // the files being read, outermost first
};

} // namespace

MuttConfig ParseMuttConfig(std::string_view text, const MuttContext& context) {
    ConfigReader reader(context);
    reader.ReadText(text, context.file);
    return reader.Config();
}

} // namespace mailstore
