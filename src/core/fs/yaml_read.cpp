// The YAML reader: yaml-cpp's events built into a Document. Compiled into its own companion
// library; see yaml_read.hpp.
#include "core/fs/yaml_read.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <new>
#include <streambuf>
#include <unordered_set>

#include "core/fs/yaml_scalars.hpp"

namespace orvex::fs::yaml {

namespace {

// A read-only stream over text already in memory.
class ViewBuffer : public std::streambuf {
public:
    // No bytes are copied: the get area is the text itself, so the text must outlive the stream.
    // The const_cast is needed because setg takes char*. With no underflow override, reading past
    // the last byte gives end of file.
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
    // Steps over anchors and tags in either order, each ending at a blank. For "&a !!str" the
    // first round passes "&a" and the second keeps "!!str".
    while (pos < text.size() && (text[pos] == '&' || text[pos] == '!')) {
        size_t end = pos;
        while (end < text.size() && !blank(text[end])) ++end;
        if (text[pos] == '!') tag = text.substr(pos, end - pos);
        pos = end;
        skip_blanks(text, pos);
    }
    // Anything left after the properties means the stream does not end here, so no tag is
    // reported.
    if (tag.empty() || pos != text.size()) return {};
    // A verbatim tag loses its "!<" and ">", three characters in all: "!<x>" gives "x".
    if (tag.size() > 3 && tag.compare(0, 2, "!<") == 0 && tag.back() == '>') return std::string(tag.substr(2, tag.size() - 3));
    // "!!" names the standard tags unless a directive says otherwise; any other handle or a
    // local tag stays as written and is refused.
    if (tag.compare(0, 2, "!!") == 0 && text.find("%TAG") == std::string_view::npos)
        return std::string(kTagPrefix) + std::string(tag.substr(2));
    return std::string(tag);
}

// Turns the event stream into nodes. A new node comes from make(), is recorded under its anchor by
// remember() and is hung into the innermost open collection by add(); open_ is the stack of
// collections whose end has not come yet. Merge keys are noted as their scalars arrive and applied
// when their map ends. The builder keeps a reference to the Document and a view of the text, so
// both must outlive it.
class Builder : public YAML::EventHandler {
public:
    Builder(Document& doc, std::string_view text) : doc_(doc), text_(text) {}

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        Node* node = make(Node::Kind::Null);
        // The tag is looked for only at the top level, with no collection open; a null inside a
        // map or sequence is added as it is.
        if (open_.empty() && !mark.is_null() && mark.pos >= 0) {
            std::string tag = trailing_tag(text_, static_cast<size_t>(mark.pos));
            if (!tag.empty() && tag != "!") {
                // construct_tagged expects a node that starts as Str, since its "str" case sets
                // the text alone. A lone "!!str" thus becomes an empty text, "!!null" a null, and
                // "!!int" is refused because "" is no integer.
                node->kind = Node::Kind::Str;
                construct_tagged(node, tag, "", mark);
            }
        }
        remember(anchor, node);
        add(node, mark);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        if (anchor >= anchors_.size() || !anchors_[anchor]) throw Error("unknown alias" + where(mark));
        // The same node is added again, not a copy, so a later change to it shows in both places.
        add(anchors_[anchor], mark);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        Node* node = make(Node::Kind::Str);
        // yaml-cpp gives "?" for an untagged plain scalar and "!" for a quoted one, so 12 becomes
        // an integer while "12" in quotes stays text.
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
        open_collection(Node::Kind::Seq, "seq", mark, tag, anchor);
    }

    void OnSequenceEnd() override { open_.pop_back(); }

    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open_collection(Node::Kind::Map, "map", mark, tag, anchor);
    }

    void OnMapEnd() override {
        // Copied because pop_back destroys the entry. Nested maps end before the one around them,
        // so their own merges have been applied by now.
        Open open = open_.back();
        open_.pop_back();
        flatten(open.node, open.mark);
    }

private:
    // A collection still being filled. pending_key holds a map's key until its value arrives; null
    // means that the next node is a key, and sequences leave it null. mark is where the collection
    // starts, for errors found at its end.
    struct Open {
        Node* node;
        Node* pending_key;
        YAML::Mark mark;
    };

    Node* make(Node::Kind kind) {
        // Nodes are held by unique_ptr so that their addresses stay put while the vector grows;
        // the raw pointers in items, pairs, anchors_ and merge_keys_ depend on that.
        doc_.nodes.push_back(std::make_unique<Node>());
        Node* node = doc_.nodes.back().get();
        node->kind = kind;
        return node;
    }

