// SPDX-License-Identifier: GPL-3.0-or-later
// Counting one message into the period and contact lists of a run.
#include "core/TallyTables.h"

#include <algorithm>
#include <functional>

#include <xxhash.h>

TallyTables g_tallies;

namespace {

// The key fields of the type, every other field 0.
SystemTime KeyFieldsOf(AnalysisType type, const SystemTime& fields) {
    SystemTime key;
    key.wYear = fields.wYear;
    if (type == ANALYSE_BY_MONTH || type == ANALYSE_BY_DAY || type == ANALYSE_BY_HOUR) {
        key.wMonth = fields.wMonth;
    }
    if (type == ANALYSE_BY_DAY || type == ANALYSE_BY_HOUR) {
        key.wDay = fields.wDay;
    }
    if (type == ANALYSE_BY_HOUR) {
        key.wHour = fields.wHour;
    }
    return key;
}

// Contact texts are held at kMailTextMaxUnits units like every mail string, so a longer text counts
// under its cut form (the same cut as FitMailText, without a copy).
std::u16string_view FittedView(std::u16string_view text) {
    if (text.size() <= kMailTextMaxUnits) {
        return text;
    }
    std::size_t length = kMailTextMaxUnits;
    if (text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) {
        --length;
    }
    return text.substr(0, length);
}

// Shared by the counting side and the const readers.
template <typename Tables>
auto ListFor(Tables& tables, AnalysisType type, MailDirection direction) -> decltype(&tables.yearSent) {
    const bool sent = direction == MAIL_SENT;
    switch (type) {
    case ANALYSE_BY_YEAR:
        return sent ? &tables.yearSent : &tables.yearReceived;
    case ANALYSE_BY_MONTH:
        return sent ? &tables.monthSent : &tables.monthReceived;
    case ANALYSE_BY_DAY:
        return sent ? &tables.daySent : &tables.dayReceived;
    case ANALYSE_BY_HOUR:
        return sent ? &tables.hourSent : &tables.hourReceived;
    default:
        return nullptr;
    }
}

} // namespace

std::uint64_t PackPeriodKey(AnalysisType type, const SystemTime& fields) {
    if (type != ANALYSE_BY_YEAR && type != ANALYSE_BY_MONTH && type != ANALYSE_BY_DAY && type != ANALYSE_BY_HOUR) {
        return 0;
    }
    const SystemTime key = KeyFieldsOf(type, fields);
    return std::uint64_t{key.wYear} << 48 | std::uint64_t{key.wMonth} << 32 | std::uint64_t{key.wDay} << 16 |
           std::uint64_t{key.wHour};
}

PeriodTally* PeriodList::Find(const SystemTime& fields) {
    const auto found = m_index.find(PackPeriodKey(m_type, fields));
    return found == m_index.end() ? nullptr : &m_records[found->second];
}

const PeriodTally* PeriodList::Find(const SystemTime& fields) const {
    const auto found = m_index.find(PackPeriodKey(m_type, fields));
    return found == m_index.end() ? nullptr : &m_records[found->second];
}

PeriodTally& PeriodList::Append(const SystemTime& fields, bool keepAllFields) {
    m_index.emplace(PackPeriodKey(m_type, fields), static_cast<std::uint32_t>(m_records.size()));
    PeriodTally& record = m_records.emplace_back();
    record.time = keepAllFields ? fields : KeyFieldsOf(m_type, fields);
    return record;
}

void PeriodList::Clear() {
    // Swapping with empty containers gives their memory back, not just their elements.
    std::vector<PeriodTally>().swap(m_records);
    std::unordered_map<std::uint64_t, std::uint32_t>().swap(m_index);
}

std::uint32_t ContactList::HashOf(std::u16string_view address) {
    // XXH3 rather than std::hash: receiver texts run long, and every message of a walk hashes one.
    return static_cast<std::uint32_t>(XXH3_64bits(address.data(), address.size() * sizeof(char16_t)));
}

ContactTally* ContactList::Find(std::u16string_view address) {
    if (m_slots.empty()) {
        return nullptr;
    }
    const std::uint32_t hash = HashOf(address);
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const Slot& slot = m_slots[at];
        if (slot.record == 0) {
            return nullptr;
        }
        if (slot.hash == hash && m_records[slot.record - 1].address == address) {
            return &m_records[slot.record - 1];
        }
    }
}

void ContactList::Grow() {
    std::vector<Slot> slots(std::max<std::size_t>(16, 2 * m_slots.size()));
    const std::size_t mask = slots.size() - 1;
    for (const Slot& slot : m_slots) {
        if (slot.record != 0) {
            std::size_t at = slot.hash & mask;
            while (slots[at].record != 0) {
                at = (at + 1) & mask;
            }
            slots[at] = slot;
        }
    }
    m_slots.swap(slots);
}

