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
    const auto [it, inserted] = m_index.try_emplace(std::u16string(key), m_entries.size());
    if (inserted) {
        m_entries.push_back(InsightEntry{std::u16string(key), std::u16string(label), 0});
    }
    InsightEntry& entry = m_entries[it->second];
    if (entry.label.empty() && !label.empty()) {
        entry.label = label;
    }
    ++entry.count;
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
        top.push_back(m_entries[order[i]]);
        if (top.back().label.empty()) {
            top.back().label = top.back().key;
        }
    }
    return top;
}

void InsightCounter::Clear() {
    m_entries.clear();
    m_entries.shrink_to_fit();
    m_index.clear();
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

std::u16string DomainOf(std::u16string_view address) {
    const std::size_t at = address.rfind(u'@');
    if (at == std::u16string_view::npos || at + 1 >= address.size()) {
        return {};
    }
    std::u16string domain = LowerAscii(address.substr(at + 1));
    // A trailing dot names the same domain.
    while (!domain.empty() && domain.back() == u'.') {
        domain.pop_back();
    }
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
        const std::u16string domain = DomainOf(mail.senderAddress);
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
