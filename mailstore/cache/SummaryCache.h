// SPDX-License-Identifier: GPL-3.0-or-later
// The summary cache: what the walk read from each message of a folder, kept between runs so that a
// run over a store that changed little reads only what changed.
//
// One file per store under $XDG_CACHE_HOME/quillet/ (else ~/.cache/quillet/), named by a hash of
// the store's canonical path (an IMAP account's "imap://user@host:port" as it is), mode 0600, in a
// folder used only while it is the user's own and writable by no one else (CacheFolder). The
// file is a header (magic, format version, a stamp of the decoding code's build and of the GMime,
// GLib and C library versions it runs with, size, XXH3 checksum) and one section per folder; a
// section holds fixed rows in the order of the walk that wrote them and a blob of texts, each
// stored once where it repeats. It is read through mmap; the next walk goes through the folder in
// the same order, so its rows are found by position and read front to back, and only a message that
// moved needs a search (by the walk's sort key, then the key hash). Neither the reader nor the
// writer holds a folder's rows in memory: the reader lets go of the pages it has read, the writer
// puts its rows in place in the new file as they come (its folder's section first, from a thread of
// its own) and its texts in an unlinked scratch file, copied in after the rows at the end, with the
// other folders' sections. The file is replaced whole (a temporary file in the same folder, then
// rename), so a reader sees the old file or the new one, never a mix, and of two programs writing
// at once the last one wins. It is not synced to the disk: after a power loss it may be cut short
// or hold zeros, which its size and checksum tell. A file that is damaged, truncated, of another
// format or written by another build or under other library versions is ignored and rebuilt.
//
// A section keeps what its walk decoded, no more: a first run costs little beyond a run without the
// cache, and a later run that counts more (the extended report's senders of sent mail, say) writes
// the folder's section anew.
//
// A cached row is used only when the store proves the message unchanged: a maildir file by its
// unique name, inode, size and modification time; an MH message file by its number and the same three;
// an mbox message by its offset and header length in
// a file whose device, inode, size, modification and status change times are those cached (a section written with a
// row for every message of the file), or, in a file that only grew or kept its size (the last cached
// header block unchanged), by the hash of its header block read again; an IMAP
// message by its UID in a mailbox whose UIDVALIDITY is the one cached (the server never gives a UID
// to other content within one UIDVALIDITY); the rows of a Thunderbird summary file (.msf) all at
// once, by the file's device, inode, size, modification and status change times; a row of a mail client's summary
// database by its key and the hash of the values its properties are decoded from, or every row at
// once when the database file, its header and its -wal and -journal files are as they were.
#pragma once

#include "mailstore/headers/HeaderDecode.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailstore {

// Whether folders walked from now on use the cache: unless the setting file turns it off or it is
// turned off here (quillet-report --no-cache). On by default. Any thread.
void SetSummaryCacheEnabled(bool on);
bool SummaryCacheEnabled();

// While held, no folder's section is written (the old file stays as it was): the walk under way
// failed part-way, and what it read proves nothing of a folder's contents. The run that failed holds
// it before it lets go of its folders; the next run lets it go. Any thread.
void HoldSummaryCacheWrites(bool hold);
// Whether HoldSummaryCacheWrites holds them now.
bool SummaryCacheWritesHeld();

// The setting both programs read: $XDG_CONFIG_HOME/quillet/summary-cache (else
// ~/.config/quillet/summary-cache); the cache is off when its first word is "off", on when the file
// is missing or says anything else. Nothing when neither is known (the cache is on).
std::optional<std::filesystem::path> SummaryCacheSettingPath();

// The folder of the cache files: $XDG_CACHE_HOME/quillet when that is an absolute path, else
// ~/.cache/quillet. Read afresh at every call.
std::filesystem::path SummaryCacheFolder();

// The file that holds the cache of the store at `storePath` (canonical or not).
std::filesystem::path SummaryCacheFile(const std::filesystem::path& storePath);

// Receives one line (UTF-8) each time a folder's cache is used, rebuilt, ignored or written. Set
// once before stores are opened; called on the walk's thread. Null: nowhere.
using SummaryCacheLogger = void (*)(std::string_view line);
void SetSummaryCacheLogger(SummaryCacheLogger logger);
// Gives one line to that logger: for a store that says why it did not use its folder's section.
void LogSummaryCache(const std::string& line);

