// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the summary cache: a folder's section found and checked (Peek, Load), and its rows looked up
// and decoded.
#include "mailstore/cache/SummaryCache.h"

#include "mailstore/cache/SummaryFormat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <xxhash.h>

namespace mailstore {

using namespace cachefile;

// Finds the folder's section by way of the store's canonical path, the file name made from it and
// the checks of MapCacheFile, then reads the section's header into the summary. Whether the
// section holds what this run needs is not asked here but in Serves. Null means no usable section,
// with the reason logged unless `quiet`.
std::shared_ptr<const FolderSummary> FolderSummary::Peek(const std::filesystem::path& storePath,
                                                         const std::string& folderPath, FolderKind kind, bool quiet) {
    // Hides the Log of cachefile within this method, so that each message below obeys `quiet`.
    const auto Log = [quiet](const std::string& line) {
        if (!quiet) {
            cachefile::Log(line);
        }
    };
    const std::string store = Canonical(storePath);
    const std::string name = CacheFileName(store);
    const std::filesystem::path file = SummaryCacheFolder() / name;
    std::string why;
    bool missing = false;
    const std::optional<CacheFolder> folder = CacheFolder::Open(file.parent_path(), false, why, &missing);
    if (!folder) {
        Log("summary cache of " + folderPath + ": " + (missing ? "none yet" : "not used, " + why) + " (" +
            file.string() + ")");
        return nullptr;
    }
    std::shared_ptr<Mapping> map;
    std::vector<SectionView> sections;
    const MapStatus status = MapCacheFile(*folder, name, store, map, sections);
    if (status != MapStatus::Ok) {
        Log("summary cache of " + folderPath + ": " + (status == MapStatus::Missing ? "none yet" : "ignored, ") +
            (status == MapStatus::Missing ? "" : MapStatusText(status)) + " (" + file.string() + ")");
        return nullptr;
    }
    // Both must match: sections of the same path but another kind are different folders.
    const auto found = std::find_if(sections.begin(), sections.end(),
                                    [&](const SectionView& s) { return s.kind == kind && s.path == folderPath; });
    if (found == sections.end()) {
        Log("summary cache of " + folderPath + ": none yet (" + file.string() + ")");
        return nullptr;
    }
    auto summary = std::make_shared<FolderSummary>();
    // The summary shares the mapping, which keeps `m_base` and the views made from it valid after
    // this method's own `map` is gone.
    summary->m_map = map;
    summary->m_sectionAt = found->at;
    summary->m_base = map->data + found->at;
    summary->m_bytes = found->bytes;
    const unsigned char* h = summary->m_base;
    // The offsets from here on follow the section layout in SummaryFormat.h, whose fields end at
    // 96, kSectionHeaderBytes. MapCacheFile has already found that the whole header lies in the
    // file.
    const auto flags = Get<std::uint32_t>(h + 12);
    const auto pathBytes = Get<std::uint32_t>(h + 16);
    summary->m_rows = Get<std::uint32_t>(h + 20);
    Layout& layout = summary->m_layout;
    layout.textBytes = Get<std::uint64_t>(h + 32);
    summary->m_file.dev = Get<std::uint64_t>(h + 40);
    summary->m_file.ino = Get<std::uint64_t>(h + 48);
    summary->m_file.size = Get<std::uint64_t>(h + 56);
    summary->m_file.mtimeNs = Get<std::int64_t>(h + 64);
    summary->m_file.lastBlockHash = Get<std::uint64_t>(h + 72);
    layout.rowsSinceFresh = Get<std::uint64_t>(h + 80);
    summary->m_file.ctimeNs = Get<std::int64_t>(h + 88);
    layout.hasRecipients = (flags & kFlagRecipients) != 0;
    layout.hasConversations = (flags & kFlagConversations) != 0;
    // Full conversation fields include the Message-ID, so either flag will do.
    layout.hasMessageIds = (flags & (kFlagConversations | kFlagMessageIds)) != 0;
    layout.props = static_cast<PropSet>(Get<std::uint64_t>(h + 24));
    layout.rowsAt = kSectionHeaderBytes + Pad8(pathBytes);
    // With a folder path of 10 bytes and 3 rows, the rows start at 96 + 16 = 112 and the texts at
    // 112 + 3 * 72 = 328, both counted from the start of the section.
    layout.textsAt = layout.rowsAt + std::uint64_t{summary->m_rows} * kRowBytes;
    // The order matters: the first test keeps the subtraction in the second from wrapping. Once
    // these hold, each row below `m_rows` lies inside the section. The last limit keeps text
    // offsets within the 32 bits a row has for them.
    if (layout.textsAt > summary->m_bytes || layout.textBytes > summary->m_bytes - layout.textsAt ||
        layout.textBytes >= UINT32_MAX) {
        Log("summary cache of " + folderPath + ": ignored, damaged (" + file.string() + ")");
        return nullptr;
    }
    summary->m_folderPath = folderPath;
    summary->m_cacheFile = file.string();
    return summary;
}

std::shared_ptr<const FolderSummary> FolderSummary::Load(const std::filesystem::path& storePath,
                                                         const std::string& folderPath, FolderKind kind,
                                                         bool needRecipients) {
    std::shared_ptr<const FolderSummary> summary = Peek(storePath, folderPath, kind, false);
    return summary && summary->Serves(needRecipients) ? summary : nullptr;
}

// Compares what the section holds with the decoding settings in force at the time of the call; the
// first thing lacking is logged and ends the check. Holding more than is needed is no reason to
// refuse, as Props leaves out what was not asked for.
bool FolderSummary::Serves(bool needRecipients) const {
    const std::string& file = m_cacheFile;
    if (needRecipients && !m_layout.hasRecipients) {
        Log("summary cache of " + m_folderPath + ": rebuilt, it holds no recipients (" + file + ")");
        return false;
    }
    if (FullConversationDecoding() && !m_layout.hasConversations) {
        Log("summary cache of " + m_folderPath + ": rebuilt, it holds no conversation fields (" + file + ")");
        return false;
    }
    if (MessageIdDecoding() && !m_layout.hasMessageIds) {
        Log("summary cache of " + m_folderPath + ": rebuilt, it holds no Message-IDs (" + file + ")");
        return false;
    }
    // A subset test: if the run needs bits 0110 and the section holds 0100, the result 0100
    // differs from 0110 and the section is refused; one holding 1110 would pass.
    if ((m_layout.props & DecodedProps()) != DecodedProps()) {
        Log("summary cache of " + m_folderPath + ": rebuilt, it holds fewer properties than this run counts (" + file +
            ")");
        return false;
    }
    return true;
}

const unsigned char* FolderSummary::RowAt(std::uint32_t row) const {
    // The row is not checked, so callers must keep it below `m_rows`. The product is made in 64
    // bits, as a row number times 72 may not fit in 32.
    return m_base + m_layout.rowsAt + std::uint64_t{row} * kRowBytes;
}

std::uint64_t FolderSummary::KeyHash(std::uint32_t row) const {
    return Get<std::uint64_t>(RowAt(row));
}

std::uint64_t FolderSummary::Order(std::uint32_t row) const {
    return Get<std::uint64_t>(RowAt(row) + 8);
}

// Tries a few rows around where the last hit suggests, then a binary search over the whole
// section. The hint is changed only by a hit, so a new message that is not cached does not spoil
// the guess for the next one.
std::uint32_t FolderSummary::Find(std::size_t index, std::uint64_t keyHash, std::uint64_t order,
                                  SummaryFindHint& hint) const {
    const auto found = [&](std::uint32_t row) {
        // If the message at index 100 was found in row 97, the shift is -3 and the search for
        // index 101 starts from row 98.
        hint.shift = static_cast<std::int64_t>(row) - static_cast<std::int64_t>(index);
        return row;
    };
    // Where the message was if the folder changed as it did up to the last one found: in a folder
    // that changed little, there or a few rows on.
    const std::int64_t guess = static_cast<std::int64_t>(index) + hint.shift;
    // Ten rows, from two before the guess to seven after it: for a guess of 98, rows 96 to 105.
    // The arithmetic is signed because the guess may be negative, and both ends are clamped to the
    // rows there are.
    for (std::int64_t row = std::max<std::int64_t>(0, guess - 2); row < std::min<std::int64_t>(m_rows, guess + 8);
         ++row) {
        const auto r = static_cast<std::uint32_t>(row);
        if (KeyHash(r) == keyHash && Order(r) == order) {
            return found(r);
        }
    }
    // Elsewhere: the rows are in the walk's order, so by its sort key, then among the rows of that
    // key. A folder of a great many messages with one key (names without a time) is searched no
    // further than kGroupScan rows; a message beyond is read again.
    constexpr std::uint32_t kGroupScan = 256;
    // Finds the first row whose order is not below the one sought, which works only while the rows
    // are in increasing order. With orders 10, 20, 20, 30 and 20 sought, `lo` ends at 1, and the
    // scan below looks at rows 1 and 2.
    std::uint32_t lo = 0;
    std::uint32_t hi = m_rows;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (Order(mid) < order) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    for (std::uint32_t row = lo; row < m_rows && row - lo < kGroupScan && Order(row) == order; ++row) {
        if (KeyHash(row) == keyHash) {
            return found(row);
        }
    }
    // A miss only costs the caller the cached values, as the message can still be decoded afresh.
    return kNone;
}

CachedRowIdentity FolderSummary::Identity(std::uint32_t row) const {
    // Counted as a read, so that a pass over every row's identity (an mbox file's table of messages)
    // lets go of the pages it read as the walk does.
    m_map->Read();
    const unsigned char* r = RowAt(row);
    // Returned as stored, for the caller to compare. The row must be below `m_rows`, as it is not
    // checked here.
    return CachedRowIdentity{Get<std::uint64_t>(r + 16), Get<std::uint64_t>(r + 24), Get<std::int64_t>(r + 32)};
}

// Returns a view into the mapping, valid while the summary lives. An id past the texts, or a
// length that does not fit in them, gives an empty view.
std::string_view FolderSummary::Text(std::uint32_t id) const {
    const std::string_view texts(reinterpret_cast<const char*>(m_base + m_layout.textsAt),
                                 static_cast<std::size_t>(m_layout.textBytes));
    std::size_t at = id;
    std::uint64_t length = 0;
    if (at >= texts.size() || !ReadLength(texts, at, length)) {
        return {};
    }
    // ReadLength has moved `at` past the length and checked that the bytes fit. For id 10 and a
    // length byte of 5, this is bytes 11 to 15; a length of 200 takes two bytes, so its text would
    // start at 12.
    return texts.substr(at, static_cast<std::size_t>(length));
}

MessageProps FolderSummary::Props(std::uint32_t row, bool withRecipients, PropSet wanted) const {
    MessageProps props;
    if (row >= m_rows) {
        return props;
    }
    // Counting the row may let go of the mapping's pages, but the addresses stay valid and the
    // bytes are read in again on use.
    m_map->Read();
    const unsigned char* r = RowAt(row);
    const auto present = Get<std::uint32_t>(r + 48);
    // The five ids stand at 52, 56, 60, 64 and 68, and the last ends at 72, the row's size. An id
    // means something only when its bit in `present` is set.
    const auto id = [&](int field) { return Get<std::uint32_t>(r + 52 + 4 * field); };
    const auto units = [](std::string_view bytes) {
        return ReadUnits(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    };
    // The bit, not the value, tells whether there is a delivery time, so a stored 0 stays distinct
    // from none.
    if ((present & kDelivery) != 0 && (wanted & kPropDeliveryTime) != 0) {
        props.deliveryTime = Get<std::uint64_t>(r + 40);
    }
    std::optional<std::u16string>* fields[] = {&props.senderName, &props.senderAddress, &props.displayTo,
                                               &props.receivedByAddress};
    // Sender name and address are wanted or left out together, as one property covers both.
    const PropSet fieldProps[] = {kPropSender, kPropSender, kPropDisplayTo, kPropReceivedBy};
    for (int i = 0; i < 4; ++i) {
        if ((present & (1u << i)) != 0 && (wanted & fieldProps[i]) != 0) {
            *fields[i] = units(Text(id(i)));
        }
    }
    const bool wantRecipients = withRecipients && m_layout.hasRecipients;
    const bool wantConversation = MessageIdDecoding() && m_layout.hasMessageIds;
    if ((wantRecipients || wantConversation) && (present & (1u << kRecipientField)) != 0) {
        ReadLastField(Text(id(kRecipientField)), wantRecipients, wantConversation, props);
        if (props.conversation && !FullConversationDecoding()) {
            // As a walk that reads the Message-ID alone decodes it, whichever walk wrote the row.
            props.conversation = ConversationFields{props.conversation->id, 0, false, {}};
        }
    }
    return props;
}

// Reads what EncodeSummaryTexts wrote as the last field: the byte of flags, then the recipients,
// then the conversation fields, with `at` moving through all of them.
void FolderSummary::ReadLastField(std::string_view list, bool wantRecipients, bool wantConversation,
                                  MessageProps& props) {
    if (list.empty()) {
        return;
    }
    const auto holds = static_cast<unsigned char>(list[0]);
    std::size_t at = 1;
    const auto units = [](std::string_view bytes) {
        return ReadUnits(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    };
    // The recipients are read even when they are not wanted, because their lengths are the only
    // way to find where the conversation fields begin.
    if ((holds & kHoldsRecipients) != 0) {
        std::vector<RecipientText> recipients;
        std::uint64_t count = 0;
        if (ReadLength(list, at, count)) {
            // The count is not used to reserve memory, and the loop also ends with the bytes, so a
            // count too large costs no more than the bytes there are.
            for (std::uint64_t i = 0; i < count && at < list.size(); ++i) {
                RecipientText recipient;
                for (std::u16string* part : {&recipient.name, &recipient.address}) {
                    std::uint64_t n = 0;
                    if (!ReadLength(list, at, n)) {
                        break;
                    }
                    *part = units(list.substr(at, static_cast<std::size_t>(n)));
                    at += static_cast<std::size_t>(n);
                }
                recipients.push_back(std::move(recipient));
            }
        }
        // A stored count of 0 gives an empty list, which is not the same as no list at all.
        if (wantRecipients) {
            props.recipients = std::move(recipients);
        }
    }
    // The 17 bytes are the two 8-byte hashes and the bulk byte; the list id after them has its own
    // length, checked separately.
    if ((holds & kHoldsConversation) != 0 && wantConversation && at + 17 <= list.size()) {
        ConversationFields c;
        c.id = Get<std::uint64_t>(reinterpret_cast<const unsigned char*>(list.data() + at));
        c.repliesTo = Get<std::uint64_t>(reinterpret_cast<const unsigned char*>(list.data() + at + 8));
        c.bulk = list[at + 16] != 0;
        at += 17;
        std::uint64_t length = 0;
        if (ReadLength(list, at, length) && length <= list.size() - at) {
            c.listId.assign(list.substr(at, static_cast<std::size_t>(length)));
        }
        props.conversation = std::move(c);
    }
}

} // namespace mailstore
