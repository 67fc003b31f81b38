// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop program's command line: each store form reaches the mail-store layer's location as
// quillet-report's does, bad arguments end with status 2 and a one-line message, and the help and the
// version are written without an application object (none exists in this test).
#include "app/DesktopOptions.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int code = 0;
    DesktopOptions options;
    std::string out;
    std::string err;
};

Outcome Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "quillet");
    Outcome outcome;
    std::ostringstream out;
    std::ostringstream err;
    outcome.code = ParseDesktopOptions(static_cast<int>(args.size()), args.data(), outcome.options, out, err);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

using Kind = mailstore::StoreLocation::Kind;

TEST(DesktopOptions, StoreFormsGiveTheirLocation) {
    struct Case {
        const char* spec;
        Kind kind;
        const char* root;
        const char* sent;
    };
    for (const Case& c : {Case{"maildir:/home/u/Mail", Kind::Maildir, "/home/u/Mail", ""},
                          Case{"mbox:in.mbox,sent.mbox", Kind::Mbox, "in.mbox", "sent.mbox"},
                          Case{"mbox:/var/mail/u", Kind::Mbox, "/var/mail/u", ""},
                          Case{"thunderbird:/home/u/.thunderbird/x.default", Kind::Thunderbird,
                               "/home/u/.thunderbird/x.default", ""}}) {
        SCOPED_TRACE(c.spec);
        const Outcome outcome = Parse({"--store", c.spec});
        ASSERT_EQ(outcome.code, -1) << outcome.err;
        ASSERT_TRUE(outcome.options.store);
        EXPECT_EQ(outcome.options.store->kind, c.kind);
        EXPECT_EQ(outcome.options.store->root, c.root);
        EXPECT_EQ(outcome.options.store->sent, c.sent);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");
    }
    const Outcome none = Parse({});
    EXPECT_EQ(none.code, -1);
    EXPECT_FALSE(none.options.store);
    EXPECT_FALSE(none.options.chooseStore);
    // The store chooser first, alone or beside a store named for this start.
    for (const std::vector<const char*>& args :
         std::vector<std::vector<const char*>>{{"--choose-store"}, {"--choose-store", "--store", "maildir:/m"}}) {
        const Outcome chooser = Parse(args);
        EXPECT_EQ(chooser.code, -1) << chooser.err;
        EXPECT_TRUE(chooser.options.chooseStore);
        EXPECT_EQ(chooser.options.store.has_value(), args.size() == 3);
    }
}

TEST(DesktopOptions, BadArgumentsEndWithUsageStatus) {
    for (const std::vector<const char*>& args : std::vector<std::vector<const char*>>{{"--store", "imap:host"},
                                                                                      {"--store", "maildir:"},
                                                                                      {"--store"},
                                                                                      {"--bogus"},
                                                                                      {"/home/u/Mail"},
                                                                                      {"-platform", "offscreen"}}) {
        SCOPED_TRACE(args.front());
        const Outcome outcome = Parse(args);
        EXPECT_EQ(outcome.code, 2);
        EXPECT_FALSE(outcome.options.store);
        EXPECT_EQ(outcome.out, "");
        ASSERT_FALSE(outcome.err.empty());
        EXPECT_EQ(outcome.err.rfind("quillet: ", 0), 0u) << outcome.err;
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
    }
}

TEST(DesktopOptions, HelpAndVersionEndTheProgram) {
    const Outcome help = Parse({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Usage: quillet [OPTIONS]"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find(std::string("--store ") + mailstore::kStoreLocationForms), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos);
    EXPECT_EQ(help.err, "");

    const Outcome version = Parse({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, std::string("quillet ") + QUILLET_VERSION + "\n");
    // The help is written even beside a store that would not parse.
    EXPECT_EQ(Parse({"--store", "imap:host", "--help"}).code, 0);
}

} // namespace
