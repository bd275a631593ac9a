// The codec works on CPython's own representations: the encoder reads str data in its stored
// width and writes into one growing buffer; the parser builds Python objects straight from
// the UTF-8 text, with no tree in between. Python's json module is imported only to phrase
// an error exactly as it would (its wording differs between versions and its two encoders).
#include "bridge/json.hpp"

#include "bridge/bridge.hpp"
#include "core/common/float_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace orvex::bridge {

namespace {

// ---------------------------------------------------------------------------------------------
// Encoder

// Appends into a string whose size runs ahead of the text written, so that most writes are a
// bounds check and a copy; the string is cut to the text on destruction, errors included.
class Sink {
public:
    Sink(std::string& text, const JsonDrain* drain) : text_(text), drain_(drain) { track(text.size()); }
    ~Sink() { text_.resize(used()); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Every pointer handed out is committed before the next call, so the text can be drained
    // here without moving anything a caller still writes into.
    char* room(size_t size) {
        if (limit_ - at_ < std::ptrdiff_t(size)) make_room(size);
        return at_;
    }
    void commit(size_t size) { at_ += size; }
    void put(char c) {
        *room(1) = c;
        ++at_;
    }
    void put(const char* data, size_t size) {
        std::memcpy(room(size), data, size);
        at_ += size;
    }
    void put(std::string_view text) { put(text.data(), text.size()); }

private:
    size_t used() const { return size_t(at_ - text_.data()); }

    // The fast path's limit is also where the drain is due, so a full buffer comes here.
    void track(size_t used) {
        at_ = text_.data() + used;
        size_t limit = text_.size();
        if (drain_ && drain_->at < limit) limit = std::max(drain_->at, used);
        limit_ = text_.data() + limit;
    }

    void make_room(size_t size) {
        size_t used = this->used();
        if (drain_ && used >= drain_->at) {
            text_.resize(used);
            drain_->take(text_);
            used = text_.size();
            track(used);
            if (limit_ - at_ >= std::ptrdiff_t(size)) return;
        }
        if (text_.size() - used < size) grow(used, size);
        track(used);
        if (limit_ - at_ < std::ptrdiff_t(size)) limit_ = at_ + size;  // room beyond the drain mark
    }

    // Grows by a bounded step: resize zero-fills what it adds, so the step must not depend on
    // how much text the caller's string held before (appending to a large buffer stays cheap);
    // the string's own reallocation is geometric. Room the string already holds (a drained
    // buffer) is taken back in one piece.
    void grow(size_t used, size_t size) {
        size_t want = used + std::max(size, std::clamp(used, size_t(256), size_t(64 * 1024)));
        if (text_.capacity() > want) want = std::min(text_.capacity(), used + size_t(256 * 1024));
        text_.resize(want);
    }

    std::string& text_;
    const JsonDrain* drain_;
    char* at_ = nullptr;
    char* limit_ = nullptr;
};

constexpr char kHex[] = "0123456789abcdef";

// Writes code point c as UTF-8 at `at` (room for 4 bytes) and returns the end. A lone
// surrogate takes the three-byte form of its code point, as "surrogatepass" reads it.
char* put_utf8(char* at, uint32_t c) {
    if (c < 0x80) {
        *at++ = char(c);
    } else if (c < 0x800) {
        *at++ = char(0xc0 | (c >> 6));
        *at++ = char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        *at++ = char(0xe0 | (c >> 12));
        *at++ = char(0x80 | ((c >> 6) & 0x3f));
        *at++ = char(0x80 | (c & 0x3f));
    } else {
        *at++ = char(0xf0 | (c >> 18));
        *at++ = char(0x80 | ((c >> 12) & 0x3f));
        *at++ = char(0x80 | ((c >> 6) & 0x3f));
        *at++ = char(0x80 | (c & 0x3f));
    }
    return at;
}

// Characters below 128 copied as they are: [0] with ensure_ascii, [1] without (DEL passes).
constexpr std::array<std::array<bool, 256>, 2> kPlain = [] {
    std::array<std::array<bool, 256>, 2> plain{};
    for (int c = 0x20; c < 0x80; ++c) {
        bool special = c == '"' || c == '\\';
        plain[0][c] = !special && c != 0x7f;
        plain[1][c] = !special;
    }
    return plain;
}();

[[noreturn]] void throw_python() { throw nb::python_error(); }

class Encoder {
public:
    Encoder(std::string& out, const JsonOptions& options, const JsonDrain* drain = nullptr)
        : out_(out, drain), options_(options), plain_(kPlain[options.ensure_ascii ? 0 : 1].data()) {}

