// SPDX-License-Identifier: GPL-3.0-or-later
// Finding the messages of an mbox file in one pass.
#include "mailstore/local/MboxScanner.h"

#include "base/DateText.h"
#include "base/PosixIo.h"
#include "mailstore/headers/HeaderBlock.h"
#include "mailstore/headers/TextCodec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mailstore {

namespace {

constexpr std::uint32_t kExpungedFlag = 0x0008;

// The subject of the message c-client (alpine, pine, UW imapd) writes at the top of every mbox folder
// it creates to keep the folder's UID state: not mail.
constexpr std::string_view kFolderDataSubject = "DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL DATA";

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Whether `head` starts with the field name `name` (with its colon), in any case.
bool IsField(std::string_view head, std::string_view name) {
    return head.size() >= name.size() && EqualsIgnoreAsciiCase(head.substr(0, name.size()), name);
}

bool StartsWithFrom(std::string_view line) {
    return line.size() >= 5 && std::memcmp(line.data(), "From ", 5) == 0;
}

// A decimal field of one to four digits.
bool Number(std::string_view s, int& value) {
    return ParseDecimal(s, 1, 4, value);
}

// "+hhmm" / "-hhmm" as seconds east of UTC.
bool Zone(std::string_view s, int& seconds) {
    int hhmm = 0;
    if (s.size() != 5 || (s[0] != '+' && s[0] != '-') || !Number(s.substr(1), hhmm) || hhmm % 100 > 59 ||
        hhmm / 100 > 14) {
        return false;
    }
    seconds = (s[0] == '-' ? -1 : 1) * ((hhmm / 100) * 3600 + (hhmm % 100) * 60);
    return true;
}

// A Content-Length value: digits between optional blanks, up to the line end; UINT64_MAX when it is
// not that.
std::uint64_t ParseContentLength(std::string_view value) {
    constexpr std::uint64_t kNone = UINT64_MAX;
    std::size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) {
        ++i;
    }
    std::uint64_t length = 0;
    std::size_t digits = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i, ++digits) {
        if (digits == 18) {
            return kNone; // no file is that long
        }
        length = length * 10 + static_cast<std::uint64_t>(value[i] - '0');
    }
    if (digits == 0) {
        return kNone;
    }
    for (; i < value.size(); ++i) {
        if (value[i] != ' ' && value[i] != '\t' && value[i] != '\r' && value[i] != '\n') {
            return kNone;
        }
    }
    return length;
}

// The index of the first LF at or after `from` that is followed by an empty line ("\n\n" or
// "\n\r\n" wholly within the piece), or npos. Sixteen bytes a step: body text is most of an mbox.
std::size_t FindEmptyLineEnd(const char* data, std::size_t from, std::size_t size) {
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    while (i + 18 <= size) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 2));
        const __m128i hit = _mm_and_si128(
            _mm_cmpeq_epi8(v0, lf),
            _mm_or_si128(_mm_cmpeq_epi8(v1, lf), _mm_and_si128(_mm_cmpeq_epi8(v1, cr), _mm_cmpeq_epi8(v2, lf))));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
        i += 16;
    }
#endif
    for (; i + 1 < size; ++i) {
        if (data[i] == '\n' && (data[i + 1] == '\n' || (data[i + 1] == '\r' && i + 2 < size && data[i + 2] == '\n'))) {
            return i;
        }
    }
    return std::string_view::npos;
}

} // namespace

