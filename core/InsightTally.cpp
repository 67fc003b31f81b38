// SPDX-License-Identifier: GPL-3.0-or-later
// Counting the extended tally.
#include "core/InsightTally.h"

#include <algorithm>
#include <ctime>
#include <numeric>

InsightTally g_insights;
std::atomic<int> g_bInsights{0};
bool g_bInsightRun = false;

void InsightCounter::Add(std::u16string_view key, std::u16string_view label) {
    if (key.empty()) {
        return;
    }
    ContactTally* entry = m_entries.Find(key);
    if (entry == nullptr) {
        entry = &m_entries.Append(key, label);
    } else if (entry->name.empty() && !label.empty()) {
        entry->name = label;
    }
    ++entry->count;
}

std::vector<InsightEntry> InsightCounter::Top(std::size_t limit) const {
    std::vector<std::size_t> order(m_entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const std::size_t shown = std::min(limit, order.size());
    // Stable on the first-met position: equal counts keep the order they were met in.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
                      [&](std::size_t a, std::size_t b) {
                          if (m_entries[a].count != m_entries[b].count) {
                              return m_entries[a].count > m_entries[b].count;
                          }
                          return a < b;
                      });
    std::vector<InsightEntry> top;
    top.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) {
        const ContactTally& entry = m_entries[order[i]];
        top.push_back(InsightEntry{entry.address, entry.name.empty() ? entry.address : entry.name, entry.count});
    }
    return top;
}

void InsightCounter::Clear() {
    m_entries.Clear();
}

void InsightTally::Clear() {
    recipients.Clear();
    recipientDomains.Clear();
    senderDomains.Clear();
    identities.Clear();
    sentByWeekHour = {};
    receivedByWeekHour = {};
    years.clear();
    days.clear();
    firstMailUtc = 0;
    lastMailUtc = 0;
    sent = 0;
    received = 0;
}

std::u16string LowerAscii(std::u16string_view text) {
    std::u16string lower(text);
    for (char16_t& unit : lower) {
        if (unit >= u'A' && unit <= u'Z') {
            unit = static_cast<char16_t>(unit + 32);
        }
    }
    return lower;
}

namespace {

// DomainOf into a buffer the caller keeps, so that counting a message allocates nothing.
void DomainInto(std::u16string_view address, std::u16string& domain) {
    domain.clear();
    const std::size_t at = address.rfind(u'@');
    if (at == std::u16string_view::npos || at + 1 >= address.size()) {
        return;
    }
    for (const char16_t unit : address.substr(at + 1)) {
        domain.push_back(unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit);
    }
    // A trailing dot names the same domain.
    while (!domain.empty() && domain.back() == u'.') {
        domain.pop_back();
    }
}

} // namespace

std::u16string DomainOf(std::u16string_view address) {
    std::u16string domain;
    DomainInto(address, domain);
    return domain;
}

bool UtcToLocalFields(FileTime utc, SystemTime& fields) {
    if (utc < kUnixEpochTicks) {
        return false;
    }
    const std::time_t seconds = static_cast<std::time_t>((utc - kUnixEpochTicks) / kTicksPerSecond);
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) {
        return false;
    }
    fields = MakeSystemTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                            local.tm_sec);
    fields.wDayOfWeek = static_cast<std::uint16_t>(local.tm_wday);
    return true;
}

void TallyInsight(InsightTally& tally, const MailRecord& mail, const InsightMail& extra) {
    const bool sent = mail.direction == MAIL_SENT;
    if (sent) {
        ++tally.sent;
        tally.identities.Add(LowerAscii(mail.senderAddress), mail.senderName);
        // Each address and each domain once per mail, whether it stands in To: or Cc: or twice.
        std::vector<std::u16string> seenAddresses;
        std::vector<std::u16string> seenDomains;
        for (const mailstore::RecipientText& recipient : extra.recipients) {
            std::u16string key = LowerAscii(recipient.address);
            if (key.empty() || std::find(seenAddresses.begin(), seenAddresses.end(), key) != seenAddresses.end()) {
                continue;
            }
            tally.recipients.Add(key, recipient.name);
            std::u16string domain = DomainOf(key);
            if (!domain.empty() && std::find(seenDomains.begin(), seenDomains.end(), domain) == seenDomains.end()) {
                tally.recipientDomains.Add(domain, domain);
                seenDomains.push_back(std::move(domain));
            }
            seenAddresses.push_back(std::move(key));
        }
    } else {
        ++tally.received;
        thread_local std::u16string domain;
        DomainInto(mail.senderAddress, domain);
        tally.senderDomains.Add(domain, domain);
    }

    SystemTime local;
    if (extra.utcTime == 0 || !UtcToLocalFields(extra.utcTime, local)) {
        return;
    }
    tally.firstMailUtc = tally.firstMailUtc == 0 ? extra.utcTime : std::min(tally.firstMailUtc, extra.utcTime);
    tally.lastMailUtc = std::max(tally.lastMailUtc, extra.utcTime);
    WeekHourMatrix& matrix = sent ? tally.sentByWeekHour : tally.receivedByWeekHour;
    ++matrix[local.wDayOfWeek % 7][local.wHour % 24];
    YearCounts& year = tally.years[local.wYear];
    ++(sent ? year.sent : year.received);
    ++tally.days[static_cast<std::uint32_t>(local.wYear) * 10000u + local.wMonth * 100u + local.wDay];
}

std::pair<std::uint32_t, std::int64_t> BusiestDay(const InsightTally& tally) {
    std::pair<std::uint32_t, std::int64_t> best{0, 0};
    for (const auto& [day, count] : tally.days) {
        if (count > best.second || (count == best.second && day < best.first)) {
            best = {day, count};
        }
    }
    return best;
}
