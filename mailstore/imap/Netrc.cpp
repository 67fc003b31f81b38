// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a password for a host and login out of ~/.netrc text.
#include "mailstore/imap/Netrc.h"

#include <vector>

namespace mailstore {

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

class Tokens {
public:
    explicit Tokens(std::string_view text) : m_s(text) {}

    bool Next(std::string& token) {
        token.clear();
        while (m_pos < m_s.size() && IsSpace(m_s[m_pos])) {
            ++m_pos;
        }
        if (m_pos >= m_s.size()) {
            return false;
        }
        if (m_s[m_pos] == '"') {
            ++m_pos;
            while (m_pos < m_s.size() && m_s[m_pos] != '"') {
                if (m_s[m_pos] == '\\' && m_pos + 1 < m_s.size()) {
                    ++m_pos;
                }
                token.push_back(m_s[m_pos++]);
            }
            ++m_pos;
            return true;
        }
        while (m_pos < m_s.size() && !IsSpace(m_s[m_pos])) {
            token.push_back(m_s[m_pos++]);
        }
        return true;
    }

    // A macro definition runs to the next empty line.
    void SkipMacro() {
        const std::size_t end = m_s.find("\n\n", m_pos);
        m_pos = end == std::string_view::npos ? m_s.size() : end + 2;
    }

private:
    std::string_view m_s;
    std::size_t m_pos = 0;
};

struct Entry {
    bool isDefault = false;
    std::string machine;
    std::optional<std::string> login;
    std::optional<std::string> password;
};

} // namespace

std::optional<std::string> FindNetrcPassword(std::string_view netrc, std::string_view host, std::string_view user) {
    std::vector<Entry> entries;
    Tokens tokens(netrc);
    std::string token;
    std::string value;
    while (tokens.Next(token)) {
        if (token == "machine") {
            entries.emplace_back();
            if (tokens.Next(value)) {
                entries.back().machine = value;
            }
        } else if (token == "default") {
            entries.emplace_back();
            entries.back().isDefault = true;
        } else if (token == "macdef") {
            tokens.Next(value);
            tokens.SkipMacro();
        } else if (token == "login" || token == "password" || token == "account" || token == "port") {
            if (!tokens.Next(value) || entries.empty()) {
                continue;
            }
            if (token == "login") {
                entries.back().login = value;
            } else if (token == "password") {
                entries.back().password = value;
            }
        }
    }
    for (const bool wantDefault : {false, true}) {
        for (const Entry& entry : entries) {
            if (entry.isDefault != wantDefault || (!wantDefault && entry.machine != host)) {
                continue;
            }
            if (entry.login && *entry.login != user) {
                continue;
            }
            if (entry.password) {
                return entry.password;
            }
        }
    }
    return std::nullopt;
}

} // namespace mailstore
