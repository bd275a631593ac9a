// The JSON encoder works on CPython's own representations: it reads str data in its stored
// width and writes into one growing buffer. Python's json module is imported only to phrase an
// error exactly as it would (its wording differs between versions and its two encoders).
#include "bridge/json.hpp"

#include "bridge/bridge.hpp"
#include "bridge/json_scan.hpp"
#include "core/common/float_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace orvex::bridge {

namespace {

using json_text::put_utf8;
using json_text::throw_python;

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

}  // namespace orvex::bridge
