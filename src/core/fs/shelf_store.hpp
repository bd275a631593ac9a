// The on-disk side of the shelf: one SQLite file mapping text keys to encoded values.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace orvex::fs {

class StoreError : public std::runtime_error {
public:
    StoreError(int code, const std::string& path, const std::string& message)
        : std::runtime_error(message), code_(code), path_(path) {}
    int code() const { return code_; }  // an errno value when the cause is the file system, else 0
    const std::string& path() const { return path_; }

private:
    int code_;
    std::string path_;
};

class ShelfStore {
public:
    // Opens the store at `path`, creating it when missing. A missing folder or a file that is
    // not a store fails here, not at the first use.
    explicit ShelfStore(const std::string& path);
    ShelfStore(const ShelfStore&) = delete;
    ShelfStore& operator=(const ShelfStore&) = delete;
    ~ShelfStore();

    std::optional<std::string> get(std::string_view key);
    void put(std::string_view key, std::string_view value);
    bool erase(std::string_view key);  // false when the key was not there
    bool contains(std::string_view key);
    std::vector<std::string> keys();  // in insertion order
    long long size();

    // Groups many puts into one transaction.
    void begin();
    void commit();
    void rollback() noexcept;

    void close();
    bool is_open() const { return db_ != nullptr; }

private:
    sqlite3_stmt* prepare(sqlite3_stmt*& slot, const char* sql);
    [[noreturn]] void fail(const char* what);
    void exec(const char* sql);

    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* get_ = nullptr;
    sqlite3_stmt* put_ = nullptr;
    sqlite3_stmt* erase_ = nullptr;
    sqlite3_stmt* contains_ = nullptr;
    sqlite3_stmt* keys_ = nullptr;
    sqlite3_stmt* size_ = nullptr;
};

}  // namespace orvex::fs
