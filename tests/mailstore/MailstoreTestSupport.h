// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for the mail-store tests beyond tests/support: fixture messages and a walk over a folder
// through the same operations the analysis uses.
#pragma once

#include "mailstore/MailSource.h"
#include "mailstore/StoreDiscovery.h"
#include "mailstore/headers/TextCodec.h"
#include "tests/support/Files.h"
#include "tests/support/MsfFixture.h"
#include "tests/support/StoreFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailtest {

namespace fs = std::filesystem;

// An environment of these variables only, as the store discovery reads it.
inline mailstore::Environment FakeEnvironment(std::map<std::string, std::string> variables) {
    return mailstore::Environment{[variables = std::move(variables)](const char* name) -> std::optional<std::string> {
        const auto it = variables.find(name);
        if (it == variables.end()) {
            return std::nullopt;
        }
        return it->second;
    }};
}

using testsupport::MakeMaildirFolder;
using testsupport::MsfGroup;
using testsupport::MsfRow;
using testsupport::MsfText;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// A small message; `date` in RFC 5322 form, empty for none.
inline std::string Mail(std::string_view from, std::string_view to, std::string_view date,
                        std::string_view extraHeaders = {}) {
    std::string text;
    text += extraHeaders;
    if (!date.empty()) {
        text += "Date: " + std::string(date) + "\n";
    }
    if (!from.empty()) {
        text += "From: " + std::string(from) + "\n";
    }
    if (!to.empty()) {
        text += "To: " + std::string(to) + "\n";
    }
    text += "Subject: test\n\nBody line\n";
    return text;
}

// One message as the walk sees it.
struct Walked {
    mailstore::EntryId entry;
    bool opened = false;
    mailstore::PropsResult result = mailstore::PropsResult::Error;
    std::string displayTo, receivedByName, receivedByAddress, senderName, senderAddress; // UTF-8, "" if absent
    std::optional<FileTime> time;                                                        // UTC
};

inline const std::uint32_t kSixTags[6] = {
    mailstore::PR_DISPLAY_TO_W,  mailstore::PR_RECEIVED_BY_NAME_W,     mailstore::PR_RECEIVED_BY_EMAIL_ADDRESS_W,
    mailstore::PR_SENDER_NAME_W, mailstore::PR_SENDER_EMAIL_ADDRESS_W, mailstore::PR_MESSAGE_DELIVERY_TIME};

inline void ReadSix(mailstore::Message& message, Walked& walked) {
    std::vector<mailstore::PropValue> values;
    walked.result = message.GetProps(kSixTags, 6, values);
    if (walked.result == mailstore::PropsResult::Error || values.size() != 6) {
        return;
    }
    auto text = [&](std::size_t i) {
        return values[i].tag == kSixTags[i] ? mailstore::Utf16ToUtf8(values[i].text) : std::string();
    };
    walked.displayTo = text(0);
    walked.receivedByName = text(1);
    walked.receivedByAddress = text(2);
    walked.senderName = text(3);
    walked.senderAddress = text(4);
    if (values[5].tag == kSixTags[5]) {
        walked.time = values[5].time;
    }
}

// Walks a folder as the analysis does: the row count first, then one row at a time, each message
// opened and read. `beforeOpen(i)` runs after row i was fetched. Fails the test when the table cannot
// be opened.
template <typename BeforeOpen> std::vector<Walked> WalkFolder(mailstore::Folder& folder, BeforeOpen beforeOpen) {
    std::vector<Walked> walked;
    const std::unique_ptr<mailstore::ContentsTable> table = folder.GetContentsTable();
    EXPECT_NE(table, nullptr);
    if (!table) {
        return walked;
    }
    EXPECT_TRUE(table->SetColumns(mailstore::PR_ENTRYID));
    std::uint32_t count = 0;
    EXPECT_TRUE(table->GetRowCount(count));
    for (std::uint32_t i = 0; i < count; ++i) {
        std::vector<mailstore::EntryId> rows;
        EXPECT_TRUE(table->QueryRows(1, rows));
        EXPECT_EQ(rows.size(), 1u);
        if (rows.size() != 1) {
            break;
        }
        beforeOpen(i);
        Walked one;
        one.entry = rows[0];
        if (const std::unique_ptr<mailstore::Message> message = folder.OpenEntry(rows[0])) {
            one.opened = true;
            ReadSix(*message, one);
        }
        walked.push_back(std::move(one));
    }
    std::vector<mailstore::EntryId> rest;
    EXPECT_TRUE(table->QueryRows(1, rest));
    EXPECT_TRUE(rest.empty()) << "rows beyond the count";
    return walked;
}

inline std::vector<Walked> WalkFolder(mailstore::Folder& folder) {
    return WalkFolder(folder, [](std::uint32_t) {});
}

inline std::vector<std::string> SenderAddresses(const std::vector<Walked>& walked) {
    std::vector<std::string> out;
    for (const Walked& one : walked) {
        out.push_back(one.opened ? one.senderAddress : "<not opened>");
    }
    return out;
}

// Unix seconds as an instant (UTC).
inline FileTime Unix(std::int64_t seconds) {
    return kUnixEpochTicks + static_cast<FileTime>(seconds) * kTicksPerSecond;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name)) {
            m_old = old;
        }
        Set(value);
    }
    ~ScopedEnv() { Set(m_old); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void Set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(m_name, value->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }
    const char* m_name;
    std::optional<std::string> m_old;
};

} // namespace mailtest