FileTime ParseFromLineDate(std::string_view line) {
    if (!StartsWithFrom(line)) {
        return 0;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
        line.remove_suffix(1);
    }
    // Words of the line; the date is the asctime() form "Www Mmm dd hh:mm[:ss] yyyy", at the end,
    // with a numeric zone before or after the year in some writers' hands.
    std::string_view words[64];
    std::size_t n = 0;
    std::size_t i = 5;
    while (i < line.size() && n < 64) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        words[n++] = line.substr(start, i - start);
    }
    for (std::size_t m = 0; m + 3 < n; ++m) {
        const int month = MonthFromAbbreviation(words[m], true);
        int day = 0;
        if (month == 0 || !Number(words[m + 1], day)) {
            continue;
        }
        const std::string_view time = words[m + 2];
        int hour = 0;
        int minute = 0;
        int second = 0;
        if (time.size() < 5 || time[2] != ':' || !Number(time.substr(0, 2), hour) ||
            !Number(time.substr(3, 2), minute)) {
            continue;
        }
        if (time.size() == 8 && (time[5] != ':' || !Number(time.substr(6, 2), second))) {
            continue;
        }
        if (time.size() != 5 && time.size() != 8) {
            continue;
        }
        int zone = 0;
        std::size_t y = m + 3;
        if (Zone(words[y], zone) && y + 1 < n) {
            ++y;
        }
        int year = 0;
        if (!Number(words[y], year) || words[y].size() != 4) {
            continue;
        }
        if (y + 1 < n) {
            Zone(words[y + 1], zone);
        }
        const SystemTime fields = MakeSystemTime(year, month, day, hour, minute, second);
        FileTime instant = 0;
        if (!FieldsToInstant(fields, instant)) {
            return 0;
        }
        const std::int64_t shift = static_cast<std::int64_t>(zone) * static_cast<std::int64_t>(kTicksPerSecond);
        if (shift > 0 && instant < static_cast<FileTime>(shift)) {
            return 0;
        }
        return instant - static_cast<FileTime>(shift);
    }
    return 0;
}

void MboxScanner::Feed(std::string_view bytes) {
    const char* data = bytes.data();
    const std::size_t size = bytes.size();
    const std::uint64_t base = m_pos;
    constexpr std::size_t kNone = std::string_view::npos;
    m_piece = bytes;
    m_pieceBase = base;
    std::size_t pos = 0;
    while (pos < size) {
        if (m_bodyEnd > base + pos) {
            // Inside a counted body: nothing there is looked at. The body ends at a line start.
            pos += static_cast<std::size_t>(std::min<std::uint64_t>(m_bodyEnd - (base + pos), size - pos));
            m_lineStart = base + pos;
            m_headLen = 0;
            continue;
        }
        if (m_headLen == 0 && !m_inHeaders && !m_prevEmpty && data[pos] != '\n' && data[pos] != '\r') {
            // A body line not after an empty line: nothing can start before the next empty line, so
            // the lines up to it are passed over in one step.
            const std::size_t k = FindEmptyLineEnd(data, pos, size);
            std::size_t target = kNone;
            if (k != kNone) {
                target = k + 1; // where the empty line starts
            } else if (const std::size_t last = bytes.rfind('\n'); last != kNone && last >= pos) {
                target = last + 1; // the lines up to the piece's last line end
            }
            if (target != kNone && target > pos) {
                pos = target;
                m_lineStart = base + pos;
                continue;
            }
        }
        const void* lf = std::memchr(data + pos, '\n', size - pos);
        const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1 : size;
        const std::string_view piece = bytes.substr(pos, end - pos);
        if (m_headLen > 0 || lf == nullptr) {
            // A line split across pieces: keep its beginning.
            const std::size_t keep = std::min(piece.size(), kHeadBytes - m_headLen);
            std::memcpy(m_head + m_headLen, piece.data(), keep);
            m_headLen += keep;
            if (lf == nullptr) {
                break;
            }
            const std::size_t headLen = m_headLen;
            m_headLen = 0;
            EndLine(std::string_view(m_head, headLen), base + end - m_lineStart);
        } else {
            // Only a line's beginning classifies it, whether or not the line was split across pieces.
            EndLine(piece.substr(0, kHeadBytes), piece.size());
        }
        m_lineStart = base + end;
        pos = end;
    }
    m_pos = base + size;
    m_piece = {};
}

void MboxScanner::Finish() {
    if (m_pos > m_lineStart) {
        const std::size_t headLen = m_headLen;
        m_headLen = 0;
        EndLine(std::string_view(m_head, headLen), m_pos - m_lineStart);
        m_lineStart = m_pos;
    }
    CloseEntry(m_pos);
}

