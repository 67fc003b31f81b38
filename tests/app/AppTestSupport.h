// SPDX-License-Identifier: GPL-3.0-or-later
// Recorders and fakes for the desktop program's tests: a settable clock, recorded message boxes, shell
// "open" calls and worker starts, a scripted save dialog and password dialog, a recorded keyring that
// can be held, a recorded environment, an in-memory store whose walk can be held at one message, and
// the process set-up QtWebEngine needs.
#pragma once

#include "app/ShellServices.h"
#include "base/CalendarTime.h"
#include "core/MAPIEx.h"
#include "mailstore/MailSource.h"
#include "mailstore/StoreDiscovery.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

class FixedClock final : public Clock {
public:
    SystemTime LocalNow() const override { return now; }
    SystemTime now{2026, 12, 2, 22, 9, 15, 0, 0};
};

inline SystemTime Fields(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0) {
    return MakeSystemTime(year, month, day, hour, minute, second, ms);
}

inline FileTime Instant(const SystemTime& fields) {
    FileTime instant = 0;
    FieldsToInstant(fields, instant);
    return instant;
}

class RecordingMessageBoxes final : public MessageBoxes {
public:
    void ShowError(QWidget*, const QString& text) override { shown << text; }
    QStringList shown;
};

class RecordingShell final : public ShellOpener {
public:
    void Open(const QUrl& url) override { opened.push_back(url); }
    std::vector<QUrl> opened;
};

class ScriptedChooser final : public SaveFileChooser {
public:
    std::optional<QString> ChooseExportFile(QWidget*, const QString& startFolder) override {
        ++asked;
        folders << startFolder;
        return answer;
    }
    std::optional<QString> answer;
    int asked = 0;
    QStringList folders; // where each dialog opened
};

// Answers the password dialog as the test says and counts how often it was asked.
class ScriptedPasswordAsker final : public PasswordAsker {
public:
    std::optional<PasswordAnswer> AskPassword(QWidget*, const QString& user, const QString& host) override {
        ++asked;
        accounts << user + QLatin1Char('@') + host;
        const auto own = answers.find(user + QLatin1Char('@') + host);
        return own != answers.end() ? std::optional(own->second) : answer;
    }
    std::optional<PasswordAnswer> answer;
    std::map<QString, PasswordAnswer> answers; // by user@host, before `answer`
    int asked = 0;
    QStringList accounts;
};

// Answers whether an account has a password source, and keeps passwords, as the test says; records
// each call with the thread it came on. Hold() makes the next lookups, HoldStores() the next writes,
// wait until Release().
class RecordingPasswordKeeper final : public PasswordKeeper {
public:
    bool HasPasswordSource(const mailstore::ImapAccount& account) override {
        std::unique_lock lock(m_lock);
        m_lookups.push_back(account.user + "@" + account.host);
        m_threads.push_back(std::this_thread::get_id());
        // Bounded, so that a fault shows as a failed check rather than a test that hangs.
        m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return !m_held; });
        return m_has;
    }
    bool StoreInKeyring(const mailstore::ImapAccount& account, const std::string& password,
                        std::string& error) override {
        std::unique_lock lock(m_lock);
        m_stored.push_back(account.user + "@" + account.host + " " + password);
        m_threads.push_back(std::this_thread::get_id());
        m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return !m_storesHeld; });
        error = m_storeError;
        return m_storeError.empty();
    }
    void Answer(bool has, std::string storeError = {}) {
        const std::lock_guard lock(m_lock);
        m_has = has;
        m_storeError = std::move(storeError);
    }
    void Hold() {
        const std::lock_guard lock(m_lock);
        m_held = true;
    }
    void HoldStores() {
        const std::lock_guard lock(m_lock);
        m_storesHeld = true;
    }
    void Release() {
        const std::lock_guard lock(m_lock);
        m_held = false;
        m_storesHeld = false;
        m_changed.notify_all();
    }
    std::vector<std::string> Lookups() const {
        const std::lock_guard lock(m_lock);
        return m_lookups;
    }
    std::vector<std::string> Stored() const {
        const std::lock_guard lock(m_lock);
        return m_stored;
    }
    std::vector<std::thread::id> Threads() const {
        const std::lock_guard lock(m_lock);
        return m_threads;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_has = false;
    bool m_held = false;
    bool m_storesHeld = false;
    std::string m_storeError;
    std::vector<std::string> m_lookups; // user@host
    std::vector<std::string> m_stored;  // "user@host password"
    std::vector<std::thread::id> m_threads;
};

