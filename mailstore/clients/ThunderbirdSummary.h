// SPDX-License-Identifier: GPL-3.0-or-later
// Thunderbird folders read from their summary file (.msf) where the folder has no local messages, as
// an IMAP folder without offline copies (the usual Sent folder) has none: one row per message with its
// sender, recipients, date and received date as Thunderbird keeps them. A folder that has local
// messages is read from them, as before, so a downloaded folder counts as it always did.
#pragma once

#include "mailstore/MailSource.h"
#include "mailstore/clients/MorkReader.h"
#include "mailstore/headers/HeaderDecode.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailstore {

// One message row of a summary. `sender`, `recipients` and `cc` are the From, To and Cc header text as
// Thunderbird keeps it (RFC 2047 words still encoded); times are Unix seconds.
struct SummaryMessage {
    std::string_view sender;
    std::string_view recipients;
    std::string_view cc;
    std::optional<std::int64_t> date;     // the Date header
    std::optional<std::int64_t> received; // Thunderbird's received date (from the Received: line)
    // Read only while conversation decoding is on: the Message-ID (Thunderbird keeps it without its
    // brackets) as MessageIdHash gives it, 0 for none, and the ids of References (In-Reply-To's when
    // there was none) as Thunderbird keeps them, only while every conversation field is decoded.
    std::uint64_t messageIdHash = 0;
    std::string_view references;
};

// The message rows of a summary, holding their own texts (each distinct one once) so that neither
// the file nor its parsed document need stay: 24 bytes a row besides the texts, and 8 for the hash of
// its Message-ID where that is read (each is met once: its text is not kept).
class SummaryMessages {
public:
    std::size_t size() const { return m_rows.size(); }
    bool empty() const { return m_rows.empty(); }
    // Its texts point into this object and stay valid as long as it is not changed.
    SummaryMessage operator[](std::size_t index) const;
    void clear();

private:
    friend bool ReadSummaryMessages(std::string_view, SummaryMessages&, std::string&, const MorkProgress&);

    struct Row {
        std::uint32_t sender = 0; // texts by index; 0 is the empty one
        std::uint32_t recipients = 0;
        std::uint32_t cc = 0;
        std::uint32_t date = 0; // 0: none
        std::uint32_t received = 0;
        std::uint32_t references = 0;
    };
    std::string_view Text(std::uint32_t index) const;

    std::string m_texts;
    std::vector<std::uint32_t> m_textEnds{0}; // text i ends at m_textEnds[i] and begins at the one before
    std::vector<Row> m_rows;
    std::vector<std::uint64_t> m_messageIds; // of each row, while the Message-ID is read; else empty
};

// The message rows of a summary's bytes in Thunderbird's order, expunged ones left out. False with a
// one-line reason (and where in the file) when the bytes are not a summary Thunderbird wrote.
// `passed`, where given, is told now and then how far the reader has come (MorkProgress).
bool ReadSummaryMessages(std::string_view msfBytes, SummaryMessages& messages, std::string& error,
                         const MorkProgress& passed = {});

// The six properties of a row, decoded by the same code as a message's header fields. The delivery
// time is the received date when Thunderbird keeps one, else the date.
MessageProps SummaryMessageProps(const SummaryMessage& message, DecodeMode mode = DecodeMode::Auto);

// The folder's flags (Thunderbird's nsMsgFolderFlags) as a summary keeps them in its folder-info row;
// nothing when the file cannot be read or keeps none.
std::optional<std::uint32_t> ReadSummaryFolderFlags(const std::filesystem::path& msf);

// The summary beside a folder: "INBOX" → "INBOX.msf".
std::filesystem::path SummaryPathOf(const std::filesystem::path& folder);

// Whether a Thunderbird folder (an mbox file, or a maildir folder when `maildir`) holds local messages.
bool HasLocalMessages(const std::filesystem::path& folder, bool maildir);

// A folder read from a summary file at every GetContentsTable, unless the summary cache of the store
// at `store` (empty: none) holds the rows of this very file. Null when the file cannot be opened. A
// summary that cannot be read gives no contents table, and the folder's LastError says why.
std::unique_ptr<Folder> OpenSummaryFileFolder(const std::filesystem::path& msf,
                                              const std::filesystem::path& store = {});

// A Thunderbird folder: its local messages where it has any, else its summary, else (an empty or
// missing folder with no summary) the local folder as it is. Null when neither can be opened.
// `store` names the store's summary cache (empty: none).
std::unique_ptr<Folder> OpenThunderbirdFolder(const std::filesystem::path& folder, bool maildir,
                                              const std::filesystem::path& store = {});

// A store of two Thunderbird folders; `sent` may be empty.
std::unique_ptr<Store> OpenThunderbirdFolderStore(const std::filesystem::path& inbox, const std::filesystem::path& sent,
                                                  bool maildir);

} // namespace mailstore
