// SPDX-License-Identifier: GPL-3.0-or-later
// GMime's one-time set-up and the parser options of the header decoding.
#include "mailstore/headers/GMimeSetup.h"

#include <gmime/gmime.h>

#include <mutex>

namespace mailstore {

namespace {

GMimeParserOptions* g_options = nullptr;

} // namespace

void EnsureGMime() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_mime_init();
        GMimeParserOptions* options = g_mime_parser_options_new();
        g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
        // Raw 8-bit text reaches GMime already as UTF-8; these serve encoded words whose charset
        // is unknown or whose bytes do not fit it, by the same rule.
        const char* charsets[] = {"UTF-8", "windows-1252", nullptr};
        g_mime_parser_options_set_fallback_charsets(options, charsets);
        g_options = options;
    });
}

GMimeParserOptions* MimeParserOptions() {
    EnsureGMime();
    return g_options;
}

} // namespace mailstore