// The process environment with the variables the test sets replaced (nullopt: unset); records the
// names asked for and the thread that asked.
// Answers whether a server is reached as the test says, counting the accounts asked about.
class ScriptedProbe final : public ServerProbe {
public:
    bool Reach(const mailstore::ImapAccount& account, std::string& error) override {
        const std::lock_guard lock(m_lock);
        m_asked.push_back(account.user + "@" + account.host);
        error = m_error;
        return m_error.empty();
    }
    // An empty error: the server answers.
    void Answer(std::string error) {
        const std::lock_guard lock(m_lock);
        m_error = std::move(error);
    }
    std::vector<std::string> Asked() const {
        const std::lock_guard lock(m_lock);
        return m_asked;
    }

private:
    mutable std::mutex m_lock;
    std::string m_error;
    std::vector<std::string> m_asked;
};

class RecordingEnvironment {
public:
    RecordingEnvironment()
        : environment{[this](const char* name) -> std::optional<std::string> { return Get(name); }} {}
    RecordingEnvironment(const RecordingEnvironment&) = delete;
    RecordingEnvironment& operator=(const RecordingEnvironment&) = delete;

    void Set(const std::string& name, std::optional<std::string> value) {
        const std::lock_guard lock(m_lock);
        m_values[name] = std::move(value);
    }
    // The names asked for on one thread, in order.
    std::vector<std::string> AskedOn(std::thread::id thread) const {
        const std::lock_guard lock(m_lock);
        std::vector<std::string> names;
        for (const auto& [asker, name] : m_asked) {
            if (asker == thread) {
                names.push_back(name);
            }
        }
        return names;
    }
    void Forget() {
        const std::lock_guard lock(m_lock);
        m_asked.clear();
    }

    const mailstore::Environment environment;

private:
    std::optional<std::string> Get(const char* name) {
        const std::lock_guard lock(m_lock);
        m_asked.emplace_back(std::this_thread::get_id(), name);
        if (const auto set = m_values.find(name); set != m_values.end()) {
            return set->second;
        }
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }

    mutable std::mutex m_lock;
    std::map<std::string, std::optional<std::string>> m_values;
    std::vector<std::pair<std::thread::id, std::string>> m_asked;
};

// Records each start and hands back a worker that never ends by itself; tests post its messages.
class RecordingStarter final : public AnalysisStarter {
public:
    std::shared_ptr<WorkerHandle> Start(FileTime start, FileTime end, AnalysisType type) override {
        requests.push_back(AnalysisRequest{start, end, type});
        if (fail) {
            return nullptr;
        }
        return std::make_shared<WorkerHandle>();
    }
    std::vector<AnalysisRequest> requests;
    bool fail = false;
};

// One mail of the in-memory store.
struct FakeMail {
    FileTime utc = 0;
    std::u16string senderName, senderAddress, receiverName, receiverAddress;
};

