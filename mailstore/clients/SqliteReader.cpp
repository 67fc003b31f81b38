// SPDX-License-Identifier: GPL-3.0-or-later
// Read-only access to SQLite databases other programs write.
#include "mailstore/clients/SqliteReader.h"

#include <sqlite3.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

namespace mailstore {

namespace {

// SQLite's own busy handler sleeps and retries inside a step, for at most a fifth of the budget; the
// rest is for the cases it does not cover (a WAL index being rebuilt, a busy prepare).
int BusyHandlerMs() {
    return SqliteBusyMs() / 5;
}

std::atomic<int> g_busyMs{kSqliteBusyMs};

bool IsBusy(int rc) {
    const int primary = rc & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

using Clock = std::chrono::steady_clock;

bool RetryAfterBusy(Clock::time_point started) {
    if (Clock::now() - started >= std::chrono::milliseconds(SqliteBusyMs())) {
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
}

} // namespace

int SqliteBusyMs() {
    return g_busyMs.load(std::memory_order_relaxed);
}

void SetSqliteBusyMs(int ms) {
    g_busyMs.store(ms, std::memory_order_relaxed);
}

bool SetSqliteBusyMsFromText(const char* text) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    int ms = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, ec] = std::from_chars(text, end, ms);
    if (ec != std::errc() || stop != end || ms < 0) {
        return false;
    }
    SetSqliteBusyMs(ms);
    return true;
}

std::string SqliteReadOnlyUri(const std::filesystem::path& file) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    const std::string& bytes = file.native();
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '/' ||
                           b == '-' || b == '_' || b == '.' || b == '~';
        if (plain) {
            uri.push_back(c);
        } else {
            uri.push_back('%');
            uri.push_back(kHex[b >> 4]);
            uri.push_back(kHex[b & 0x0F]);
        }
    }
    uri += "?mode=ro";
    return uri;
}

std::string QuoteSqlIdentifier(std::string_view name) {
    std::string quoted = "\"";
    for (const char c : name) {
        if (c == '\0') {
            return {};
        }
        if (c == '"') {
            quoted.push_back('"');
        }
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

std::unique_ptr<SqliteDatabase> SqliteDatabase::Open(const std::filesystem::path& file, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        error = file.string() + ": no such database file";
        return nullptr;
    }
    sqlite3* db = nullptr;
    const std::string uri = SqliteReadOnlyUri(file);
    const int rc =
        sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        error = file.string() + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, BusyHandlerMs());
    sqlite3_extended_result_codes(db, 1);
    std::unique_ptr<SqliteDatabase> opened(new SqliteDatabase(db, file));
    // Opening is lazy: read the schema now, so that a file that is no database fails here, by name.
    std::int64_t version = 0;
    if (!opened->UserVersion(version, error)) {
        return nullptr;
    }
    SqliteStatement probe;
    if (!probe.Prepare(*opened, "SELECT count(*) FROM sqlite_master", error) || probe.Step() != StepResult::Row) {
        if (error.empty()) {
            error = opened->LastError();
        }
        return nullptr;
    }
    return opened;
}

SqliteDatabase::~SqliteDatabase() {
    sqlite3_close_v2(m_db);
}

std::string SqliteDatabase::LastError() const {
    return m_file.string() + ": " + sqlite3_errmsg(m_db);
}

bool SqliteDatabase::UserVersion(std::int64_t& version, std::string& error) {
    SqliteStatement statement;
    if (!statement.Prepare(*this, "PRAGMA user_version", error)) {
        return false;
    }
    if (statement.Step() != StepResult::Row) {
        error = statement.LastError();
        return false;
    }
    version = statement.Int(0);
    return true;
}

bool SqliteDatabase::HasTable(std::string_view name, bool& exists, std::string& error) {
    SqliteStatement statement;
    if (!statement.Prepare(*this, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", error) ||
        !statement.BindText(1, name)) {
        return false;
    }
    const StepResult result = statement.Step();
    if (result == StepResult::Error) {
        error = statement.LastError();
        return false;
    }
    exists = result == StepResult::Row;
    return true;
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(m_stmt);
}

bool SqliteStatement::Prepare(SqliteDatabase& db, std::string_view sql, std::string& error) {
    sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
    m_db = &db;
    m_gaveRows = false;
    const Clock::time_point started = Clock::now();
    for (;;) {
        const int rc = sqlite3_prepare_v2(db.Handle(), sql.data(), static_cast<int>(sql.size()), &m_stmt, nullptr);
        if (rc == SQLITE_OK && m_stmt != nullptr) {
            return true;
        }
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        if (!IsBusy(rc) || !RetryAfterBusy(started)) {
            error = db.LastError();
            return false;
        }
    }
}

bool SqliteStatement::BindInt(int index, std::int64_t value) {
    return m_stmt != nullptr && sqlite3_bind_int64(m_stmt, index, value) == SQLITE_OK;
}

bool SqliteStatement::BindText(int index, std::string_view value) {
    return m_stmt != nullptr &&
           sqlite3_bind_text64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
}

StepResult SqliteStatement::Step() {
    if (m_stmt == nullptr) {
        return StepResult::Error;
    }
    const Clock::time_point started = Clock::now();
    for (;;) {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) {
            m_gaveRows = true;
            return StepResult::Row;
        }
        if (rc == SQLITE_DONE) {
            return StepResult::Done;
        }
        // Locks are taken at a statement's first step; a busy first step can run again after a reset
        // (the bindings stay). Later in a statement a reset would restart it, so that is an error.
        if (m_gaveRows || !IsBusy(rc) || !RetryAfterBusy(started)) {
            return StepResult::Error;
        }
        sqlite3_reset(m_stmt);
    }
}

void SqliteStatement::Reset() {
    if (m_stmt != nullptr) {
        sqlite3_reset(m_stmt);
    }
    m_gaveRows = false;
}

std::int64_t SqliteStatement::Int(int column) const {
    return sqlite3_column_int64(m_stmt, column);
}

double SqliteStatement::Real(int column) const {
    return sqlite3_column_double(m_stmt, column);
}

std::string_view SqliteStatement::Text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    if (text == nullptr) {
        return {};
    }
    return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)));
}

bool SqliteStatement::IsNull(int column) const {
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

std::string SqliteStatement::LastError() const {
    return m_db != nullptr ? m_db->LastError() : std::string("no statement");
}

} // namespace mailstore