    void value(PyObject* o) {
        PyTypeObject* type = Py_TYPE(o);
        if (type == &PyUnicode_Type) return string(o);
        if (o == Py_None) return out_.put("null");
        if (o == Py_True) return out_.put("true");
        if (o == Py_False) return out_.put("false");
        if (type == &PyLong_Type) return integer(o);
        if (type == &PyFloat_Type) return real(o);
        if (type == &PyDict_Type) return dict(o);
        if (type == &PyList_Type || type == &PyTuple_Type) return list(o);
        // Subclasses, tested in json's order.
        if (PyUnicode_Check(o)) return string(o);
        if (PyLong_Check(o)) return integer(o);
        if (PyFloat_Check(o)) return real(o);
        if (PyList_Check(o) || PyTuple_Check(o)) return list(o);
        if (PyDict_Check(o)) return dict(o);
        refuse(o, PyExc_TypeError, "Object of type " + type_name(o) + " is not JSON serializable");
    }

private:
    // Holds a container open: json's circular-reference marker and the recursion guard.
    class Open {
    public:
        Open(Encoder& encoder, PyObject* container) : encoder_(encoder) {
            for (PyObject* open : encoder.open_)
                if (open == container) raise(PyExc_ValueError, "Circular reference detected");
            if (Py_EnterRecursiveCall(" while encoding a JSON object")) throw_python();
            encoder.open_.push_back(container);
        }
        ~Open() {
            encoder_.open_.pop_back();
            Py_LeaveRecursiveCall();
        }

    private:
        Encoder& encoder_;
    };

    void newline() {
        size_t width = size_t(options_.indent) * open_.size();
        char* at = out_.room(width + 1);
        at[0] = '\n';
        std::memset(at + 1, ' ', width);
        out_.commit(width + 1);
    }

    void list(PyObject* o) {
        if (options_.exact && PyTuple_Check(o)) raise(PyExc_TypeError, "a tuple would read back as a list");
        nb::object copy;
        PyObject* items = o;
        if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) {
            // Subclasses are read through their iterator, as json does.
            copy = nb::steal(PySequence_List(o));
            if (!copy.is_valid()) throw_python();
            items = copy.ptr();
        }
        if (PySequence_Fast_GET_SIZE(items) == 0) return out_.put("[]");
        {
            Open open(*this, o);
            out_.put('[');
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items); ++i) {
                if (i > 0) out_.put(options_.indent < 0 ? ", " : ",");
                if (options_.indent >= 0) newline();
                nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(items, i));
                value(item.ptr());
            }
        }
        if (options_.indent >= 0) newline();
        out_.put(']');
    }

    void dict(PyObject* o) {
        if (PyDict_GET_SIZE(o) == 0) return out_.put("{}");
        {
            Open open(*this, o);
            out_.put('{');
            bool first = true;
            auto item = [&](PyObject* k, PyObject* v) {
                if (!first) out_.put(options_.indent < 0 ? ", " : ",");
                first = false;
                if (options_.indent >= 0) newline();
                key(k);
                out_.put(": ");
                value(v);
            };
            if (PyDict_CheckExact(o) && !options_.sort_keys) {
                Py_ssize_t pos = 0;
                PyObject* k = nullptr;
                PyObject* v = nullptr;
                while (PyDict_Next(o, &pos, &k, &v)) {
                    nb::object hold_key = nb::borrow(k), hold_value = nb::borrow(v);
                    item(k, v);
                }
            } else {
                // Subclasses are read through items(), and sorting compares (key, value)
                // pairs, as json does.
                nb::object items = nb::steal(PyMapping_Items(o));
                if (!items.is_valid()) throw_python();
                if (options_.sort_keys && PyList_Sort(items.ptr()) < 0) throw_python();
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                    nb::object pair = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
                    if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
                        refuse(o, PyExc_ValueError, "items must return 2-tuples");
                    item(PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
                }
            }
        }
        if (options_.indent >= 0) newline();
        out_.put('}');
    }

    void key(PyObject* k) {
        if (PyUnicode_Check(k)) return string(k);
        if (options_.exact) raise(PyExc_TypeError, "keys must be str, not " + type_name(k));
        if (PyFloat_Check(k) || k == Py_True || k == Py_False || k == Py_None || PyLong_Check(k)) {
            out_.put('"');
            if (PyFloat_Check(k)) real(k);
            else value(k);
            return out_.put('"');
        }
        nb::dict sample;
        sample[k] = nb::none();
        refuse(sample.ptr(), PyExc_TypeError, "keys must be str, int, float, bool or None, not " + type_name(k));
    }

    void integer(PyObject* o) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) {
            if (v == -1 && PyErr_Occurred()) throw_python();
            char* at = out_.room(24);
            out_.commit(size_t(std::to_chars(at, at + 24, v).ptr - at));
            return;
        }
        // int.__repr__, whatever the subclass says; it also applies the digit limit.
        nb::object text = nb::steal(PyLong_Type.tp_repr(o));
        if (!text.is_valid()) throw_python();
        out_.put(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text.ptr())),
                 size_t(PyUnicode_GET_LENGTH(text.ptr())));
    }

    void real(PyObject* o) {
        double v = PyFloat_AS_DOUBLE(o);
        if (!std::isfinite(v)) {
            if (!options_.allow_nan) refuse(o, PyExc_ValueError, "Out of range float values are not JSON compliant");
            if (std::isnan(v)) return out_.put("NaN");
            return out_.put(v > 0 ? "Infinity" : "-Infinity");
        }
        // float.__repr__ of the value, whatever the subclass says.
        char* at = out_.room(kFloatTextRoom);
        out_.commit(size_t(put_float_repr(at, v) - at));
    }

    void string(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(s) < 0) throw_python();
