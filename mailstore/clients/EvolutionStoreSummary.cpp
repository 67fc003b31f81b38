// SPDX-License-Identifier: GPL-3.0-or-later
// Evolution's store summary of an IMAP account.
#include "mailstore/clients/EvolutionStoreSummary.h"

namespace mailstore {

namespace {

constexpr std::uint32_t kSummaryVersion = 2;
// More folders than any account has; a count above it is no summary.
constexpr std::uint32_t kMaxFolders = 1000000;

class Reader {
public:
    explicit Reader(std::string_view bytes) : m_bytes(bytes) {}

    // Four bytes, most significant first.
    bool Fixed(std::uint32_t& value) {
        if (m_bytes.size() - m_at < 4) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 4; ++i) {
            value = (value << 8) | static_cast<unsigned char>(m_bytes[m_at++]);
        }
        return true;
    }
    bool Skip(std::size_t count) {
        if (m_bytes.size() - m_at < count) {
            return false;
        }
        m_at += count;
        return true;
    }
    // Seven bits a byte, most significant first, the last byte marked by its top bit.
    bool Number(std::uint32_t& value) {
        value = 0;
        for (int i = 0; i < 5; ++i) {
            if (m_at == m_bytes.size()) {
                return false;
            }
            const auto byte = static_cast<unsigned char>(m_bytes[m_at++]);
            value = (value << 7) | (byte & 0x7Fu);
            if ((byte & 0x80u) != 0) {
                return true;
            }
        }
        return false;
    }
    // Its length plus one as a number (0: no string), then its bytes.
    bool String(std::string& text) {
        std::uint32_t length = 0;
        if (!Number(length)) {
            return false;
        }
        text.clear();
        if (length == 0) {
            return true;
        }
        if (m_bytes.size() - m_at < length - 1) {
            return false;
        }
        text.assign(m_bytes.substr(m_at, length - 1));
        m_at += length - 1;
        return true;
    }

    bool AtEnd() const { return m_at == m_bytes.size(); }

private:
    std::string_view m_bytes;
    std::size_t m_at = 0;
};

} // namespace

std::optional<std::map<std::string, std::uint32_t>> ParseEvolutionStoreSummary(std::string_view bytes) {
    Reader in(bytes);
    std::uint32_t version = 0;
    std::uint32_t flags = 0;
    std::uint32_t count = 0;
    std::uint32_t imapVersion = 0;
    // The header: version, flags, a time of eight bytes, the number of folders, then the IMAP store's
    // own version.
    if (!in.Fixed(version) || version != kSummaryVersion || !in.Fixed(flags) || !in.Skip(8) || !in.Fixed(count) ||
        count > kMaxFolders || !in.Fixed(imapVersion) || imapVersion != kSummaryVersion) {
        return std::nullopt;
    }
    std::map<std::string, std::uint32_t> folders;
    for (std::uint32_t i = 0; i < count; ++i) {
        // A folder: its full name, flags, unread and total counts, the server's hierarchy delimiter and
        // mailbox name, and four bytes more.
        std::string path;
        std::string separator;
        std::string mailbox;
        std::uint32_t folderFlags = 0;
        std::uint32_t unread = 0;
        std::uint32_t total = 0;
        std::uint32_t more = 0;
        if (!in.String(path) || !in.Number(folderFlags) || !in.Number(unread) || !in.Number(total) ||
            !in.String(separator) || !in.String(mailbox) || !in.Fixed(more)) {
            return std::nullopt;
        }
        folders[path] = folderFlags;
    }
    if (!in.AtEnd()) {
        return std::nullopt; // more than the records: a layout not read here
    }
    return folders;
}

} // namespace mailstore
