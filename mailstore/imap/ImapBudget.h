// SPDX-License-Identifier: GPL-3.0-or-later
// Bounds on what the answer to one IMAP command may hold, so that a server (or, before STARTTLS,
// anyone on the path) that streams responses without end costs a bounded amount of memory and time:
// the capability names kept, and the bytes of the responses around one command's tagged answer.
// Pure functions on parsed responses; fuzzed with the response parser.
#pragma once

#include "mailstore/imap/ImapResponse.h"

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace mailstore {

// The capability names kept of one server: real servers offer a few dozen.
constexpr std::size_t kMaxImapCapabilities = 500;
// A longer name is no capability anyone looks for; it is not kept (but still counted).
constexpr std::size_t kMaxImapCapabilityLength = 256;
// The bytes of the responses to one command other than its tagged answer: a plain SEARCH of a
// million UIDs or a LIST of a hundred thousand folders takes a few MiB. A streamed FETCH counts only
// the responses that are not the messages it asked for.
constexpr std::size_t kMaxImapUntaggedBytes = 32 * 1024 * 1024;

// Counts the responses of one command that are not its tagged answer.
class ImapAnswerBudget {
public:
    explicit ImapAnswerBudget(std::size_t maxBytes = kMaxImapUntaggedBytes) : m_max(maxBytes) {}
    // Adds one response of `length` bytes; false once the total is above the bound.
    bool Take(std::size_t length) {
        m_spent += length;
        return m_spent <= m_max;
    }
    std::size_t Spent() const { return m_spent; }
    std::size_t Max() const { return m_max; }

private:
    std::size_t m_max;
    std::size_t m_spent = 0;
};

// Adds the names of a CAPABILITY response (its values) to `names`, upper-cased; false when the names
// seen would be more than kMaxImapCapabilities.
bool AddImapCapabilities(const ImapResponse& response, std::set<std::string>& names);
// The same for the text of a "[CAPABILITY ...]" response code (true when the code is another one).
bool AddImapCapabilityCode(std::string_view code, std::set<std::string>& names);

// What the user is told when a bound is passed: "the server sent more than WHAT in answer to
// COMMAND", the command given by its name only (never its arguments, which may hold a secret).
std::string DescribeImapBound(std::string_view what, std::string_view command);
// "32 MiB" for the byte budget.
std::string DescribeImapBytes(std::size_t bytes);
// The name of a command line for DescribeImapBound: its first word, both words of a "UID" command.
std::string ImapCommandName(std::string_view command);

} // namespace mailstore