#endif
        Py_ssize_t size = PyUnicode_GET_LENGTH(s);
        const void* data = PyUnicode_DATA(s);
        out_.put('"');
        switch (PyUnicode_KIND(s)) {
            case PyUnicode_1BYTE_KIND: chars(static_cast<const Py_UCS1*>(data), size); break;
            case PyUnicode_2BYTE_KIND: chars(static_cast<const Py_UCS2*>(data), size); break;
            default: chars(static_cast<const Py_UCS4*>(data), size); break;
        }
        out_.put('"');
    }

    template <class C>
    void chars(const C* data, Py_ssize_t size) {
        Py_ssize_t i = 0;
        while (i < size) {
            Py_ssize_t end = i;
            while (end < size && data[end] < 0x80 && plain_[data[end]]) ++end;
            if (end > i) {
                if constexpr (sizeof(C) == 1) {
                    out_.put(reinterpret_cast<const char*>(data + i), size_t(end - i));
                } else {
                    char* at = out_.room(size_t(end - i));
                    for (Py_ssize_t k = i; k < end; ++k) *at++ = char(data[k]);
                    out_.commit(size_t(end - i));
                }
            }
            if (end == size) break;
            escape(data[end]);
            i = end + 1;
        }
    }

    void escape(Py_UCS4 c) {
        switch (c) {
            case '"': return out_.put("\\\"");
            case '\\': return out_.put("\\\\");
            case '\b': return out_.put("\\b");
            case '\f': return out_.put("\\f");
            case '\n': return out_.put("\\n");
            case '\r': return out_.put("\\r");
            case '\t': return out_.put("\\t");
            default: break;
        }
        if (c < 0x80 || options_.ensure_ascii) {
            if (c >= 0x10000) {
                c -= 0x10000;
                unit(0xd800 | (c >> 10));
                return unit(0xdc00 | (c & 0x3ff));
            }
            return unit(c);
        }
        char* at = out_.room(4);
        out_.commit(size_t(put_utf8(at, c) - at));
    }

    void unit(Py_UCS4 u) {
        char* at = out_.room(6);
        at[0] = '\\';
        at[1] = 'u';
        at[2] = kHex[(u >> 12) & 0xf];
        at[3] = kHex[(u >> 8) & 0xf];
        at[4] = kHex[(u >> 4) & 0xf];
        at[5] = kHex[u & 0xf];
        out_.commit(6);
    }

    static std::string type_name(PyObject* o) {
        nb::object cls = nb::steal(PyObject_GetAttrString(o, "__class__"));
        if (!cls.is_valid()) throw_python();
        return str(cls.attr("__name__"));
    }

    // Lets json itself reject `sample` so the error reads exactly as json's would for this
    // call; `type(fallback)` only if it unexpectedly accepts it.
    [[noreturn]] void refuse(PyObject* sample, PyObject* type, const std::string& fallback) {
        nb::object indent = options_.indent < 0 ? nb::none() : nb::object(nb::int_(options_.indent));
        import("json").attr("dumps")(nb::handle(sample), nb::arg("indent") = indent,
                                     nb::arg("allow_nan") = options_.allow_nan);
        raise(type, fallback);
    }

    Sink out_;
    const JsonOptions& options_;
    const bool* plain_;
    std::vector<PyObject*> open_;
};

