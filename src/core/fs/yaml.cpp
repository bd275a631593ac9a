#include "core/fs/yaml.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <streambuf>
#include <unordered_set>

namespace orvex::fs::yaml {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads [0-9][0-9_]* from `pos` on; false when no digit is there.
bool digits_with_underscores(std::string_view t, size_t& pos) {
    if (pos >= t.size() || !digit(t[pos])) return false;
    ++pos;
    while (pos < t.size() && (digit(t[pos]) || t[pos] == '_')) ++pos;
    return true;
}

void skip_sign(std::string_view t, size_t& pos) {
    if (pos < t.size() && (t[pos] == '-' || t[pos] == '+')) ++pos;
}

// (:[0-5]?[0-9])+ from `pos` to the end of its run; false when there is none.
bool base60_groups(std::string_view t, size_t& pos) {
    bool any = false;
    while (pos < t.size() && t[pos] == ':') {
        size_t p = pos + 1;
        if (p + 1 < t.size() && t[p] >= '0' && t[p] <= '5' && digit(t[p + 1])) {
            p += 2;
        } else if (p < t.size() && digit(t[p])) {
            p += 1;
        } else {
            break;
        }
        pos = p;
        any = true;
    }
    return any;
}

bool exponent_to_end(std::string_view t, size_t pos) {
    if (pos == t.size()) return true;
    if (t[pos] != 'e' && t[pos] != 'E') return false;
    ++pos;
    if (pos >= t.size() || (t[pos] != '-' && t[pos] != '+')) return false;
    ++pos;
    if (pos >= t.size()) return false;
    for (; pos < t.size(); ++pos)
        if (!digit(t[pos])) return false;
    return true;
}

bool all_of(std::string_view t, size_t from, bool (*ok)(char)) {
    for (size_t i = from; i < t.size(); ++i)
        if (!ok(t[i])) return false;
    return true;
}

bool is_bool_word(std::string_view t) {
    static const std::string_view words[] = {"yes", "Yes", "YES", "no",  "No",  "NO",
                                             "true", "True", "TRUE", "false", "False", "FALSE",
                                             "on",  "On",  "ON",  "off", "Off", "OFF"};
    for (std::string_view w : words)
        if (t == w) return true;
    return false;
}

bool is_null_word(std::string_view t) {
    return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

bool is_int_text(std::string_view t) {
    size_t pos = 0;
    skip_sign(t, pos);
    std::string_view r = t.substr(pos);
    if (r.empty()) return false;
    auto bin = [](char c) { return c == '0' || c == '1' || c == '_'; };
    auto oct = [](char c) { return (c >= '0' && c <= '7') || c == '_'; };
    auto dec = [](char c) { return digit(c) || c == '_'; };
    auto hex = [](char c) {
        return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
    };
    if (r.size() > 2 && r[0] == '0' && r[1] == 'b' && all_of(r, 2, bin)) return true;
    if (r.size() > 1 && r[0] == '0' && all_of(r, 1, oct)) return true;
    if (r == "0") return true;
    if (r[0] >= '1' && r[0] <= '9' && all_of(r, 1, dec)) return true;
    if (r.size() > 2 && r[0] == '0' && r[1] == 'x' && all_of(r, 2, hex)) return true;
    if (r[0] >= '1' && r[0] <= '9') {
        size_t p = 0;
        digits_with_underscores(r, p);
        if (base60_groups(r, p) && p == r.size()) return true;
    }
    return false;
}

bool is_float_text(std::string_view t) {
    size_t pos = 0;
    skip_sign(t, pos);
    bool signed_ = pos > 0;
    size_t p = pos;
    // [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?  and the base-60 form
    if (digits_with_underscores(t, p)) {
        size_t q = p;
        if (q < t.size() && t[q] == '.') {
            ++q;
            while (q < t.size() && (digit(t[q]) || t[q] == '_')) ++q;
            if (exponent_to_end(t, q)) return true;
        }
        q = p;
        if (base60_groups(t, q) && q < t.size() && t[q] == '.') {
            ++q;
            while (q < t.size() && (digit(t[q]) || t[q] == '_')) ++q;
            if (q == t.size()) return true;
        }
        return false;
    }
    std::string_view r = t.substr(pos);
    if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
    if (signed_) return false;
    if (r == ".nan" || r == ".NaN" || r == ".NAN") return true;
    // \.[0-9][0-9_]*([eE][-+][0-9]+)?
    p = pos;
    if (p < t.size() && t[p] == '.') {
        ++p;
        if (digits_with_underscores(t, p)) return exponent_to_end(t, p);
    }
    return false;
}

// Fixed-width run of digits; returns the value or -1.
int take_digits(std::string_view t, size_t& pos, size_t min, size_t max) {
    size_t start = pos;
    int value = 0;
    while (pos < t.size() && pos - start < max && digit(t[pos])) value = value * 10 + (t[pos++] - '0');
    return pos - start >= min ? value : -1;
}

bool parse_timestamp(std::string_view t, Timestamp* out) {
    Timestamp ts;
    size_t pos = 0;
    if ((ts.year = take_digits(t, pos, 4, 4)) < 0 || pos >= t.size() || t[pos++] != '-') return false;
    size_t month_at = pos;
    if ((ts.month = take_digits(t, pos, 1, 2)) < 0 || pos >= t.size() || t[pos++] != '-') return false;
    size_t day_at = pos;
    if ((ts.day = take_digits(t, pos, 1, 2)) < 0) return false;
    if (pos == t.size()) {
        // A bare date needs two digits for month and day.
        if (day_at - month_at != 3 || pos - day_at != 2) return false;
        if (out) *out = ts;
        return true;
    }
    if (t[pos] == 'T' || t[pos] == 't') {
        ++pos;
    } else if (t[pos] == ' ' || t[pos] == '\t') {
        while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
    } else {
        return false;
    }
    ts.has_time = true;
    if ((ts.hour = take_digits(t, pos, 1, 2)) < 0 || pos >= t.size() || t[pos++] != ':') return false;
    if ((ts.minute = take_digits(t, pos, 2, 2)) < 0 || pos >= t.size() || t[pos++] != ':') return false;
    if ((ts.second = take_digits(t, pos, 2, 2)) < 0) return false;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        int scale = 100000;
        while (pos < t.size() && digit(t[pos])) {
            ts.microsecond += (t[pos++] - '0') * scale;
            scale /= 10;
        }
    }
    while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
    if (pos == t.size()) {
        // Blanks after the time are only allowed before a zone.
        if (t.back() == ' ' || t.back() == '\t') return false;
    } else if (t[pos] == 'Z') {
        ts.zone = Timestamp::Zone::Utc;
        ++pos;
    } else if (t[pos] == '-' || t[pos] == '+') {
        int sign = t[pos++] == '-' ? -1 : 1;
        int hours = take_digits(t, pos, 1, 2), minutes = 0;
        if (hours < 0) return false;
        if (pos < t.size() && t[pos] == ':') {
            ++pos;
            if ((minutes = take_digits(t, pos, 2, 2)) < 0) return false;
        }
        ts.zone = Timestamp::Zone::Offset;
        ts.offset_minutes = sign * (hours * 60 + minutes);
    }
    if (pos != t.size()) return false;
    if (out) *out = ts;
    return true;
}

std::string without_underscores(std::string_view t) {
    std::string s;
    s.reserve(t.size());
    for (char c : t)
        if (c != '_') s += c;
    return s;
}

std::string make_int_literal(std::string_view text) {
    std::string value = without_underscores(text);
    std::string sign;
    if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
        if (value[0] == '-') sign = "-";
        value.erase(0, 1);
    }
    if (value == "0") return "0";
    if (value.rfind("0b", 0) == 0 || value.rfind("0x", 0) == 0) return sign + value;
    if (!value.empty() && value[0] == '0') return sign + "0o" + value.substr(1);
    if (value.find(':') != std::string::npos) {
        __int128 total = 0;
        size_t start = 0;
        for (;;) {
            size_t colon = value.find(':', start);
            std::string part = value.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            long long digit_value = std::stoll(part);
            total = total * 60 + digit_value;
            if (total > static_cast<__int128>(std::numeric_limits<long long>::max()))
                throw Error("integer out of range: " + std::string(text));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        return sign + std::to_string(static_cast<long long>(total));
    }
    return sign + value;
}

bool parse_double(std::string_view s, double* out) {
    if (s.empty()) return false;
    const char* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, *out);
    if (ec == std::errc::result_out_of_range && ptr == end) {
        // Python rounds overflow to infinity and underflow to zero instead of failing.
        *out = std::strtod(std::string(s).c_str(), nullptr);
        return true;
    }
    return ec == std::errc() && ptr == end;
}