// `head` is the line's beginning (all of it unless longer than kHeadBytes), `lineBytes` its length
// with its line end.
void MboxScanner::EndLine(std::string_view head, std::uint64_t lineBytes) {
    const bool empty = head == "\n" || head == "\r\n";
    if (empty) {
        if (m_inHeaders) {
            const std::uint64_t bodyStart = m_lineStart + lineBytes;
            const std::uint64_t length = bodyStart - m_entry.offset;
            m_entry.headerBytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, kMaxHeaderBlockBytes));
            m_inHeaders = false;
            if (m_lengthSeen && m_contentLength <= m_file.size && bodyStart + m_contentLength <= m_file.size &&
                CountedBodyEnds(bodyStart, bodyStart + m_contentLength)) {
                m_bodyEnd = bodyStart + m_contentLength;
            }
        }
        m_prevEmpty = true;
        return;
    }
    if (m_prevEmpty && StartsWithFrom(head)) {
        CloseEntry(m_lineStart);
        if (m_starts != nullptr) {
            m_starts->push_back(m_lineStart);
        }
        m_open = true;
        m_inHeaders = true;
        m_expunged = false;
        m_statusSeen = false;
        m_xStatusSeen = false;
        m_deleted = false;
        m_folderDataField = false;
        m_folderDataSubject = false;
        m_subjectSeen = false;
        m_lengthSeen = false;
        // Only the beginning counts, however the line was split into pieces.
        m_entry = MboxEntry{m_lineStart, 0, ParseFromLineDate(head.substr(0, kHeadBytes))};
    } else if (m_inHeaders && !m_statusSeen && head.size() > 17 && (head[0] == 'X' || head[0] == 'x') &&
               EqualsIgnoreAsciiCase(head.substr(0, 17), "X-Mozilla-Status:")) {
        // The first X-Mozilla-Status counts, as for every field the reader takes.
        m_statusSeen = true;
        const int status = ParseMozillaStatus(head.substr(17));
        m_expunged = status >= 0 && (static_cast<std::uint32_t>(status) & kExpungedFlag) != 0;
    } else if (m_inHeaders && !m_xStatusSeen && IsField(head, "X-Status:")) {
        // c-client's flags: D marks a message deleted but not yet expunged. The first field counts.
        m_xStatusSeen = true;
        m_deleted = TrimBlanks(head.substr(9)).find('D') != std::string_view::npos;
    } else if (m_inHeaders && m_entry.offset == 0 && IsField(head, "X-IMAP:")) {
        m_folderDataField = true;
    } else if (m_inHeaders && m_entry.offset == 0 && !m_subjectSeen && IsField(head, "Subject:")) {
        m_subjectSeen = true;
        m_folderDataSubject = TrimBlanks(head.substr(8)) == kFolderDataSubject;
    } else if (m_inHeaders && !m_lengthSeen && head.size() > 15 && (head[0] == 'C' || head[0] == 'c') &&
               EqualsIgnoreAsciiCase(head.substr(0, 15), "Content-Length:")) {
        m_lengthSeen = true;
        m_contentLength = ParseContentLength(head.substr(15));
    }
    m_prevEmpty = false;
}

std::size_t MboxScanner::Look(std::uint64_t offset, char* out, std::size_t count) {
    if (offset >= m_file.size) {
        return 0;
    }
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, m_file.size - offset));
    if (offset >= m_pieceBase && offset - m_pieceBase <= m_piece.size() &&
        m_piece.size() - (offset - m_pieceBase) >= count) {
        std::memcpy(out, m_piece.data() + (offset - m_pieceBase), count);
        return count;
    }
    return m_file.read ? m_file.read(offset, out, count) : 0;
}

