// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: mutt's and neomutt's configuration files as the store discovery reads them. No bytes may
// crash the reader or make it hold a value longer than a path can be (or list a mailbox twice), a value it could not
// read must come out empty, and the same text must always give the same settings. Every file `source` names holds the
// same text again, so nesting and repeats are bounded by the reader alone; the first byte picks who reads the file.
#include "mailstore/clients/MuttConfig.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool Sound(const mailstore::MuttValue& value) {
    if (value.state != mailstore::MuttValue::State::Set && !value.value.empty()) {
        return false;
    }
    return value.value.size() <= 4096;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    mailstore::MuttContext context;
    const mailstore::MuttReader readers[] = {mailstore::MuttReader::Either, mailstore::MuttReader::Mutt,
                                             mailstore::MuttReader::Neomutt};
    context.reader = readers[size == 0 ? 0 : data[0] % 3];
    context.home = "/home/ann";
    context.file = "/home/ann/.config/neomutt/neomuttrc";
    std::size_t reads = 0;
    context.readFile = [&](const std::string& path) -> std::optional<std::string> {
        if (path.empty() || path.front() != '/' || path.back() == '|') {
            std::abort(); // only absolute names reach the file system, never a command
        }
        ++reads;
        return std::string(text);
    };
    context.variable = [](std::string_view name) -> std::optional<std::string> {
        if (name == "HOME") {
            return std::string("/home/ann");
        }
        if (name == "MAIL") {
            return std::string("/var/mail/ann");
        }
        return std::nullopt;
    };
    const mailstore::MuttConfig config = mailstore::ParseMuttConfig(text, context);
    for (const mailstore::MuttValue* value : {&config.folder, &config.spoolfile, &config.record, &config.mbox,
                                              &config.mboxType, &config.postponed, &config.trash, &config.from}) {
        if (!Sound(*value)) {
            std::abort();
        }
    }
    if (config.alternates.size() > 256 || config.headerFrom.size() > 4096 || config.mailboxes.size() > 1024) {
        std::abort(); // bounded however many lines add to them
    }
    for (std::size_t i = 0; i < config.mailboxes.size(); ++i) {
        const std::string& mailbox = config.mailboxes[i];
        if (mailbox.empty() || mailbox.size() > 4096 ||
            std::find(config.mailboxes.begin(), config.mailboxes.begin() + static_cast<std::ptrdiff_t>(i), mailbox) !=
                config.mailboxes.begin() + static_cast<std::ptrdiff_t>(i)) {
            std::abort(); // each mailbox a path, listed once
        }
    }
    if (reads > 64 || config.sourced.size() != reads) {
        std::abort();
    }
    if (!(mailstore::ParseMuttConfig(text, context) == config)) {
        std::abort();
    }
    return 0;
}