double make_float(std::string_view text) {
    std::string value = without_underscores(text);
    for (char& c : value)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    double sign = 1;
    if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
        if (value[0] == '-') sign = -1;
        value.erase(0, 1);
    }
    if (value == ".inf") return sign * std::numeric_limits<double>::infinity();
    if (value == ".nan") return std::numeric_limits<double>::quiet_NaN();
    double result = 0;
    if (value.find(':') != std::string::npos) {
        double base = 1;
        size_t end = value.size();
        for (;;) {
            size_t colon = value.rfind(':', end - 1);
            size_t start = colon == std::string::npos ? 0 : colon + 1;
            double part = 0;
            if (!parse_double(std::string_view(value).substr(start, end - start), &part))
                throw Error("invalid float: " + std::string(text));
            result += part * base;
            base *= 60;
            if (colon == std::string::npos) break;
            end = colon;
        }
        return sign * result;
    }
    if (!parse_double(value, &result)) throw Error("invalid float: " + std::string(text));
    return sign * result;
}

// A read-only stream over text already in memory.
class ViewBuffer : public std::streambuf {
public:
    explicit ViewBuffer(std::string_view text) {
        char* p = const_cast<char*>(text.data());
        setg(p, p, p + text.size());
    }
};

std::string where(const YAML::Mark& mark) {
    if (mark.is_null()) return {};
    return " (line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ")";
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Moves `pos` past blanks and comments.
void skip_blanks(std::string_view text, size_t& pos) {
    for (;;) {
        while (pos < text.size() && blank(text[pos])) ++pos;
        if (pos >= text.size() || text[pos] != '#') return;
        while (pos < text.size() && text[pos] != '\n' && text[pos] != '\r') ++pos;
    }
}

