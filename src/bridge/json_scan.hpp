// What the JSON encoder and decoder share: the UTF-8 writer, and the decoder's scanning, which
// reads the text a word (eight bytes) at a time, and its memo of object keys.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

namespace nb = nanobind;

namespace orvex::bridge::json_text {

[[noreturn]] inline void throw_python() { throw nb::python_error(); }

// Writes code point c as UTF-8 at `at` (room for 4 bytes) and returns the end. A lone
// surrogate takes the three-byte form of its code point, as "surrogatepass" reads it.
inline char* put_utf8(char* at, uint32_t c) {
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

}  // namespace orvex::bridge::json_text