    void open_collection(Node::Kind kind, std::string_view tag_name, const YAML::Mark& mark, const std::string& tag,
                         YAML::anchor_t anchor) {
        check_collection_tag(tag, tag_name, mark);
        Node* node = make(kind);
        // The order matters. The anchor is recorded before the contents arrive, so an alias inside
        // can refer to the collection itself; add() runs before the push, so the node lands in its
        // parent and not in itself.
        remember(anchor, node);
        add(node, mark);
        open_.push_back({node, nullptr, mark});
    }

    void remember(YAML::anchor_t anchor, Node* node) {
        if (anchor == YAML::NullAnchor) return;
        // Anchor ids index the vector directly. Gaps are filled with null, which OnAlias treats as
        // unknown.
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
            // For {a: 1} the first call parks a, and the second pairs it with 1 and clears the
            // slot for the next key.
            top.node->pairs.emplace_back(top.pending_key, node);
            top.pending_key = nullptr;
        }
    }

    static void check_collection_tag(const std::string& tag, std::string_view kind, const YAML::Mark& mark) {
        // Untagged collections pass. Otherwise the tag has to be the prefix plus exactly this
        // kind's name: on a sequence "!!seq" passes, while "!!map" or a local tag throws.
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
                // resolve_plain has already limited the value to the known words, so a first
                // letter of y or t settles it as true. "on" and "off" share theirs and need the
                // whole word.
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
                // The result can be ignored: resolve_plain arrived at this kind by parsing the
                // same text.
                parse_timestamp(value, &node->timestamp);
                break;
            default: node->text = value; break;
        }
    }

    static void construct_tagged(Node* node, const std::string& tag, const std::string& value,
                                 const YAML::Mark& mark) {
        std::string_view name;
        // Without the standard prefix the name stays empty, matches no case below and ends in the
        // last refusal.
        if (tag.compare(0, kTagPrefix.size(), kTagPrefix) == 0) name = std::string_view(tag).substr(kTagPrefix.size());
        auto refuse = [&](const char* why) { throw Error(std::string(why) + " '" + tag + "'" + where(mark)); };
        if (name == "str") {
            node->text = value;
        } else if (name == "null") {
            node->kind = Node::Kind::Null;
        } else if (name == "bool") {
            std::string lower;
            // Case is folded, so a tagged "yEs" is true, though untagged it would stay text.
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
            // Takes more than the plain form does: "!!float 3" gives 3.0, though a plain 3 is an
            // integer.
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
                // Walked backwards so that the first map listed ends up last and wins: for "<<:
                // [A, B]" with x in both, B's x is put before A's.
                for (auto it = value->items.rbegin(); it != value->items.rend(); ++it) {
                    if ((*it)->kind != Node::Kind::Map)
                        throw Error("expected a mapping for merging" + where(mark));
                    merged.insert(merged.end(), (*it)->pairs.begin(), (*it)->pairs.end());
                }
            } else {
                throw Error("expected a mapping or list of mappings for merging" + where(mark));
            }
        }
        // Repeated keys are not removed. They stand in order of rising precedence, so whoever
        // reads the pairs has to let the last one count. The "<<" pairs themselves are dropped.
        merged.insert(merged.end(), own.begin(), own.end());
        map->pairs = std::move(merged);
    }

    Document& doc_;
    std::string_view text_;  // from where the parser's positions count
    std::vector<Open> open_;
    std::vector<Node*> anchors_;
    std::unordered_set<Node*> merge_keys_;
};

Document read(std::string_view text) {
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
        // Whether a second document exists shows only by asking for one, so the rest of the stream
        // is parsed into a throwaway Document. Malformed text after the first document surfaces
        // here too.
        Document second;
        Builder other(second, counted);
        if (parser.HandleNextDocument(other)) throw Error("expected a single document in the stream");
    } catch (const YAML::Exception& e) {
        // Gives callers one exception type. An Error thrown by Builder is no YAML::Exception and
        // passes this handler unchanged.
        throw Error(e.what());
    }
    return doc;
}

}  // namespace

}  // namespace orvex::fs::yaml

// Exported under its unmangled C name so that it can be looked up at run time. `*doc` is assigned
// only once read() has succeeded, so a refused text leaves it as it was.
extern "C" __attribute__((visibility("default"))) int orvex_yaml_read(const char* text, std::size_t size,
                                                                      orvex::fs::yaml::Document* doc,
                                                                      std::string* error) noexcept {
    // Two levels, because storing the reason can itself run out of memory inside a handler. The
    // outer one turns that into a return of 2, where noexcept would otherwise end the program.
    try {
        try {
            *doc = orvex::fs::yaml::read(std::string_view(text, size));
            return 0;
        } catch (const std::bad_alloc&) {
            // This handler has to stand before the one for std::exception, its base, or running
            // out of memory would be reported as a refused text.
            return 2;
        } catch (const std::exception& e) {
            *error = e.what();
        } catch (...) {
            *error = "the YAML reader failed";
        }
        return 1;
    } catch (...) {
        return 2;  // the reason itself could not be stored
    }
}
