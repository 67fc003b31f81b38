// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the settings files of other mail programs and of our own that the store discovery
// reads: nmh's ~/.mh_profile and the store setting file. Neither may crash on any bytes; the setting
// parser either gives a location that reads back the same or a one-line reason, and its account
// entries (ca-file, password-command, oauth-token-command) are one line each, for an IMAP store only,
// never both commands; a setting of no store is a folders line alone.
#include "mailstore/MailSource.h"
#include "mailstore/StoreSetting.h"
#include "mailstore/local/MhProfile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const mailstore::MhProfile profile = mailstore::ParseMhProfile(bytes);
    std::size_t named = 0;
    for (const std::string& text : profile.leftOut) {
        named += text.size();
    }
    for (const std::string& text : profile.addresses) {
        named += text.size();
    }
    if (profile.path.size() > size || profile.inbox.size() > size || named > size) {
        std::abort();
    }
    mailstore::StoreLocation location;
    std::string error;
    if (mailstore::ParseStoreSetting(bytes, location, error)) {
        mailstore::StoreLocation again;
        std::string reason;
        // "~" was expanded already; a location that reads back differently is a parser fault.
        const std::string text = mailstore::DescribeStoreLocation(location);
        if (location.kind != mailstore::StoreLocation::Kind::Imap && text.find('~') == std::string::npos &&
            (!mailstore::ParseStoreLocation(text, again, reason) || !(again == location))) {
            std::abort();
        }
        const mailstore::ImapAccount& account = location.imap;
        const bool entries =
            !account.caFile.empty() || !account.passwordCommand.empty() || !account.tokenCommand.empty();
        if ((entries && location.kind != mailstore::StoreLocation::Kind::Imap) ||
            (!account.passwordCommand.empty() && !account.tokenCommand.empty()) ||
            mailstore::NamesCommand(location) != (!account.passwordCommand.empty() || !account.tokenCommand.empty())) {
            std::abort();
        }
        for (const std::string& value : {account.caFile.string(), account.passwordCommand, account.tokenCommand}) {
            if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
                std::abort();
            }
        }
    } else if (error.empty() || error.find('\n') != std::string::npos) {
        std::abort();
    }
    // A setting that names no store is a folders line alone: the reader of one store is told there is
    // none.
    std::vector<mailstore::StoreLocation> locations;
    mailstore::FolderScope folders = mailstore::FolderScope::InboxAndSent;
    if (mailstore::ParseStoreSettings(bytes, locations, error, nullptr, &folders) && locations.empty() &&
        (mailstore::ParseStoreSetting(bytes, location, error) || bytes.find("folders") == std::string_view::npos)) {
        std::abort();
    }
    return 0;
}
