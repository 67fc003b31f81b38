// SPDX-License-Identifier: GPL-3.0-or-later
// The tally tables: counts per period and per contact, first-met order, the keys each list compares,
// and the hash index checked against a plain linear search of the same lists.
#include "CoreTestSupport.h"

#include <random>
#include <vector>

namespace {

std::vector<PeriodTally> Records(const PeriodList& list) {
    return {list.begin(), list.end()};
}

std::vector<ContactTally> Records(const ContactList& list) {
    return {list.begin(), list.end()};
}

bool SamePeriodRecord(const PeriodTally& a, const PeriodTally& b) {
    return a.sent == b.sent && a.received == b.received && a.time == b.time;
}

using TallyTablesTest = TallyFixture;

TEST_F(TallyTablesTest, CountsInFirstMetOrderWhateverTheDates) {
    EXPECT_EQ(TallyMail(ANALYSE_BY_MONTH, SentMail(At(2013, 3, 30, 9), u"a")), 0);
    EXPECT_EQ(TallyMail(ANALYSE_BY_MONTH, SentMail(At(2013, 1, 10, 9), u"a")), 0);
    EXPECT_EQ(TallyMail(ANALYSE_BY_MONTH, SentMail(At(2013, 3, 2, 9), u"a")), 0);
    EXPECT_EQ(TallyMail(ANALYSE_BY_MONTH, SentMail(At(2012, 12, 31, 23, 59), u"a")), 0);

    const auto months = Records(g_tallies.monthSent);
    ASSERT_EQ(months.size(), 3U);
    EXPECT_EQ(months[0].time, Fields(2013, 3, 0));
    EXPECT_EQ(months[0].sent, 2);
    EXPECT_EQ(months[1].time, Fields(2013, 1, 0));
    EXPECT_EQ(months[1].sent, 1);
    EXPECT_EQ(months[2].time, Fields(2012, 12, 0));
    for (const PeriodTally& month : months) {
        EXPECT_EQ(month.received, 0);
    }
    // Only the two lists of the run's type and the contact lists are filled.
    EXPECT_TRUE(g_tallies.monthReceived.empty());
    EXPECT_TRUE(g_tallies.yearSent.empty());
    EXPECT_TRUE(g_tallies.daySent.empty());
    EXPECT_TRUE(g_tallies.hourSent.empty());
    ASSERT_EQ(g_tallies.receivers.size(), 1U);
    EXPECT_EQ(g_tallies.receivers[0].count, 4);
}

TEST_F(TallyTablesTest, SentAndReceivedOfOneDayAreTwoRecords) {
    TallyMail(ANALYSE_BY_DAY, SentMail(At(2013, 8, 25, 8), u"office"));
    TallyMail(ANALYSE_BY_DAY, ReceivedMail(At(2013, 8, 25, 17), u"billing@example.com", u"Billing"));
    ASSERT_EQ(g_tallies.daySent.size(), 1U);
    ASSERT_EQ(g_tallies.dayReceived.size(), 1U);
    EXPECT_TRUE(SamePeriodRecord(g_tallies.daySent[0], PeriodTally{1, 0, Fields(2013, 8, 25)}));
    EXPECT_TRUE(SamePeriodRecord(g_tallies.dayReceived[0], PeriodTally{0, 1, Fields(2013, 8, 25)}));
}

struct KeyCase {
    AnalysisType type;
    MailDirection direction;
    SystemTime key; // the key the new record holds for a mail at 2013-05-07 14:30:15.250 (a Tuesday)
};

void PrintTo(const KeyCase& key, std::ostream* out) {
    *out << "type " << key.type << " direction " << key.direction;
}

class NewRecordKey : public TallyFixture, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(NewRecordKey, HoldsTheFieldsOfItsList) {
    const KeyCase& key = GetParam();
    const FileTime time = At(2013, 5, 7, 14, 30, 15, 250);
    const MailRecord first =
        key.direction == MAIL_SENT ? SentMail(time, u"office") : ReceivedMail(time, u"billing", u"Billing");
    const MailRecord later = key.direction == MAIL_SENT ? SentMail(time + 3 * kTicksPerMinute, u"office")
                                                        : ReceivedMail(time + 3 * kTicksPerMinute, u"billing");
    ASSERT_EQ(TallyMail(key.type, first), 0);
    ASSERT_EQ(TallyMail(key.type, later), 0);
    const PeriodList& list =
        key.direction == MAIL_SENT ? g_tallies.SentList(key.type) : g_tallies.ReceivedList(key.type);
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0].time, key.key);
    EXPECT_EQ(key.direction == MAIL_SENT ? list[0].sent : list[0].received, 2);
}

