// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding of the header fields the analysis reads into the six message properties: dates, the
// sender's mailbox, the To: display names and the received-by address. The common shapes take an
// exact fast path of our own (strict RFC 5322 dates with a numeric zone; mailboxes "addr",
// "Name <addr>", "addr (Name)" with the name as words, one quoted string or raw UTF-8); everything
// else (nested comments, escapes, obsolete forms, IDN) goes to GMime. Encoded words in display names
// are decoded by our own decoder (EncodedWords) before either path parses the list. The fast path answers only where it
// gives GMime's result, which the tests check on a generated sample.
#pragma once

#include "base/CalendarTime.h"
#include "mailstore/MailSource.h"
#include "mailstore/headers/HeaderBlock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailstore {

// The six properties of one message as its header block gives them. Strings are fitted to
// kMailTextMaxUnits; an empty optional is an absent property.
struct MessageProps {
    std::optional<FileTime> deliveryTime; // UTC
    std::optional<std::u16string> senderName;
    std::optional<std::u16string> senderAddress;
    std::optional<std::u16string> displayTo;
    std::optional<std::u16string> receivedByAddress;
    // Every mailbox of To: and Cc: (at most kMaxRecipients); only while recipient decoding is on.
    std::optional<std::vector<RecipientText>> recipients;
    // Only while conversation decoding is on (SetConversationDecoding).
    std::optional<ConversationFields> conversation;
    friend bool operator==(const MessageProps&, const MessageProps&) = default;
};

// Which decoder to use: Auto takes the fast path where it is exact; GMimeOnly is the reference the
// tests compare it with.
enum class DecodeMode { Auto, GMimeOnly };

struct Mailbox {
    std::string name;    // UTF-8, decoded; empty when the address has none
    std::string address; // UTF-8
};

// The most recipients one message gives; a longer list is cut here.
constexpr std::size_t kMaxRecipients = 1000;

// Whether DecodeMessageProps also gives the recipient mailboxes. Off by default, as only the extended
// report reads them and the walk that counts the charts should not pay for them. Set before a store
// is walked; any thread reads it.
void SetRecipientDecoding(bool on);
bool RecipientDecoding();

// The properties DecodeMessageProps gives, as bits. A walk asks only for those it counts, so that
// the others are never decoded: the Inbox's To: list, for one, is read by no tally.
using PropSet = unsigned;
constexpr PropSet kPropDeliveryTime = 1u << 0;
constexpr PropSet kPropSender = 1u << 1; // the sender's name and address
constexpr PropSet kPropDisplayTo = 1u << 2;
constexpr PropSet kPropReceivedBy = 1u << 3;
constexpr PropSet kAllProps = kPropDeliveryTime | kPropSender | kPropDisplayTo | kPropReceivedBy;

// The properties later decodes give (all by default; the recipients have their own switch above).
// Set before a folder is walked, as its read-ahead decodes on other threads; any thread reads it.
void SetDecodedProps(PropSet props);
PropSet DecodedProps();

// The text between the first "<" and the next ">" of a header value (of the last such pair when
// `last`); empty when there is none.
std::string_view MessageIdText(std::string_view value, bool last = false);

// The hash a message id is kept as (never 0); 0 for an empty id.
std::uint64_t MessageIdHash(std::string_view id);

// The conversation fields of a scanned header block: ids from Message-ID, In-Reply-To (else the last
// id of References); bulk when it has List-Id or List-Unsubscribe, a Precedence of bulk, list or junk,
// or an Auto-Submitted other than "no".
ConversationFields DecodeConversationFields(const HeaderFields& fields);

// The same from the bytes of a header block (a client's kept copy of it), while conversation decoding
// is on (the scan reads the fields only then).
ConversationFields ReadConversationFields(std::string_view headerBlock);

// The mailboxes of an address-list field value (raw bytes; groups are flattened into their members),
// at most `limit` of them. Never fails: garbage gives what GMime makes of it, possibly nothing.
std::vector<Mailbox> ParseMailboxes(std::string_view rawValue, std::size_t limit = SIZE_MAX,
                                    DecodeMode mode = DecodeMode::Auto);

// An RFC 5322 date (obsolete forms included) as Unix seconds UTC, or nothing when it does not parse.
std::optional<std::int64_t> ParseMailDate(std::string_view rawValue, DecodeMode mode = DecodeMode::Auto);

// Unix seconds to an instant; nothing for times before 1601.
std::optional<FileTime> UnixToFileTime(std::int64_t seconds);

// The six properties from the fields of a header block, those outside `props` left absent.
// `fallbackUtc` is the delivery time when neither Received: nor Date: gives one (the maildir name's or
// the mbox "From " line's; 0: none).
MessageProps DecodeMessageProps(const HeaderFields& fields, FileTime fallbackUtc, DecodeMode mode = DecodeMode::Auto,
                                PropSet props = DecodedProps());

// Finds the header block at the start of a message's bytes and decodes it. Reads nothing beyond the
// header block.
MessageProps ReadMessageProps(std::string_view messageBytes, FileTime fallbackUtc, DecodeMode mode = DecodeMode::Auto);

} // namespace mailstore
