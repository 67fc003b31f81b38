// SPDX-License-Identifier: GPL-3.0-or-later
// Thunderbird's profiles.ini, installs.ini and prefs.js, and what they say about the default account.
#include "mailstore/clients/ThunderbirdProfile.h"

#include "mailstore/clients/ThunderbirdFolders.h"
#include "mailstore/headers/TextCodec.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <system_error>

namespace mailstore {

namespace {

// Turns the text of Thunderbird's settings files into paths: first a profile folder, then the mail
// folders of that profile's default account. The INI side walks lines and hands section, key and
// value to callbacks; the prefs.js side runs a small cursor-based reader that fills one flat map.
// ReadDefaultAccount then follows names through that map: account to server, server to directory,
// server to the one its Inbox is deferred to, identity to Sent folder. The lookup helpers share no
// state but the map, which they take by const reference.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Calls onLine(section, key, value) for each key=value line of an INI text.
template <typename OnLine> void ForEachIniLine(std::string_view text, OnLine onLine) {
    // A UTF-8 byte-order mark some editors write.
    if (StartsWith(text, "\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    std::string_view section;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        // A last line without a newline has end == npos; the text must then be emptied outright,
        // since npos + 1 wraps to 0 and the loop would never finish.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            // "[Profile0]" has its bracket at 9, so substr(1, 8) gives "Profile0". A header with
            // no closing bracket clears the section, and its keys are then dropped instead of
            // being added to the section before it.
            section = close == std::string_view::npos ? std::string_view() : Trim(line.substr(1, close - 1));
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || section.empty()) {
            continue;
        }
        // The split is at the first '=', so a value may contain more of them. The three views
        // point into the text being parsed; a callback has to copy what it keeps.
        onLine(section, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
    }
}

// Compares with the last entry only, which is enough because a section's keys arrive together. A
// name that returns after another section gets a second entry. The reference holds only until the
// next push_back.
IniInstall& InstallFor(std::vector<IniInstall>& installs, std::string_view section) {
    if (installs.empty() || installs.back().section != section) {
        installs.push_back(IniInstall{std::string(section), {}, false});
    }
    return installs.back();
}

// The entry is made before the key is looked at, so a section with only unknown keys still leaves
// one with an empty defaultPath; FindDefaultProfile skips those.
void ParseInstallSection(std::string_view section, std::string_view key, std::string_view value,
                         std::vector<IniInstall>& installs) {
    IniInstall& install = InstallFor(installs, section);
    if (key == "Default") {
        install.defaultPath = std::string(value);
    } else if (key == "Locked") {
        install.locked = value == "1";
    }
}

// A reader of the JavaScript subset prefs.js is written in.
class PrefsReader {
public:
    // Keeps a view, not a copy: the text must outlive the reader.
    explicit PrefsReader(std::string_view text) : m_text(text) {}

    void Read(PrefsMap& prefs) {
        while (SkipSpaceAndComments()) {
            // A failed call can leave the cursor beyond its own line, as ReadString has already
            // consumed the newline it fails on. Searching for the line end from there would lose
            // the next, possibly good, line as well.
            const std::size_t start = m_pos;
            std::string name;
            std::string value;
            if (ReadUserPref(name, value)) {
                prefs.insert_or_assign(std::move(name), std::move(value));
                continue;
            }
            // Not a call we understand: go on at the next line.
            m_pos = start;
            const std::size_t eol = m_text.find('\n', m_pos);
            m_pos = eol == std::string_view::npos ? m_text.size() : eol + 1;
        }
    }

private:
    // False at the end of the text.
    bool SkipSpaceAndComments() {
        // Each pass either moves the cursor forward or returns. A comment that is never closed, or
        // a last line without a newline, uses up the rest of the text and so ends the read.
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++m_pos;
            } else if (c == '#' || (c == '/' && Peek(1) == '/')) {
                const std::size_t eol = m_text.find('\n', m_pos);
                m_pos = eol == std::string_view::npos ? m_text.size() : eol + 1;
            } else if (c == '/' && Peek(1) == '*') {
                const std::size_t close = m_text.find("*/", m_pos + 2);
                m_pos = close == std::string_view::npos ? m_text.size() : close + 2;
            } else {
                return true;
            }
        }
        return false;
    }