// ---------------------------------------------------------------------------------------------
// Parser

constexpr std::array<bool, 256> kSpace = [] {
    std::array<bool, 256> space{};
    space[' '] = space['\t'] = space['\n'] = space['\r'] = true;
    return space;
}();

// Bytes that end a plain run inside a string: the quote, the backslash, control characters.
constexpr std::array<bool, 256> kStringStop = [] {
    std::array<bool, 256> stop{};
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop['"'] = stop['\\'] = true;
    return stop;
}();

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// The index of the first byte whose bit 7 is set in `mask` (a word as memcpy loaded it).
inline size_t first_marked(uint64_t mask) {
    if constexpr (std::endian::native == std::endian::little) return size_t(std::countr_zero(mask)) / 8;
    else return size_t(std::countl_zero(mask)) / 8;
}

// The bytes of w before byte n (n < 8), in load order.
inline uint64_t bytes_before(uint64_t w, size_t n) {
    if (n == 0) return 0;
    if constexpr (std::endian::native == std::endian::little) return w & (~uint64_t(0) >> (64 - 8 * n));
    else return w & (~uint64_t(0) << (64 - 8 * n));
}

// The end of the run of string bytes at q that need no attention (no quote, backslash or
// control character), eight bytes at a time; `high` collects bit 7 of every byte passed.
// The borrows of the zero-byte tests only mark bytes after a true match, so the first mark
// is exact.
inline const char* plain_run(const char* q, const char* end, uint64_t& high) {
    uint64_t seen = 0;
    while (end - q >= 8) {
        uint64_t w;
        std::memcpy(&w, q, 8);
        uint64_t quote = w ^ (kOnes * '"');
        uint64_t slash = w ^ (kOnes * '\\');
        uint64_t stop = (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w)) & kHighs;
        if (stop) {
            size_t n = first_marked(stop);
            high |= (seen | bytes_before(w, n)) & kHighs;
            return q + n;
        }
        seen |= w;
        q += 8;
    }
    while (q < end && !kStringStop[static_cast<unsigned char>(*q)]) seen |= static_cast<unsigned char>(*q++);
    high |= seen & kHighs;
    return q;
}

// Object keys that are plain ASCII in the text (the usual case), found by their raw bytes, so
// that a repeated key is one str object and costs no decoding, as json's memo does. A
// direct-mapped table with a second chance: a slot whose key was found again since it was
// stored is kept once more rather than taken over, so the few keys every record repeats stay
// while keys seen once (file names) pass through. It grows to a bound that keeps it in the
// processor's cache and holds no more strings than that, however many keys the document has.
class KeyMemo {
public:
    KeyMemo() { resize(64); }
    ~KeyMemo() {
        for (size_t i = 0; i < size_; ++i) Py_XDECREF(slots_[i].text);
    }
    KeyMemo(const KeyMemo&) = delete;
    KeyMemo& operator=(const KeyMemo&) = delete;

    // The key's bytes end before `end`; whole words are read where the text allows it.
    static uint32_t tag(const char* data, size_t size, const char* end) {
        uint64_t h = 0x9e3779b97f4a7c15ull ^ size;
        while (size >= 8) {
            uint64_t w;
            std::memcpy(&w, data, 8);
            h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
            h ^= h >> 31;
            data += 8;
            size -= 8;
        }
        uint64_t w = 0;
        if (end - data >= 8) {
            std::memcpy(&w, data, 8);
            w = bytes_before(w, size);
        } else {
            std::memcpy(&w, data, size);
        }
        h = (h ^ w) * 0x94d049bb133111ebull;
        return uint32_t((h ^ (h >> 29)) >> 32);
    }

    // Borrowed; null if not kept.
    PyObject* find(const char* data, size_t size, uint32_t t) {
        Slot& slot = slots_[t & (size_ - 1)];
        PyObject* text = slot.text;
        if (!text || slot.tag != t || size_t(PyUnicode_GET_LENGTH(text)) != size ||
            std::memcmp(PyUnicode_1BYTE_DATA(text), data, size) != 0)
            return nullptr;
        slot.found = true;
        return text;
    }

