#include "core/fs/yaml.hpp"

#include <cstdint>
#include <new>

#include "core/fs/yaml_read.hpp"
#include "core/fs/yaml_scalars.hpp"
#include "core/lazy/companion.hpp"

namespace orvex::fs::yaml {

namespace {

// The reader links yaml-cpp: it lives in a companion library beside the module, so that loading
// the module (which every start of the console tool does) maps none of it.
constinit lazy::Companion reader("liborvex_yaml_read.so", "orvex_yaml_read", "YAML reader", "module that reads YAML");

}  // namespace

Document load(std::string_view text) {
    auto read = reinterpret_cast<decltype(&orvex_yaml_read)>(reader.entry(reinterpret_cast<const void*>(&load)));
    Document doc;
    std::string error;
    switch (read(text.data(), text.size(), &doc, &error)) {
        case 0: return doc;
        case 1: throw Error(error);
        default: throw std::bad_alloc();
    }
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
