// YAML for plain data. Reading resolves scalars as YAML 1.1 safe loaders do and refuses every
// tag that asks for a program object; writing gives block style, ASCII only, and quotes every
// text that would otherwise read back as another kind of value.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::fs::yaml {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Timestamp {
    int year = 0, month = 0, day = 0;
    bool has_time = false;  // false: a date
    int hour = 0, minute = 0, second = 0, microsecond = 0;
    enum class Zone { None, Utc, Offset } zone = Zone::None;
    int offset_minutes = 0;  // signed, for Zone::Offset
};

struct Node {
    enum class Kind { Null, Bool, Int, Float, Str, Timestamp, Seq, Map };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;  // Float
    // Str: the text. Int: an integer literal with an explicit base prefix where it is not
    // decimal ("-0x1f", "0o17", "0b101", "123"), digits only (no underscores).
    std::string text;
    Timestamp timestamp;
    std::vector<Node*> items;                   // Seq
    std::vector<std::pair<Node*, Node*>> pairs;  // Map, merge keys already applied
};

// Nodes may be shared (aliases) and may refer to themselves; the document owns them all.
struct Document {
    std::vector<std::unique_ptr<Node>> nodes;
    Node* root = nullptr;  // null: an empty stream
};

// Parses a stream that holds at most one document. Throws Error (with the position) for
// malformed YAML, a second document, an unknown tag or a value its tag cannot take.
Document load(std::string_view text);

// The kind a plain (unquoted, untagged) scalar resolves to. `Str` also stands for the
// merge key "<<", which is not a plain value.
Node::Kind resolve_plain(std::string_view text);
bool is_merge_key(std::string_view text);

// Builds YAML text event by event. Map keys come in the order they are to be written
// (the caller sorts them).
class Writer {
public:
    Writer();
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void begin_map();
    void end_map();
    void begin_seq();
    void end_seq();
    void null();
    void boolean(bool value);
    // A scalar already in its resolvable form (an integer, a date): written unquoted.
    void plain(std::string_view text);
    // A float given in its shortest round-trip form ("1.5", "1e-05", "nan", "inf", "-inf").
    void real(std::string_view repr);
    // A text: quoted whenever the plain form would read back as anything but this text.
    void string(std::string_view text);
    // The finished text, ending in a line end.
    std::string finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::fs::yaml