SystemTime WholeTuesday() {
    SystemTime fields = Fields(2013, 5, 7, 14, 30, 15, 250);
    fields.wDayOfWeek = 2;
    return fields;
}

// Only yearSent keeps every field of its first mail, the day of week included; later mails of the
// year (here three minutes on) only raise its count.
INSTANTIATE_TEST_SUITE_P(TallyTables, NewRecordKey,
                         ::testing::Values(KeyCase{ANALYSE_BY_YEAR, MAIL_SENT, WholeTuesday()},
                                           KeyCase{ANALYSE_BY_YEAR, MAIL_RECEIVED, Fields(2013, 0, 0)},
                                           KeyCase{ANALYSE_BY_MONTH, MAIL_SENT, Fields(2013, 5, 0)},
                                           KeyCase{ANALYSE_BY_MONTH, MAIL_RECEIVED, Fields(2013, 5, 0)},
                                           KeyCase{ANALYSE_BY_DAY, MAIL_SENT, Fields(2013, 5, 7)},
                                           KeyCase{ANALYSE_BY_DAY, MAIL_RECEIVED, Fields(2013, 5, 7)},
                                           KeyCase{ANALYSE_BY_HOUR, MAIL_SENT, Fields(2013, 5, 7, 14)},
                                           KeyCase{ANALYSE_BY_HOUR, MAIL_RECEIVED, Fields(2013, 5, 7, 14)}));

TEST_F(TallyTablesTest, AMailWithoutTimeCountsOnTheFirstDayOf1601) {
    TallyMail(ANALYSE_BY_HOUR, ReceivedMail(0, u"x"));
    ASSERT_EQ(g_tallies.hourReceived.size(), 1U);
    EXPECT_EQ(g_tallies.hourReceived[0].time, Fields(1601, 1, 1, 0));
}

TEST_F(TallyTablesTest, AMailPastTheLastYearCountsItsContactOnly) {
    // No calendar fields exist beyond 30827-12-31, so there is no period to count into.
    EXPECT_EQ(TallyMail(ANALYSE_BY_DAY, SentMail(~FileTime{0}, u"far future")), 1);
    EXPECT_TRUE(g_tallies.daySent.empty());
    ASSERT_EQ(g_tallies.receivers.size(), 1U);
    EXPECT_EQ(g_tallies.receivers[0].count, 1);
}

