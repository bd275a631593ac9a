// The JSON decoder builds Python objects straight from the UTF-8 text, with no tree in between.
// Python's json module is imported only to raise its own JSONDecodeError.
#include "bridge/json.hpp"

#include "bridge/bridge.hpp"
#include "bridge/json_scan.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace orvex::bridge {

namespace {

using namespace json_text;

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
