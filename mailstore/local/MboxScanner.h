// SPDX-License-Identifier: GPL-3.0-or-later
// Finding the messages of an mbox file: a message starts at a line beginning "From " at the start of
// the file or after an empty line (LF or CRLF). A message whose header block has a Content-Length
// (mboxcl and mboxcl2, as Dovecot, mutt and neomutt write them, leaving body lines "From " unescaped)
// ends where that count says when the count is consistent: the counted body ends at a line start and
// is followed by the end of the file, or by an optional empty line and a "From " line; otherwise the
// "From " rule alone applies. One pass, fed in pieces of any size, keeping for each message where it
// starts, how long its header block is and the date of its "From " line. Messages Thunderbird has
// expunged (X-Mozilla-Status with flag 0x0008) and messages c-client (alpine, pine) marked deleted but
// not yet expunged (X-Status holding D) are left out, and so is the folder data message c-client keeps
// at the top of a file (an X-IMAP field and the subject "DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL
// DATA", both).
#pragma once

#include "base/CalendarTime.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace mailstore {

struct MboxEntry {
    std::uint64_t offset = 0;      // of the "From " line
    std::uint32_t headerBytes = 0; // from offset through the empty line ending the header block
    FileTime fromLineUtc = 0;      // the "From " line's date, read as UTC; 0 when it has none
    friend bool operator==(const MboxEntry&, const MboxEntry&) = default;
};

// The date of an mbox "From " line ("From addr Tue Dec 22 02:07:26 2026", zone forms accepted), or 0.
FileTime ParseFromLineDate(std::string_view line);

// The whole file as the scanner may look ahead into it to check a Content-Length: its size, and a
// reader of up to `count` bytes at `offset` (below the size) that returns how many it gave.
struct MboxFileView {
    std::uint64_t size = 0;
    std::function<std::size_t(std::uint64_t offset, char* out, std::size_t count)> read;
};

// A view of bytes held in memory.
MboxFileView MemoryView(std::string_view bytes);

class MboxScanner {
public:
    // Scanning from `startOffset`, which must be the start of the file or follow an empty line.
    MboxScanner(std::vector<MboxEntry>& out, MboxFileView file, std::uint64_t startOffset = 0)
        : m_out(out), m_file(std::move(file)), m_pos(startOffset), m_lineStart(startOffset) {}
    // The next bytes of the file, in order.
    void Feed(std::string_view bytes);
    // End of the bytes to scan: closes the last message.
    void Finish();
    // Where the counted body of the last message ends when that is beyond the bytes fed, else 0: a
    // scan of what follows is only right from there on.
    std::uint64_t PendingBodyEnd() const { return m_bodyEnd > m_pos ? m_bodyEnd : 0; }
    // Also keep the start of every message, the expunged ones too, in `starts`.
    void RecordStarts(std::vector<std::uint64_t>* starts) { m_starts = starts; }

private:
    void EndLine(std::string_view head, std::uint64_t lineBytes);
    void CloseEntry(std::uint64_t end);
    bool CountedBodyEnds(std::uint64_t bodyStart, std::uint64_t end);
    std::size_t Look(std::uint64_t offset, char* out, std::size_t count);

    std::vector<MboxEntry>& m_out;
    MboxFileView m_file;
    std::vector<std::uint64_t>* m_starts = nullptr;
    // The piece being fed: a look ahead that falls inside it needs no read.
    std::string_view m_piece;
    std::uint64_t m_pieceBase = 0;
    std::uint64_t m_pos = 0;       // file offset of the next byte fed
    std::uint64_t m_lineStart = 0; // file offset of the current line
    bool m_prevEmpty = true;       // the line before the current one was empty (or none was)
    bool m_open = false;           // a message has started
    bool m_inHeaders = false;      // within the header block of the open message
    bool m_expunged = false;
    bool m_statusSeen = false;
    bool m_xStatusSeen = false;       // the first X-Status of the header block was read
    bool m_deleted = false;           // its flags hold D: deleted by c-client, not yet expunged
    bool m_folderDataField = false;   // the first message has an X-IMAP field
    bool m_folderDataSubject = false; // and c-client's folder data subject
    bool m_subjectSeen = false;
    bool m_lengthSeen = false;         // the first Content-Length of the header block
    std::uint64_t m_contentLength = 0; // its value; UINT64_MAX when it is no number
    std::uint64_t m_bodyEnd = 0;       // the end of a consistent counted body; lines before it are body
    MboxEntry m_entry;
    // The beginning of a line split across pieces: enough to classify it.
    static constexpr std::size_t kHeadBytes = 256;
    char m_head[kHeadBytes] = {};
    std::size_t m_headLen = 0;
};

// The messages of a whole mbox held in memory (pure; for tests and fuzzing).
std::vector<MboxEntry> ScanMboxBoundaries(std::string_view bytes);

// The messages of the first `size` bytes of an open mbox file, read with pread. A large file is cut
// into up to `threads` parts of at least `minPartBytes`, each starting just after an empty line (where
// the scan's state is known whatever came before), and the parts are scanned in parallel; the result
// is the same as one scan from the start. `bytesRead` tells how much was read (less than `size` when
// the file shrank). False on a read error.
bool ScanMboxFile(int fd, std::uint64_t size, unsigned threads, std::uint64_t minPartBytes, std::vector<MboxEntry>& out,
                  std::uint64_t& bytesRead);

} // namespace mailstore