TEST_F(TallyTablesTest, ContactKeysAreWholeCaseSensitiveStrings) {
    const FileTime time = At(2013, 8, 25, 10);
    TallyMail(ANALYSE_BY_DAY, ReceivedMail(time, u"Bob@Example.com", u"Bob"));
    TallyMail(ANALYSE_BY_DAY, ReceivedMail(time, u"bob@example.com", u"bob"));
    TallyMail(ANALYSE_BY_DAY, ReceivedMail(time, u"Bob@Example.com", u"Robert"));
    TallyMail(ANALYSE_BY_DAY, ReceivedMail(time, u" Bob@Example.com", u"Spaced"));
    TallyMail(ANALYSE_BY_DAY, ReceivedMail(time, u"", u"Nobody"));
    TallyMail(ANALYSE_BY_DAY, ReceivedMail(time, u"", u"Someone else"));
    TallyMail(ANALYSE_BY_DAY, SentMail(time, u"Smith; Doe"));
    TallyMail(ANALYSE_BY_DAY, SentMail(time, u"Smith"));
    TallyMail(ANALYSE_BY_DAY, SentMail(time, u"Smith; Doe"));

    const auto senders = Records(g_tallies.senders);
    ASSERT_EQ(senders.size(), 4U);
    EXPECT_EQ(senders[0].address, u"Bob@Example.com");
    EXPECT_EQ(senders[0].name, u"Bob"); // the name of the first mail, never updated
    EXPECT_EQ(senders[0].count, 2);
    EXPECT_EQ(senders[1].address, u"bob@example.com");
    EXPECT_EQ(senders[1].count, 1);
    EXPECT_EQ(senders[2].address, u" Bob@Example.com");
    EXPECT_EQ(senders[3].address, u"");
    EXPECT_EQ(senders[3].name, u"Nobody");
    EXPECT_EQ(senders[3].count, 2);

    const auto receivers = Records(g_tallies.receivers);
    ASSERT_EQ(receivers.size(), 2U);
    EXPECT_EQ(receivers[0].address, u"Smith; Doe");
    EXPECT_EQ(receivers[0].count, 2);
    EXPECT_EQ(receivers[0].name, u"");
    EXPECT_EQ(receivers[1].address, u"Smith");
    EXPECT_EQ(receivers[1].count, 1);
}

TEST_F(TallyTablesTest, LongContactTextsCountUnderTheirCutForm) {
    const FileTime time = At(2013, 8, 25, 10);
    const std::u16string base(253, u'a');
    // 253 units and a surrogate pair: the cut at 254 would split the pair, so the pair goes whole.
    const std::u16string withPair = base + u"\U0001F600" + u"tail";
    TallyMail(ANALYSE_BY_DAY, ReceivedMail(time, withPair, withPair));
    TallyMail(ANALYSE_BY_DAY, ReceivedMail(time, base + u"\U0001F600" + u"other tail"));
    TallyMail(ANALYSE_BY_DAY, ReceivedMail(time, base));
    TallyMail(ANALYSE_BY_DAY, SentMail(time, std::u16string(300, u'r')));
    TallyMail(ANALYSE_BY_DAY, SentMail(time, std::u16string(254, u'r')));

    ASSERT_EQ(g_tallies.senders.size(), 1U);
    EXPECT_EQ(g_tallies.senders[0].address, base);
    EXPECT_EQ(g_tallies.senders[0].name, base);
    EXPECT_EQ(g_tallies.senders[0].count, 3);
    ASSERT_EQ(g_tallies.receivers.size(), 1U);
    EXPECT_EQ(g_tallies.receivers[0].address, std::u16string(254, u'r'));
    EXPECT_EQ(g_tallies.receivers[0].count, 2);
    EXPECT_EQ(FitMailText(withPair), base);
    EXPECT_EQ(FitMailText(base + u"bc"), base + u"b");
}

TEST_F(TallyTablesTest, TypesAndDirectionsOutsideTheTables) {
    const FileTime time = At(2013, 8, 25, 10);
    // Type 3 is no period type, yet contacts are counted before the type is looked at.
    EXPECT_EQ(TallyMail(3, ReceivedMail(time, u"x")), 1);
    EXPECT_EQ(TallyMail(6, SentMail(time, u"y")), 1);
    ASSERT_EQ(g_tallies.senders.size(), 1U);
    ASSERT_EQ(g_tallies.receivers.size(), 1U);

    MailRecord noDirection = SentMail(time, u"z");
    noDirection.direction = 0;
    MailRecord otherDirection = ReceivedMail(time, u"z");
    otherDirection.direction = 3;
    EXPECT_EQ(TallyMail(ANALYSE_BY_DAY, noDirection), 1);
    EXPECT_EQ(TallyMail(ANALYSE_BY_DAY, otherDirection), 1);
    EXPECT_EQ(TallyMail(0, SentMail(time, u"z")), 1);
    EXPECT_EQ(TallyMail(0, ReceivedMail(time, u"z")), 1);
    EXPECT_EQ(g_tallies.senders.size(), 1U);
    EXPECT_EQ(g_tallies.receivers.size(), 1U);
    for (AnalysisType type : {ANALYSE_BY_YEAR, ANALYSE_BY_MONTH, ANALYSE_BY_DAY, ANALYSE_BY_HOUR}) {
        EXPECT_TRUE(g_tallies.SentList(type).empty());
        EXPECT_TRUE(g_tallies.ReceivedList(type).empty());
    }
    EXPECT_TRUE(g_tallies.SentList(3).empty());
    EXPECT_TRUE(g_tallies.ReceivedList(0).empty());
}

