// SPDX-License-Identifier: GPL-3.0-or-later
// Opening the store, the walk over its two folders and the reading of each message. Every failure and
// every finished walk is logged under this module's name.
#include "core/OutLookHelper.h"

#include "Util/Log.h"
#include "base/CalendarTime.h"
#include "core/ConversationTally.h"
#include "core/InsightTally.h"
#include "core/MAPIEx.h"
#include "core/MessageIdSet.h"
#include "core/TallyTables.h"
#include "mailstore/StoreDiscovery.h"
#include "mailstore/StoreProblem.h"
#include "mailstore/cache/SummaryCache.h"
#include "mailstore/headers/HeaderDecode.h"
#include "mailstore/headers/TextCodec.h"

#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// Requested in this order; the display-to text must come before the received-by name, which
// replaces it when present.
constexpr std::array<std::uint32_t, 6> kMailProps = {
    mailstore::PR_DISPLAY_TO_W,  mailstore::PR_RECEIVED_BY_NAME_W,     mailstore::PR_RECEIVED_BY_EMAIL_ADDRESS_W,
    mailstore::PR_SENDER_NAME_W, mailstore::PR_SENDER_EMAIL_ADDRESS_W, mailstore::PR_MESSAGE_DELIVERY_TIME,
};

// The same properties, the recipient mailboxes and the conversation fields, for a run that counts the
// extended tally.
constexpr std::array<std::uint32_t, 8> kInsightProps = {
    kMailProps[0],
    kMailProps[1],
    kMailProps[2],
    kMailProps[3],
    kMailProps[4],
    kMailProps[5],
    mailstore::PR_RECIPIENT_MAILBOXES,
    mailstore::PR_CONVERSATION_FIELDS,
};

std::mutex g_reportLock;
std::optional<RunStoreReport> g_runStoreReport;

// Logs why the store failed, when it told; the text never holds a password.
void LogStoreProblem(const char16_t* prefix, std::string& logged) {
    const std::optional<mailstore::StoreProblem> problem = mailstore::PeekStoreProblem();
    if (!problem || problem->message == logged) {
        return;
    }
    logged = problem->message;
    std::u16string message = prefix;
    mailstore::AppendUtf8AsUtf16(problem->message, message, message.size() + problem->message.size());
    LOG_AT(message);
}

void LeaveRunStoreReport(RunStoreReport report) {
    const std::lock_guard lock(g_reportLock);
    g_runStoreReport = std::move(report);
}

std::atomic<std::uint64_t> g_nOpened{0};
std::atomic<std::uint64_t> g_nCounted{0};

// The worker's only, inside g_csAnalyse.
WalkOutcome g_walkOutcome;

// The folder of a direction as the user knows it, with its place when the store told it.
std::string FolderName(MailDirection direction) {
    std::string name = direction == MAIL_SENT       ? "the Sent folder"
                       : direction == MAIL_RECEIVED ? "the Inbox"
                                                    : "a folder";
    if (m_pMAPIMgr && (direction == MAIL_SENT || direction == MAIL_RECEIVED)) {
        const mailstore::StoreInfo info = m_pMAPIMgr->StoreInfo();
        const std::filesystem::path& place = direction == MAIL_SENT ? info.sent : info.inbox;
        if (!place.empty()) {
            name += " " + place.string();
        }
    }
    return name;
}

// What the store said of its failure: the folder's last error, else a problem noted during the
// transfer (an IMAP connection cut); empty when it said nothing.
std::string StoreFailure(const mailstore::Folder* folder) {
    if (folder != nullptr) {
        if (std::string reason = folder->LastError(); !reason.empty()) {
            return reason;
        }
    }
    if (const std::optional<mailstore::StoreProblem> problem = mailstore::PeekStoreProblem();
        problem && problem->duringTransfer) {
        return problem->message;
    }
    return {};
}

std::string Position(std::uint32_t row, std::uint32_t rows) {
    return " after " + std::to_string(row) + " of " + std::to_string(rows) + " messages";
}

} // namespace

void ResetWalkOutcome() {
    g_walkOutcome = WalkOutcome{};
    mailstore::HoldSummaryCacheWrites(false);
}

const WalkOutcome& CurrentWalkOutcome() {
    return g_walkOutcome;
}