// The hash that names a message within its folder.
std::uint64_t SummaryKeyHash(std::string_view key);

enum class FolderKind : std::uint32_t { Maildir = 1, Mbox = 2, Imap = 3, Mh = 4, MorkSummary = 5, SqliteSummary = 6 };

// What the cache knows of a whole mbox file (or Thunderbird summary file).
struct CachedFileIdentity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::uint64_t lastBlockHash = 0; // XXH3 of the last message's header block; a summary file's: its rows
    std::int64_t ctimeNs = 0;        // an mbox or summary file's status change time (0: not known)
    friend bool operator==(const CachedFileIdentity&, const CachedFileIdentity&) = default;
};

// One row as the stores check it: a maildir or MH file's inode, size and modification time; an mbox
// message's offset, header block length and the XXH3 of its header block.
struct CachedRowIdentity {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::int64_t c = 0;
    friend bool operator==(const CachedRowIdentity&, const CachedRowIdentity&) = default;
};

// The texts of one message as a row stores them, with their hashes: made where the message was read
// (a read-ahead thread), so the walk's thread only looks them up and appends them. Reused.
struct SummaryTexts {
    static constexpr int kFields = 5; // sender name, sender address, display-to, received-by, recipients
    std::uint32_t present = 0;        // bit i: field i is there
    std::string bytes;                // the fields' stored bytes one after the other
    std::uint32_t end[kFields] = {};  // where field i ends in `bytes`
    std::uint64_t hash[kFields][2] = {};
};

// Fills `out` from the decoded values of a message (the recipients only with `withRecipients`, the
// conversation fields only while conversation decoding is on).
void EncodeSummaryTexts(const MessageProps& props, bool withRecipients, SummaryTexts& out);

// Where the last lookup found its row, so that the next one, in a folder that changed little, looks
// there first. One per walk; not shared between threads.
struct SummaryFindHint {
    std::int64_t shift = 0; // the last row found less the index it was found for
};

// The cached rows of one folder, from a mapped cache file; immutable, so the read-ahead's threads
// read it at once.
class FolderSummary {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    // The folder's section of its store's cache file; null when there is none or it is not usable
    // (logged). `needRecipients`: the rows must carry recipient lists. The rows hold the properties
    // the walk that wrote them decoded; a section without one that this walk decodes (DecodedProps)
    // is not used, and the walk writes it anew.
    static std::shared_ptr<const FolderSummary>
    Load(const std::filesystem::path& storePath, const std::string& folderPath, FolderKind kind, bool needRecipients);
    // The folder's section whatever its rows hold, for a store that looks at the identity kept with it
    // before the walk's properties are known (Serves tells later); null when there is none or it is
    // not usable, logged unless `quiet`.
    static std::shared_ptr<const FolderSummary> Peek(const std::filesystem::path& storePath,
                                                     const std::string& folderPath, FolderKind kind, bool quiet);
    // Whether the rows hold what the walk decodes now (DecodedProps, the recipients with
    // `needRecipients`), as Load requires; logs why when they do not.
    bool Serves(bool needRecipients) const;

    // The row of the message the walk reaches as its `index`th, known by its key hash and its sort
    // key in the walk (a maildir file's time, an mbox message's offset), or kNone.
    std::uint32_t Find(std::size_t index, std::uint64_t keyHash, std::uint64_t order, SummaryFindHint& hint) const;
    std::uint32_t Rows() const { return m_rows; }
    CachedRowIdentity Identity(std::uint32_t row) const;
    std::uint64_t KeyHash(std::uint32_t row) const;
    std::uint64_t Order(std::uint32_t row) const;
    // The properties in `props` (and the recipients when the rows carry them and `withRecipients`);
    // the others are left absent, as DecodeMessageProps leaves them.
    MessageProps Props(std::uint32_t row, bool withRecipients, PropSet props = kAllProps) const;
    const CachedFileIdentity& File() const { return m_file; }