// The tag of a node that ends the stream with no value after its properties, which the parser
// reports as a null without its tag; empty when there is none. `pos` is where the node starts.
std::string trailing_tag(std::string_view text, size_t pos) {
    std::string_view tag;
    while (pos < text.size() && (text[pos] == '&' || text[pos] == '!')) {
        size_t end = pos;
        while (end < text.size() && !blank(text[end])) ++end;
        if (text[pos] == '!') tag = text.substr(pos, end - pos);
        pos = end;
        skip_blanks(text, pos);
    }
    if (tag.empty() || pos != text.size()) return {};
    if (tag.size() > 3 && tag.compare(0, 2, "!<") == 0 && tag.back() == '>') return std::string(tag.substr(2, tag.size() - 3));
    // "!!" names the standard tags unless a directive says otherwise; any other handle or a
    // local tag stays as written and is refused.
    if (tag.compare(0, 2, "!!") == 0 && text.find("%TAG") == std::string_view::npos)
        return std::string(kTagPrefix) + std::string(tag.substr(2));
    return std::string(tag);
}

class Builder : public YAML::EventHandler {
public:
    Builder(Document& doc, std::string_view text) : doc_(doc), text_(text) {}

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        Node* node = make(Node::Kind::Null);
        if (open_.empty() && !mark.is_null() && mark.pos >= 0) {
            std::string tag = trailing_tag(text_, static_cast<size_t>(mark.pos));
            if (!tag.empty() && tag != "!") {
                node->kind = Node::Kind::Str;
                construct_tagged(node, tag, "", mark);
            }
        }
        remember(anchor, node);
        add(node, mark);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        if (anchor >= anchors_.size() || !anchors_[anchor]) throw Error("unknown alias" + where(mark));
        add(anchors_[anchor], mark);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        Node* node = make(Node::Kind::Str);
        if (tag == "?") {
            construct_plain(node, value);
            if (is_merge_key(value)) merge_keys_.insert(node);
        } else if (tag == "!") {
            node->text = value;
        } else {
            construct_tagged(node, tag, value, mark);
        }
        remember(anchor, node);
        add(node, mark);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        check_collection_tag(tag, "seq", mark);
        Node* node = make(Node::Kind::Seq);
        remember(anchor, node);
        add(node, mark);
        open_.push_back({node, nullptr, mark});
    }

    void OnSequenceEnd() override { open_.pop_back(); }

    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        check_collection_tag(tag, "map", mark);
        Node* node = make(Node::Kind::Map);
        remember(anchor, node);
        add(node, mark);
        open_.push_back({node, nullptr, mark});
    }

    void OnMapEnd() override {
        Open open = open_.back();
        open_.pop_back();
        flatten(open.node, open.mark);
    }

