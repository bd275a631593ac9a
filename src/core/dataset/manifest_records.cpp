#include "core/dataset/manifest_records.hpp"

#include "core/dataset/paths.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>

namespace orvex::dataset {

// ---------------------------------------------------------------------------------------------
// Mapped memory

MappedBytes::~MappedBytes() {
    if (data_) ::munmap(data_, capacity_);
}

MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
    if (this != &other) {
        if (data_) ::munmap(data_, capacity_);
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    return *this;
}

char* MappedBytes::extend(size_t more) {
    if (capacity_ - size_ < more) {
        size_t page = size_t(::sysconf(_SC_PAGESIZE));
        size_t wanted = std::max({capacity_ * 2, size_ + more, size_t(1) << 16});
        wanted = (wanted + page - 1) / page * page;
        void* moved = data_ ? ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE)
                            : ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (moved == MAP_FAILED) throw std::bad_alloc();
        // Large pages where the system gives them on request: records and keys are looked up
        // all over the memory, and fewer pages mean fewer address-translation misses.
        ::madvise(moved, wanted, MADV_HUGEPAGE);
        data_ = static_cast<char*>(moved);
        capacity_ = wanted;
    }
    char* at = data_ + size_;
    size_ += more;
    return at;
}

namespace {

constexpr size_t kChunk = size_t(1) << 18;
// Deeper documents are refused, as the package's reader refuses them at the interpreter's
// recursion limit.
constexpr int kMaxDepth = 1000;

constexpr std::array<bool, 256> kSpace = [] {
    std::array<bool, 256> space{};
    space[' '] = space['\t'] = space['\n'] = space['\r'] = true;
    return space;
}();

// ASCII string bytes that need no attention: no quote, backslash or control character.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    plain['"'] = plain['\\'] = false;
    return plain;
}();

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

size_t put_utf8(char* out, uint32_t cp) {
    if (cp < 0x80) {
        out[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = char(0xc0 | cp >> 6);
        out[1] = char(0x80 | (cp & 0x3f));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = char(0xe0 | cp >> 12);
        out[1] = char(0x80 | (cp >> 6 & 0x3f));
        out[2] = char(0x80 | (cp & 0x3f));
        return 3;
    }
    out[0] = char(0xf0 | cp >> 18);
    out[1] = char(0x80 | (cp >> 12 & 0x3f));
    out[2] = char(0x80 | (cp >> 6 & 0x3f));
    out[3] = char(0x80 | (cp & 0x3f));
    return 4;
}

uint64_t hash_key(std::string_view key) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ key.size();
    const char* p = key.data();
    size_t n = key.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 31;
    }
    uint64_t w = 0;
    if (n) std::memcpy(&w, p, n);  // an empty key may have no bytes at all
    h = (h ^ w) * 0x94d049bb133111ebull;
    return h ^ (h >> 29);
}

void put_size(std::string& out, size_t size) {
    do {
        out.push_back(char((size & 0x7f) | (size > 0x7f ? 0x80 : 0)));
        size >>= 7;
    } while (size);
}

// The decimal digits of a whole double at or above 2^63.
std::string whole_digits(double v) {
    int exponent = 0;
    double fraction = std::frexp(v, &exponent);  // v = fraction * 2^exponent, fraction in [0.5, 1)
    uint64_t mantissa = uint64_t(std::ldexp(fraction, 53));
    int shift = exponent - 53;
    std::vector<uint32_t> limbs{uint32_t(mantissa % 1000000000), uint32_t(mantissa / 1000000000 % 1000000000),
                                uint32_t(mantissa / 1000000000000000000ull)};  // base 1e9, lowest first
    while (shift > 0) {
        int step = std::min(shift, 29);
        uint64_t carry = 0;
        for (uint32_t& limb : limbs) {
            uint64_t value = (uint64_t(limb) << step) + carry;
            limb = uint32_t(value % 1000000000);
            carry = value / 1000000000;
        }
        while (carry) {
            limbs.push_back(uint32_t(carry % 1000000000));
            carry /= 1000000000;
        }
        shift -= step;
    }
    while (limbs.size() > 1 && limbs.back() == 0) limbs.pop_back();
    std::string digits = std::to_string(limbs.back());
    for (size_t i = limbs.size() - 1; i-- > 0;) {
        std::string part = std::to_string(limbs[i]);
        digits.append(9 - part.size(), '0').append(part);
    }
    return digits;
}