    struct Mapping;
    struct Layout {
        std::uint64_t rowsAt = 0, textsAt = 0, textBytes = 0;
        std::uint64_t rowsSinceFresh = 0; // rows added since the texts were last written afresh
        bool hasRecipients = false;
        bool hasConversations = false; // the conversation fields, where the messages have them
        bool hasMessageIds = false;    // the Message-ID (alone, or with the conversation fields)
        PropSet props = 0;             // the properties the rows hold
    };
    const Layout& Sections() const { return m_layout; }
    const std::shared_ptr<Mapping>& Map() const { return m_map; }
    std::uint64_t SectionAt() const { return m_sectionAt; }

private:
    // The recipients and the conversation fields of a row's last text field, those wanted.
    static void ReadLastField(std::string_view list, bool wantRecipients, bool wantConversation, MessageProps& props);
    // The stored bytes of the text `id`; empty when it lies outside the blob.
    std::string_view Text(std::uint32_t id) const;
    const unsigned char* RowAt(std::uint32_t row) const;

    std::shared_ptr<Mapping> m_map;
    std::string m_folderPath;
    std::string m_cacheFile;
    std::uint64_t m_sectionAt = 0;         // in the file
    const unsigned char* m_base = nullptr; // the section
    std::uint64_t m_bytes = 0;
    std::uint32_t m_rows = 0;
    Layout m_layout;
    CachedFileIdentity m_file;
};

// Gathers the rows of one walk of a folder and writes the folder's section when committed. The rows
// must come in the walk's order (their sort keys never decrease; a row that breaks it is left out).
// Walk thread only.
class FolderSummaryWriter {
public:
    FolderSummaryWriter(std::filesystem::path storePath, std::string folderPath, FolderKind kind,
                        std::shared_ptr<const FolderSummary> old);
    ~FolderSummaryWriter();
    FolderSummaryWriter(const FolderSummaryWriter&) = delete;
    FolderSummaryWriter& operator=(const FolderSummaryWriter&) = delete;

    // A message read in this walk, its texts made by EncodeSummaryTexts.
    void Add(std::uint64_t keyHash, std::uint64_t order, const CachedRowIdentity& identity,
             const std::optional<FileTime>& delivery, const SummaryTexts& texts);
    // The same, taking the texts: `texts` is left holding buffers of an earlier row, for the reader to
    // reuse, rather than copied.
    void AddTaking(std::uint64_t keyHash, std::uint64_t order, const CachedRowIdentity& identity,
                   const std::optional<FileTime>& delivery, SummaryTexts& texts);
    // The same from its decoded values.
    void Add(std::uint64_t keyHash, std::uint64_t order, const CachedRowIdentity& identity, const MessageProps& props);
    // A message answered from row `oldRow` of the old section (identity and props as there).
    void AddCached(std::uint32_t oldRow);
    // A message the walk did not reach (its place in the walk, key hash and sort key): its old row,
    // when there is one, is kept.
    void KeepOld(std::size_t index, std::uint64_t keyHash, std::uint64_t order);
    void SetFile(const CachedFileIdentity& file) { m_file = file; }
    // The same for a file whose identity answers for all of its `messages` at once (an mbox file): a
    // section that holds fewer rows (a walk stopped or failed early, a message that could not be
    // read, rows left out) keeps its rows, each checked by itself next time, but not that identity.
    void SetFile(const CachedFileIdentity& file, std::uint64_t messages) {
        m_file = file;
        m_fileMessages = messages;
    }
    // Writes the store's cache file with this folder's section replaced, unless nothing changed
    // (then the file's time is refreshed). Logs the outcome. Once. While HoldSummaryCacheWrites holds,
    // only a `partial` section is written: one its walk marked as proving no whole folder (an IMAP
    // transfer cut short, whose rows are each proved by UIDVALIDITY and UID).
    void Commit(bool partial = false);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
    CachedFileIdentity m_file;
    std::optional<std::uint64_t> m_fileMessages;
};

// Removes cache files of stores not seen for `maxAgeDays` and temporary files left by killed
// writers. Errors are ignored.
void PruneSummaryCache(int maxAgeDays = 90);

// Test hook: the writer pauses this long (ms) halfway through writing its temporary file, so that a
// test can kill it there. From QUILLET_CACHE_WRITE_PAUSE_MS; 0: none.
int SummaryCacheWritePauseMs();

} // namespace mailstore
