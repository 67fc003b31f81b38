// SPDX-License-Identifier: GPL-3.0-or-later
// Parsing the desktop program's command line with CLI11; the store syntax and its parser are the
// mail-store layer's, shared with quillet-report.
#include "app/DesktopOptions.h"

#include "mailstore/StoreDiscovery.h"

#include <CLI/CLI.hpp>

#include <string>

namespace {

constexpr int kExitUsage = 2;

constexpr const char* kStoreText = R"(Without --store the program reads the store named in the setting file
$XDG_CONFIG_HOME/quillet/store (~/.config/quillet/store when XDG_CONFIG_HOME is not set), one location in the
--store syntax ("#" starts a comment line; for IMAP also lines "ca-file = FILE", "password-command = CMD" or
"oauth-token-command = CMD"); without the file, the first store found, in this order: )";

constexpr const char* kFooter = R"(.
The diagnostics log is $XDG_DATA_HOME/fenwold/Tovane/Quillet_Log.txt (~/.local/share when XDG_DATA_HOME is not set).

Examples:
  quillet                                                the default store
  quillet --store maildir:$HOME/Mail
  quillet --choose-store                                 choose the store in a dialog, then start
  quillet --store mbox:inbox.mbox,sent.mbox
  quillet --store thunderbird:$HOME/.thunderbird/abcd.default-release)";

} // namespace

int ParseDesktopOptions(int argc, const char* const* argv, DesktopOptions& options, std::ostream& out,
                        std::ostream& err) {
    CLI::App app("Shows how you use e-mail: counts the mail of your Sent folder and Inbox per period and per "
                 "contact and draws them as bar charts.",
                 "quillet");
    app.footer(std::string(kStoreText) + mailstore::DiscoveryOrderText() + kFooter);
    app.get_formatter()->column_width(34);
    app.set_version_flag("--version", std::string("quillet ") + QUILLET_VERSION, "print the version and exit");

    std::string store;
    CLI::Option* storeOption =
        app.add_option("--store", store,
                       "the mail store to read instead of the default one (also evolution:ACCOUNT_OR_DIR or "
                       "geary:DIR), e.g. --store maildir:$HOME/Maildir")
            ->type_name(mailstore::kStoreLocationForms);
    app.add_flag("--choose-store", options.chooseStore,
                 "open the \"Mail store\" dialog first, to choose the store that is read (kept in the setting file)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help, out, err);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version, out, err);
    } catch (const CLI::ParseError& error) {
        err << "quillet: " << error.what() << "; usage: quillet [--store " << mailstore::kStoreLocationForms
            << "] [--choose-store] [--help] [--version]\n";
        return kExitUsage;
    }
    if (storeOption->count() > 0) {
        mailstore::StoreLocation location;
        std::string reason;
        if (!mailstore::ParseStoreLocation(store, location, reason)) {
            err << "quillet: --store: " << reason << "\n";
            return kExitUsage;
        }
        options.store = location;
    }
    return -1;
}