// A JSON number as an etag form: whole values (of integers and of floats alike) as "i" and
// their decimal digits, other floats as "f" and their shortest text.
std::string number_form(const std::string& text) {
    bool negative = text[0] == '-';
    if (text.find_first_of(".eE") == std::string::npos) {
        std::string_view digits = std::string_view(text).substr(negative ? 1 : 0);
        return digits == "0" ? "i0" : "i" + text;
    }
    double v = 0;
    auto parsed = std::from_chars(text.data(), text.data() + text.size(), v);
    if (parsed.ec == std::errc::result_out_of_range) {
        // Beyond the doubles: float() gives an infinity or a zero, by the order of magnitude.
        size_t at = negative ? 1 : 0;
        size_t point = text.find('.'), e = text.find_first_of("eE");
        size_t mantissa_end = e == std::string::npos ? text.size() : e;
        size_t first = text.find_first_not_of("0.", at);
        long magnitude = 0;
        if (first != std::string::npos && first < mantissa_end) {
            size_t whole_end = point == std::string::npos ? mantissa_end : point;
            magnitude = first < whole_end ? long(whole_end - first) - 1 : -long(first - whole_end);
        }
        if (e != std::string::npos) magnitude += std::strtol(text.c_str() + e + 1, nullptr, 10);
        v = magnitude > 0 ? HUGE_VAL : 0.0;
        if (negative) v = -v;
    }
    if (std::isinf(v)) return v > 0 ? "finf" : "f-inf";
    if (v == std::floor(v)) {
        if (std::fabs(v) < 9223372036854775808.0) return "i" + std::to_string(static_cast<long long>(v));
        return (v < 0 ? "i-" : "i") + whole_digits(std::fabs(v));
    }
    char buffer[32];
    auto written = std::to_chars(buffer, buffer + sizeof buffer, v);
    return "f" + std::string(buffer, written.ptr);
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// The end of the run of ASCII string bytes at q that need no attention (no quote, backslash or
// control character), eight bytes at a time. A borrow of the byte tests only marks bytes after
// a true match, so the first mark is exact.
inline const char* plain_run(const char* q, const char* end) {
    while (end - q >= 8) {
        uint64_t w;
        std::memcpy(&w, q, 8);
        uint64_t quote = w ^ (kOnes * '"');
        uint64_t slash = w ^ (kOnes * '\\');
        uint64_t stop =
            (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w) | w) & kHighs;
        if (stop) {
            if constexpr (std::endian::native == std::endian::little)
                return q + std::countr_zero(stop) / 8;
            else
                return q + std::countl_zero(stop) / 8;
        }
        q += 8;
    }
    while (q < end && kPlain[static_cast<unsigned char>(*q)]) ++q;
    return q;
}

struct NullSink {
    void append(const char*, size_t) {}
};

struct TextSink {
    std::string& text;
    void append(const char* data, size_t size) { text.append(data, size); }
};

