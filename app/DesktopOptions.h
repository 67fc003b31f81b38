// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop program's command line: --help, --version, --store and --choose-store. It is read before the application
// object exists, so that the help and the version work without a display.
#pragma once

#include "mailstore/MailSource.h"

#include <optional>
#include <ostream>

struct DesktopOptions {
    std::optional<mailstore::StoreLocation> store; // none: the default store
    bool chooseStore = false;                      // open the "Mail store" dialog first
};

// Parses the arguments. Returns -1 when the program should go on, else the exit code (0 after the help
// or the version written to out, 2 after a one-line message to err).
int ParseDesktopOptions(int argc, const char* const* argv, DesktopOptions& options, std::ostream& out,
                        std::ostream& err);
