// SPDX-License-Identifier: GPL-3.0-or-later
// Maildir and mbox fixtures of the tests.
#include "tests/support/StoreFixtures.h"

#include "mailstore/MailSource.h"

namespace testsupport {

void MakeMaildirFolder(const std::filesystem::path& dir, bool withNew) {
    std::filesystem::create_directories(dir / "cur");
    std::filesystem::create_directories(dir / "tmp");
    if (withNew) {
        std::filesystem::create_directories(dir / "new");
    }
}

void MakeMaildirWithSent(const std::filesystem::path& root) {
    MakeMaildirFolder(root);
    MakeMaildirFolder(root / ".Sent");
}

std::string MboxEntry(std::string_view sender, std::string_view date, std::string_view message) {
    std::string entry = "From ";
    entry += sender;
    entry += ' ';
    entry += date;
    entry += '\n';
    entry += message;
    entry += '\n';
    return entry;
}

void UseMaildir(const std::filesystem::path& root) {
    mailstore::StoreLocation location;
    location.kind = mailstore::StoreLocation::Kind::Maildir;
    location.root = root;
    mailstore::SetStoreLocation(location);
}

void UseMbox(const std::filesystem::path& inbox, const std::filesystem::path& sent) {
    mailstore::StoreLocation location;
    location.kind = mailstore::StoreLocation::Kind::Mbox;
    location.root = inbox;
    location.sent = sent;
    mailstore::SetStoreLocation(location);
}

} // namespace testsupport