struct ArenaSink {
    MappedBytes& arena;
    void append(const char* data, size_t size) {
        if (size) std::memcpy(arena.extend(size), data, size);
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The reader: one pass over the file in pieces, records built as their members come.

class ManifestReader {
public:
    ManifestReader(int fd, ManifestRecords& out, ManifestRecords::Keep keep, uint64_t file_size)
        : fd_(fd), out_(out), urls_(keep == ManifestRecords::Keep::urls), file_size_(file_size),
          buffer_(new char[kChunk]), begin_(buffer_.get()), p_(begin_), end_(begin_) {}

    void run() {
        space();
        bool object = peek() == '{', files = false, files_empty = true;
        if (!object) {
            skip(0);
        } else {
            members(0, '}', [&] {
                if (name_ == "files") {
                    files = true;
                    files_empty = read_files();
                } else if (name_ == "classes") {
                    std::string text;
                    capture_ = &text;
                    capture_from_ = p_;
                    skip(1);
                    text.append(capture_from_, p_);
                    capture_ = nullptr;
                    out_.classes_ = std::move(text);
                } else {
                    skip(1);
                }
            });
        }
        space();
        if (peek() >= 0) fail("Extra data");
        using Kind = ManifestError::Kind;
        if (!object) throw ManifestError(Kind::type, "the manifest is not a JSON object");
        if (!files) throw ManifestError(Kind::missing, "files");
        if (!files_empty) throw ManifestError(Kind::type, "the manifest's \"files\" is not a JSON object");
    }

private:
    // ---- input

    bool fill() {
        if (eof_) return false;
        if (capture_) capture_->append(capture_from_, end_);
        base_ += uint64_t(end_ - begin_);
        ssize_t got;
        do {
            got = ::read(fd_, buffer_.get(), kChunk);
        } while (got < 0 && errno == EINTR);
        if (got < 0) throw ManifestError(ManifestError::Kind::unreadable, std::strerror(errno));
        p_ = end_ = capture_from_ = begin_;
        end_ += got;
        eof_ = got == 0;
        return !eof_;
    }
    int peek() {
        if (p_ == end_ && !fill()) return -1;
        return static_cast<unsigned char>(*p_);
    }
    int next() {
        int c = peek();
        if (c >= 0) ++p_;
        return c;
    }
    void space() {
        for (;;) {
            while (p_ < end_ && kSpace[static_cast<unsigned char>(*p_)]) ++p_;
            if (p_ < end_ || !fill()) return;
        }
    }
    void expect(char c, const char* what) {
        if (next() != static_cast<unsigned char>(c)) fail(what);
    }
    [[noreturn]] void fail(const char* what) const {
        throw ManifestError(ManifestError::Kind::unreadable,
                            std::string(what) + " at byte " + std::to_string(base_ + uint64_t(p_ - begin_)));
    }

    // ---- strings

    // p_ at the opening quote. Writes the characters to `out` as UTF-8 (a lone surrogate in
    // its three-byte form) and says whether a surrogate was written.
    template <class Sink>
    bool string(Sink& out) {
        ++p_;
        bool surrogate = false;
        for (;;) {
            const char* run = p_;
            p_ = plain_run(p_, end_);
            if (p_ > run) out.append(run, size_t(p_ - run));
            if (p_ == end_) {
                if (!fill()) fail("Unterminated string");
                continue;
            }
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return surrogate;
            }
            if (c == '\\') {
                ++p_;
                surrogate |= escape(out, next());
            } else if (c < 0x20) {
                fail("Invalid control character");
            } else {
                utf8(out);
            }
        }
    }

    // One character of two to four bytes, strictly UTF-8 (no surrogates, nothing overlong).
    template <class Sink>
    void utf8(Sink& out) {
        char bytes[4];
        int lead = next();
        bytes[0] = char(lead);
        int size = 0, low = 0x80, high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) size = 2;
        else if (lead >= 0xe0 && lead <= 0xef) size = 3;
        else if (lead >= 0xf0 && lead <= 0xf4) size = 4;
        else fail("invalid UTF-8");
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
        for (int i = 1; i < size; ++i) {
            int c = next();
            if (c < low || c > high) fail("invalid UTF-8");
            bytes[i] = char(c);
            low = 0x80, high = 0xbf;
        }
        out.append(bytes, size_t(size));
    }

    // The escape after a backslash, `c` its letter; says whether it wrote a surrogate.
    template <class Sink>
    bool escape(Sink& out, int c) {
        char plain;
        switch (c) {
            case '"': case '\\': case '/': plain = char(c); break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': return unicode(out);
            case -1: fail("Unterminated string");
            default: fail("Invalid \\escape");
        }
        out.append(&plain, 1);
        return false;
    }