void NoteWalkFailure(std::string reason) {
    mailstore::HoldSummaryCacheWrites(true);
    if (g_walkOutcome.failure.empty()) {
        g_walkOutcome.failure = reason.empty() ? std::string("the walk failed") : std::move(reason);
    }
}

WalkTotals GetWalkTotals() {
    WalkTotals totals;
    totals.opened = g_nOpened.load(std::memory_order_relaxed);
    totals.counted = g_nCounted.load(std::memory_order_relaxed);
    return totals;
}

std::optional<RunStoreReport> TakeRunStoreReport() {
    const std::lock_guard lock(g_reportLock);
    std::optional<RunStoreReport> report = std::move(g_runStoreReport);
    g_runStoreReport.reset();
    return report;
}

// The stores the opening passed over, each logged with why; they go into the report.
void NoteSkippedStores(RunStoreReport& report) {
    for (const mailstore::SkippedStore& skipped : mailstore::TakeSkippedStores()) {
        const std::string line = skipped.what + ": " + skipped.why;
        std::u16string message = u"Skipped the mail store ";
        mailstore::AppendUtf8AsUtf16(line, message, message.size() + line.size());
        LOG_AT(message);
        report.skipped.push_back(line);
    }
}

int InitMailStore() {
    RunStoreReport report;
    if (!CMAPIEx::Init()) {
        LOG_AT(u"CMAPIEx::Init()  failed");
        report.searched = mailstore::DescribeStoreSearch();
        LeaveRunStoreReport(std::move(report));
        return 0;
    }
    m_pMAPIMgr = std::make_unique<CMAPIEx>();
    if (m_pMAPIMgr->Login() && m_pMAPIMgr->OpenMessageStore()) {
        report.opened = true;
        report.info = m_pMAPIMgr->StoreInfo();
        NoteSkippedStores(report);
        report.stores = m_pMAPIMgr->StoreInfos();
        report.folders = m_pMAPIMgr->FolderScope();
        LeaveRunStoreReport(std::move(report));
        return 1;
    }
    LOG_AT(u"m_pMAPIMgr->Login() || m_pMAPIMgr->OpenMessageStore() failed");
    const mailstore::StoreChoice choice = mailstore::ChooseStore(mailstore::SystemEnvironment());
    report.searched = mailstore::DescribeStoreSearch();
    NoteSkippedStores(report);
    // A setting that cannot be used is the reason itself: told as such, with the way to correct it.
    if (choice.settingProblem && !mailstore::PeekStoreProblem()) {
        mailstore::NoteStoreProblem({mailstore::StoreProblem::Kind::Unusable, choice.problem});
    }
    report.settingProblem = choice.settingProblem || (choice.location && choice.origin != "--store");
    report.failedLocation = m_pMAPIMgr->FailedLocation();
    LogStoreProblem(u"The mail store could not be opened: ", report.problem);
    if (mailstore::ChooseStores(mailstore::SystemEnvironment()).size() > 1) {
        // Of several stores, the one that failed is named, and stops the run: the sum would be wrong.
        report.failedStore = m_pMAPIMgr->FailedStore();
        report.searched = {report.failedStore};
        std::u16string message = u"The run reads none of its stores, as one could not be opened: ";
        mailstore::AppendUtf8AsUtf16(report.failedStore, message, message.size() + report.failedStore.size());
        LOG_AT(message);
    }
    LeaveRunStoreReport(std::move(report));
    return 0;
}

