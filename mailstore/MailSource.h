// SPDX-License-Identifier: GPL-3.0-or-later
// The operations an analysis needs from a mail store: open the store, open its Sent folder or its
// Inbox, list a folder's messages in a stable order, open one message and read its six properties.
// Implemented over the formats on disk (local/: Maildir, mbox files and folders of them, MH), the mail
// clients' stores (clients/: Thunderbird profiles, KMail's local folders, Evolution's and Geary's
// summary databases, Claws Mail's and Sylpheed's MH folders, the folders mutt's configuration, alpine's
// ~/.pinerc and Balsa's ~/.balsa/config name)
// and an IMAP account (imap/); StoreDiscovery.h chooses and opens the store of a run.
#pragma once

#include "base/CalendarTime.h"
#include "base/MailText.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mailstore {

// Property tags of the six message properties, and of the entry identifier column.
constexpr std::uint32_t PR_DISPLAY_TO_W = 0x0E04001F;
constexpr std::uint32_t PR_RECEIVED_BY_NAME_W = 0x0040001F;
constexpr std::uint32_t PR_RECEIVED_BY_EMAIL_ADDRESS_W = 0x0076001F;
constexpr std::uint32_t PR_SENDER_NAME_W = 0x0C1A001F;
constexpr std::uint32_t PR_SENDER_EMAIL_ADDRESS_W = 0x0C1F001F;
constexpr std::uint32_t PR_MESSAGE_DELIVERY_TIME = 0x0E060040;
constexpr std::uint32_t PR_ENTRYID = 0x0FFF0102;
// Every mailbox of To: and Cc:, in header order (a tag of our own in the provider range). Given only
// while recipient decoding is on (SetRecipientDecoding); absent otherwise.
constexpr std::uint32_t PR_RECIPIENT_MAILBOXES = 0x6701101F;
// What places a message in a conversation: its Message-ID, the message it answers and the marks of
// list and bulk mail (a tag of our own in the provider range). Given only while conversation decoding
// is on (SetConversationDecoding); absent otherwise.
constexpr std::uint32_t PR_CONVERSATION_FIELDS = 0x67020102;
// An absent property comes back with its identifier and the error type in place of its own tag.
constexpr std::uint32_t ErrorTagOf(std::uint32_t tag) {
    return (tag & 0xFFFF0000u) | 0x000Au;
}

// One mailbox of a recipient list; both texts fitted to kMailTextMaxUnits.
struct RecipientText {
    std::u16string name; // empty when the mailbox has none
    std::u16string address;
    friend bool operator==(const RecipientText&, const RecipientText&) = default;
};

// Message ids are compared as the text between "<" and ">", kept as a 64-bit hash of that text.
struct ConversationFields {
    std::uint64_t id = 0;        // of Message-ID; 0: none
    std::uint64_t repliesTo = 0; // of In-Reply-To's id, else of the last id of References; 0: none
    bool bulk = false;           // List-Id, List-Unsubscribe, Precedence bulk/list/junk or Auto-Submitted
    std::string listId;          // List-Id's id between "<" and ">", lower case, UTF-8; empty: none
    friend bool operator==(const ConversationFields&, const ConversationFields&) = default;
};

struct PropValue {
    std::uint32_t tag = 0;
    std::u16string text;                   // string properties, already fitted to kMailTextMaxUnits
    FileTime time = 0;                     // PR_MESSAGE_DELIVERY_TIME: UTC
    std::vector<RecipientText> recipients; // PR_RECIPIENT_MAILBOXES
    ConversationFields conversation;       // PR_CONVERSATION_FIELDS
};

enum class PropsResult {
    Ok,      // every requested property present
    Warning, // some absent: their values carry ErrorTagOf(tag)
    Error,   // nothing could be read
};

class Message {
public:
    virtual ~Message() = default;
    // One value per requested tag, in request order.
    virtual PropsResult GetProps(const std::uint32_t* tags, std::size_t count, std::vector<PropValue>& values) = 0;
    // The same, for a caller that reads nothing more of this message: its texts may be moved out
    // rather than copied (the walk does this once per message).
    virtual PropsResult TakeProps(const std::uint32_t* tags, std::size_t count, std::vector<PropValue>& values) {
        return GetProps(tags, count, values);
    }
};

// Opaque to the walk: names one message of its folder.
using EntryId = std::string;