    // Keeps a reference to `text`, an ASCII str whose bytes have tag t, unless its slot holds
    // a key found again since it was stored.
    void add(uint32_t t, PyObject* text) {
        if (++added_ * 4 > size_ * 3 && size_ < kMaxSlots) resize(size_ * 2);
        Slot& slot = slots_[t & (size_ - 1)];
        if (slot.found) {
            slot.found = false;
            return;
        }
        Py_INCREF(text);
        Py_XDECREF(slot.text);
        slot = Slot{text, t, false};
    }

private:
    static constexpr size_t kMaxSlots = 4096;

    struct Slot {
        PyObject* text = nullptr;
        uint32_t tag = 0;
        bool found = false;
    };

    // Moves the kept keys into a table of `size` slots (where two meet, the found one stays).
    void resize(size_t size) {
        std::unique_ptr<Slot[]> old = std::move(slots_);
        size_t old_size = size_;
        slots_.reset(new Slot[size]());
        size_ = size;
        for (size_t i = 0; i < old_size; ++i) {
            Slot& from = old[i];
            if (!from.text) continue;
            Slot& to = slots_[from.tag & (size - 1)];
            if (to.text && (to.found || !from.found)) {
                Py_DECREF(from.text);
                continue;
            }
            Py_XDECREF(to.text);
            to = from;
        }
    }

