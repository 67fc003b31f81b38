// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: Balsa's ~/.balsa/config as the store discovery reads it. No bytes may crash the reader,
// and the same text must always give the same mailboxes.
#include "mailstore/clients/BalsaConfig.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool Same(const std::optional<mailstore::BalsaMailbox>& a, const std::optional<mailstore::BalsaMailbox>& b) {
    return a.has_value() == b.has_value() && (!a || (a->path == b->path && a->type == b->type));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const mailstore::BalsaConfig config = mailstore::ParseBalsaConfig(text);
    const mailstore::BalsaConfig again = mailstore::ParseBalsaConfig(text);
    if (!Same(config.inbox, again.inbox) || !Same(config.sentbox, again.sentbox) || !(config == again)) {
        std::abort();
    }
    if (config.mailboxes.size() > 1024 || config.identityAddresses.size() > 1024) {
        std::abort(); // bounded however many groups the text holds
    }
    for (const mailstore::BalsaMailbox& mailbox : config.mailboxes) {
        if (mailstore::IsLocalBalsaMailbox(mailbox) && mailbox.path.front() != '/') {
            std::abort();
        }
        static_cast<void>(mailstore::IsLeftOutBalsaMailbox(mailbox));
    }
    for (const auto* mailbox : {&config.inbox, &config.sentbox}) {
        if (*mailbox && mailstore::IsLocalBalsaMailbox(**mailbox) && (*mailbox)->path.front() != '/') {
            std::abort(); // a local mailbox is always an absolute path
        }
    }
    return 0;
}
