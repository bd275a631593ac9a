// The SQLite functions the shelf store calls, bound on first use (see core/lazy/library.hpp).
#include "core/lazy/library.hpp"

#include <sqlite3.h>

// A table of functions in macro form: each row gives the return type, the name, the parameter list
// and the same arguments as they are passed on. The lists stand in parentheses so that their
// commas do not split the macro's arguments. Rows marked RELEASE are those that give something
// back: a connection, a statement or memory. No row uses VARIADIC. A new SQLite call in the shelf
// store needs a row here whose signature agrees with sqlite3.h. Every row but the last ends in a
// backslash, and a // comment on a continued line would swallow the rows below it.
#define ORVEX_SQLITE_FUNCTIONS(CALL, RELEASE, VARIADIC)                                                  \
    CALL(int, sqlite3_open_v2, (const char* filename, sqlite3** ppDb, int flags, const char* zVfs),     \
         (filename, ppDb, flags, zVfs))                                                                 \
    RELEASE(int, sqlite3_close, (sqlite3* db), (db))                                                    \
    CALL(int, sqlite3_busy_timeout, (sqlite3* db, int ms), (db, ms))                                    \
    CALL(const char*, sqlite3_errmsg, (sqlite3* db), (db))                                              \
    CALL(const char*, sqlite3_errstr, (int code), (code))                                               \
    CALL(int, sqlite3_exec,                                                                             \
         (sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* data, char** errmsg), \
         (db, sql, callback, data, errmsg))                                                             \
    RELEASE(void, sqlite3_free, (void* p), (p))                                                         \
    CALL(int, sqlite3_get_autocommit, (sqlite3* db), (db))                                              \
    CALL(int, sqlite3_changes, (sqlite3* db), (db))                                                     \
    CALL(int, sqlite3_prepare_v3,                                                                       \
         (sqlite3* db, const char* zSql, int nByte, unsigned int prepFlags, sqlite3_stmt** ppStmt, const char** pzTail), \
         (db, zSql, nByte, prepFlags, ppStmt, pzTail))                                                  \
    CALL(int, sqlite3_bind_text64,                                                                      \
         (sqlite3_stmt* stmt, int index, const char* text, sqlite3_uint64 size, void (*destructor)(void*), \
          unsigned char encoding),                                                                      \
         (stmt, index, text, size, destructor, encoding))                                               \
    CALL(int, sqlite3_step, (sqlite3_stmt* stmt), (stmt))                                               \
    CALL(const void*, sqlite3_column_blob, (sqlite3_stmt* stmt, int iCol), (stmt, iCol))                \
    CALL(int, sqlite3_column_bytes, (sqlite3_stmt* stmt, int iCol), (stmt, iCol))                       \
    CALL(sqlite3_int64, sqlite3_column_int64, (sqlite3_stmt* stmt, int iCol), (stmt, iCol))             \
    CALL(int, sqlite3_reset, (sqlite3_stmt* stmt), (stmt))                                              \
    CALL(int, sqlite3_clear_bindings, (sqlite3_stmt* stmt), (stmt))                                     \
    RELEASE(int, sqlite3_finalize, (sqlite3_stmt* stmt), (stmt))

ORVEX_LAZY_LIBRARY("libsqlite3.so.0", ORVEX_SQLITE_FUNCTIONS)