    uint32_t hex4() {
        uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            int v = hex_value(next());
            if (v < 0) fail("Invalid \\uXXXX escape");
            unit = unit << 4 | uint32_t(v);
        }
        return unit;
    }

    // After "\u": a high surrogate joins a low one escaped right after it; alone, either stays.
    template <class Sink>
    bool unicode(Sink& out) {
        bool surrogate = false;
        uint32_t unit = hex4();
        auto put = [&](uint32_t cp) {
            char bytes[4];
            out.append(bytes, put_utf8(bytes, cp));
            surrogate |= cp >= 0xd800 && cp <= 0xdfff;
        };
        while (unit >= 0xd800 && unit <= 0xdbff && peek() == '\\') {
            ++p_;
            int c = next();
            if (c != 'u') {
                put(unit);
                return escape(out, c) || surrogate;
            }
            uint32_t second = hex4();
            if (second >= 0xdc00 && second <= 0xdfff) {
                put(0x10000 + ((unit - 0xd800) << 10) + (second - 0xdc00));
                return surrogate;
            }
            put(unit);
            unit = second;
        }
        put(unit);
        return surrogate;
    }

    // ---- other values

    void literal(const char* word) {
        for (; *word; ++word)
            if (next() != static_cast<unsigned char>(*word)) fail("Expecting value");
    }

    // p_ after an optional '-' (already in `text`) at the first digit.
    template <class Text>
    void number(Text&& take) {
        int c = peek();
        if (c == '0') {
            take(next());
        } else if (c >= '1' && c <= '9') {
            while (is_digit(peek())) take(next());
        } else {
            fail("Expecting value");
        }
        if (peek() == '.') {
            take(next());
            if (!is_digit(peek())) fail("Expecting ',' delimiter");
            while (is_digit(peek())) take(next());
        }
        if (peek() == 'e' || peek() == 'E') {
            take(next());
            if (peek() == '+' || peek() == '-') take(next());
            if (!is_digit(peek())) fail("Expecting ',' delimiter");
            while (is_digit(peek())) take(next());
        }
    }

    // The members of an object or the items of an array, p_ at the opening bracket; `member`
    // reads each value (p_ at its start, the name of a member in name_).
    template <class Member>
    void members(int depth, char close, Member&& member) {
        if (depth + 1 > kMaxDepth) fail("nesting too deep");
        ++p_;
        space();
        if (peek() == static_cast<unsigned char>(close)) {
            ++p_;
            return;
        }
        for (;;) {
            if (close == '}') {
                if (peek() != '"') fail("Expecting property name enclosed in double quotes");
                name_.clear();
                TextSink sink{name_};
                string(sink);
                space();
                expect(':', "Expecting ':' delimiter");
                space();
            }
            member();
            space();
            int c = next();
            if (c == static_cast<unsigned char>(close)) return;
            if (c != ',') fail("Expecting ',' delimiter");
            space();
        }
    }

    // Checks the value at p_ and moves past it; `depth` containers hold it.
    void skip(int depth) {
        switch (peek()) {
            case '"': {
                NullSink sink;
                string(sink);
                return;
            }
            case '{': return members(depth, '}', [&] { skip(depth + 1); });
            case '[': return members(depth, ']', [&] { skip(depth + 1); });
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            case 'N': return literal("NaN");
            case 'I': return literal("Infinity");
            case '-':
                ++p_;
                if (peek() == 'I') return literal("Infinity");
                return number([](int) {});
            default: return number([](int) {});
        }
    }

    // The etag form of the value at p_ (see ManifestRecords::etag).
    void form(std::string& out, int depth) {
        out.clear();
        switch (peek()) {
            case '"': {
                out.push_back('s');
                TextSink sink{out};
                string(sink);
                return;
            }
            case '[': {
                out.push_back('[');
                std::string item;
                members(depth, ']', [&] {
                    form(item, depth + 1);
                    put_size(out, item.size());
                    out += item;
                });
                return;
            }
            case '{': {
                // A repeated name takes the last value; the order of members does not count.
                std::map<std::string, std::string> sorted;
                members(depth, '}', [&] {
                    std::string name = name_;
                    form(sorted[name], depth + 1);
                });
                out.push_back('{');
                for (const auto& [name, value] : sorted) {
                    put_size(out, name.size());
                    out += name;
                    put_size(out, value.size());
                    out += value;
                }
                return;
            }
            case 't': literal("true"), out = "i1"; return;
            case 'f': literal("false"), out = "i0"; return;
            case 'n': literal("null"), out = "n"; return;
            case 'N': literal("NaN"), out = "fnan"; return;  // one object, equal to itself
            case 'I': literal("Infinity"), out = "finf"; return;
            default: break;
        }
        std::string text;
        if (peek() == '-') {
            ++p_;
            if (peek() == 'I') {
                literal("Infinity");
                out = "f-inf";
                return;
            }
            text.push_back('-');
        }
        number([&](int c) { text.push_back(char(c)); });
        out = number_form(text);
    }

    // ---- the manifest's members

    // "files": its records replace those of an earlier "files". Says whether it is an object
    // or an empty array or string (which list no file either).
    bool read_files() {
        out_.clear();
        switch (peek()) {
            case '{': files_object(); return true;
            case '[': {
                bool empty = true;
                members(1, ']', [&] {
                    empty = false;
                    skip(2);
                });
                return empty;
            }
            case '"': {
                std::string text;
                TextSink sink{text};
                string(sink);
                return text.empty();
            }
            default: skip(1); return false;
        }
    }

    // The members of "files", p_ at the brace. Each key is read straight into the arena, its
    // record's URL after it, and its etag after that once the record is read.
    void files_object() {
        // A dataset file's member takes well over a hundred bytes (its key, its URL): an index
        // sized by the file rarely has to grow.
        out_.grow_index(size_t(file_size_ / 128));
        ++p_;
        space();
        if (peek() == '}') {
            ++p_;
            return;
        }
        for (;;) {
            if (peek() != '"') fail("Expecting property name enclosed in double quotes");
            uint64_t at = out_.arena_.size();
            ArenaSink sink{out_.arena_};
            bool surrogate = string(sink);
            size_t key_size = size_t(out_.arena_.size() - at);
            written_.clear();
            if (maybe_unplain({out_.arena_.data() + at, key_size})) {
                // Kept in the form the kernel reads: the spelling only for messages.
                char* key = out_.arena_.data() + at;
                written_.assign(key, key_size);
                key_size = plain_key(key, key_size);
                out_.arena_.resize(size_t(at + key_size));
                if (written_ == std::string_view(key, key_size)) written_.clear();
            }
            // The key's slot is fetched from memory while its record is read.
            uint64_t hash = hash_key({out_.arena_.data() + at, key_size});
            if (out_.slot_count_) __builtin_prefetch(out_.slots() + (hash & (out_.slot_count_ - 1)));
            space();
            expect(':', "Expecting ':' delimiter");
            space();
            record(at, key_size, surrogate ? uint32_t(ManifestRecords::key_surrogate) : 0u);
            add(placed_, hash);
            space();
            int c = next();
            if (c == '}') return;
            if (c != ',') fail("Expecting ',' delimiter");
            space();
        }
    }

    // The value of one member of "files", its key at `at` at the end of the arena.
    void record(uint64_t at, size_t key_size, uint32_t flags) {
        using R = ManifestRecords;
        const size_t url_at = size_t(at + key_size);
        etag_.clear();
        if (peek() == '{') {
            bool has_url = false, has_etag = false;
            members(2, '}', [&] {
                if (name_ == "url") {
                    has_url = true;
                    flags &= ~uint32_t(R::url_not_text | R::url_surrogate);
                    out_.arena_.resize(url_at);  // a repeated "url" replaces the one before
                    if (peek() != '"') {
                        flags |= R::url_not_text;
                        skip(3);
                    } else if (urls_) {
                        ArenaSink sink{out_.arena_};
                        if (string(sink)) flags |= R::url_surrogate;
                    } else {
                        NullSink sink;
                        string(sink);
                    }
                } else if (name_ == "etag") {
                    has_etag = true;
                    form(etag_, 3);
                } else {
                    skip(3);
                }
            });
            if (!has_url) flags |= R::no_url;
            if (!has_etag) flags |= R::no_etag;
        } else {
            flags |= R::not_object;
            skip(2);
        }
        size_t url_size = out_.arena_.size() - url_at;
        ArenaSink{out_.arena_}.append(etag_.data(), etag_.size());
        if (key_size > UINT32_MAX || url_size > UINT32_MAX || etag_.size() > UINT32_MAX) fail("string too long");
        placed_ = {at, uint32_t(key_size), uint32_t(url_size), uint32_t(etag_.size()), flags};
    }

    // Whether a key may differ from its plain form: "." or "/" first, "/" last, "//" or "/.".
    static bool maybe_unplain(std::string_view key) {
        if (key.empty()) return false;
        if (key.front() == '.' || key.front() == '/' || key.back() == '/') return true;
        for (size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1))
            if (key[slash + 1] == '/' || key[slash + 1] == '.') return true;
        return false;
    }

    // Lists a record placed in the arena, or gives its value to the record of the same key.
    void add(const ManifestRecords::Record& placed, uint64_t hash) {
        using R = ManifestRecords;
        std::string_view key(out_.arena_.data() + placed.at, placed.key_size);
        if ((out_.count_ + 1) * 2 > out_.slot_count_) out_.grow_index(out_.count_ + 1);
        size_t slot = out_.slot(key, hash);
        if (uint32_t known = out_.slots()[slot]) {
            // A repeated key keeps its first place and takes the last value; another spelling of
            // it is a conflict (two records would write one file), kept for the comparison.
            R::Record& record = out_.record(known - 1);
            std::string other;
            bool conflict = record.flags & R::key_conflict;
            if (auto found = out_.conflicts_.find(record.at); found != out_.conflicts_.end()) {
                other = std::move(found->second);
                out_.conflicts_.erase(found);
            }
            std::string was(key);
            if (auto found = out_.written_.find(record.at); found != out_.written_.end()) {
                was = std::move(found->second);
                out_.written_.erase(found);
            }
            if (!conflict && was != (written_.empty() ? key : std::string_view(written_))) {
                conflict = true;
                other = std::move(was);
            }
            record = placed;
            if (conflict) {
                record.flags |= R::key_conflict;
                out_.conflicts_.emplace(placed.at, std::move(other));
            }
        } else {
            if (out_.count_ >= UINT32_MAX - 1) fail("too many files");
            std::memcpy(out_.records_.extend(sizeof(R::Record)), &placed, sizeof placed);
            out_.slots()[slot] = uint32_t(++out_.count_);
        }
        if (!written_.empty()) out_.written_.emplace(placed.at, written_);
    }

    int fd_;
    ManifestRecords& out_;
    bool urls_;
    uint64_t file_size_;
    std::unique_ptr<char[]> buffer_;
    const char* begin_;
    const char* p_;
    const char* end_;
    uint64_t base_ = 0;  // file offset of begin_
    bool eof_ = false;
    std::string* capture_ = nullptr;  // the text read from capture_from_ on goes here
    const char* capture_from_ = nullptr;
    std::string name_, etag_;
    std::string written_;  // the key just read as written, when that is not its plain form
    ManifestRecords::Record placed_{};  // the record just read
};

