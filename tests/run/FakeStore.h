// SPDX-License-Identifier: GPL-3.0-or-later
// A mail store held in memory for the run tests: two folders of scripted messages (and, for a run over
// every folder, others it lists), with switches for every failure the walk must survive and a hook
// called as each message is opened.
#pragma once

#include "mailstore/MailSource.h"
#include "mailstore/headers/HeaderBlock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake {

struct Mail {
    std::optional<std::u16string> displayTo;
    std::optional<std::u16string> receivedByName;
    std::optional<std::u16string> receivedByAddress;
    std::optional<std::u16string> senderName;
    std::optional<std::u16string> senderAddress;
    std::optional<FileTime> utcTime;
    std::optional<mailstore::ConversationFields> conversation; // absent: the store cannot tell
    bool openable = true;
    bool readable = true;   // false: GetProps fails outright
    bool readError = false; // OpenEntry finds it but cannot read it: no message, and the folder says why
    std::size_t values = 8; // how many values GetProps answers with (at most as many as asked for)
};

struct FolderSpec {
    std::vector<Mail> mails;
    bool contentsFails = false;
    bool columnsFail = false;
    bool countFails = false;
    std::optional<std::uint32_t> reportedCount;                 // the row count told, when not the number of mails
    std::size_t rowsVanishAfter = static_cast<std::size_t>(-1); // QueryRows finds nothing after this many
    std::size_t queryFailsAfter = static_cast<std::size_t>(-1); // QueryRows fails after this many
    std::size_t badAllocAt = 0; // OpenEntry of this 1-based row throws std::bad_alloc, as an allocation would
    // Called with the 1-based row before its message is opened.
    std::function<void(std::size_t)> onOpen;
};

// What a store that lists its folders saw: how often it was asked for the list, and the conversation
// decoding each folder was opened under.
struct StoreNotes {
    std::mutex lock;
    int listings = 0;
    std::vector<mailstore::ConversationDecode> decoding;
};

struct StoreSpec {
    std::optional<FolderSpec> sent;
    std::optional<FolderSpec> inbox;
};

class Message : public mailstore::Message {
public:
    explicit Message(Mail mail) : m_mail(std::move(mail)) {}

    mailstore::PropsResult GetProps(const std::uint32_t* tags, std::size_t count,
                                    std::vector<mailstore::PropValue>& values) override {
        if (!m_mail.readable) {
            return mailstore::PropsResult::Error;
        }
        bool absent = false;
        values.clear();
        for (std::size_t i = 0; i < count && i < m_mail.values; ++i) {
            mailstore::PropValue value;
            value.tag = tags[i];
            const std::optional<std::u16string>* text = TextOf(tags[i]);
            if (text != nullptr && text->has_value()) {
                value.text = **text;
            } else if (tags[i] == mailstore::PR_MESSAGE_DELIVERY_TIME && m_mail.utcTime) {
                value.time = *m_mail.utcTime;
            } else if (tags[i] == mailstore::PR_CONVERSATION_FIELDS && m_mail.conversation) {
                value.conversation = *m_mail.conversation;
            } else {
                value.tag = mailstore::ErrorTagOf(tags[i]);
                absent = true;
            }
            values.push_back(value);
        }
        return absent ? mailstore::PropsResult::Warning : mailstore::PropsResult::Ok;
    }

private:
    const std::optional<std::u16string>* TextOf(std::uint32_t tag) const {
        switch (tag) {
        case mailstore::PR_DISPLAY_TO_W:
            return &m_mail.displayTo;
        case mailstore::PR_RECEIVED_BY_NAME_W:
            return &m_mail.receivedByName;
        case mailstore::PR_RECEIVED_BY_EMAIL_ADDRESS_W:
            return &m_mail.receivedByAddress;
        case mailstore::PR_SENDER_NAME_W:
            return &m_mail.senderName;
        case mailstore::PR_SENDER_EMAIL_ADDRESS_W:
            return &m_mail.senderAddress;
        default:
            return nullptr;
        }
    }

    Mail m_mail;
};

class Table : public mailstore::ContentsTable {
public:
    explicit Table(const FolderSpec& spec) : m_spec(spec) {}

