// A dataset manifest read into compact records: the keys, URLs and etags of its "files" in one
// string arena, found by key through an index of record numbers; its "classes" kept as their
// JSON text. The file is read in pieces and never held whole, so a manifest of a million files
// costs about its records (see memory_bytes) rather than a tree of objects.
//
// It accepts what the package's JSON reader accepts (strict UTF-8, no byte order mark,
// NaN/Infinity, escapes with surrogate pairs joined and lone surrogates kept, a repeated member
// keeping its first place and taking the last value) and refuses the rest as unreadable.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::dataset {

// unreadable: the file cannot be read or is no JSON document (the reader's parse error);
// missing: a member the pull needs is absent (what() is its name: "files", "url", "etag");
// type: a value of the wrong kind; text: a key or URL that is no file-system or URL text
// (a lone surrogate, a NUL byte in a key).
class ManifestError : public std::runtime_error {
public:
    enum class Kind { unreadable, missing, type, text };
    ManifestError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

// Growable memory mapped anonymously: it grows in place or by moving its pages (no copy, so
// no moment with the old and the new block both filled).
class MappedBytes {
public:
    MappedBytes() = default;
    ~MappedBytes();
    MappedBytes(MappedBytes&& other) noexcept;
    MappedBytes& operator=(MappedBytes&& other) noexcept;
    MappedBytes(const MappedBytes&) = delete;
    MappedBytes& operator=(const MappedBytes&) = delete;

    char* data() { return data_; }
    const char* data() const { return data_; }
    size_t size() const { return size_; }
    // Room for `more` bytes after size(); returns where they go (new memory reads as zeros).
    char* extend(size_t more);
    void resize(size_t size) { size_ = size; }  // at most what was extended to

private:
    char* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

class ManifestRecords {
public:
    // What is kept of each file record: the earlier manifest of a pull needs no URLs.
    enum class Keep { urls, etags };

    // Problems of one record, raised by the comparison in the order the pull meets them.
    enum Flag : uint32_t {
        not_object = 1,     // the record is no JSON object
        no_url = 2,         // ... has no "url"
        url_not_text = 4,   // its "url" is no string
        url_surrogate = 8,  // its "url" holds a lone surrogate
        no_etag = 16,       // ... has no "etag"
        key_surrogate = 32, // the key holds a surrogate (its file name needs path_key)
        key_conflict = 64,  // another spelling of the key names the same file ("a/b", "./a/b")
    };

    // Reads `path`. ManifestError (unreadable) for a file that cannot be read or parsed; after
    // a whole document: (type) when it is no object, or "files" is neither an object nor
    // empty, (missing "files") without "files".
    static ManifestRecords read(const std::string& path, Keep keep = Keep::urls);

    ManifestRecords() = default;
    ManifestRecords(ManifestRecords&&) noexcept = default;
    ManifestRecords& operator=(ManifestRecords&&) noexcept = default;

    // Records in the order of the keys' first places in "files". Keys are kept in their plain
    // form (plain_key: "./a//b" is "a/b"), the file they reach: records are found, compared and
    // checked by it. Two spellings of one key in "files" are one record, flagged key_conflict.
    size_t size() const { return count_; }
    std::string_view key(size_t i) const;   // the key as UTF-8 (surrogates in their 3-byte form)
    // The key as "files" spells it (for messages); for a key_conflict record, the other spelling.
    std::string_view written_key(size_t i) const;
    std::string_view conflicting_key(size_t i) const;
    std::string_view url(size_t i) const;   // empty when read with Keep::etags
    // The etag in a form that is equal exactly when the two values compare equal (as the
    // parsed values do: 1 == 1.0 == true, members in any order, strings by characters).
    std::string_view etag(size_t i) const;
    uint32_t flags(size_t i) const;
    std::optional<size_t> find(std::string_view key) const;

    // The key as the file system takes it (lone surrogates U+DC80..U+DCFF as the bytes they
    // stand for); ManifestError (text) for a NUL byte or any other surrogate.
    std::string path_key(size_t i) const;

    // The JSON text of "classes" as it stands in the file, if the manifest has that member.
    const std::optional<std::string>& classes() const { return classes_; }