// Opening a message can be held at one row until the test lets it go (to stop or close mid-run).
class MailGate {
public:
    void HoldAt(std::size_t row) {
        const std::lock_guard lock(m_lock);
        m_holdAt = row;
        m_reached = false;
        m_released = false;
    }
    void Release() {
        const std::lock_guard lock(m_lock);
        m_released = true;
        m_changed.notify_all();
    }
    bool Reached() {
        const std::lock_guard lock(m_lock);
        return m_reached;
    }
    void Pass(std::size_t row) {
        std::unique_lock lock(m_lock);
        if (row != m_holdAt) {
            return;
        }
        m_reached = true;
        m_changed.wait(lock, [this] { return m_released; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::size_t m_holdAt = 0; // 1-based; 0 holds nothing
    bool m_reached = false;
    bool m_released = false;
};

class FakeStore final : public mailstore::Store {
public:
    FakeStore(std::vector<FakeMail> sent, std::vector<FakeMail> inbox, MailGate* gate, mailstore::StoreInfo info = {})
        : m_sent(std::move(sent)), m_inbox(std::move(inbox)), m_gate(gate) {
        m_info = std::move(info);
    }
    std::unique_ptr<mailstore::Folder> OpenSentItems() override { return std::make_unique<Folder>(m_sent, nullptr); }
    std::unique_ptr<mailstore::Folder> OpenInbox() override { return std::make_unique<Folder>(m_inbox, m_gate); }

private:
    class Message final : public mailstore::Message {
    public:
        explicit Message(const FakeMail& mail) : m_mail(mail) {}
        mailstore::PropsResult GetProps(const std::uint32_t* tags, std::size_t count,
                                        std::vector<mailstore::PropValue>& values) override {
            values.clear();
            for (std::size_t i = 0; i < count; ++i) {
                mailstore::PropValue value;
                value.tag = tags[i];
                switch (tags[i]) {
                case mailstore::PR_DISPLAY_TO_W:
                case mailstore::PR_RECEIVED_BY_NAME_W:
                    value.text = m_mail.receiverName;
                    break;
                case mailstore::PR_RECEIVED_BY_EMAIL_ADDRESS_W:
                    value.text = m_mail.receiverAddress;
                    break;
                case mailstore::PR_SENDER_NAME_W:
                    value.text = m_mail.senderName;
                    break;
                case mailstore::PR_SENDER_EMAIL_ADDRESS_W:
                    value.text = m_mail.senderAddress;
                    break;
                case mailstore::PR_MESSAGE_DELIVERY_TIME:
                    value.time = m_mail.utc;
                    break;
                default:
                    value.tag = mailstore::ErrorTagOf(tags[i]);
                }
                values.push_back(value);
            }
            return mailstore::PropsResult::Ok;
        }

    private:
        FakeMail m_mail;
    };

    class Table final : public mailstore::ContentsTable {
    public:
        explicit Table(std::size_t rows) : m_rows(rows) {}
        bool SetColumns(std::uint32_t) override { return true; }
        bool GetRowCount(std::uint32_t& count) override {
            count = static_cast<std::uint32_t>(m_rows);
            return true;
        }
        bool QueryRows(std::uint32_t count, std::vector<mailstore::EntryId>& rows) override {
            rows.clear();
            for (std::uint32_t i = 0; i < count && m_next < m_rows; ++i) {
                rows.push_back(std::to_string(m_next++));
            }
            return true;
        }

    private:
        std::size_t m_rows;
        std::size_t m_next = 0;
    };

    class Folder final : public mailstore::Folder {
    public:
        Folder(const std::vector<FakeMail>& mails, MailGate* gate) : m_mails(mails), m_gate(gate) {}
        std::unique_ptr<mailstore::ContentsTable> GetContentsTable() override {
            return std::make_unique<Table>(m_mails.size());
        }
        std::unique_ptr<mailstore::Message> OpenEntry(const mailstore::EntryId& entry) override {
            const std::size_t index = std::stoul(entry);
            if (m_gate) {
                m_gate->Pass(index + 1);
            }
            return index < m_mails.size() ? std::make_unique<Message>(m_mails[index]) : nullptr;
        }

    private:
        const std::vector<FakeMail>& m_mails;
        MailGate* m_gate;
    };

    std::vector<FakeMail> m_sent;
    std::vector<FakeMail> m_inbox;
    MailGate* m_gate;
};

// Makes every run open a fresh in-memory store with these mails (the gate, if any, must outlive the runs).
// The store says of itself what `info` holds.
inline void UseFakeStore(std::vector<FakeMail> sent, std::vector<FakeMail> inbox, MailGate* gate = nullptr,
                         mailstore::StoreInfo info = {}) {
    SetStoreOpener([sent = std::move(sent), inbox = std::move(inbox), gate,
                    info = std::move(info)]() -> std::unique_ptr<mailstore::Store> {
        return std::make_unique<FakeStore>(sent, inbox, gate, info);
    });
}

// Mails spread over the last days before the real now (so "Whole period" and "This Week" count them).
inline std::vector<FakeMail> RecentMails(int count, const char16_t* who) {
    std::vector<FakeMail> mails;
    FileTime nowLocal = 0;
    FieldsToInstant(CurrentLocalTime(), nowLocal);
    for (int i = 0; i < count; ++i) {
        FakeMail mail;
        mail.utc = nowLocal - static_cast<FileTime>(i % 5 + 1) * kTicksPerDay;
        mail.senderName = who;
        mail.senderAddress = std::u16string(who) + u"@example.org";
        mail.receiverName = u"Me";
        mail.receiverAddress = u"me@example.org";
        mails.push_back(mail);
    }
    return mails;
}

// Saves a grab of the widget into $QUILLET_TEST_ARTEFACTS; returns the image.
inline QImage SaveArtefact(QWidget& widget, const QString& name) {
    const QImage image = widget.grab().toImage();
    if (const char* folder = std::getenv("QUILLET_TEST_ARTEFACTS")) {
        QDir().mkpath(QString::fromLocal8Bit(folder));
        image.save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
    return image;
}

// QtWebEngine's sandbox cannot run as root; it is switched off only then.
inline void PrepareWebEngineProcess() {
    if (::geteuid() == 0) {
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

#define QUILLET_QTEST_MAIN(TestClass)                                                                                  \
    int main(int argc, char** argv) {                                                                                  \
        PrepareWebEngineProcess();                                                                                     \
        QApplication app(argc, argv);                                                                                  \
        app.setQuitOnLastWindowClosed(false);                                                                          \
        TestClass test;                                                                                                \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