    bool SetColumns(std::uint32_t tag) override { return !m_spec.columnsFail && tag == mailstore::PR_ENTRYID; }
    bool GetRowCount(std::uint32_t& count) override {
        if (m_spec.countFails) {
            return false;
        }
        count = m_spec.reportedCount.value_or(static_cast<std::uint32_t>(m_spec.mails.size()));
        return true;
    }
    bool QueryRows(std::uint32_t count, std::vector<mailstore::EntryId>& rows) override {
        rows.clear();
        if (m_next >= m_spec.queryFailsAfter) {
            return false;
        }
        while (rows.size() < count && m_next < m_spec.mails.size() && m_next < m_spec.rowsVanishAfter) {
            rows.push_back(std::to_string(m_next++));
        }
        return true;
    }

private:
    const FolderSpec& m_spec;
    std::size_t m_next = 0;
};

// Folders alive now, over all stores: the wrapper keeps at most one, and none after the run.
inline std::atomic<int> g_nLiveFolders{0};

class Folder : public mailstore::Folder {
public:
    explicit Folder(FolderSpec spec) : m_spec(std::move(spec)) { g_nLiveFolders.fetch_add(1); }
    ~Folder() override { g_nLiveFolders.fetch_sub(1); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    std::unique_ptr<mailstore::ContentsTable> GetContentsTable() override {
        if (m_spec.contentsFails) {
            return nullptr;
        }
        return std::make_unique<Table>(m_spec);
    }
    std::unique_ptr<mailstore::Message> OpenEntry(const mailstore::EntryId& entry) override {
        const std::size_t index = std::stoul(entry);
        if (m_spec.onOpen) {
            m_spec.onOpen(index + 1);
        }
        if (index + 1 == m_spec.badAllocAt) {
            throw std::bad_alloc();
        }
        m_error.clear();
        if (index < m_spec.mails.size() && m_spec.mails[index].readError) {
            m_error = "disk error reading message " + entry;
            return nullptr;
        }
        if (index >= m_spec.mails.size() || !m_spec.mails[index].openable) {
            return nullptr;
        }
        return std::make_unique<Message>(m_spec.mails[index]);
    }
    std::string LastError() const override { return m_error; }

private:
    FolderSpec m_spec;
    std::string m_error;
};

class Store : public mailstore::Store {
public:
    explicit Store(StoreSpec spec, std::shared_ptr<StoreNotes> notes = nullptr,
                   std::vector<std::pair<std::string, FolderSpec>> others = {})
        : m_spec(std::move(spec)), m_notes(std::move(notes)), m_others(std::move(others)) {}

    std::unique_ptr<mailstore::Folder> OpenSentItems() override {
        Note();
        return m_spec.sent ? std::make_unique<Folder>(*m_spec.sent) : nullptr;
    }
    std::unique_ptr<mailstore::Folder> OpenInbox() override {
        Note();
        return m_spec.inbox ? std::make_unique<Folder>(*m_spec.inbox) : nullptr;
    }
    bool ListFolders(std::vector<mailstore::FolderEntry>& folders) override {
        folders.clear();
        // With notes the store lists its folders: the Sent folder, the Inbox, then the others by name.
        if (!m_notes) {
            return false;
        }
        {
            const std::lock_guard hold(m_notes->lock);
            ++m_notes->listings;
        }
        folders.push_back(mailstore::FolderEntry{"Sent", "sent", true});
        folders.push_back(mailstore::FolderEntry{"Inbox", "inbox", false});
        for (const auto& [name, folder] : m_others) {
            folders.push_back(mailstore::FolderEntry{name, name, false});
        }
        return true;
    }
    std::unique_ptr<mailstore::Folder> OpenListedFolder(const mailstore::FolderEntry& entry) override {
        if (entry.path == "sent") {
            return OpenSentItems();
        }
        if (entry.path == "inbox") {
            return OpenInbox();
        }
        for (const auto& [name, folder] : m_others) {
            if (entry.path == name) {
                Note();
                return std::make_unique<Folder>(folder);
            }
        }
        return nullptr;
    }

private:
    void Note() {
        if (m_notes) {
            const std::lock_guard hold(m_notes->lock);
            m_notes->decoding.push_back(mailstore::ConversationDecoding());
        }
    }

    StoreSpec m_spec;
    std::shared_ptr<StoreNotes> m_notes;
    std::vector<std::pair<std::string, FolderSpec>> m_others;
};

} // namespace fake
