// SPDX-License-Identifier: GPL-3.0-or-later
// Reading another program's SQLite database while that program may be running: opened read-only by a
// "mode=ro" URI (never a checkpoint, never a write lock), a bounded wait whenever the writer holds a
// lock, every value bound as a parameter and every name from the database quoted as an identifier.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace mailstore {

// How long one step waits in all, by default, for a lock the writer holds before it gives up with an
// error.
constexpr int kSqliteBusyMs = 5000;

// The wait in force (kSqliteBusyMs unless set), and a test's or a slow disk's own. Set while no walk runs.
int SqliteBusyMs();
void SetSqliteBusyMs(int ms);
// The same from a decimal count of milliseconds (QUILLET_SQLITE_BUSY_MS); false, and nothing set, when
// the text is null or not a count.
bool SetSqliteBusyMsFromText(const char* text);

// "file:PATH?mode=ro" with every byte of PATH that a URI could read otherwise percent-encoded.
std::string SqliteReadOnlyUri(const std::filesystem::path& file);

// `name` as a double-quoted SQL identifier (inner quotes doubled); NUL bytes cannot be quoted and give
// an empty result, which no statement accepts.
std::string QuoteSqlIdentifier(std::string_view name);

class SqliteDatabase {
public:
    // Opens `file` read-only; null with a one-line reason (naming the file) when it cannot be opened
    // or is no SQLite database.
    static std::unique_ptr<SqliteDatabase> Open(const std::filesystem::path& file, std::string& error);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    sqlite3* Handle() const { return m_db; }
    const std::filesystem::path& File() const { return m_file; }
    // The database's last error as "FILE: message".
    std::string LastError() const;

    // PRAGMA user_version; false with a reason when it cannot be read.
    bool UserVersion(std::int64_t& version, std::string& error);
    // Whether a table of that exact name exists (looked up with a bound parameter).
    bool HasTable(std::string_view name, bool& exists, std::string& error);

private:
    SqliteDatabase(sqlite3* db, std::filesystem::path file) : m_db(db), m_file(std::move(file)) {}
    sqlite3* m_db;
    std::filesystem::path m_file;
};

enum class StepResult { Row, Done, Error };

// One prepared statement. Steps retry a busy database until SqliteBusyMs() have passed.
class SqliteStatement {
public:
    SqliteStatement() = default;
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // False with the reason when the statement does not compile (a missing table or column, a
    // corrupt schema) or the database stays busy.
    bool Prepare(SqliteDatabase& db, std::string_view sql, std::string& error);
    bool BindInt(int index, std::int64_t value);
    bool BindText(int index, std::string_view value);
    StepResult Step();
    // Ends the statement's read (and with it any lock it held) so it can run again.
    void Reset();

    std::int64_t Int(int column) const;
    double Real(int column) const;
    // The column's bytes, valid until the next Step or Reset; empty for NULL.
    std::string_view Text(int column) const;
    bool IsNull(int column) const;
    std::string LastError() const;

private:
    SqliteDatabase* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    bool m_gaveRows = false; // since the last Prepare or Reset
};

} // namespace mailstore