// ---------------------------------------------------------------------------------------------
// Records

namespace {

uint64_t file_size(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
}

}  // namespace

ManifestRecords ManifestRecords::read(const std::string& path, Keep keep) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ManifestError(ManifestError::Kind::unreadable, path + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    ManifestRecords records;
    ManifestReader(fd, records, keep, file_size(fd)).run();
    return records;
}

std::string_view ManifestRecords::key(size_t i) const {
    const Record& r = record(i);
    return {arena_.data() + r.at, r.key_size};
}

std::string_view ManifestRecords::url(size_t i) const {
    const Record& r = record(i);
    return {arena_.data() + r.at + r.key_size, r.url_size};
}

std::string_view ManifestRecords::etag(size_t i) const {
    const Record& r = record(i);
    return {arena_.data() + r.at + r.key_size + r.url_size, r.etag_size};
}

uint32_t ManifestRecords::flags(size_t i) const { return record(i).flags; }

std::string_view ManifestRecords::written_key(size_t i) const {
    if (written_.empty()) return key(i);
    auto found = written_.find(record(i).at);
    return found == written_.end() ? key(i) : std::string_view(found->second);
}

std::string_view ManifestRecords::conflicting_key(size_t i) const {
    auto found = conflicts_.find(record(i).at);
    return found == conflicts_.end() ? std::string_view() : std::string_view(found->second);
}