namespace {

// A run over every folder: the messages counted so far, by Message-ID, and the user's addresses
// (every From address of the Sent folders walked, ASCII case folded). Null when the run reads the
// Inbox and Sent folder only.
struct EveryFolderWalk {
    MessageIdSet seen;
    std::unordered_set<std::u16string> own;
};
EveryFolderWalk* g_pEveryFolder = nullptr;

std::u16string FoldAscii(std::u16string_view text) {
    std::u16string folded(text);
    for (char16_t& c : folded) {
        c = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    }
    return folded;
}

// Every folder of the current store: the Sent folder first (its senders are the user), then the
// Inbox and the others, each message's direction from its sender. Every property either direction
// counts is decoded, and the Message-ID with it, so that a copy met again is counted once; the other
// conversation fields only for a run that counts conversations.
void WalkEveryFolder(EveryFolderWalk& every, std::intptr_t storeParam, FileTime start, FileTime end,
                     AnalysisType type) {
    std::vector<mailstore::FolderEntry> folders;
    m_pMAPIMgr->ListFolders(folders);
    g_pEveryFolder = &every;
    mailstore::SetDecodedProps(mailstore::kPropDeliveryTime | mailstore::kPropDisplayTo | mailstore::kPropSender);
    mailstore::SetRecipientDecoding(g_bInsightRun);
    mailstore::SetConversationDecoding(g_bInsightRun ? mailstore::ConversationDecode::Full
                                                     : mailstore::ConversationDecode::MessageId);
    std::string logged;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const mailstore::FolderEntry& entry = folders[i];
        mailstore::Folder* folder = m_pMAPIMgr->OpenListedFolder(entry);
        if (folder == nullptr) {
            continue;
        }
        const bool inbox = !entry.sent && (i == 0 || (i == 1 && folders[0].sent));
        PostToMainWindow(WM_ANALYSE_FOLDER,
                         entry.sent ? MAIL_SENT
                         : inbox    ? MAIL_RECEIVED
                                    : MAIL_BY_SENDER,
                         storeParam);
        TraversalMail(folder, start, end, type, entry.sent ? MAIL_SENT : MAIL_BY_SENDER);
        LogStoreProblem(u"A folder's walk stopped early: ", logged);
        if (!g_walkOutcome.failure.empty()) {
            break; // a failed run ends here: its counts are not the period's
        }
    }
    g_pEveryFolder = nullptr;
    mailstore::SetDecodedProps(mailstore::kAllProps);
    mailstore::SetRecipientDecoding(false);
    mailstore::SetConversationDecoding(false);
}

} // namespace

int AnalyseMailFolders(FileTime start, FileTime end, AnalysisType type) {
    if (!m_pMAPIMgr) {
        return 0;
    }
    // Each folder decodes only the properties its tallies read (set before a folder is opened, as its read-ahead
    // starts with the walk): sent mail counts its receivers' text, and for the extended tally the
    // sender and every recipient; received mail its sender. The summary cache keeps the same; a run
    // that counts more writes a folder's section anew.
    const auto decode = [](mailstore::PropSet props) { mailstore::SetDecodedProps(props); };
    const std::size_t stores = m_pMAPIMgr->StoreCount();
    EveryFolderWalk every;
    // The addresses the stores' settings name are the user's from the start, Sent folder or not.
    for (const std::string& address : m_pMAPIMgr->OwnAddresses()) {
        std::u16string text;
        mailstore::AppendUtf8AsUtf16(address, text, address.size());
        every.own.insert(FoldAscii(text));
    }
    for (std::size_t index = 0; index < stores && m_pMAPIMgr->SelectStore(index); ++index) {
        const std::intptr_t storeParam = FolderStoreParam(index + 1, stores);
        if (m_pMAPIMgr->FolderScope() == mailstore::FolderScope::All) {
            WalkEveryFolder(every, storeParam, start, end, type);
            if (!g_walkOutcome.failure.empty()) {
                break;
            }
            if (index + 1 < stores && mailstore::PeekStoreProblem()) {
                LOG_AT(u"The stores after this one are not read, as its walk stopped early");
                break;
            }
            continue;
        }
        decode(mailstore::kPropDeliveryTime | mailstore::kPropDisplayTo | (g_bInsightRun ? mailstore::kPropSender : 0));
        mailstore::SetRecipientDecoding(g_bInsightRun);
        mailstore::SetConversationDecoding(g_bInsightRun);
        if (mailstore::Folder* sent = m_pMAPIMgr->OpenSentItems()) {
            PostToMainWindow(WM_ANALYSE_FOLDER, MAIL_SENT, storeParam);
            TraversalMail(sent, start, end, type, MAIL_SENT);
        }
        mailstore::SetRecipientDecoding(false);
        std::string logged;
        LogStoreProblem(u"The Sent folder's walk stopped early: ", logged);
        decode(mailstore::kPropDeliveryTime | mailstore::kPropSender);
        if (!g_walkOutcome.failure.empty()) {
            // A failed run ends here: its counts are not the period's, whatever the rest would add.
            mailstore::SetDecodedProps(mailstore::kAllProps);
            mailstore::SetConversationDecoding(false);
            return 0;
        }
        if (mailstore::Folder* inbox = m_pMAPIMgr->OpenInbox()) {
            PostToMainWindow(WM_ANALYSE_FOLDER, MAIL_RECEIVED, storeParam);
            TraversalMail(inbox, start, end, type, MAIL_RECEIVED);
        }
        mailstore::SetDecodedProps(mailstore::kAllProps);
        mailstore::SetConversationDecoding(false);
        LogStoreProblem(u"The Inbox's walk stopped early: ", logged);
        if (!g_walkOutcome.failure.empty()) {
            break;
        }
        if (index + 1 < stores && mailstore::PeekStoreProblem()) {
            // A store that could not be read to its end stops the run: the next ones are not counted
            // as if the sum were whole.
            LOG_AT(u"The stores after this one are not read, as its walk stopped early");
            break;
        }
    }
    return 0;
}