    // Gives '\0' past the end, which a NUL byte in the text would give too; ReadHex therefore
    // checks the position as well.
    char Peek(std::size_t ahead) const { return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : '\0'; }

    // Blanks and comments before the character are consumed even when it is not there, so a caller
    // that goes on after false starts at the next token.
    bool Expect(char c) {
        SkipSpaceAndComments();
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    // Expects the cursor on the first character of a token. On failure the cursor and both outputs
    // may be half changed; Read rewinds the one and discards the others.
    bool ReadUserPref(std::string& name, std::string& value) {
        constexpr std::string_view kCall = "user_pref";
        if (m_text.substr(m_pos, kCall.size()) != kCall) {
            return false;
        }
        m_pos += kCall.size();
        if (!Expect('(')) {
            return false;
        }
        SkipSpaceAndComments();
        if (!ReadString(name) || !Expect(',')) {
            return false;
        }
        SkipSpaceAndComments();
        if (!ReadValue(value) || !Expect(')')) {
            return false;
        }
        // The result is ignored on purpose of the grammar accepted here: a call without its
        // semicolon still counts, and one that is present is consumed.
        Expect(';');
        return true;
    }

    // Quoted values go to ReadString. Anything else is taken as a run of letters, digits, dots and
    // underscores after an optional sign, and kept as text without checking that it is a number or
    // boolean: from "-1)" it takes "-1" and leaves the bracket to Expect.
    bool ReadValue(std::string& value) {
        if (m_pos >= m_text.size()) {
            return false;
        }
        const char c = m_text[m_pos];
        if (c == '"' || c == '\'') {
            return ReadString(value);
        }
        const std::size_t start = m_pos;
        if (c == '-' || c == '+') {
            ++m_pos;
        }
        while (m_pos < m_text.size()) {
            const char d = m_text[m_pos];
            if ((d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || d == '.' || d == '_') {
                ++m_pos;
            } else {
                break;
            }
        }
        // Nothing was consumed, so the character cannot start a value, as with ")" or "[".
        if (m_pos == start) {
            return false;
        }
        value = std::string(m_text.substr(start, m_pos - start));
        return true;
    }

    // Looks ahead without moving and advances only when all the digits are there. For "00e9" the
    // result grows 0, 0, 0xE, 0xE9. Callers ask for at most four digits, so 32 bits cannot
    // overflow.
    bool ReadHex(std::size_t digits, std::uint32_t& result) {
        result = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const int v = HexDigitValue(Peek(i));
            if (v < 0 || m_pos + i >= m_text.size()) {
                return false;
            }
            result = (result << 4) | static_cast<std::uint32_t>(v);
        }
        m_pos += digits;
        return true;
    }

    // Reads a literal in either quote style, closed by the same quote that opened it. Unescaped
    // bytes are copied as they are, so UTF-8 passes through unchanged, while escapes become code
    // points that are encoded on the way out. On false, `out` may hold a partial string.
    bool ReadString(std::string& out) {
        if (m_pos >= m_text.size() || (m_text[m_pos] != '"' && m_text[m_pos] != '\'')) {
            return false;
        }
        const char quote = m_text[m_pos++];
        out.clear();
        std::uint32_t highSurrogate = 0;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == quote) {
                // A half left alone has no valid UTF-8 form, so it becomes U+FFFD, here and
                // wherever something other than a second half follows it.
                if (highSurrogate != 0) {
                    AppendCodePointAsUtf8(0xFFFD, out);
                }
                return true;
            }
            if (c == '\n') {
                return false; // a string literal cannot span lines
            }
            if (c != '\\') {
                if (highSurrogate != 0) {
                    AppendCodePointAsUtf8(0xFFFD, out);
                    highSurrogate = 0;
                }
                out += c;
                continue;
            }
            if (m_pos >= m_text.size()) {
                return false;
            }
            const char e = m_text[m_pos++];
            std::uint32_t cp = 0;
            switch (e) {
            case 'n':
                cp = '\n';
                break;
            case 't':
                cp = '\t';
                break;
            case 'r':
                cp = '\r';
                break;
            case 'b':
                cp = '\b';
                break;
            case 'f':
                cp = '\f';
                break;
            case 'v':
                cp = '\v';
                break;
            case '0':
                cp = 0;
                break;
            case 'x':
                if (!ReadHex(2, cp)) {
                    return false;
                }
                break;
            case 'u':
                if (!ReadHex(4, cp)) {
                    return false;
                }
                break;
            case '\n':
                // Adds nothing and leaves a pending first half in place, so a surrogate pair may
                // be split by a continuation.
                continue; // line continuation
            default:
                // Covers escaped quotes and backslashes, which stand for themselves. Without the
                // unsigned cast, a byte from 0x80 up would be sign-extended where char is signed
                // and turn into a huge code point.
                cp = static_cast<unsigned char>(e);
                break;
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (highSurrogate != 0) {
                    AppendCodePointAsUtf8(0xFFFD, out);
                }
                highSurrogate = cp;
                continue;
            }
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                if (highSurrogate != 0) {
                    AppendCodePointAsUtf8(0x10000 + ((highSurrogate - 0xD800) << 10) + (cp - 0xDC00), out);
                    highSurrogate = 0;
                } else {
                    AppendCodePointAsUtf8(0xFFFD, out);
                }
                continue;
            }
            if (highSurrogate != 0) {
                AppendCodePointAsUtf8(0xFFFD, out);
                highSurrogate = 0;
            }
            // The escape letter matters, not just the value: \xE9 names the code point U+00E9 and
            // is encoded as two bytes, but a backslash before a raw byte of a UTF-8 sequence must
            // not encode that byte a second time.
            if (e == 'x' || e == 'u' || cp < 0x80) {
                AppendCodePointAsUtf8(cp, out);
            } else {
                out += static_cast<char>(cp); // an escaped raw byte stays that byte
            }
        }
        return false;
    }

    std::string_view m_text;
    // Never exceeds m_text.size(); substr would throw on a larger start, so code that moves it
    // must keep that bound.
    std::size_t m_pos = 0;
};