    std::unique_ptr<Slot[]> slots_;
    size_t size_ = 0;
    size_t added_ = 0;
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// NaN, Infinity and -Infinity are one object each, as json hands out.
PyObject* constant(double v) {
    static PyObject* nan = PyFloat_FromDouble(NAN);
    static PyObject* inf = PyFloat_FromDouble(INFINITY);
    static PyObject* ninf = PyFloat_FromDouble(-INFINITY);
    PyObject* o = std::isnan(v) ? nan : v > 0 ? inf : ninf;
    if (!o) throw_python();
    Py_INCREF(o);
    return o;
}

class Parser {
public:
    // `doc` is the str the text came from, if any (error positions refer to it).
    Parser(const char* data, size_t size, PyObject* doc) : begin_(data), end_(data + size), doc_(doc) {}
    ~Parser() {
        for (PyObject* item : pending_) Py_DECREF(item);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    nb::object run() {
        if (end_ - begin_ >= 3 && std::memcmp(begin_, "\xef\xbb\xbf", 3) == 0)
            fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", begin_);
        const char* p = skip(begin_);
        nb::object result = nb::steal(value(p));
        p = skip(p);
        if (p != end_) fail("Extra data", p);
        return result;
    }

private:
    class Depth {
    public:
        explicit Depth(const char* where) {
            if (Py_EnterRecursiveCall(where)) throw_python();
        }
        ~Depth() { Py_LeaveRecursiveCall(); }
    };

    // Indented text is mostly runs of spaces after a newline: those go eight bytes at a time.
    const char* skip(const char* p) const {
        while (p < end_ && kSpace[static_cast<unsigned char>(*p)]) {
            ++p;
            while (end_ - p >= 8) {
                uint64_t w;
                std::memcpy(&w, p, 8);
                uint64_t other = w ^ (kOnes * ' ');
                if (other) {
                    p += first_marked(((other & ~kHighs) + ~kHighs | other) & kHighs);
                    break;
                }
                p += 8;
            }
        }
        return p;
    }

    // Moves p past `text` if the document continues with it.
    bool word(const char*& p, std::string_view text) const {
        if (size_t(end_ - p) < text.size() || std::memcmp(p, text.data(), text.size()) != 0) return false;
        p += text.size();
        return true;
    }

    static PyObject* keep(PyObject* o) {
        Py_INCREF(o);
        return o;
    }

    // A new reference to the value at p; p moves past it.
    PyObject* value(const char*& p) {
        if (p >= end_) fail("Expecting value", p);
        switch (*p) {
            case '"': return string(p);
            case '{': {
                Depth depth(" while decoding a JSON object from a unicode string");
                return object(p);
            }
            case '[': {
                Depth depth(" while decoding a JSON array from a unicode string");
                return array(p);
            }
            case 'n':
                if (word(p, "null")) return keep(Py_None);
                break;
            case 't':
                if (word(p, "true")) return keep(Py_True);
                break;
            case 'f':
                if (word(p, "false")) return keep(Py_False);
                break;
            case 'N':
                if (word(p, "NaN")) return constant(NAN);
                break;
            case 'I':
                if (word(p, "Infinity")) return constant(INFINITY);
                break;
            case '-':
                if (word(p, "-Infinity")) return constant(-INFINITY);
                break;
            default: break;
        }
        return number(p);
    }

    // The digits are gathered into one integer as they are scanned: integers of up to 18
    // digits, and decimals that one exact operation converts, need no second pass.
    PyObject* number(const char*& p) {
        const char* start = p;
        const char* q = p;
        bool negative = *q == '-';
        if (negative && ++q >= end_) fail("Expecting value", start);
        uint64_t digits = 0;
        int count = 0;     // digits gathered (leading zeros of a fraction included)
        int exponent = 0;  // the power of ten the gathered digits are scaled by
        if (*q >= '1' && *q <= '9') {
            do {
                digits = digits * 10 + uint64_t(*q - '0');
                ++count;
            } while (++q < end_ && is_digit(*q));
        } else if (*q == '0') {
            ++q;
        } else {
            fail("Expecting value", start);
        }
        bool real = false;
        if (q + 1 < end_ && *q == '.' && is_digit(q[1])) {
            real = true;
            for (++q; q < end_ && is_digit(*q); ++q, ++count, --exponent) digits = digits * 10 + uint64_t(*q - '0');
        }
        bool exact = true;
        if (q + 1 < end_ && (*q == 'e' || *q == 'E')) {
            // An exponent counts only with digits; otherwise the number ends before the 'e'.
            const char* e = q++;
            bool minus = *q == '-';
            if (q + 1 < end_ && (*q == '-' || *q == '+')) ++q;
            const char* first = q;
            int power = 0;
            for (; q < end_ && is_digit(*q); ++q) power = power * 10 + (q - first < 4 ? *q - '0' : 0);
            if (is_digit(q[-1])) {
                real = true;
                exact = q - first <= 3;
                exponent += minus ? -power : power;
            } else {
                q = e;
            }
        }
        p = q;
        PyObject* result = nullptr;
        if (real) {
            static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
            double v = 0;
            if (exact && count <= 19 && digits <= (uint64_t(1) << 53) && exponent >= -22 && exponent <= 22) {
                // Both operands are exact doubles, so the one rounding is the correct one.
                v = exponent < 0 ? double(digits) / kPowers[-exponent] : double(digits) * kPowers[exponent];
                result = PyFloat_FromDouble(negative ? -v : v);
            } else if (auto parsed = std::from_chars(start, q, v); parsed.ec == std::errc() && parsed.ptr == q) {
                result = PyFloat_FromDouble(v);
            } else {
                // Out of double range: float() gives inf or 0.0.
                std::string text(start, q);
                v = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
                if (v == -1.0 && PyErr_Occurred()) throw_python();
                result = PyFloat_FromDouble(v);
            }
        } else if (count <= 18) {
            result = PyLong_FromLongLong(negative ? -(long long)digits : (long long)digits);
        } else {
            std::string text(start, q);
            result = PyLong_FromString(text.c_str(), nullptr, 10);
        }
        if (!result) throw_python();
        return result;
    }

    PyObject* array(const char*& p) {
        const char* q = skip(p + 1);
        size_t base = pending_.size();
        if (q >= end_ || *q != ']') {
            for (;;) {
                // Room first, so that a new item is never lost to a failed push.
                if (pending_.size() == pending_.capacity()) pending_.reserve(pending_.capacity() * 2 + 16);
                pending_.push_back(value(q));
                q = skip(q);
                if (q < end_ && *q == ']') break;
                if (q >= end_ || *q != ',') fail("Expecting ',' delimiter", q);
                const char* comma = q;
                q = skip(q + 1);
                trailing_comma(q, ']', comma, "Illegal trailing comma before end of array");
            }
        }
        size_t count = pending_.size() - base;
        PyObject* list = PyList_New(Py_ssize_t(count));
        if (!list) throw_python();
        for (size_t i = 0; i < count; ++i) PyList_SET_ITEM(list, Py_ssize_t(i), pending_[base + i]);
        pending_.resize(base);
        p = q + 1;
        return list;
    }

    // Members wait on the stack with the items of arrays, so that the dict is made at its
    // final size once its members are known.
    PyObject* object(const char*& p) {
        const char* q = skip(p + 1);
        size_t base = pending_.size();
        if (q >= end_ || *q != '}') {
            for (;;) {
                if (q >= end_ || *q != '"') fail("Expecting property name enclosed in double quotes", q);
                if (pending_.capacity() - pending_.size() < 2) pending_.reserve(pending_.capacity() * 2 + 16);
                pending_.push_back(key(q));
                q = skip(q);
                if (q >= end_ || *q != ':') fail("Expecting ':' delimiter", q);
                q = skip(q + 1);
                pending_.push_back(value(q));
                q = skip(q);
                if (q < end_ && *q == '}') break;
                if (q >= end_ || *q != ',') fail("Expecting ',' delimiter", q);
                const char* comma = q;
                q = skip(q + 1);
                trailing_comma(q, '}', comma, "Illegal trailing comma before end of object");
            }
        }
        Py_ssize_t count = Py_ssize_t(pending_.size() - base) / 2;
#if PY_VERSION_HEX < 0x030D0000
        PyObject* dict = count > 5 ? _PyDict_NewPresized(count) : PyDict_New();
#else
        PyObject* dict = PyDict_New();
#endif
        // A repeated key keeps its first place and takes the last value, as json's does.
        bool failed = !dict;
        for (size_t i = base; i < pending_.size(); i += 2) {
            if (!failed) failed = PyDict_SetItem(dict, pending_[i], pending_[i + 1]) < 0;
            Py_DECREF(pending_[i]);
            Py_DECREF(pending_[i + 1]);
        }
        pending_.resize(base);
        if (failed) {
            Py_XDECREF(dict);
            throw_python();
        }
        p = q + 1;
        return dict;
    }

    void trailing_comma(const char* q, char close, const char* comma, const char* message) {
#if PY_VERSION_HEX >= 0x030D0000
        if (q < end_ && *q == close) fail(message, comma);
#else
        (void)q, (void)close, (void)comma, (void)message;
#endif
    }

    // An object key, p at its opening quote: a new reference to a str shared by equal keys.
    PyObject* key(const char*& p) {
        const char* start = p + 1;
        uint64_t high = 0;
        const char* q = plain_run(start, end_, high);
        if (q >= end_ || *q != '"' || high) {
            // Escapes or non-ASCII text: rare in keys, shared through a dict as json does.
            nb::object name = nb::steal(string(p));
            if (!other_keys_.is_valid()) other_keys_ = nb::steal(PyDict_New());
            if (!other_keys_.is_valid()) throw_python();
            PyObject* known = PyDict_SetDefault(other_keys_.ptr(), name.ptr(), name.ptr());  // borrowed
            if (!known) throw_python();
            Py_INCREF(known);
            return known;
        }
        size_t size = size_t(q - start);
        p = q + 1;
        uint32_t tag = KeyMemo::tag(start, size, end_);
        if (PyObject* known = keys_.find(start, size, tag)) {
            Py_INCREF(known);
            return known;
        }
        PyObject* name = text(start, size, false, false);
        keys_.add(tag, name);
        return name;
    }

    // p is at the opening quote; a new reference to the str, p past the closing quote.
    PyObject* string(const char*& p) {
        const char* quote = p;
        uint64_t high = 0;
        const char* q = plain_run(p + 1, end_, high);
        if (q >= end_) fail("Unterminated string starting at", quote);
        if (*q == '"') {
            p = q + 1;
            return text(quote + 1, size_t(q - quote - 1), high != 0, false);
        }
        if (*q != '\\') fail("Invalid control character at", q);
        // Escapes: the text is rebuilt in scratch_, lone surrogates in their three-byte form.
        bool lone = false;
        scratch_.assign(quote + 1, q);
        for (;;) {
            const char* run = q;
            q = plain_run(q, end_, high);
            if (q >= end_) fail("Unterminated string starting at", quote);
            if (*q != '"' && *q != '\\') fail("Invalid control character at", q);
            scratch_.append(run, q);
            if (*q == '"') break;
            const char* slash = q++;
            if (q >= end_) fail("Unterminated string starting at", quote);
            char c = *q++;
            if (c != 'u') {
                switch (c) {
                    case '"': case '\\': case '/': break;
                    case 'b': c = '\b'; break;
                    case 'f': c = '\f'; break;
                    case 'n': c = '\n'; break;
                    case 'r': c = '\r'; break;
                    case 't': c = '\t'; break;
                    default: fail("Invalid \\escape", slash);
                }
                scratch_.push_back(c);
                continue;
            }
            // q is at the first hex digit; the 'u' is where json reports a bad escape.
            if (q + 4 >= end_) fail("Invalid \\uXXXX escape", q - 1);
            uint32_t unit = hex4(q, q - 1);
            q += 4;
            if (unit >= 0xd800 && unit <= 0xdbff && q + 6 < end_ && q[0] == '\\' && q[1] == 'u') {
                uint32_t low = hex4(q + 2, q + 1);
                if (low >= 0xdc00 && low <= 0xdfff) {
                    unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
                    q += 6;
                }
            }
            if (unit >= 0x80) high = kHighs;
            if (unit >= 0xd800 && unit <= 0xdfff) lone = true;
            char bytes[4];
            scratch_.append(bytes, put_utf8(bytes, unit));
        }
        p = q + 1;
        // Escaped surrogates pass; in bytes, surrogates encoded as such (ED A0..BF) are no UTF-8.
        if (lone && !doc_) {
            for (const char* c = static_cast<const char*>(std::memchr(quote + 1, 0xed, size_t(q - quote - 1))); c;
                 c = static_cast<const char*>(std::memchr(c + 1, 0xed, size_t(q - c - 1))))
                if (static_cast<unsigned char>(c[1]) >= 0xa0) document();
        }
        return text(scratch_.data(), scratch_.size(), high != 0, lone);
    }

    uint32_t hex4(const char* digits, const char* u) {
        uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            int v = hex_value(digits[i]);
            if (v < 0) fail("Invalid \\uXXXX escape", u);
            unit = unit << 4 | uint32_t(v);
        }
        return unit;
    }