// Whether a counted body [bodyStart, end) is followed by what ends a message: the end of the file, or
// an optional empty line and then a "From " line or the end of the file. A body that is not empty must
// end with a line end, so that a count pointing into a line is not taken.
bool MboxScanner::CountedBodyEnds(std::uint64_t bodyStart, std::uint64_t end) {
    // The body's last byte and up to seven after it.
    char bytes[8];
    const bool hasBody = end > bodyStart;
    const std::uint64_t from = hasBody ? end - 1 : end;
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof bytes, m_file.size - from));
    if (Look(from, bytes, wanted) != wanted) {
        return false; // a read failed
    }
    std::string_view after(bytes, wanted);
    if (hasBody) {
        if (after[0] != '\n') {
            return false;
        }
        after.remove_prefix(1);
    }
    if (after.substr(0, 1) == "\n") {
        after.remove_prefix(1);
    } else if (after.substr(0, 2) == "\r\n") {
        after.remove_prefix(2);
    }
    // Fewer than the four bytes left only when the file ends there.
    return after.empty() || StartsWithFrom(after);
}

void MboxScanner::CloseEntry(std::uint64_t end) {
    if (!m_open) {
        return;
    }
    if (m_inHeaders) {
        // No empty line: the block runs to the next message or the end of the file.
        m_entry.headerBytes =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(end - m_entry.offset, kMaxHeaderBlockBytes));
    }
    // c-client's folder data message is known by its X-IMAP field and its subject together, and only
    // at the top of the file, so that no real message is ever left out.
    const bool folderData = m_entry.offset == 0 && m_folderDataField && m_folderDataSubject;
    if (!m_expunged && !m_deleted && !folderData) {
        m_out.push_back(m_entry);
    }
    m_open = false;
    m_inHeaders = false;
}

MboxFileView MemoryView(std::string_view bytes) {
    return MboxFileView{bytes.size(), [bytes](std::uint64_t offset, char* out, std::size_t count) -> std::size_t {
                            if (offset >= bytes.size()) {
                                return 0;
                            }
                            const std::string_view part = bytes.substr(static_cast<std::size_t>(offset), count);
                            std::memcpy(out, part.data(), part.size());
                            return part.size();
                        }};
}

std::vector<MboxEntry> ScanMboxBoundaries(std::string_view bytes) {
    std::vector<MboxEntry> entries;
    MboxScanner scanner(entries, MemoryView(bytes));
    scanner.Feed(bytes);
    scanner.Finish();
    return entries;
}

namespace {

// Small enough to stay in the heap and in the cache: larger buffers, fresh pages from mmap, made the
// copy out of the page cache several times slower on the test machine.
constexpr std::size_t kReadBytes = 64 * 1024;

MboxFileView FileView(int fd, std::uint64_t size) {
    return MboxFileView{size, [fd](std::uint64_t offset, char* out, std::size_t count) -> std::size_t {
                            const ssize_t n = PreadRetrying(fd, out, count, offset);
                            return n > 0 ? static_cast<std::size_t>(n) : 0;
                        }};
}

// Feeds [from, to) of the file; `read` gets the bytes read. False on a read error. With `stop`, the
// feeding ends early once stop() says so after a piece.
bool FeedRange(int fd, std::uint64_t from, std::uint64_t to, MboxScanner& scanner, std::uint64_t& read,
               const std::function<bool()>& stop = {}) {
    std::vector<char> buffer(kReadBytes);
    read = 0;
    while (from + read < to && !(stop && stop())) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBytes, to - from - read));
        const ssize_t n = PreadRetrying(fd, buffer.data(), want, from + read);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        scanner.Feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        read += static_cast<std::uint64_t>(n);
    }
    scanner.Finish();
    return true;
}

// The offset just past the first empty line whose line end lies at or after `from`, or `size`.
bool FindCut(int fd, std::uint64_t from, std::uint64_t size, std::uint64_t& cut) {
    std::vector<char> buffer(kReadBytes);
    std::uint64_t at = from;
    while (at < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBytes, size - at));
        const ssize_t n = PreadRetrying(fd, buffer.data(), want, at);
        if (n < 0) {
            return false;
        }
        if (n <= 2) {
            break;
        }
        const auto got = static_cast<std::size_t>(n);
        const std::size_t k = FindEmptyLineEnd(buffer.data(), 0, got);
        if (k != std::string_view::npos) {
            cut = at + k + 1 + (buffer[k + 1] == '\n' ? 1 : 2);
            return true;
        }
        at += got - 2; // a pattern across the two reads is found in the next
    }
    cut = size;
    return true;
}

} // namespace