// The limit is tested between reads, and 1024 full buffers of 65536 bytes reach it exactly. A
// longer file is cut there, not refused.
constexpr std::size_t kMaxSettingsFileBytes = 64 * 1024 * 1024;

// Nothing means the file could not be opened or read; an empty file gives an empty string, which
// callers can tell apart.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    while (in && text.size() < kMaxSettingsFileBytes) {
        // The last read is usually short and sets the fail bit, yet its bytes count: gcount tells
        // how many to append before the loop tests the stream.
        in.read(buffer, sizeof buffer);
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    // Only bad() signals a read error. Testing fail() would reject files read normally to their
    // end.
    if (in.bad()) {
        return std::nullopt;
    }
    return text;
}

// The error_code overload keeps a missing or unreadable path from throwing; such a path simply
// counts as no directory. Exists works the same way.
bool IsDirectory(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

bool Exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The flag matters only for a path that really is relative; an absolute one is used as written
// even when marked relative.
std::filesystem::path ResolveProfilePath(const std::filesystem::path& dataDir, std::string_view path, bool relative) {
    const std::filesystem::path p{std::string(path)};
    return relative && p.is_relative() ? dataDir / p : p;
}

// Tells a pref that is absent from one set to an empty string; callers for which both mean "unset"
// test for both.
std::optional<std::string> Pref(const PrefsMap& prefs, const std::string& name) {
    const auto it = prefs.find(name);
    if (it == prefs.end()) {
        return std::nullopt;
    }
    return it->second;
}

// The server folder a server key's prefs name: directory-rel with [ProfD], else directory.
std::optional<std::filesystem::path> ServerDir(const PrefsMap& prefs, const std::string& server,
                                               const std::filesystem::path& profileDir) {
    // "[ProfD]Mail/x" becomes profileDir/Mail/x, which stays right when the profile has been
    // moved. A value without that prefix falls through to the plain directory pref.
    if (const auto rel = Pref(prefs, "mail.server." + server + ".directory-rel")) {
        constexpr std::string_view kProfD = "[ProfD]";
        if (StartsWith(*rel, kProfD)) {
            return profileDir / std::filesystem::path(rel->substr(kProfD.size()));
        }
    }
    if (const auto dir = Pref(prefs, "mail.server." + server + ".directory")) {
        if (!dir->empty()) {
            return std::filesystem::path(*dir);
        }
    }
    return std::nullopt;
}

// The key of the server a folder URI ("mailbox://user@host/Sent") belongs to: the server whose
// userName and hostname match; nothing when none does.
std::optional<std::string> ServerOfUri(const PrefsMap& prefs, std::string_view uri) {
    const std::size_t scheme = uri.find("://");
    if (scheme == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = uri.substr(scheme + 3);
    const std::string_view authority = rest.substr(0, rest.find('/'));
    const std::size_t at = authority.rfind('@');
    // The parts are decoded only after the split, so an escaped separator is not taken for a real
    // one: "user%40home@host" gives user "user@home" and host "host". Decoding first would change
    // where the URI is cut.
    const std::string user = at == std::string_view::npos ? std::string() : PercentDecode(authority.substr(0, at));
    const std::string host = PercentDecode(at == std::string_view::npos ? authority : authority.substr(at + 1));
    constexpr std::string_view kPrefix = "mail.server.";
    constexpr std::string_view kHostname = ".hostname";
    // The map is sorted, so the keys with this prefix lie side by side and the loop can stop at
    // the first one without it.
    for (auto it = prefs.lower_bound(kPrefix); it != prefs.end() && StartsWith(it->first, kPrefix); ++it) {
        const std::string_view key = it->first;
        // The length test comes first: it keeps the subtractions from wrapping and rules out an
        // empty server key. In "mail.server.server1.hostname", 28 - 12 - 9 leaves the 7 characters
        // of "server1".
        if (key.size() <= kPrefix.size() + kHostname.size() || key.substr(key.size() - kHostname.size()) != kHostname) {
            continue;
        }
        const std::string server(key.substr(kPrefix.size(), key.size() - kPrefix.size() - kHostname.size()));
        // A dot left in the middle means a longer pref name, not a server's own hostname. The host
        // is compared exactly, case included.
        if (server.find('.') != std::string::npos || it->second != host) {
            continue;
        }
        // A server without a userName counts as having an empty one, so it matches a URI that
        // names no user. If several servers match, the first in key order is returned.
        const std::string name = Pref(prefs, "mail.server." + server + ".userName").value_or("");
        if (name == user) {
            return server;
        }
    }
    return std::nullopt;
}

// The server whose folders hold an account's Inbox. A POP3 server deferred to another account
// (Thunderbird's "Global Inbox") delivers into that account's Inbox and leaves its own empty; that
// account's server may be deferred in turn. Nothing, with the pref named in `error`, when the chain
// names an account that does not exist or comes back to a server met before.
std::optional<std::string> InboxServer(const PrefsMap& prefs, std::string server, std::string& error) {
    // Holds each server visited, the starting one included. Every round must add a new one, so the
    // walk ends. If server2 defers to account1, whose server1 is not deferred, the result is
    // server1.
    std::vector<std::string> met{server};
    for (;;) {
        const std::string pref = "mail.server." + server + ".deferred_to_account";
        const std::optional<std::string> account = Pref(prefs, pref);
        if (!account || account->empty()) {
            return server;
        }
        const std::optional<std::string> next = Pref(prefs, "mail.account." + *account + ".server");
        if (!next || next->empty()) {
            error = pref + " names the account \"" + *account + "\", which does not exist";
            return std::nullopt;
        }
        if (std::find(met.begin(), met.end(), *next) != met.end()) {
            error = pref + " names the account \"" + *account + "\", whose Inbox is deferred back to it (a loop)";
            return std::nullopt;
        }
        met.push_back(*next);
        server = *next;
    }
}

// The first name that exists as a folder, else the first whose summary (.msf) exists: an IMAP folder
// without offline copies has only its summary.
std::filesystem::path FirstExisting(const std::filesystem::path& dir, std::initializer_list<const char*> names) {
    // Two passes, so a real folder under any of the names beats a summary under an earlier one:
    // with "INBOX" and "Inbox.msf" present, the answer is "INBOX".
    for (const char* name : names) {
        if (Exists(dir / name)) {
            return dir / name;
        }
    }
    for (const char* name : names) {
        if (Exists(dir / (std::string(name) + ".msf"))) {
            return dir / name;
        }
    }
    // Neither pass found anything, so the path returned does not exist under either form. The list
    // must not be empty, or this reads past its end.
    return dir / *names.begin();
}

// The items of a comma-separated pref ("account1,account2"), blanks trimmed, empty ones dropped.
std::vector<std::string> ListPref(const PrefsMap& prefs, const std::string& name) {
    std::vector<std::string> items;
    // Needs a name of its own: `rest` and the items are views into it, and a temporary would be
    // gone before the loop.
    const std::string all = Pref(prefs, name).value_or("");
    std::string_view rest = all;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = Trim(rest.substr(0, comma));
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        if (!item.empty()) {
            items.emplace_back(item);
        }
    }
    return items;
}

// Changes A to Z only, whatever the locale, so the bytes of UTF-8 sequences stay intact.
std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Every identity's address of the accounts Thunderbird lists, the default account's first: mail
// from any of them in any folder of the profile is the user's own (a Local Folders account has no
// identity of its own, and holds the mail of the accounts deferred to it).
std::vector<std::string> IdentityAddresses(const PrefsMap& prefs, const std::string& defaultAccount) {
    std::vector<std::string> accounts = ListPref(prefs, "mail.accountmanager.accounts");
    // Removing and then inserting puts the default account first without listing it twice, and
    // includes it even if the list lacks it: account2 with "account1,account2" gives account2,
    // account1.
    accounts.erase(std::remove(accounts.begin(), accounts.end(), defaultAccount), accounts.end());
    accounts.insert(accounts.begin(), defaultAccount);
    std::vector<std::string> addresses;
    std::vector<std::string> folded;
    for (const std::string& account : accounts) {
        for (const std::string& identity : ListPref(prefs, "mail.account." + account + ".identities")) {
            // Trim returns a view into a temporary; the string copies it within the same
            // expression, before the temporary goes.
            const std::string address(Trim(Pref(prefs, "mail.identity." + identity + ".useremail").value_or("")));
            if (address.empty() || address.find('@') == std::string::npos) {
                continue;
            }
            std::string key = LowerAscii(address);
            // Addresses that differ only in ASCII case count as one; the spelling met first is the
            // one returned.
            if (std::find(folded.begin(), folded.end(), key) == folded.end()) {
                folded.push_back(std::move(key));
                addresses.push_back(address);
            }
        }
    }
    return addresses;
}

} // namespace

