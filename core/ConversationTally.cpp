// SPDX-License-Identifier: GPL-3.0-or-later
// Counting the conversations of a run.
#include "core/ConversationTally.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

ConversationTally g_conversations;

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kUnixEpochSeconds = 11'644'473'600; // 1601-01-01 to 1970-01-01

// 0 for no time and for times a 32-bit count of seconds since 1970 cannot hold.
std::uint32_t UnixSecondsOf(FileTime utc) {
    if (utc == 0) {
        return 0;
    }
    const std::int64_t seconds = static_cast<std::int64_t>(utc) / kTicksPerSecond - kUnixEpochSeconds;
    return seconds > 0 && seconds <= 0xFFFFFFFFll ? static_cast<std::uint32_t>(seconds) : 0;
}

// The value at index (n - 1) / 2 of the sorted delays; the delays are reordered.
std::int64_t LowerMedian(std::vector<std::int64_t>& delays) {
    const auto middle = delays.begin() + static_cast<std::ptrdiff_t>((delays.size() - 1) / 2);
    std::nth_element(delays.begin(), middle, delays.end());
    return *middle;
}

} // namespace

std::uint32_t ConversationTally::SenderIndex(std::u16string_view address, std::u16string_view name) {
    if (address.empty()) {
        return 0;
    }
    // The key is built in a buffer kept between calls: most senders were met before, and this runs
    // for every received message.
    m_key.assign(address);
    for (char16_t& c : m_key) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c + 32);
        }
    }
    ContactTally* known = m_senders.Find(m_key);
    if (known == nullptr) {
        known = &m_senders.Append(m_key, name);
        known->count = static_cast<std::int32_t>(std::min<std::size_t>(m_senders.size(), kSenderMask + 1));
    } else if (known->name.empty() && !name.empty()) {
        known->name = name;
    }
    const auto index = static_cast<std::uint32_t>(known->count);
    // Past the packed field's range the sender is left unnamed rather than taken for another.
    return index <= kSenderMask ? index : 0;
}

void ConversationTally::Add(const ConversationMail& mail) {
    std::uint32_t packed = 0;
    if (mail.sent) {
        packed |= kSent;
    } else {
        packed |= SenderIndex(mail.senderAddress, mail.senderName);
    }
    if (mail.inPeriod) {
        packed |= kInPeriod;
    }
    if (mail.bulk && !mail.sent) {
        packed |= kBulk;
        if (mail.inPeriod) {
            ++m_bulk;
            if (!mail.listId.empty()) {
                const std::u16string id(mail.listId.begin(), mail.listId.end());
                m_lists.Add(id, id);
            }
        }
    }
    m_mails.push_back(Mail{mail.id, mail.repliesTo, UnixSecondsOf(mail.utcTime), packed});
}