size_t ManifestRecords::slot(std::string_view key, uint64_t hash) const {
    size_t mask = slot_count_ - 1;
    for (size_t s = size_t(hash) & mask;; s = (s + 1) & mask) {
        uint32_t known = slots()[s];
        if (!known || this->key(known - 1) == key) return s;
    }
}

void ManifestRecords::grow_index(size_t records) {
    size_t size = std::max<size_t>(slot_count_ * 2, 1024);
    while (size < records * 2) size *= 2;
    index_ = MappedBytes();
    index_.extend(size * sizeof(uint32_t));
    slot_count_ = size;
    // In record order, so that the keys are read from the arena front to back.
    for (size_t r = 0; r < count_; ++r) slots()[slot(key(r), hash_key(key(r)))] = uint32_t(r + 1);
}

std::optional<size_t> ManifestRecords::find(std::string_view key) const {
    if (!slot_count_) return std::nullopt;
    uint32_t known = slots()[slot(key, hash_key(key))];
    if (!known) return std::nullopt;
    return size_t(known - 1);
}

void ManifestRecords::clear() {
    written_.clear();
    conflicts_.clear();
    arena_.resize(0);
    records_.resize(0);
    index_ = MappedBytes();
    slot_count_ = 0;
    count_ = 0;
}

std::string ManifestRecords::path_key(size_t i) const {
    std::string_view text = key(i);
    std::string bytes;
    if (!(flags(i) & key_surrogate)) {
        bytes = text;
    } else {
        // The file-system encoding's escape: U+DC80..U+DCFF stand for the bytes 0x80..0xFF.
        bytes.reserve(text.size());
        for (size_t at = 0; at < text.size(); ++at) {
            unsigned char c = static_cast<unsigned char>(text[at]);
            if (c == 0xed && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0xa0) {
                uint32_t cp = 0xd000 | (uint32_t(text[at + 1]) & 0x3f) << 6 | (uint32_t(text[at + 2]) & 0x3f);
                if (cp < 0xdc80 || cp > 0xdcff)
                    throw ManifestError(ManifestError::Kind::text, "dataset file path " + std::string(text) +
                                                                       " holds a surrogate that stands for no byte");
                bytes.push_back(char(cp - 0xdc00));
                at += 2;
            } else {
                bytes.push_back(char(c));
            }
        }
    }
    if (bytes.find('\0') != std::string::npos) throw ManifestError(ManifestError::Kind::text, "embedded null byte");
    return bytes;
}