    // A str from UTF-8 text; `escaped_surrogates`: lone surrogates that escapes made, in their
    // three-byte form. Bytes are decoded strictly as a file is, a str's own text as it stands.
    PyObject* text(const char* data, size_t size, bool non_ascii, bool escaped_surrogates) {
        if (!non_ascii) {
            PyObject* s = PyUnicode_New(Py_ssize_t(size), 127);
            if (!s) throw_python();
            std::memcpy(PyUnicode_1BYTE_DATA(s), data, size);
            return s;
        }
        PyObject* s =
            PyUnicode_DecodeUTF8(data, Py_ssize_t(size), doc_ || escaped_surrogates ? "surrogatepass" : "strict");
        if (!s) {
            // Report the bad byte where decoding the whole document reports it.
            PyErr_Clear();
            document();
            raise(PyExc_ValueError, "invalid UTF-8 in JSON text");
        }
        return s;
    }

    // The document as a str: the one given, or the text decoded (which raises the
    // UnicodeDecodeError of text that is not UTF-8).
    nb::object document() const {
        if (doc_) return nb::borrow(doc_);
        PyObject* doc = PyUnicode_DecodeUTF8(begin_, end_ - begin_, "strict");
        if (!doc) throw_python();
        return nb::steal(doc);
    }