// Handles both kinds of section in one pass and ignores others. As in InstallFor, an entry starts
// when the section name differs from the last one's, so a header without keys produces none.
ProfilesIni ParseProfilesIni(std::string_view text) {
    ProfilesIni ini;
    ForEachIniLine(text, [&](std::string_view section, std::string_view key, std::string_view value) {
        if (StartsWith(section, "Install")) {
            ParseInstallSection(section, key, value, ini.installs);
            return;
        }
        if (!StartsWith(section, "Profile")) {
            return;
        }
        if (ini.profiles.empty() || ini.profiles.back().section != section) {
            ini.profiles.push_back(IniProfile{std::string(section), {}, {}, true, false});
        }
        IniProfile& profile = ini.profiles.back();
        if (key == "Name") {
            profile.name = std::string(value);
        } else if (key == "Path") {
            profile.path = std::string(value);
        } else if (key == "IsRelative") {
            // Anything but "0" means relative, while Default must be exactly "1": an odd value
            // leaves each flag at its usual setting.
            profile.isRelative = value != "0";
        } else if (key == "Default") {
            profile.isDefault = value == "1";
        }
    });
    return ini;
}

// Unlike ParseProfilesIni, this tests no name prefix: every section with a key counts as an
// installation.
InstallsIni ParseInstallsIni(std::string_view text) {
    InstallsIni ini;
    ForEachIniLine(text, [&](std::string_view section, std::string_view key, std::string_view value) {
        ParseInstallSection(section, key, value, ini.installs);
    });
    return ini;
}