ContactTally& ContactList::Append(std::u16string_view address, std::u16string_view name) {
    if (2 * (m_records.size() + 1) > m_slots.size()) {
        Grow();
    }
    ContactTally& record = m_records.emplace_back();
    record.address.assign(address);
    record.name.assign(name);
    const std::uint32_t hash = HashOf(address);
    const std::size_t mask = m_slots.size() - 1;
    std::size_t at = hash & mask;
    while (m_slots[at].record != 0) {
        at = (at + 1) & mask;
    }
    m_slots[at] = Slot{static_cast<std::uint32_t>(m_records.size()), hash};
    return record;
}

void ContactList::Clear() {
    // Swapping with empty containers gives their memory back, not just their elements.
    std::vector<Slot>().swap(m_slots);
    std::deque<ContactTally>().swap(m_records);
}

const PeriodList& TallyTables::SentList(AnalysisType type) const {
    static const PeriodList kNone{0};
    const PeriodList* list = ListFor(*this, type, MAIL_SENT);
    return list ? *list : kNone;
}

const PeriodList& TallyTables::ReceivedList(AnalysisType type) const {
    static const PeriodList kNone{0};
    const PeriodList* list = ListFor(*this, type, MAIL_RECEIVED);
    return list ? *list : kNone;
}

void TallyContact(const MailRecord& mail) {
    if (mail.direction == MAIL_SENT) {
        const std::u16string_view key = FittedView(mail.receiverName);
        if (ContactTally* record = g_tallies.receivers.Find(key)) {
            ++record->count;
        } else {
            g_tallies.receivers.Append(key, {}).count = 1;
        }
        return;
    }
    const std::u16string_view key = FittedView(mail.senderAddress);
    if (ContactTally* record = g_tallies.senders.Find(key)) {
        ++record->count;
    } else {
        // A sender keeps the name of the first mail met from its address.
        g_tallies.senders.Append(key, FittedView(mail.senderName)).count = 1;
    }
}

int TallyMail(AnalysisType type, const MailRecord& mail) {
    if ((mail.direction != MAIL_SENT && mail.direction != MAIL_RECEIVED) || type == 0) {
        return 1;
    }
    SystemTime fields;
    const bool hasFields = InstantToFields(mail.time, fields);
    // Contacts are counted before the type is looked at, so an unknown non-zero type still counts them.
    TallyContact(mail);
    PeriodList* list = ListFor(g_tallies, type, mail.direction);
    // An instant past the last representable year has no period to count into.
    if (list == nullptr || !hasFields) {
        return 1;
    }
    if (PeriodTally* record = list->Find(fields)) {
        ++(mail.direction == MAIL_SENT ? record->sent : record->received);
        return 0;
    }
    const bool sent = mail.direction == MAIL_SENT;
    // The yearly list of sent mail keeps every field of the first mail met, as its readers expect.
    PeriodTally& record = list->Append(fields, sent && type == ANALYSE_BY_YEAR);
    (sent ? record.sent : record.received) = 1;
    return 0;
}

void ResetTallies() {
    for (PeriodList* list :
         {&g_tallies.yearSent, &g_tallies.yearReceived, &g_tallies.monthSent, &g_tallies.monthReceived,
          &g_tallies.daySent, &g_tallies.dayReceived, &g_tallies.hourSent, &g_tallies.hourReceived}) {
        list->Clear();
    }
    g_tallies.senders.Clear();
    g_tallies.receivers.Clear();
}

namespace {

// The first instant of the period of a packed key.
FileTime FirstInstantOf(AnalysisType type, std::uint64_t packed) {
    SystemTime fields;
    fields.wYear = static_cast<std::uint16_t>(packed >> 48);
    fields.wMonth = type == ANALYSE_BY_YEAR ? 1 : static_cast<std::uint16_t>(packed >> 32);
    fields.wDay = type == ANALYSE_BY_YEAR || type == ANALYSE_BY_MONTH ? 1 : static_cast<std::uint16_t>(packed >> 16);
    fields.wHour = type == ANALYSE_BY_HOUR ? static_cast<std::uint16_t>(packed) : 0;
    FileTime instant = 0;
    return FieldsToInstant(fields, instant) ? instant : 0;
}

} // namespace

void WholeRangeOf(AnalysisType type, const PeriodList& sent, const PeriodList& received, FileTime& start,
                  FileTime& end) {
    std::uint64_t earliest = ~std::uint64_t{0};
    std::uint64_t latest = 0;
    bool any = false;
    for (const PeriodList* list : {&sent, &received}) {
        for (const PeriodTally& tally : *list) {
            const std::uint64_t packed = PackPeriodKey(type, tally.time);
            earliest = packed < earliest ? packed : earliest;
            latest = packed > latest ? packed : latest;
            any = true;
        }
    }
    if (any) {
        start = FirstInstantOf(type, earliest);
        end = FirstInstantOf(type, latest);
    }
}