int TraversalMail(mailstore::Folder* folder, FileTime start, FileTime end, AnalysisType type, MailDirection direction) {
    std::unique_ptr<mailstore::ContentsTable> table;
    std::uint32_t rowCount = 0;
    std::uint32_t i = 0;
    // Any exception out of the store or the tallies (memory running out above all) ends the walk as a
    // failure here, with the table still open so that its end writes nothing to the summary cache.
    try {
        table = folder != nullptr ? folder->GetContentsTable() : nullptr;
        if (!table) {
            std::u16string message = u"GetContentsTable failed";
            const std::string reason = StoreFailure(folder);
            if (!reason.empty()) {
                message += u": ";
                mailstore::AppendUtf8AsUtf16(reason, message, message.size() + reason.size());
            }
            LOG_AT(message);
            NoteWalkFailure(FolderName(direction) + " could not be read" + (reason.empty() ? "" : ": " + reason));
            return 1;
        }
        if (!table->SetColumns(mailstore::PR_ENTRYID)) {
            NoteWalkFailure(FolderName(direction) + " could not be read: its list of messages has no entry column");
            table.reset();
            LOG_AT(u"SetColumns failed");
            return 1;
        }
        if (!table->GetRowCount(rowCount)) {
            rowCount = 0;
        }
        const bool insights = g_bInsightRun;
        EveryFolderWalk* const every = g_pEveryFolder;
        if (insights) {
            // Sized once per folder, so that the conversations of a million messages take their 24 bytes
            // each and no doubling's slack.
            g_conversations.Reserve(rowCount);
        }
        if (every != nullptr && rowCount > every->seen.size()) {
            every->seen.Reserve(rowCount);
        }
        // Only the rows counted now are walked, even if the folder gains messages meanwhile.
        std::vector<mailstore::EntryId> rows;
        for (i = 1; i <= rowCount; ++i) {
            // QueryRows replaces the row set; a table may reuse the strings of the one passed in.
            const bool fetched = table->QueryRows(1, rows);
            if (!fetched || rows.size() != 1) {
                // A table that runs out (the folder lost messages) ends the walk; one that cannot be
                // read any further fails it.
                if (!fetched) {
                    const std::string reason = StoreFailure(folder);
                    NoteWalkFailure(FolderName(direction) + " could not be read further" + Position(i - 1, rowCount) +
                                    (reason.empty() ? "" : ": " + reason));
                }
                table.reset();
                LOG_AT(u"QueryRows failed");
                return 1;
            }
            if (g_bStopAnalyse.load() != 0) {
                g_walkOutcome.stopped = true;
                table.reset();
                LOG_AT(u"QueryRows failed");
                return 1;
            }
            std::unique_ptr<mailstore::Message> message = folder->OpenEntry(rows.front());
            if (!message) {
                // Gone since the listing: the walk ends there, as it always did. A read error or a cut
                // transfer is the store failing.
                if (const std::string reason = StoreFailure(folder); !reason.empty()) {
                    NoteWalkFailure(FolderName(direction) + " could not be read further" + Position(i - 1, rowCount) +
                                    ": " + reason);
                }
                table.reset();
                LOG_AT(u"OpenEntry failed");
                return 1;
            }
            g_nOpened.fetch_add(1, std::memory_order_relaxed);
            PostToMainWindow(WM_ANALYSE_PROGRESS, rowCount, static_cast<std::intptr_t>(i));
            MailRecord record;
            InsightMail extra;
            if ((insights || every != nullptr ? ReadInsightRecord(message.get(), record, extra)
                                              : ReadMailRecord(message.get(), record)) != 0) {
                continue;
            }
            record.direction = direction;
            if (every != nullptr) {
                // A copy of a message counted before (an archive's, All Mail's) is not counted again; one
                // without a Message-ID always is.
                if (!every->seen.Insert(extra.conversation.id)) {
                    continue;
                }
                std::u16string sender = FoldAscii(record.senderAddress);
                if (direction == MAIL_SENT) {
                    every->own.insert(std::move(sender));
                } else {
                    record.direction = every->own.count(sender) != 0 ? MAIL_SENT : MAIL_RECEIVED;
                }
            }
            const bool inPeriod = (start == 0 && end == 0) || (start <= record.time && record.time <= end);
            if (inPeriod) {
                g_nCounted.fetch_add(1, std::memory_order_relaxed);
                TallyMail(type, record);
                if (insights) {
                    TallyInsight(g_insights, record, extra);
                }
            }
            if (insights && extra.hasConversation) {
                // Every message of the store, as a reply's original may lie outside the period. A store
                // that cannot tell a message's place in a conversation leaves it out, rather than have it
                // counted as unanswered.
                const bool sent = record.direction == MAIL_SENT;
                g_conversations.Add(ConversationMail{extra.conversation.id, extra.conversation.repliesTo, extra.utcTime,
                                                     sent, inPeriod, extra.conversation.bulk, record.senderAddress,
                                                     record.senderName, extra.conversation.listId});
            }
        }
    } catch (const std::bad_alloc&) {
        NoteWalkFailure("memory ran out while " + FolderName(direction) + " was read" +
                        Position(i > 0 ? i - 1 : 0, rowCount));
        LOG_AT(u"TraversalMail failed: out of memory");
        return 1;
    } catch (const std::exception& error) {
        NoteWalkFailure(FolderName(direction) + " could not be read" + Position(i > 0 ? i - 1 : 0, rowCount) + ": " +
                        error.what());
        LOG_AT(u"TraversalMail failed");
        return 1;
    }
    LOG_AT(u"TraversalMail done");
    return 0;
}