    // Bytes held by the records, their strings and the index.
    size_t memory_bytes() const;

private:
    friend class ManifestReader;
    struct Record {
        uint64_t at;  // key, then URL, then etag
        uint32_t key_size, url_size, etag_size, flags;
    };
    const Record& record(size_t i) const { return reinterpret_cast<const Record*>(records_.data())[i]; }
    Record& record(size_t i) { return reinterpret_cast<Record*>(records_.data())[i]; }
    void clear();
    // The record holding `key`, or the empty slot where it belongs.
    size_t slot(std::string_view key, uint64_t hash) const;
    const uint32_t* slots() const { return reinterpret_cast<const uint32_t*>(index_.data()); }
    uint32_t* slots() { return reinterpret_cast<uint32_t*>(index_.data()); }
    // An index with room for `records` (at least twice as many slots: probes stay short).
    void grow_index(size_t records);

    MappedBytes arena_, records_;
    MappedBytes index_;  // slots: record number + 1, 0 for an empty one
    // By the arena offset of a record: the key as written where it is not its plain form (few
    // are), and the other spelling of a key_conflict record.
    std::unordered_map<uint64_t, std::string> written_, conflicts_;
    size_t slot_count_ = 0;
    size_t count_ = 0;
    std::optional<std::string> classes_;
};

// Calls `visit(folder, i)` for each folder of each key of `records` (its prefixes up to each
// "/"): "a" and "a/b" for record i's "a/b/c.jpg". Files of one folder mostly come together: a
// key in the same folder as the key before it is skipped, so a folder may come more than once.
template <class Visit>
void for_each_folder(const ManifestRecords& records, Visit&& visit) {
    std::string_view last;
    for (size_t i = 0; i < records.size(); ++i) {
        std::string_view key = records.key(i);
        size_t end = key.rfind('/');
        if (end == std::string_view::npos || key.substr(0, end) == last) continue;
        last = key.substr(0, end);
        for (size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1))
            visit(key.substr(0, slash), i);
    }
}

// The names a pulled copy keeps for itself at its root: its manifests, its configuration, the
// record of a pull in flux and the pull's lock file.
inline constexpr std::string_view kCopyNames[] = {"manifest.json", "old_manifest.json", "configuration.yaml",
                                                  ".pull-in-flux", ".pull.lock"};
// Whether a manifest key reaches one of those names (or a folder in their place), or names a
// staging file: ".NAME.part" anywhere is where the pull writes NAME until it is whole.
bool reserved_key(std::string_view key);

// Keys held in one block, found by value (each in its plain form): the keys that an
// interrupted pull may have changed.
// `all`: which keys is not known (its record was damaged), so every key counts.
class KeySet {
public:
    KeySet() = default;
    // `text`: keys, each followed by a NUL byte.
    explicit KeySet(std::string text);
    bool all = false;
    bool contains(std::string_view key) const { return all || index_.count(key) != 0; }
    const std::vector<std::string_view>& keys() const { return keys_; }

private:
    std::shared_ptr<const std::string> text_;  // the views point into it: moves keep it in place
    std::vector<std::string_view> keys_;
    std::unordered_set<std::string_view> index_;
};

// The old manifest against the new one, checked in the order the pull reads them: each new
// record (its key, "url", "etag", and the earlier record's "etag" when the key is old), then
// the earlier keys the new manifest lacks, then every key against the dataset folder rule, the
// copy's own names, the other spellings of the same key and the keys that name a folder of
// another key ("a" and "a/b"), all in the keys' plain form. Throws ManifestError or PathRefused at the first problem, before
// anything is touched. Keys of `distrusted` (an interrupted pull may have changed their files)
// are fetched whatever their etags; those that neither manifest lists are `stray`.
struct ManifestComparison {
    enum State : uint8_t { added, changed, same };
    std::vector<uint8_t> state;  // per new record
    std::vector<uint32_t> gone;  // earlier records whose key is no longer listed, in their order
    std::vector<std::string_view> stray;  // keys of `distrusted` only (views into it)
};
ManifestComparison compare_manifests(const ManifestRecords* old, const ManifestRecords& now,
                                     const KeySet* distrusted = nullptr);

// The keys a pull may change, as KeySet text: the new records it fetches, and the gone and
// stray keys whose files it removes.
std::string changing_keys(const ManifestRecords* old, const ManifestRecords& now,
                          const ManifestComparison& comparison);

// What keeps an earlier manifest from describing a copy: a record that is no object or has
// no "etag", or a key that names no file (a NUL byte, a lone surrogate). Empty: none.
std::string earlier_fault(const ManifestRecords& old);

// Where record `i` of `now` is written inside the dataset folder.
std::string record_path(const std::string& dataset_path, const ManifestRecords& now, size_t i);

}  // namespace orvex::dataset