class ContentsTable {
public:
    virtual ~ContentsTable() = default;
    // Only PR_ENTRYID is offered as a column.
    virtual bool SetColumns(std::uint32_t tag) = 0;
    // The number of rows now; false when it cannot be told.
    virtual bool GetRowCount(std::uint32_t& count) = 0;
    // The next rows in table order (at most count); false on failure. An empty result at the end.
    virtual bool QueryRows(std::uint32_t count, std::vector<EntryId>& rows) = 0;
};

class Folder {
public:
    virtual ~Folder() = default;
    virtual std::unique_ptr<ContentsTable> GetContentsTable() = 0;
    // The message of a row, or null when it is gone or unreadable.
    virtual std::unique_ptr<Message> OpenEntry(const EntryId& entry) = 0;
    // Why the last GetContentsTable gave no table, or the last OpenEntry no message because it could not
    // be read (not because it is gone), in one line (UTF-8); empty when nothing more is known, and
    // after a message that is gone.
    virtual std::string LastError() const { return {}; }
};

// What a store says about itself, so that the user can be told which mail was read and which of its
// folders were not there.
struct StoreInfo {
    std::string kind;               // as the user knows it: "Maildir", "mbox", "Thunderbird profile", ...
    std::string origin;             // what found it: "MAILDIR", "~/Maildir", "thunderbird", "MAIL", "--store"
    std::filesystem::path location; // the store's folder or file as a whole
    std::filesystem::path inbox;    // the Inbox read; empty: no Inbox found
    std::filesystem::path sent;     // the Sent folder read; empty: no Sent folder found
    // Files read as part of the Sent folder before it: its monthly archives (alpine's sent-mail-jan-2027)
    // in month order.
    std::vector<std::filesystem::path> sentArchives;
    // For a store that does not list its folders, the store that does, as --store names it
    // ("mbox-dir:/home/ann/mail" for mbox files named one by one); empty: none.
    std::string everyFolderStore;
};

// One line for the user: the kind and place of the store, then its Sent folder and Inbox, or
// "no Sent folder found" / "no Inbox found".
std::string DescribeStore(const StoreInfo& info);

// One folder of a store, as ListFolders gives it.
struct FolderEntry {
    std::string name;           // as a client shows it, hierarchy joined with "/" (UTF-8)
    std::filesystem::path path; // the store's own name for it (a maildir folder, an mbox file)
    bool sent = false;          // the store's Sent folder: its From addresses are the user's
};

class Store {
public:
    virtual ~Store() = default;
    // The Sent folder, or null.
    virtual std::unique_ptr<Folder> OpenSentItems() = 0;
    // The Inbox, or null.
    virtual std::unique_ptr<Folder> OpenInbox() = 0;

    // Every folder of mail, subfolders included, without Drafts, Trash, Junk or Spam, Outbox and
    // Templates: the Sent folder first, then the Inbox, then the others by name. False when this kind
    // of store does not list its folders.
    virtual bool ListFolders(std::vector<FolderEntry>& folders) {
        folders.clear();
        return false;
    }
    // The user's own addresses as the store's settings name them (an account's identities), UTF-8;
    // none where it has no such settings. A count of every folder takes mail from them as sent.
    virtual std::vector<std::string> OwnAddresses() const { return {}; }
    // A folder ListFolders gave, or null.
    virtual std::unique_ptr<Folder> OpenListedFolder(const FolderEntry& entry) {
        static_cast<void>(entry);
        return nullptr;
    }

    // Which store this is and which of its folders were found when it opened. Each store kind fills
    // in what it knows; whoever found the store adds the origin.
    const StoreInfo& Info() const { return m_info; }
    void SetOrigin(std::string origin) { m_info.origin = std::move(origin); }

protected:
    StoreInfo m_info;
};

// An IMAP account: where the server is, how the connection is protected, who logs in, and where the
// password may come from besides the keyring and ~/.netrc, or the OAuth token. Holds no secret.
struct ImapAccount {
    enum class Security {
        Tls,      // imap://: TLS from the first byte (port 993)
        StartTls, // imap+starttls://: STARTTLS before anything else is said (port 143)
        Plain,    // imap+plain://: no TLS, accepted for 127.0.0.1 and ::1 only
    };
    Security security = Security::Tls;
    std::string user;
    std::string host; // a name, or an address (IPv6 without brackets)
    std::uint16_t port = 993;
    std::filesystem::path caFile; // an extra CA to trust, PEM; empty: the system's only
    std::string passwordCommand;  // a shell command line of the user's whose first output line is the password
    std::string tokenCommand;     // one whose first output line is an OAuth 2 access token (XOAUTH2/OAUTHBEARER)
    std::chrono::milliseconds timeout{30000}; // the longest wait for the server
    friend bool operator==(const ImapAccount&, const ImapAccount&) = default;
};