size_t ManifestRecords::memory_bytes() const {
    size_t spellings = 0;
    for (const auto* map : {&written_, &conflicts_})
        for (const auto& [at, text] : *map) spellings += sizeof at + sizeof text + text.capacity() + 2 * sizeof(void*);
    return arena_.size() + records_.size() + index_.size() + spellings +
           (classes_ ? classes_->capacity() : 0) + sizeof *this;
}

// ---------------------------------------------------------------------------------------------
// Comparison

namespace {

// A key in a message: as the manifest spells it.
std::string shown(const ManifestRecords& records, size_t i) { return shown_key(records.written_key(i)); }

// The checks the pull makes of one record before it uses it: key as a file name, then "url",
// then "etag" (for an earlier record only "etag": its URL is never read).
void check_record(const ManifestRecords& records, size_t i, bool url) {
    using R = ManifestRecords;
    using Kind = ManifestError::Kind;
    uint32_t flags = records.flags(i);
    if (flags & R::not_object)
        throw ManifestError(Kind::type, "the record of dataset file " + shown(records, i) + " is not a JSON object");
    if (url && (flags & R::no_url)) throw ManifestError(Kind::missing, "url");
    if (url && (flags & R::url_not_text))
        throw ManifestError(Kind::type, "the url of dataset file " + shown(records, i) + " is not a string");
    if (url && (flags & R::url_surrogate))
        throw ManifestError(Kind::text, "the url of dataset file " + shown(records, i) + " holds a lone surrogate");
    if (flags & R::no_etag) throw ManifestError(Kind::missing, "etag");
}

// A key is UTF-8 text without NUL: a lone surrogate (an escape such as \udcff) names no file.
void check_path_text(const ManifestRecords& records, size_t i) {
    if (records.flags(i) & ManifestRecords::key_surrogate)
        throw ManifestError(ManifestError::Kind::text, "dataset file path " + shown(records, i) +
                                                           " holds a lone surrogate: it names no file");
    if (records.key(i).find('\0') != std::string_view::npos)
        throw ManifestError(ManifestError::Kind::text, "embedded null byte in dataset file path " + shown(records, i));
}

bool staging_name(std::string_view segment) {
    constexpr std::string_view suffix = ".part";
    return segment.size() > suffix.size() + 1 && segment.front() == '.' &&
           segment.substr(segment.size() - suffix.size()) == suffix;
}

// The rules of one key of the new manifest, on its plain form: no step out of the copy, a
// file name last, none of the copy's own names, no other spelling of it.
void check_key_rule(const ManifestRecords& records, size_t i) {
    std::string_view key = records.key(i);
    check_key(key, records.written_key(i));
    if (reserved_key(key))
        throw PathRefused("dataset file path " + shown(records, i) + " names a file the pulled copy keeps for itself");
    if (records.flags(i) & ManifestRecords::key_conflict)
        throw PathRefused("dataset file paths " + shown_key(records.conflicting_key(i)) + " and " + shown(records, i) +
                          " name the same file");
}

// A key that names a folder of another key ("a" and "a/b"): one of the two cannot be written.
void check_folders(const ManifestRecords& records) {
    for_each_folder(records, [&](std::string_view folder, size_t i) {
        if (std::optional<size_t> file = records.find(folder))
            throw PathRefused("dataset file path " + shown(records, *file) + " names a folder of " + shown(records, i) +
                              ": it cannot be both");
    });
}

}  // namespace