private:
    struct Open {
        Node* node;
        Node* pending_key;
        YAML::Mark mark;
    };

    Node* make(Node::Kind kind) {
        doc_.nodes.push_back(std::make_unique<Node>());
        Node* node = doc_.nodes.back().get();
        node->kind = kind;
        return node;
    }

    void remember(YAML::anchor_t anchor, Node* node) {
        if (anchor == YAML::NullAnchor) return;
        if (anchors_.size() <= anchor) anchors_.resize(anchor + 1, nullptr);
        anchors_[anchor] = node;
    }

    void add(Node* node, const YAML::Mark&) {
        if (open_.empty()) {
            doc_.root = node;
            return;
        }
        Open& top = open_.back();
        if (top.node->kind == Node::Kind::Seq) {
            top.node->items.push_back(node);
        } else if (!top.pending_key) {
            top.pending_key = node;
        } else {
            top.node->pairs.emplace_back(top.pending_key, node);
            top.pending_key = nullptr;
        }
    }

    static void check_collection_tag(const std::string& tag, std::string_view kind, const YAML::Mark& mark) {
        if (tag == "?" || tag == "!" || tag.empty()) return;
        if (tag.size() == kTagPrefix.size() + kind.size() && tag.compare(0, kTagPrefix.size(), kTagPrefix) == 0 &&
            std::string_view(tag).substr(kTagPrefix.size()) == kind)
            return;
        throw Error("could not determine a constructor for the tag '" + tag + "'" + where(mark));
    }

    static void construct_plain(Node* node, const std::string& value) {
        switch (resolve_plain(value)) {
            case Node::Kind::Null: node->kind = Node::Kind::Null; break;
            case Node::Kind::Bool:
                node->kind = Node::Kind::Bool;
                node->boolean = value[0] == 'y' || value[0] == 'Y' || value[0] == 't' || value[0] == 'T' ||
                                value == "on" || value == "On" || value == "ON";
                break;
            case Node::Kind::Int:
                node->kind = Node::Kind::Int;
                node->text = make_int_literal(value);
                break;
            case Node::Kind::Float:
                node->kind = Node::Kind::Float;
                node->number = make_float(value);
                break;
            case Node::Kind::Timestamp:
                node->kind = Node::Kind::Timestamp;
                parse_timestamp(value, &node->timestamp);
                break;
            default: node->text = value; break;
        }
    }

    static void construct_tagged(Node* node, const std::string& tag, const std::string& value,
                                 const YAML::Mark& mark) {
        std::string_view name;
        if (tag.compare(0, kTagPrefix.size(), kTagPrefix) == 0) name = std::string_view(tag).substr(kTagPrefix.size());
        auto refuse = [&](const char* why) { throw Error(std::string(why) + " '" + tag + "'" + where(mark)); };
        if (name == "str") {
            node->text = value;
        } else if (name == "null") {
            node->kind = Node::Kind::Null;
        } else if (name == "bool") {
            std::string lower;
            for (char c : value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            if (lower == "yes" || lower == "true" || lower == "on") {
                node->boolean = true;
            } else if (lower != "no" && lower != "false" && lower != "off") {
                refuse("not a truth value for the tag");
            }
            node->kind = Node::Kind::Bool;
        } else if (name == "int") {
            if (!is_int_text(value)) refuse("not an integer for the tag");
            node->kind = Node::Kind::Int;
            node->text = make_int_literal(value);
        } else if (name == "float") {
            node->kind = Node::Kind::Float;
            node->number = make_float(value);
        } else if (name == "timestamp") {
            if (!parse_timestamp(value, &node->timestamp)) refuse("not a timestamp for the tag");
            node->kind = Node::Kind::Timestamp;
        } else {
            refuse("could not determine a constructor for the tag");
        }
    }

    // Merge keys ("<<"): the merged pairs come first, so the map's own keys win.
    void flatten(Node* map, const YAML::Mark& mark) {
        bool has_merge = false;
        for (auto& pair : map->pairs)
            if (merge_keys_.count(pair.first)) has_merge = true;
        if (!has_merge) return;
        std::vector<std::pair<Node*, Node*>> merged, own;
        for (auto& pair : map->pairs) {
            if (!merge_keys_.count(pair.first)) {
                own.push_back(pair);
                continue;
            }
            Node* value = pair.second;
            if (value->kind == Node::Kind::Map) {
                merged.insert(merged.end(), value->pairs.begin(), value->pairs.end());
            } else if (value->kind == Node::Kind::Seq) {
                for (auto it = value->items.rbegin(); it != value->items.rend(); ++it) {
                    if ((*it)->kind != Node::Kind::Map)
                        throw Error("expected a mapping for merging" + where(mark));
                    merged.insert(merged.end(), (*it)->pairs.begin(), (*it)->pairs.end());
                }
            } else {
                throw Error("expected a mapping or list of mappings for merging" + where(mark));
            }
        }
        merged.insert(merged.end(), own.begin(), own.end());
        map->pairs = std::move(merged);
    }

    Document& doc_;
    std::string_view text_;  // from where the parser's positions count
    std::vector<Open> open_;
    std::vector<Node*> anchors_;
    std::unordered_set<Node*> merge_keys_;
};

}  // namespace

