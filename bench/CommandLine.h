// SPDX-License-Identifier: GPL-3.0-or-later
// The command-line parse every benchmark tool shares: CLI11's help on --help (exit 0), its message and
// exit status 2 on bad arguments.
#pragma once

#include <CLI/CLI.hpp>

// -1 when the program should go on, else the status to exit with.
inline int ParseBenchCommandLine(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }
    return -1;
}