    [[noreturn]] void fail(const char* message, const char* at) const {
        nb::object doc = document();
        Py_ssize_t pos = 0;
        for (const char* c = begin_; c < at; ++c) pos += (static_cast<unsigned char>(*c) & 0xc0) != 0x80;
        nb::object error = import("json.decoder").attr("JSONDecodeError")(nb::str(message), doc, pos);
        raise_instance(error);
    }

    const char* begin_;
    const char* end_;
    PyObject* doc_;
    std::vector<PyObject*> pending_;  // items and members of the containers being read, innermost last
    KeyMemo keys_;
    nb::object other_keys_;
    std::string scratch_;
};

}  // namespace

void json_dump(nb::handle value, const JsonOptions& options, std::string& out) {
    Encoder(out, options).value(value.ptr());
}

void json_dump(nb::handle value, const JsonOptions& options, std::string& out, const JsonDrain& drain) {
    Encoder(out, options, &drain).value(value.ptr());
}

std::string json_dumps(nb::handle value, const JsonOptions& options) {
    std::string out;
    json_dump(value, options, out);
    return out;
}

nb::object json_loads(std::string_view text) {
    return Parser(text.data(), text.size(), nullptr).run();
}

nb::object json_loads(nb::handle text) {
    PyObject* s = text.ptr();
    if (!PyUnicode_Check(s)) {
        raise(PyExc_TypeError, "the JSON object must be str, not " + str(nb::handle(s).type().attr("__name__")));
    }
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0) throw_python();
#endif
    if (PyUnicode_IS_ASCII(s)) {
        return Parser(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s)), size_t(PyUnicode_GET_LENGTH(s)), s)
            .run();
    }
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    if (!bytes.is_valid()) throw_python();
    return Parser(PyBytes_AS_STRING(bytes.ptr()), size_t(PyBytes_GET_SIZE(bytes.ptr())), s).run();
}

}  // namespace orvex::bridge
