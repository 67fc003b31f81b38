// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for the tests of the summary-database stores: a writable SQLite connection of the test's
// own, and Geary databases made from the schema migrations Debian's geary package ships, filled the
// way Geary fills them.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace mailtest {

// A read-write connection, as the mail client's own would be.
class WriterDb {
public:
    explicit WriterDb(const std::filesystem::path& file) {
        EXPECT_EQ(sqlite3_open(file.c_str(), &m_db), SQLITE_OK) << file;
        // Mail clients wait for readers too (Geary and Evolution set a busy timeout).
        sqlite3_busy_timeout(m_db, 5000);
    }
    ~WriterDb() { sqlite3_close(m_db); }
    WriterDb(const WriterDb&) = delete;
    WriterDb& operator=(const WriterDb&) = delete;
    sqlite3* Handle() const { return m_db; }

    // Runs statements without values; fails the test on an error.
    void Exec(const std::string& sql) {
        char* message = nullptr;
        const int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message);
        EXPECT_EQ(rc, SQLITE_OK) << (message != nullptr ? message : "") << "\n" << sql.substr(0, 200);
        sqlite3_free(message);
    }
    // Runs one statement with the values bound in order (std::nullopt: NULL); the new row's id.
    std::int64_t Insert(const std::string& sql, const std::vector<std::optional<std::string>>& texts) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(m_db);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const int index = static_cast<int>(i + 1);
            if (texts[i]) {
                sqlite3_bind_text(statement, index, texts[i]->c_str(), -1, SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_null(statement, index);
            }
        }
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(m_db);
        sqlite3_finalize(statement);
        return sqlite3_last_insert_rowid(m_db);
    }

private:
    sqlite3* m_db = nullptr;
};

inline const std::filesystem::path kGearyMigrations = "/usr/share/geary/sql";

inline bool HaveGearyMigrations() {
    return std::filesystem::is_regular_file(kGearyMigrations / "version-001.sql");
}

// Applies Geary's migrations version-001 up to `upTo` in order, setting user_version after each as
// Geary does. Its full-text search table uses a tokenizer of Geary's own, which plain SQLite lacks; that
// table is never read here, so it gets SQLite's unicode61 tokenizer instead.
inline void MakeGearyDatabase(const std::filesystem::path& file, int upTo = 30) {
    WriterDb db(file);
    for (int version = 1; version <= upTo; ++version) {
        char name[32];
        std::snprintf(name, sizeof name, "version-%03d.sql", version);
        std::ifstream in(kGearyMigrations / name);
        ASSERT_TRUE(in.good()) << name;
        std::stringstream text;
        text << in.rdbuf();
        std::string sql = text.str();
        const std::string tokenizer = "tokenize=\"geary_tokeniser\"";
        if (const std::size_t at = sql.find(tokenizer); at != std::string::npos) {
            sql.replace(at, tokenizer.size(), "tokenize=\"unicode61\"");
        }
        db.Exec(sql);
        db.Exec("PRAGMA user_version = " + std::to_string(version));
    }
}

// One message as Geary stores it after fetching its envelope: MessageTable holds the header fields
// (From and To as RFC 822 text, encoded words kept), the Date as text and as Unix seconds, the
// server's INTERNALDATE as text and as Unix seconds; MessageLocationTable places it in a folder with
// the IMAP UID as its ordering.
struct GearyMail {
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::int64_t> dateUnix;
    std::optional<std::int64_t> internalUnix;
    std::optional<std::string> header = {}; // the header block, as Geary keeps it once it fetched it
};

class GearyWriter {
public:
    explicit GearyWriter(const std::filesystem::path& file) : m_db(file) {}
    WriterDb& Db() { return m_db; }