TEST_F(TallyTablesTest, ResetEmptiesEveryListAndCountingStartsAgain) {
    const FileTime time = At(2013, 8, 25, 10);
    for (AnalysisType type : {ANALYSE_BY_YEAR, ANALYSE_BY_MONTH, ANALYSE_BY_DAY, ANALYSE_BY_HOUR}) {
        TallyMail(type, SentMail(time, u"office"));
        TallyMail(type, ReceivedMail(time, u"billing"));
    }
    ResetTallies();
    for (AnalysisType type : {ANALYSE_BY_YEAR, ANALYSE_BY_MONTH, ANALYSE_BY_DAY, ANALYSE_BY_HOUR}) {
        EXPECT_TRUE(g_tallies.SentList(type).empty());
        EXPECT_TRUE(g_tallies.ReceivedList(type).empty());
    }
    EXPECT_TRUE(g_tallies.senders.empty());
    EXPECT_TRUE(g_tallies.receivers.empty());

    TallyMail(ANALYSE_BY_DAY, SentMail(time, u"office"));
    TallyMail(ANALYSE_BY_DAY, ReceivedMail(time, u"billing"));
    ASSERT_EQ(g_tallies.daySent.size(), 1U);
    EXPECT_EQ(g_tallies.daySent[0].sent, 1);
    ASSERT_EQ(g_tallies.senders.size(), 1U);
    EXPECT_EQ(g_tallies.senders[0].count, 1);
    EXPECT_EQ(g_tallies.receivers[0].count, 1);
}

// The lists as a plain linear search builds them, following the table of lists rule by rule.
struct LinearTables {
    std::vector<PeriodTally> periods[8]; // yearSent, yearReceived, monthSent, ... hourReceived
    std::vector<ContactTally> senders;
    std::vector<ContactTally> receivers;

    static bool KeysEqual(AnalysisType type, const SystemTime& a, const SystemTime& b) {
        if (a.wYear != b.wYear) {
            return false;
        }
        if (type == ANALYSE_BY_YEAR) {
            return true;
        }
        if (a.wMonth != b.wMonth) {
            return false;
        }
        if (type == ANALYSE_BY_MONTH) {
            return true;
        }
        return a.wDay == b.wDay && (type == ANALYSE_BY_DAY || a.wHour == b.wHour);
    }

    static void Count(std::vector<ContactTally>& list, const std::u16string& key, const std::u16string& name) {
        for (ContactTally& record : list) {
            if (record.address == key) {
                ++record.count;
                return;
            }
        }
        list.push_back(ContactTally{name, key, 1});
    }

    void Tally(AnalysisType type, const MailRecord& mail) {
        if ((mail.direction != MAIL_SENT && mail.direction != MAIL_RECEIVED) || type == 0) {
            return;
        }
        const bool sent = mail.direction == MAIL_SENT;
        if (sent) {
            Count(receivers, FitMailText(mail.receiverName), {});
        } else {
            Count(senders, FitMailText(mail.senderAddress), FitMailText(mail.senderName));
        }
        int slot = 0;
        switch (type) {
        case ANALYSE_BY_YEAR:
            slot = 0;
            break;
        case ANALYSE_BY_MONTH:
            slot = 2;
            break;
        case ANALYSE_BY_DAY:
            slot = 4;
            break;
        case ANALYSE_BY_HOUR:
            slot = 6;
            break;
        default:
            return;
        }
        std::vector<PeriodTally>& list = periods[slot + (sent ? 0 : 1)];
        SystemTime fields;
        ASSERT_TRUE(InstantToFields(mail.time, fields));
        for (PeriodTally& record : list) {
            if (KeysEqual(type, record.time, fields)) {
                ++(sent ? record.sent : record.received);
                return;
            }
        }
        PeriodTally record;
        record.time.wYear = fields.wYear;
        if (type == ANALYSE_BY_YEAR && sent) {
            record.time = fields;
        }
        if (type != ANALYSE_BY_YEAR) {
            record.time.wMonth = fields.wMonth;
        }
        if (type == ANALYSE_BY_DAY || type == ANALYSE_BY_HOUR) {
            record.time.wDay = fields.wDay;
        }
        if (type == ANALYSE_BY_HOUR) {
            record.time.wHour = fields.wHour;
        }
        (sent ? record.sent : record.received) = 1;
        list.push_back(record);
    }
};