bool is_merge_key(std::string_view text) { return text == "<<"; }

Node::Kind resolve_plain(std::string_view text) {
    if (is_null_word(text)) return Node::Kind::Null;
    if (is_bool_word(text)) return Node::Kind::Bool;
    char c = text[0];
    if (c == '-' || c == '+' || c == '.' || digit(c)) {
        if (is_float_text(text)) return Node::Kind::Float;
        if (c != '.' && is_int_text(text)) return Node::Kind::Int;
        if (digit(c) && parse_timestamp(text, nullptr)) return Node::Kind::Timestamp;
    }
    return Node::Kind::Str;
}

Document load(std::string_view text) {
    Document doc;
    ViewBuffer buffer(text);
    std::istream in(&buffer);
    try {
        YAML::Parser parser(in);
        // The parser's positions count from after a byte order mark.
        std::string_view counted = text;
        if (counted.substr(0, 3) == "\xef\xbb\xbf") counted.remove_prefix(3);
        Builder builder(doc, counted);
        if (!parser.HandleNextDocument(builder)) return doc;
        Document second;
        Builder other(second, counted);
        if (parser.HandleNextDocument(other)) throw Error("expected a single document in the stream");
    } catch (const YAML::Exception& e) {
        throw Error(e.what());
    }
    return doc;
}

namespace {

// Texts the writer may leave unquoted: a conservative set of characters, no indicator first,
// nothing the reader would take for another kind of value.
bool plain_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == ' ' || c == '_' || c == '-' ||
           c == '.' || c == '/' || c == '(' || c == ')' || c == '+';
}

bool can_be_plain(std::string_view text) {
    if (text.empty() || text.back() == ' ') return false;
    char first = text.front();
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || digit(first) || first == '_' ||
          first == '/' || first == '('))
        return false;
    for (char c : text)
        if (!plain_char(c)) return false;
    return resolve_plain(text) == Node::Kind::Str && !is_merge_key(text);
}

constexpr char kHexDigits[] = "0123456789abcdef";

void hex_escape(std::string& out, char kind, uint32_t code, int digits) {
    out += '\\';
    out += kind;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(code >> shift) & 0xf];
}

// A double-quoted scalar in ASCII: every character outside printable ASCII is escaped, so line
// breaks of any kind, other controls and non-characters all read back as they were.
void double_quoted(std::string& out, std::string_view text) {
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"': out += "\\\""; continue;
                case '\\': out += "\\\\"; continue;
                case '\t': out += "\\t"; continue;
                case '\n': out += "\\n"; continue;
                case '\r': out += "\\r"; continue;
                default: break;
            }
            if (c < 0x20 || c == 0x7f) hex_escape(out, 'x', c, 2);
            else out += static_cast<char>(c);
            continue;
        }
        // The text is UTF-8 (Python hands it over so); a stray byte is kept as its own code.
        uint32_t code = c;
        size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        if (length > 1 && i + length <= text.size()) {
            code = c & (0x7f >> length);
            for (size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        } else {
            length = 1;
        }
        i += length;
        if (code <= 0xff) hex_escape(out, 'x', code, 2);
        else if (code <= 0xffff) hex_escape(out, 'u', code, 4);
        else hex_escape(out, 'U', code, 8);
    }
    out += '"';
}