    std::int64_t AddFolder(const std::string& name, std::optional<std::int64_t> parent, const std::string& attributes) {
        return m_db.Insert("INSERT INTO FolderTable (name, parent_id, last_seen_total, uid_validity, uid_next, "
                           "attributes) VALUES (?1, ?2, 0, 1, 1, ?3)",
                           {name, parent ? std::optional(std::to_string(*parent)) : std::nullopt, attributes});
    }
    std::int64_t AddMessage(const GearyMail& mail) {
        auto number = [](std::optional<std::int64_t> v) {
            return v ? std::optional(std::to_string(*v)) : std::nullopt;
        };
        // Geary's field bits: DATE, ORIGINATORS, RECEIVERS, SUBJECT, PROPERTIES, FLAGS, and HEADER
        // (0x20) with the header block.
        return m_db.Insert("INSERT INTO MessageTable (fields, date_field, date_time_t, from_field, to_field, "
                           "subject, flags, internaldate, internaldate_time_t, rfc822_size, header) "
                           "VALUES (?7, ?1, ?2, ?3, ?4, 'test', '', ?5, ?6, 1000, ?8)",
                           {mail.dateUnix ? std::optional<std::string>("date text") : std::nullopt,
                            number(mail.dateUnix), mail.from, mail.to,
                            mail.internalUnix ? std::optional<std::string>("internaldate text") : std::nullopt,
                            number(mail.internalUnix), std::to_string(mail.header ? 663 | 0x20 : 663), mail.header});
    }
    void Place(std::int64_t message, std::int64_t folder, std::int64_t uid, bool removed = false) {
        m_db.Insert("INSERT INTO MessageLocationTable (message_id, folder_id, ordering, remove_marker) VALUES "
                    "(?1, ?2, ?3, ?4)",
                    {std::to_string(message), std::to_string(folder), std::to_string(uid), removed ? "1" : "0"});
    }

private:
    WriterDb m_db;
};

} // namespace mailtest

namespace mailtest {

// One message row as Evolution's mail library writes it into a folder's summary table.
struct CamelRow {
    std::string uid;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::int64_t dsent = 0;
    std::int64_t dreceived = 0;
    bool deleted = false;
    // The message-id column as Evolution writes it: the two halves of its hash of the Message-ID and
    // the references ("0 0 0": no Message-ID); NULL when not given.
    std::optional<std::string> part = std::nullopt;
};

// Evolution's folders.db: the "folders" table with a row per folder and one table per folder, with
// the columns and indexes Evolution 3.46 writes.
class CamelWriter {
public:
    explicit CamelWriter(const std::filesystem::path& file)
        : m_db((std::filesystem::create_directories(file.parent_path()), file)) {
        m_db.Exec("CREATE TABLE IF NOT EXISTS folders ( folder_name TEXT PRIMARY KEY, version REAL, flags INTEGER, "
                  "nextuid INTEGER, time NUMERIC, saved_count INTEGER, unread_count INTEGER, deleted_count INTEGER, "
                  "junk_count INTEGER, visible_count INTEGER, jnd_count INTEGER, bdata TEXT )");
    }
    WriterDb& Db() { return m_db; }

    void AddFolder(const std::string& name, const std::string& version = "14.0") {
        m_db.Insert("INSERT INTO folders (folder_name, version, flags, nextuid, time, saved_count, unread_count, "
                    "deleted_count, junk_count, visible_count, jnd_count, bdata) VALUES (?1, ?2, 0, 0, 0, 0, 0, 0, 0, "
                    "0, 0, '4 1797920825 6 2')",
                    {name, version});
        std::string quoted = "'";
        for (const char c : name) {
            quoted += c == '\'' ? std::string("''") : std::string(1, c);
        }
        quoted += "'";
        m_db.Exec(
            "CREATE TABLE IF NOT EXISTS " + quoted +
            " ( uid TEXT PRIMARY KEY , flags INTEGER , msg_type INTEGER , read INTEGER , deleted INTEGER , "
            "replied INTEGER , important INTEGER , junk INTEGER , attachment INTEGER , dirty INTEGER , size "
            "INTEGER , dsent NUMERIC , dreceived NUMERIC , subject TEXT , mail_from TEXT , mail_to TEXT , mail_cc "
            "TEXT , mlist TEXT , followup_flag TEXT , followup_completed_on TEXT , followup_due_by TEXT , part "
            "TEXT , labels TEXT , usertags TEXT , cinfo TEXT , bdata TEXT, userheaders TEXT, preview TEXT, "
            "created TEXT, modified TEXT)");
        m_db.Exec("CREATE INDEX IF NOT EXISTS " + Quoted("DELINDEX-" + name) + " ON " + quoted + " (deleted)");
    }
    void AddRow(const std::string& folder, const CamelRow& row) {
        m_db.Insert("INSERT INTO " + Quoted(folder) +
                        " (uid, flags, msg_type, read, deleted, replied, important, junk, attachment, dirty, size, "
                        "dsent, dreceived, subject, mail_from, mail_to, mail_cc, part) VALUES (?1, 2097168, 0, 1, ?2, "
                        "0, 0, 0, 0, 0, 1000, ?3, ?4, 'test', ?5, ?6, '', ?7)",
                    {row.uid, row.deleted ? "1" : "0", std::to_string(row.dsent), std::to_string(row.dreceived),
                     row.from, row.to, row.part});
    }

private:
    static std::string Quoted(const std::string& name) {
        std::string quoted = "\"";
        for (const char c : name) {
            quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        }
        return quoted + "\"";
    }
    WriterDb m_db;
};

} // namespace mailtest