// Many mails over few periods and contacts, so records are hit again and again, counts tie, and keys
// that differ only in letter case, in a field outside the key or beyond the 254-unit cut meet.
TEST_F(TallyTablesTest, HashIndexGivesTheSameListsAsALinearSearch) {
    std::mt19937 random(8251);
    const std::u16string longBase(254, u'l');
    const std::vector<std::u16string> contacts = {
        u"",        u"a@x", u"A@x", u"a@X", u"b", u"b ", u"Smith, John; Doe, Jane", longBase + u"1", longBase + u"2",
        u"\u4E2D@x"};
    const AnalysisType types[] = {ANALYSE_BY_YEAR, ANALYSE_BY_MONTH, ANALYSE_BY_DAY, ANALYSE_BY_HOUR, 3, 0};
    const FileTime from = At(2011, 11, 28);
    LinearTables linear;
    for (int i = 0; i < 20000; ++i) {
        MailRecord mail;
        const int direction = static_cast<int>(random() % 10);
        mail.direction = direction < 5 ? MAIL_SENT : direction < 9 ? MAIL_RECEIVED : 0;
        // About 800 days from late 2011, so years, months, days and hours all repeat.
        mail.time = from + random() % (800 * 24) * kTicksPerHour + random() % 3600 * kTicksPerSecond;
        if (random() % 50 == 0) {
            mail.time = 0;
        }
        const std::u16string& contact = contacts[random() % contacts.size()];
        mail.receiverName = contact;
        mail.senderAddress = contact;
        mail.senderName = u"name " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
        const AnalysisType type = types[random() % (random() % 4 == 0 ? 6 : 4)];
        linear.Tally(type, mail);
        TallyMail(type, mail);
    }

    const PeriodList* lists[8] = {&g_tallies.yearSent,      &g_tallies.yearReceived, &g_tallies.monthSent,
                                  &g_tallies.monthReceived, &g_tallies.daySent,      &g_tallies.dayReceived,
                                  &g_tallies.hourSent,      &g_tallies.hourReceived};
    for (int slot = 0; slot < 8; ++slot) {
        const auto hashed = Records(*lists[slot]);
        ASSERT_EQ(hashed.size(), linear.periods[slot].size()) << "list " << slot;
        EXPECT_GT(hashed.size(), 1U) << "list " << slot;
        for (std::size_t i = 0; i < hashed.size(); ++i) {
            ASSERT_TRUE(SamePeriodRecord(hashed[i], linear.periods[slot][i])) << "list " << slot << " record " << i;
        }
    }
    for (const auto& [hashedList, linearList] :
         {std::pair{&g_tallies.senders, &linear.senders}, std::pair{&g_tallies.receivers, &linear.receivers}}) {
        const auto hashed = Records(*hashedList);
        ASSERT_EQ(hashed.size(), linearList->size());
        for (std::size_t i = 0; i < hashed.size(); ++i) {
            EXPECT_EQ(hashed[i].address, (*linearList)[i].address) << i;
            EXPECT_EQ(hashed[i].name, (*linearList)[i].name) << i;
            EXPECT_EQ(hashed[i].count, (*linearList)[i].count) << i;
        }
    }
}

} // namespace