bool printable_ascii(std::string_view text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// The longest key written in the simple "key: value" form; readers refuse longer simple keys.
constexpr size_t kSimpleKeyLimit = 1000;

}  // namespace

struct Writer::Impl {
    struct Item {
        enum class Kind { Scalar, Map, Seq } kind = Kind::Scalar;
        std::string text;                          // Scalar: as written
        std::vector<std::unique_ptr<Item>> items;  // Map: key, value, key, value...
    };

    std::unique_ptr<Item> root;
    std::vector<Item*> open;

    Item* add(Item::Kind kind) {
        auto item = std::make_unique<Item>();
        item->kind = kind;
        Item* raw = item.get();
        if (open.empty()) {
            if (root) throw Error("a YAML document holds one value");
            root = std::move(item);
        } else {
            open.back()->items.push_back(std::move(item));
        }
        return raw;
    }
    void scalar(std::string text) { add(Item::Kind::Scalar)->text = std::move(text); }
    void close(Item::Kind kind) {
        if (open.empty() || open.back()->kind != kind) throw Error("unbalanced YAML collection");
        if (kind == Item::Kind::Map && open.back()->items.size() % 2) throw Error("a YAML map key without value");
        open.pop_back();
    }

    static bool inline_item(const Item& item) { return item.kind == Item::Kind::Scalar || item.items.empty(); }
    static std::string_view inline_text(const Item& item) {
        if (item.kind == Item::Kind::Scalar) return item.text;
        return item.kind == Item::Kind::Map ? "{}" : "[]";
    }

    // Writes `item` with the cursor at column `indent` (after its indentation or after "- ").
    static void render(std::string& out, const Item& item, size_t indent) {
        if (inline_item(item)) {
            out += inline_text(item);
            out += '\n';
            return;
        }
        for (size_t i = 0; i < item.items.size();) {
            if (i > 0) out.append(indent, ' ');
            if (item.kind == Item::Kind::Seq) {
                out += "- ";
                render(out, *item.items[i++], indent + 2);
                continue;
            }
            const Item& key = *item.items[i++];
            const Item& value = *item.items[i++];
            if (inline_item(key) && inline_text(key).size() <= kSimpleKeyLimit) {
                out += inline_text(key);
                out += ':';
            } else {
                out += "? ";
                render(out, key, indent + 2);
                out.append(indent, ' ');
                out += ':';
            }
            if (inline_item(value)) {
                out += ' ';
                render(out, value, indent);
            } else {
                out += '\n';
                out.append(indent + 2, ' ');
                render(out, value, indent + 2);
            }
        }
    }
};

Writer::Writer() : impl_(std::make_unique<Impl>()) {}

Writer::~Writer() = default;

void Writer::begin_map() { impl_->open.push_back(impl_->add(Impl::Item::Kind::Map)); }

void Writer::end_map() { impl_->close(Impl::Item::Kind::Map); }

void Writer::begin_seq() { impl_->open.push_back(impl_->add(Impl::Item::Kind::Seq)); }

void Writer::end_seq() { impl_->close(Impl::Item::Kind::Seq); }

void Writer::null() { impl_->scalar("~"); }

void Writer::boolean(bool value) { impl_->scalar(value ? "true" : "false"); }

void Writer::plain(std::string_view text) { impl_->scalar(std::string(text)); }

void Writer::real(std::string_view repr) {
    std::string text;
    if (repr == "nan") {
        text = ".nan";
    } else if (repr == "inf") {
        text = ".inf";
    } else if (repr == "-inf") {
        text = "-.inf";
    } else {
        text = repr;
        // The float pattern of the reader needs a dot: 1e+16 is written 1.0e+16.
        size_t e = text.find('e');
        if (text.find('.') == std::string::npos && e != std::string::npos) text.insert(e, ".0");
    }
    plain(text);
}

void Writer::string(std::string_view text) {
    std::string written;
    if (can_be_plain(text)) {
        written = text;
    } else if (printable_ascii(text)) {
        written += '\'';
        for (char c : text) {
            if (c == '\'') written += '\'';
            written += c;
        }
        written += '\'';
    } else {
        double_quoted(written, text);
    }
    impl_->scalar(std::move(written));
}

std::string Writer::finish() {
    if (!impl_->open.empty()) throw Error("unclosed YAML collection");
    std::string text;
    if (impl_->root) Impl::render(text, *impl_->root, 0);
    return text;
}

}  // namespace orvex::fs::yaml