ReplyStats ConversationTally::Replies(bool yours, std::size_t top) const {
    // Yours answer received mail; theirs answer sent mail. The originals of one direction, sorted by
    // id and, among equal ids, by walk order, so that the first one met is the one found.
    const std::uint32_t originalSent = yours ? 0 : kSent;
    std::vector<std::uint32_t> originals;
    for (std::uint32_t i = 0; i < m_mails.size(); ++i) {
        if (m_mails[i].id != 0 && (m_mails[i].packed & kSent) == originalSent) {
            originals.push_back(i);
        }
    }
    std::sort(originals.begin(), originals.end(), [&](std::uint32_t a, std::uint32_t b) {
        return m_mails[a].id != m_mails[b].id ? m_mails[a].id < m_mails[b].id : a < b;
    });
    const auto findOriginal = [&](std::uint64_t id) -> const Mail* {
        const auto at =
            std::lower_bound(originals.begin(), originals.end(), id,
                             [&](std::uint32_t index, std::uint64_t key) { return m_mails[index].id < key; });
        return at != originals.end() && m_mails[*at].id == id ? &m_mails[*at] : nullptr;
    };

    ReplyStats stats;
    std::vector<std::int64_t> delays;
    // Per contact, in first-met order: its delays.
    std::vector<std::uint32_t> contactOrder;
    std::unordered_map<std::uint32_t, std::vector<std::int64_t>> contactDelays;
    const std::uint32_t replySent = yours ? kSent : 0;
    for (const Mail& reply : m_mails) {
        if ((reply.packed & kSent) != replySent || (reply.packed & kInPeriod) == 0 || reply.repliesTo == 0) {
            continue;
        }
        const Mail* original = findOriginal(reply.repliesTo);
        // A reply with no time, or one dated before what it answers, has no delay: it is left out.
        if (original == nullptr || reply.unixSeconds == 0 || original->unixSeconds == 0 ||
            reply.unixSeconds < original->unixSeconds) {
            continue;
        }
        const std::int64_t delay = static_cast<std::int64_t>(reply.unixSeconds) - original->unixSeconds;
        delays.push_back(delay);
        const std::uint32_t contact = (yours ? original->packed : reply.packed) & kSenderMask;
        if (contact != 0) {
            auto [at, added] = contactDelays.try_emplace(contact);
            if (added) {
                contactOrder.push_back(contact);
            }
            at->second.push_back(delay);
        }
    }
    stats.count = static_cast<std::int64_t>(delays.size());
    if (!delays.empty()) {
        const auto share = [&](std::int64_t limit) {
            const auto within = std::count_if(delays.begin(), delays.end(), [&](std::int64_t d) { return d <= limit; });
            return static_cast<double>(within) / static_cast<double>(delays.size());
        };
        stats.withinHour = share(3600);
        stats.withinDay = share(86400);
        stats.withinWeek = share(7 * 86400);
        for (const std::int64_t delay : delays) {
            ++stats.byDelay[delay <= 3600 ? 0 : delay <= 86400 ? 1 : delay <= 7 * 86400 ? 2 : 3];
        }
        stats.medianSeconds = LowerMedian(delays);
    }
    std::vector<std::size_t> order(contactOrder.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const std::size_t shown = std::min(top, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
                      [&](std::size_t a, std::size_t b) {
                          const std::size_t countA = contactDelays.at(contactOrder[a]).size();
                          const std::size_t countB = contactDelays.at(contactOrder[b]).size();
                          return countA != countB ? countA > countB : a < b;
                      });
    for (std::size_t i = 0; i < shown; ++i) {
        const std::uint32_t contact = contactOrder[order[i]];
        std::vector<std::int64_t>& own = contactDelays.at(contact);
        const ContactTally& sender = m_senders[contact - 1];
        stats.contacts.push_back(ReplyContact{sender.address, sender.name.empty() ? sender.address : sender.name,
                                              static_cast<std::int64_t>(own.size()), LowerMedian(own)});
    }
    return stats;
}

ConversationSummary ConversationTally::Summarise(std::size_t top) const {
    ConversationSummary summary;
    summary.yourReplies = Replies(true, top);
    summary.theirReplies = Replies(false, top);
    // Received mail of the period that is not bulk and that no sent mail of the store answers.
    std::vector<std::uint64_t> answered;
    for (const Mail& mail : m_mails) {
        if ((mail.packed & kSent) != 0 && mail.repliesTo != 0) {
            answered.push_back(mail.repliesTo);
        }
    }
    std::sort(answered.begin(), answered.end());
    InsightCounter senders;
    for (const Mail& mail : m_mails) {
        if ((mail.packed & (kSent | kBulk)) != 0 || (mail.packed & kInPeriod) == 0) {
            continue;
        }
        if (mail.id != 0 && std::binary_search(answered.begin(), answered.end(), mail.id)) {
            continue;
        }
        ++summary.unanswered;
        if (const std::uint32_t contact = mail.packed & kSenderMask; contact != 0) {
            const ContactTally& sender = m_senders[contact - 1];
            senders.Add(sender.address, sender.name);
        }
    }
    summary.unansweredSenders = senders.Top(top);
    summary.bulk = m_bulk;
    for (const InsightEntry& list : m_lists.Top(top)) {
        summary.lists.push_back(ListCount{list.key, list.count});
    }
    return summary;
}

void ConversationTally::Clear() {
    m_mails.clear();
    m_mails.shrink_to_fit();
    m_senders.Clear();
    m_lists.Clear();
    m_bulk = 0;
}