bool reserved_key(std::string_view key) {
    size_t slash = key.find('/');
    std::string_view first = key.substr(0, slash);
    for (std::string_view name : kCopyNames)
        if (first == name) return true;
    for (size_t start = 0;;) {
        size_t end = key.find('/', start);
        if (staging_name(key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)))
            return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

KeySet::KeySet(std::string text) {
    // Each key in its plain form, in place: a plain form is never longer.
    size_t out = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        std::memmove(text.data() + out, text.data() + start, end - start);
        out += plain_key(text.data() + out, end - start);
        text[out++] = '\0';
        start = end + 1;
    }
    text.resize(out);
    text_ = std::make_shared<const std::string>(std::move(text));
    std::string_view rest = *text_;
    while (!rest.empty()) {
        size_t end = rest.find('\0');
        if (end == std::string_view::npos) end = rest.size();
        std::string_view key = rest.substr(0, end);
        if (index_.insert(key).second) keys_.push_back(key);
        rest.remove_prefix(std::min(rest.size(), end + 1));
    }
}

ManifestComparison compare_manifests(const ManifestRecords* old, const ManifestRecords& now,
                                     const KeySet* distrusted) {
    ManifestComparison result;
    result.state.resize(now.size(), ManifestComparison::added);
    std::vector<bool> listed(old ? old->size() : 0);  // earlier records whose key is still listed
    size_t next = 0;  // where the earlier manifest's order would put the next key
    for (size_t i = 0; i < now.size(); ++i) {
        check_path_text(now, i);
        check_record(now, i, true);
        if (!old) continue;
        // Manifests of one dataset mostly list their keys in the same order: the record after
        // the last one found is tried before the index.
        std::optional<size_t> j;
        if (next < old->size() && old->key(next) == now.key(i))
            j = next;
        else
            j = old->find(now.key(i));
        if (!j) continue;
        next = *j + 1;
        listed[*j] = true;
        check_record(*old, *j, false);
        // An earlier key spelt two ways was fetched twice into one file: which etag it has is not known.
        bool same = old->etag(*j) == now.etag(i) && !(old->flags(*j) & ManifestRecords::key_conflict) &&
                    !(distrusted && distrusted->contains(now.key(i)));
        result.state[i] = same ? ManifestComparison::same : ManifestComparison::changed;
    }
    for (size_t j = 0; j < listed.size(); ++j) {
        if (listed[j]) continue;
        check_path_text(*old, j);
        result.gone.push_back(uint32_t(j));
    }
    for (uint32_t j : result.gone) check_key(old->key(j), old->written_key(j));
    // A gone key that names one of the copy's own files (written by a build that took such
    // keys) is left alone: the file is the copy's now.
    result.gone.erase(std::remove_if(result.gone.begin(), result.gone.end(),
                                     [&](uint32_t j) { return reserved_key(old->key(j)); }),
                      result.gone.end());
    for (size_t i = 0; i < now.size(); ++i) check_key_rule(now, i);
    check_folders(now);
    if (distrusted) {
        for (std::string_view key : distrusted->keys()) {
            if (now.find(key) || (old && old->find(key))) continue;
            // The record is the copy's own; a key in it that names no file of the copy is skipped.
            if (key.empty() || key.find('\0') != std::string_view::npos || reserved_key(key)) continue;
            try {
                check_key(key);
            } catch (const PathRefused&) {
                continue;
            }
            result.stray.push_back(key);
        }
    }
    return result;
}

std::string changing_keys(const ManifestRecords* old, const ManifestRecords& now,
                          const ManifestComparison& comparison) {
    std::string text;
    auto add = [&](std::string_view key) {
        text.append(key);
        text.push_back('\0');
    };
    for (size_t i = 0; i < now.size(); ++i)
        if (comparison.state[i] != ManifestComparison::same) add(now.key(i));
    for (uint32_t j : comparison.gone) add(old->key(j));
    for (std::string_view key : comparison.stray) add(key);
    return text;
}

std::string earlier_fault(const ManifestRecords& old) {
    using R = ManifestRecords;
    for (size_t i = 0; i < old.size(); ++i) {
        uint32_t flags = old.flags(i);
        if (flags & R::not_object) return "the record of " + shown(old, i) + " is no JSON object";
        if (flags & R::no_etag) return "the record of " + shown(old, i) + " has no etag";
        if ((flags & R::key_surrogate) || old.key(i).find('\0') != std::string_view::npos)
            return "the key " + shown(old, i) + " names no file";
    }
    return {};
}

std::string record_path(const std::string& dataset_path, const ManifestRecords& now, size_t i) {
    std::string key = now.path_key(i);
    check_key(key);
    return key_path(dataset_path, key).first;
}

}  // namespace orvex::dataset