PrefsMap ParsePrefsJs(std::string_view text) {
    PrefsMap prefs;
    PrefsReader(text).Read(prefs);
    return prefs;
}

// A missing profiles.ini is treated as an empty one, since installs.ini alone may still lead to a
// profile. A candidate must be an existing directory, so a stale entry is passed over and the
// search goes on.
std::optional<std::filesystem::path> FindDefaultProfile(const std::filesystem::path& dataDir) {
    const std::optional<std::string> profilesText = ReadSmallFile(dataDir / "profiles.ini");
    const ProfilesIni profiles = ParseProfilesIni(profilesText.value_or(""));
    // An install section has no IsRelative of its own, so the flag is borrowed from the profile
    // with the same path text; without such a profile the path is taken as relative.
    auto relativeOf = [&](std::string_view path) {
        for (const IniProfile& profile : profiles.profiles) {
            if (profile.path == path) {
                return profile.isRelative;
            }
        }
        return true;
    };
    std::vector<IniInstall> installs;
    if (const auto installsText = ReadSmallFile(dataDir / "installs.ini")) {
        installs = ParseInstallsIni(*installsText).installs;
    }
    // Appended after those of installs.ini, because the loop below returns the first match and
    // this order is the precedence.
    installs.insert(installs.end(), profiles.installs.begin(), profiles.installs.end());
    for (const IniInstall& install : installs) {
        if (install.defaultPath.empty()) {
            continue;
        }
        const std::filesystem::path dir =
            ResolveProfilePath(dataDir, install.defaultPath, relativeOf(install.defaultPath));
        if (IsDirectory(dir)) {
            return dir;
        }
    }
    for (const IniProfile& profile : profiles.profiles) {
        if (profile.isDefault && !profile.path.empty()) {
            const std::filesystem::path dir = ResolveProfilePath(dataDir, profile.path, profile.isRelative);
            if (IsDirectory(dir)) {
                return dir;
            }
        }
    }
    // A sole profile is accepted without a Default mark; with several unmarked ones, none is
    // guessed.
    if (profiles.profiles.size() == 1 && !profiles.profiles.front().path.empty()) {
        const IniProfile& only = profiles.profiles.front();
        const std::filesystem::path dir = ResolveProfilePath(dataDir, only.path, only.isRelative);
        if (IsDirectory(dir)) {
            return dir;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> FolderUriToPath(std::string_view uri, const std::filesystem::path& serverDir) {
    const std::size_t scheme = uri.find("://");
    if (scheme == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = uri.substr(scheme + 3);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    // The user and host are dropped unread: the caller must already have matched the URI to
    // `serverDir`.
    rest.remove_prefix(slash + 1);
    std::vector<std::string> parts;
    while (!rest.empty()) {
        const std::size_t next = rest.find('/');
        // Split first, decode second: "a%2Fb" stays one part containing a slash and is rejected
        // below, where decoding first would turn it into two folders.
        const std::string part = PercentDecode(rest.substr(0, next));
        rest.remove_prefix(next == std::string_view::npos ? rest.size() : next + 1);
        // Doubled and trailing slashes give empty parts, which add no level to the path.
        if (part.empty()) {
            continue;
        }
        // Never leave the server folder: an escaped "/" inside a name would climb out of it.
        if (part == "." || part == ".." || part.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
            return std::nullopt;
        }
        parts.push_back(part);
    }
    if (parts.empty()) {
        return std::nullopt;
    }
    std::filesystem::path path = serverDir;
    // Subfolders live in a ".sbd" directory beside their parent, so all parts but the last get the
    // suffix: "A/B/C" becomes A.sbd/B.sbd/C.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        path /= parts[i] + ".sbd";
    }
    path /= parts.back();
    return path;
}

// `error` is written only when the deferral chain fails. The other ways to return nothing leave it
// untouched, so a caller should pass it in empty to tell them apart.
std::optional<ThunderbirdAccount> ReadDefaultAccount(const std::filesystem::path& profileDir, std::string* error) {
    const std::optional<std::string> text = ReadSmallFile(profileDir / "prefs.js");
    if (!text) {
        return std::nullopt;
    }
    const PrefsMap prefs = ParsePrefsJs(*text);
    std::optional<std::string> account = Pref(prefs, "mail.accountmanager.defaultaccount");
    if (!account || account->empty()) {
        // Without a default, Thunderbird takes the first account of its list.
        const std::string accounts = Pref(prefs, "mail.accountmanager.accounts").value_or("");
        account = std::string(Trim(std::string_view(accounts).substr(0, accounts.find(','))));
        if (account->empty()) {
            return std::nullopt;
        }
    }
    const std::optional<std::string> server = Pref(prefs, "mail.account." + *account + ".server");
    if (!server || server->empty()) {
        return std::nullopt;
    }
    // Required even when the Inbox turns out to be on another server, because the Sent folder is
    // looked for here first.
    const std::optional<std::filesystem::path> serverDir = ServerDir(prefs, *server, profileDir);
    if (!serverDir) {
        return std::nullopt;
    }
    std::string deferral;
    const std::optional<std::string> inboxServer = InboxServer(prefs, *server, deferral);
    if (!inboxServer) {
        if (error != nullptr) {
            *error = std::move(deferral);
        }
        return std::nullopt;
    }
    const std::optional<std::filesystem::path> inboxDir =
        *inboxServer == *server ? serverDir : ServerDir(prefs, *inboxServer, profileDir);
    if (!inboxDir) {
        return std::nullopt;
    }
    ThunderbirdAccount result;
    result.serverDir = *serverDir;
    result.folderRoot = *inboxDir;
    result.identities = IdentityAddresses(prefs, *account);
    if (const std::optional<std::string> virtualText = ReadSmallFile(profileDir / "virtualFolders.dat")) {
        for (const std::string& uri : ParseVirtualFolderUris(*virtualText)) {
            // A URI that matches no server gives nothing, which compares unequal to any key, so it
            // is skipped along with those of other servers. That makes `inboxDir` the right base
            // for the rest.
            if (ServerOfUri(prefs, uri) == *inboxServer) {
                if (const auto path = FolderUriToPath(uri, *inboxDir)) {
                    result.virtualFolders.push_back(*path);
                }
            }
        }
    }
    // Describes the server that holds the Inbox, which for a deferred account is not its own;
    // `ownMaildir` below keeps the other answer. Without the pref, the store counts as not
    // maildir.
    result.maildirStore = Pref(prefs, "mail.server." + *inboxServer + ".storeContractID").value_or("") ==
                          "@mozilla.org/msgstore/maildirstore;1";
    result.inbox = FirstExisting(*inboxDir, {"Inbox", "INBOX"});
    const bool ownMaildir = Pref(prefs, "mail.server." + *server + ".storeContractID").value_or("") ==
                            "@mozilla.org/msgstore/maildirstore;1";

    // Without an fcc_folder the Sent folder is the server's own; a deferred server that has none uses
    // the one beside the Inbox it delivers into.
    result.sent = *serverDir / "Sent";
    // The summary is checked too, as a Sent folder may have only that. The store kinds must agree
    // because the result has a single maildirStore flag for both folders.
    if (*inboxServer != *server && !Exists(result.sent) && !Exists(result.sent.string() + ".msf") &&
        ownMaildir == result.maildirStore) {
        result.sent = *inboxDir / "Sent";
    }
    const std::string identities = Pref(prefs, "mail.account." + *account + ".identities").value_or("");
    // Only the first identity's fcc_folder is consulted, although the addresses were gathered from
    // all of the listed accounts' identities.
    const std::string identity(Trim(std::string_view(identities).substr(0, identities.find(','))));
    if (!identity.empty()) {
        if (const auto fcc = Pref(prefs, "mail.identity." + identity + ".fcc_folder"); fcc && !fcc->empty()) {
            // The Sent folder may live on another server (Local Folders); its own folder then holds it.
            std::filesystem::path base = *serverDir;
            bool maildir = ownMaildir;
            // When the URI matches no server, or the matching one has no directory, base and store
            // kind stay those of the account's own server.
            if (const auto other = ServerOfUri(prefs, *fcc); other && *other != *server) {
                if (const auto otherDir = ServerDir(prefs, *other, profileDir)) {
                    base = *otherDir;
                    maildir = Pref(prefs, "mail.server." + *other + ".storeContractID").value_or("") ==
                              "@mozilla.org/msgstore/maildirstore;1";
                }
            }
            // A Sent folder of the other store kind could not be described by the one flag, so it
            // is passed over. In that case, and when the URI yields no path, the Sent folder
            // chosen above stands.
            if (maildir == result.maildirStore) {
                if (const auto path = FolderUriToPath(*fcc, base)) {
                    result.sent = *path;
                }
            }
        }
    }
    return result;
}

} // namespace mailstore