// A store named explicitly (the command-line report's --store) rather than found.
struct StoreLocation {
    enum class Kind { Maildir, Mbox, Thunderbird, Imap, MboxDir, Evolution, Geary, Mh };
    Kind kind = Kind::Maildir;
    // The Maildir, the inbox mbox file, the Thunderbird profile folder, the folder of mbox files, an
    // Evolution account (its uid or name) or folder holding a folders.db, or a Geary account folder or
    // data folder.
    std::filesystem::path root;
    std::filesystem::path sent; // mbox only: the Sent mbox file; may be empty
    ImapAccount imap;           // Imap only

    // Not an aggregate, so that StoreLocation{kind, root, sent} stays complete as fields are added.
    StoreLocation() = default;
    StoreLocation(Kind kind_, std::filesystem::path root_, std::filesystem::path sent_ = {}, ImapAccount imap_ = {})
        : kind(kind_), root(std::move(root_)), sent(std::move(sent_)), imap(std::move(imap_)) {}
    friend bool operator==(const StoreLocation&, const StoreLocation&) = default;
};

// Parses "maildir:DIR", "mbox:INBOX[,SENT]", "mbox-dir:DIR", "thunderbird:PROFILE_DIR", "evolution:ACCOUNT_OR_DIR",
// "geary:DIR", "imap://USER@HOST[:PORT]", "imap+starttls://USER@HOST[:PORT]" or
// "imap+plain://USER@HOST[:PORT]" (127.0.0.1 and [::1] only; a user name may hold "@" or be %-encoded);
// false with a one-line reason.
bool ParseStoreLocation(std::string_view spec, StoreLocation& location, std::string& error);
// The forms ParseStoreLocation reads, as the programs' help names them (evolution: and geary: are
// told in the option's text, which keeps the option's line short enough for the manual pages).
inline constexpr const char* kStoreLocationForms = "maildir:DIR|mbox:INBOX[,SENT]|mbox-dir:DIR|mh:DIR|thunderbird:"
                                                   "PROFILE_DIR|imap[+starttls|+plain]://USER@HOST[:PORT]";

// The location in the syntax ParseStoreLocation reads, as the user would write it.
std::string DescribeStoreLocation(const StoreLocation& location);

// The flag that ends every wait of a network store early (the run's stop flag); null: none.
void SetStoreStopFlag(const std::atomic<int>* flag);
const std::atomic<int>* StoreStopFlag();

// Makes every later OpenStore (StoreDiscovery.h) use this location instead of the default store
// (nullopt: the default).
void SetStoreLocation(std::optional<StoreLocation> location);

// Several stores read one after the other into one run (--store given more than once), in their
// order; empty: the default. SetStoreLocation sets a list of one.
void SetStoreLocations(std::vector<StoreLocation> locations);

// The location set with SetStoreLocation, if any (the first of SetStoreLocations').
std::optional<StoreLocation> CurrentStoreLocation();
// Every location set, in order.
std::vector<StoreLocation> CurrentStoreLocations();

// What quillet-report's --ca-file, --password-command and --oauth-token-command give for an IMAP
// account named by the store setting file: each takes the place of the setting's entry (nullopt: the
// setting's stands).
struct ImapAccountOverrides {
    std::optional<std::filesystem::path> caFile;
    std::optional<std::string> passwordCommand;
    std::optional<std::string> tokenCommand;
};
// Installs them for every later store choice; call between runs.
void SetImapAccountOverrides(ImapAccountOverrides overrides);
// Puts the installed overrides into the account (a password or token command given replaces both of
// the account's).
void ApplyImapAccountOverrides(ImapAccount& account);

// Which folders of each store a run reads: its Inbox and Sent folder (the default), or every folder
// of mail (Store::ListFolders), a message's direction then taken from its sender.
enum class FolderScope { InboxAndSent, All };
// quillet-report's --folders for every later run; nullopt: the store setting's "folders" line, else
// the Inbox and Sent folder.
void SetFolderScope(std::optional<FolderScope> scope);
std::optional<FolderScope> CurrentFolderScope();

// A leading "~/" (or a lone "~") stands for the home folder, as in a shell.
std::filesystem::path ExpandHome(std::string_view path);

} // namespace mailstore