bool ScanMboxFile(int fd, std::uint64_t size, unsigned threads, std::uint64_t minPartBytes, std::vector<MboxEntry>& out,
                  std::uint64_t& bytesRead) {
    out.clear();
    const std::uint64_t parts =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(threads, size / std::max<std::uint64_t>(minPartBytes, 1)));
    std::vector<std::uint64_t> cuts{0};
    for (std::uint64_t k = 1; k < parts; ++k) {
        std::uint64_t cut = 0;
        if (!FindCut(fd, std::max(size / parts * k, cuts.back()), size, cut)) {
            return false;
        }
        if (cut < size && cut > cuts.back()) {
            cuts.push_back(cut);
        }
    }
    cuts.push_back(size);

    const std::size_t count = cuts.size() - 1;
    const MboxFileView view = FileView(fd, size);
    std::vector<std::vector<MboxEntry>> found(count);
    std::vector<std::vector<std::uint64_t>> starts(count);
    std::vector<std::uint64_t> pending(count, 0);
    std::vector<std::uint64_t> read(count, 0);
    std::vector<char> ok(count, 0);
    auto scanPart = [&](std::size_t k) {
        MboxScanner scanner(found[k], view, cuts[k]);
        scanner.RecordStarts(&starts[k]);
        ok[k] = FeedRange(fd, cuts[k], cuts[k + 1], scanner, read[k]) ? 1 : 0;
        pending[k] = scanner.PendingBodyEnd();
    };
    std::vector<std::thread> workers;
    for (std::size_t k = 1; k < count; ++k) {
        try {
            workers.emplace_back(scanPart, k);
        } catch (const std::system_error&) {
            scanPart(k); // no thread to spare: this part on the calling thread
        }
    }
    scanPart(0);
    for (std::thread& worker : workers) {
        worker.join();
    }
    bytesRead = 0;
    std::size_t total = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (!ok[k]) {
            return false;
        }
        bytesRead += read[k];
        total += found[k].size();
    }
    // Each part was scanned as if it began outside any counted body. Where the message before it has
    // a counted body reaching into the part, the part is scanned again from that body's end, on this
    // thread, until the new scan starts a message the part's own scan started too: from a message
    // start on, both scans see the same lines in the same state. Each part is freed once copied.
    out.reserve(total);
    std::uint64_t bodyEnd = 0; // of the counted body still open, or 0
    for (std::size_t k = 0; k < count; ++k) {
        if (bodyEnd <= cuts[k]) {
            out.insert(out.end(), found[k].begin(), found[k].end());
            bodyEnd = pending[k];
        } else if (bodyEnd < cuts[k + 1]) {
            std::vector<MboxEntry> again;
            std::vector<std::uint64_t> againStarts;
            MboxScanner scanner(again, view, bodyEnd);
            scanner.RecordStarts(&againStarts);
            std::uint64_t sync = UINT64_MAX;
            const auto synced = [&] {
                for (const std::uint64_t start : againStarts) {
                    if (std::binary_search(starts[k].begin(), starts[k].end(), start)) {
                        sync = start;
                        return true;
                    }
                }
                againStarts.clear();
                return false;
            };
            std::uint64_t againRead = 0;
            if (!FeedRange(fd, bodyEnd, cuts[k + 1], scanner, againRead, synced)) {
                return false;
            }
            if (sync == UINT64_MAX && !synced()) {
                out.insert(out.end(), again.begin(), again.end());
                bodyEnd = scanner.PendingBodyEnd();
            } else {
                for (const MboxEntry& entry : again) {
                    if (entry.offset < sync) {
                        out.push_back(entry);
                    }
                }
                for (const MboxEntry& entry : found[k]) {
                    if (entry.offset >= sync) {
                        out.push_back(entry);
                    }
                }
                bodyEnd = pending[k];
            }
        }
        // else: the whole part lies inside the counted body.
        std::vector<MboxEntry>().swap(found[k]);
    }
    return true;
}

} // namespace mailstore
