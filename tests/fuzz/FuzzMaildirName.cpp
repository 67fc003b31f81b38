// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: names found on disk in a Maildir, which any program writing there chooses: message
// file names through the unique-name and info parser, folder names through the modified UTF-7
// decoder and the case folding that compares them with the Sent names.
#include "mailstore/headers/TextCodec.h"
#include "mailstore/imap/ImapUtf7.h"
#include "mailstore/local/MaildirName.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool Within(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void CheckName(std::string_view name) {
    const mailstore::MaildirName parsed = mailstore::ParseMaildirName(name);
    // The parts are views into the name: they must never point outside it.
    if (!Within(parsed.unique, name) || !Within(parsed.flags, name) || parsed.unique.data() != name.data()) {
        std::abort();
    }
    if (!parsed.hasInfo && (!parsed.flags.empty() || parsed.trashed)) {
        std::abort();
    }
    if (parsed.trashed != (parsed.flags.find('T') != std::string_view::npos)) {
        std::abort();
    }
    if (parsed.seconds && *parsed.seconds < 0) {
        std::abort();
    }
}

void CheckFolder(std::string_view name) {
    if (const auto decoded = mailstore::DecodeImapUtf7(name)) {
        if (!mailstore::IsValidUtf8(*decoded)) {
            std::abort();
        }
        mailstore::FoldCaseUtf8(*decoded);
    }
    mailstore::FoldCaseUtf8(name);
    // Every well-formed name must come back unchanged from its own encoding.
    if (mailstore::IsValidUtf8(name)) {
        const auto back = mailstore::DecodeImapUtf7(mailstore::EncodeImapUtf7(name));
        if (!back || *back != name) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    CheckName(bytes);
    CheckFolder(bytes);
    return 0;
}
