/*
 * Keeps text keys and values in one SQLite table, through a connection opened by the constructor
 * and held until close(). Each query method fetches its cached statement from prepare(), binds its
 * arguments, steps it and leaves a Reset guard to make it ready for the next call. Statements
 * without results, such as the transaction commands, go through exec(). Failures surface as
 * StoreError, except in rollback() and the destructor, which stay silent.
 */
#include "core/fs/shelf_store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

namespace orvex::fs {

namespace {

// Runs on return and on throw alike, so a cached statement is not left in mid-query. Clearing the
// bindings also drops pointers to the caller's text.
struct Reset {
    sqlite3_stmt* stmt;
    ~Reset() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

void bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so `text` must outlive the
    // step; the callers' Reset unbinds it before they return.
    sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// "a.db" gives ".", "/a.db" gives "/" and "/x/a.db" gives "/x".
std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

ShelfStore::ShelfStore(const std::string& path) : path_(path) {
    // SQLite reports a missing folder only as "unable to open"; tell it as the OS would.
    struct stat st {};
    std::string parent = parent_of(path);
    if (::stat(parent.c_str(), &st) != 0) throw StoreError(errno, path, "cannot open the shelf " + path);
    if (!S_ISDIR(st.st_mode)) throw StoreError(ENOTDIR, path, "cannot open the shelf " + path);
    // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use one
    // store at the same time.
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // The message is copied before the close, because it belongs to the handle. A failed open
        // can still leave a handle that needs closing.
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError(0, path, "cannot open the shelf " + path + ": " + message);
    }
    sqlite3_busy_timeout(db_, 5000);
    try {
        // Reading the schema is what detects a file that is not a store.
        exec("CREATE TABLE IF NOT EXISTS shelf (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
    } catch (...) {
        // The destructor does not run when a constructor throws, so the connection is released
        // here.
        close();
        throw;
    }
}

ShelfStore::~ShelfStore() {
    try {
        close();
    } catch (...) {
    }
}

void ShelfStore::fail(const char* what) {
    // The message is built before the caller's Reset unwinds, so it still describes the step that
    // failed.
    throw StoreError(0, path_, std::string(what) + " the shelf " + path_ + ": " + (db_ ? sqlite3_errmsg(db_) : "closed"));
}

void ShelfStore::exec(const char* sql) {
    if (!db_) fail("cannot use");
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw StoreError(0, path_, "cannot use the shelf " + path_ + ": " + message);
    }
}

sqlite3_stmt* ShelfStore::prepare(sqlite3_stmt*& slot, const char* sql) {
    if (!db_) fail("cannot use");
    // Each statement is compiled once, at its first use, and stays in its slot until close(). A
    // failed compile leaves the slot null, so the next call tries again.
    if (!slot && sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) != SQLITE_OK)
        fail("cannot read");
    return slot;
}

std::optional<std::string> ShelfStore::get(std::string_view key) {
    sqlite3_stmt* stmt = prepare(get_, "SELECT value FROM shelf WHERE key = ?1");
    Reset reset{stmt};
    bind_text(stmt, 1, key);
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail("cannot read");
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
    int size = sqlite3_column_bytes(stmt, 0);
    // The column's memory is valid only until the statement is reset, so the copy is made before
    // the guard runs.
    return std::string(data ? data : "", static_cast<size_t>(size));
}

void ShelfStore::put(std::string_view key, std::string_view value) {
    // Updating on conflict keeps the row and its rowid, so overwriting a key does not change its
    // place in keys().
    sqlite3_stmt* stmt = prepare(put_, "INSERT INTO shelf (key, value) VALUES (?1, ?2) "
                                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    Reset reset{stmt};
    bind_text(stmt, 1, key);
    bind_text(stmt, 2, value);
    if (sqlite3_step(stmt) != SQLITE_DONE) fail("cannot write");
}

bool ShelfStore::erase(std::string_view key) {
    sqlite3_stmt* stmt = prepare(erase_, "DELETE FROM shelf WHERE key = ?1");
    Reset reset{stmt};
    bind_text(stmt, 1, key);
    if (sqlite3_step(stmt) != SQLITE_DONE) fail("cannot write");
    return sqlite3_changes(db_) > 0;
}

bool ShelfStore::contains(std::string_view key) {
    sqlite3_stmt* stmt = prepare(contains_, "SELECT 1 FROM shelf WHERE key = ?1");
    Reset reset{stmt};
    bind_text(stmt, 1, key);
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("cannot read");
    return rc == SQLITE_ROW;
}

std::vector<std::string> ShelfStore::keys() {
    sqlite3_stmt* stmt = prepare(keys_, "SELECT key FROM shelf ORDER BY rowid");
    Reset reset{stmt};
    std::vector<std::string> result;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
        result.emplace_back(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    // The loop also ends on an error; without this check a partial list would pass for the full
    // one.
    if (rc != SQLITE_DONE) fail("cannot read");
    return result;
}

long long ShelfStore::size() {
    sqlite3_stmt* stmt = prepare(size_, "SELECT count(*) FROM shelf");
    Reset reset{stmt};
    if (sqlite3_step(stmt) != SQLITE_ROW) fail("cannot read");
    return sqlite3_column_int64(stmt, 0);
}

// IMMEDIATE takes the write lock now, so a competing writer is met here and not at the first put.
void ShelfStore::begin() { exec("BEGIN IMMEDIATE"); }

void ShelfStore::commit() { exec("COMMIT"); }

void ShelfStore::rollback() noexcept {
    // Autocommit is off only inside a transaction, so calling this after a commit or a failed
    // begin does nothing.
    if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void ShelfStore::close() {
    if (!db_) return;
    // sqlite3_close refuses a connection that still has statements, so they are finalized first;
    // finalizing a null slot is harmless.
    for (sqlite3_stmt** stmt : {&get_, &put_, &erase_, &contains_, &keys_, &size_}) {
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
    }
    int rc = sqlite3_close(db_);
    db_ = nullptr;
    if (rc != SQLITE_OK) throw StoreError(0, path_, "cannot close the shelf " + path_);
}

}  // namespace orvex::fs