namespace {

// Fills the record from the values of the first six tags of kMailProps (and the extra from the
// recipient tag when `extra` is given). Returns 0 when filled, 1 when the properties could not be read.
template <std::size_t N>
int ReadRecordProps(mailstore::Message* message, const std::array<std::uint32_t, N>& tags, MailRecord& record,
                    InsightMail* extra) {
    if (message == nullptr) {
        return 1;
    }
    // Reused: this runs once per message of the walk. The texts are taken out of the message.
    thread_local std::vector<mailstore::PropValue> values;
    if (message->TakeProps(tags.data(), tags.size(), values) == mailstore::PropsResult::Error) {
        return 1;
    }
    if (values.size() != tags.size()) {
        return 1;
    }
    // A value counts only under the tag asked for at its place; an absent one carries an error tag.
    const auto present = [&](std::size_t index) { return values[index].tag == tags[index]; };
    // The values are dropped afterwards, so a text that already fits is moved, not copied: this runs
    // for every message of the folder.
    const auto take = [&](std::size_t index, std::u16string& field) {
        std::u16string& text = values[index].text;
        field = text.size() <= kMailTextMaxUnits ? std::move(text) : FitMailText(text);
    };
    if (present(0)) {
        take(0, record.receiverName);
    }
    if (present(1)) {
        take(1, record.receiverName);
    }
    if (present(2)) {
        take(2, record.receiverAddress);
    }
    if (present(3)) {
        take(3, record.senderName);
    }
    if (present(4)) {
        take(4, record.senderAddress);
    }
    if (present(5)) {
        record.time = UtcToLocal(values[5].time);
    }
    if (extra != nullptr) {
        extra->utcTime = present(5) ? values[5].time : 0;
        if (N > 6 && present(6)) {
            extra->recipients = std::move(values[6].recipients);
        }
        if (N > 7 && present(7)) {
            extra->conversation = std::move(values[7].conversation);
            extra->hasConversation = true;
        }
    }
    return 0;
}

} // namespace

int ReadMailRecord(mailstore::Message* message, MailRecord& record) {
    return ReadRecordProps(message, kMailProps, record, nullptr);
}

int ReadInsightRecord(mailstore::Message* message, MailRecord& record, InsightMail& extra) {
    return ReadRecordProps(message, kInsightProps, record, &extra);
}
