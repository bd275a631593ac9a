/*
 * Finds an image's width and height by matching the first bytes of the file against known
 * signatures, then reading the size the way that format stores it. PNG, BMP, WebP and GIF are
 * answered from a 32-byte head, while JPEG goes back to the file because its frame header can lie
 * behind long segments. Sizes pass through one check that turns zero or negative values into
 * nullopt. Failed opens and reads are thrown; truncated or malformed data gives nullopt.
 */
#include "core/fs/image_size.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/fs/files.hpp"

namespace orvex::fs {

namespace {

using Size = std::optional<std::pair<long, long>>;

class Reader {
public:
    // A failed open throws from the constructor, so the destructor does not run and close() gets
    // only a descriptor that was really opened.
    explicit Reader(const std::string& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw_errno(path);
    }
    ~Reader() { ::close(fd_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Reads exactly `n` bytes at `offset`; false at the end of the file.
    bool read(uint64_t offset, void* out, size_t n) {
        auto* p = static_cast<char*>(out);
        while (n > 0) {
            // pread may return fewer bytes than asked, so the loop goes on from there. On false,
            // `out` may already hold part of the data.
            ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
            if (got < 0) {
                if (errno == EINTR) continue;
                throw_errno(path_);
            }
            if (got == 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
            offset += static_cast<uint64_t>(got);
        }
        return true;
    }

    // Moves `offset` to the next byte `value` at or after it; false when there is none.
    bool find(uint64_t& offset, unsigned char value) {
        unsigned char block[4096];
        for (;;) {
            ssize_t got = ::pread(fd_, block, sizeof block, static_cast<off_t>(offset));
            if (got < 0) {
                if (errno == EINTR) continue;
                throw_errno(path_);
            }
            if (got == 0) return false;
            if (const void* at = std::memchr(block, value, static_cast<size_t>(got))) {
                offset += static_cast<uint64_t>(static_cast<const unsigned char*>(at) - block);
                return true;
            }
            offset += static_cast<uint64_t>(got);
        }
    }

    // Reads up to `n` bytes from the start; returns how many there were.
    size_t read_head(void* out, size_t n) {
        size_t done = 0;
        while (done < n) {
            ssize_t got = ::pread(fd_, static_cast<char*>(out) + done, n - done, static_cast<off_t>(done));
            if (got < 0) {
                if (errno == EINTR) continue;
                throw_errno(path_);
            }
            if (got == 0) break;
            done += static_cast<size_t>(got);
        }
        return done;
    }

private:
    std::string path_;
    int fd_;
};

// Bytes are combined one by one, so host byte order and alignment do not matter: 01 2C is 300
// here, and 2C 01 is 300 in le16.
uint32_t be16(const unsigned char* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t be32(const unsigned char* p) { return (be16(p) << 16) | be16(p + 2); }
uint32_t le16(const unsigned char* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
uint32_t le24(const unsigned char* p) { return le16(p) | (uint32_t(p[2]) << 16); }
uint32_t le32(const unsigned char* p) { return le16(p) | (le16(p + 2) << 16); }

Size positive(long width, long height) {
    if (width <= 0 || height <= 0) return std::nullopt;
    return std::make_pair(width, height);
}

Size jpeg(Reader& file) {
    // Skips the two-byte start marker FF D8, which the caller has already matched.
    uint64_t pos = 2;
    unsigned char marker[2];
    for (;;) {
        if (!file.read(pos, marker, 2)) return std::nullopt;
        if (marker[0] != 0xFF) {
            // Stray bytes between segments: decoders skip them to the next marker.
            if (!file.find(pos, 0xFF)) return std::nullopt;
            continue;
        }
        if (marker[1] == 0xFF) {  // fill byte
            // Moves one byte only, since the second FF may itself begin the marker: FF FF C0 is
            // read again as FF C0.
            ++pos;
            continue;
        }
        unsigned char code = marker[1];
        pos += 2;
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;  // no length follows
        if (code == 0xD9 || code == 0xDA) return std::nullopt;         // image data before any frame
        unsigned char length[2];
        if (!file.read(pos, length, 2)) return std::nullopt;
        uint32_t segment = be16(length);
        // The length counts its own two bytes. A smaller value would leave `pos` inside this
        // segment.
        if (segment < 2) return std::nullopt;
        // C4, C8 and CC lie in the range of the frame markers but do not start a frame.
        bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (frame) {
            unsigned char sof[5];  // precision, height, width
            if (segment < 7 || !file.read(pos + 2, sof, 5)) return std::nullopt;
            // The frame stores height before width, hence the swapped offsets.
            return positive(be16(sof + 3), be16(sof + 1));
        }
        // `pos` is at the length field here: a segment with its marker at 2 and length 16 puts the
        // next marker at 4 + 16 = 20.
        pos += segment;
    }
}

Size png(const unsigned char* h, size_t n) {
    // The signature takes 8 bytes and the chunk length 4, so the chunk type is at 12, the width at
    // 16 and the height at 20.
    if (n < 24 || std::memcmp(h + 12, "IHDR", 4) != 0) return std::nullopt;
    return positive(be32(h + 16), be32(h + 20));
}

Size bmp(const unsigned char* h, size_t n) {
    if (n < 26) return std::nullopt;
    uint32_t header = le32(h + 14);
    // The 12-byte header has unsigned 16-bit sizes; headers of 40 bytes or more have signed 32-bit
    // ones.
    if (header == 12) return positive(le16(h + 18), le16(h + 20));
    if (header < 40) return std::nullopt;
    auto height = static_cast<int32_t>(le32(h + 22));  // negative for top-down rows
    return positive(static_cast<int32_t>(le32(h + 18)), std::labs(static_cast<long>(height)));
}

Size webp(const unsigned char* h, size_t n) {
    if (n < 25) return std::nullopt;
    if (std::memcmp(h + 12, "VP8 ", 4) == 0) {
        if (n < 30) return std::nullopt;
        if (h[23] != 0x9D || h[24] != 0x01 || h[25] != 0x2A) return std::nullopt;
        // The low 14 bits are the size; the upper two hold a scaling hint and are masked off.
        return positive(le16(h + 26) & 0x3FFF, le16(h + 28) & 0x3FFF);
    }
    if (std::memcmp(h + 12, "VP8L", 4) == 0) {
        if (h[20] != 0x2F) return std::nullopt;
        uint32_t bits = le32(h + 21);
        // Both sizes are stored less one, in 14 bits each: 640x480 is held as 639 and 479.
        return positive((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (std::memcmp(h + 12, "VP8X", 4) == 0 && n >= 30) return positive(le24(h + 24) + 1, le24(h + 27) + 1);
    return std::nullopt;
}

}  // namespace

std::optional<std::pair<long, long>> image_size_from_header(const std::string& path, bool& recognised) {
    Reader file(path);
    unsigned char h[32] = {};
    size_t n = file.read_head(h, sizeof h);
    // Set before the parsers run, so a damaged file of a known format returns nullopt with this
    // still true.
    recognised = true;
    if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return jpeg(file);
    if (n >= 8 && std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0) return png(h, n);
    if (n >= 2 && h[0] == 'B' && h[1] == 'M') return bmp(h, n);
    if (n >= 12 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0) return webp(h, n);
    if (n >= 10 && (std::memcmp(h, "GIF87a", 6) == 0 || std::memcmp(h, "GIF89a", 6) == 0))
        return positive(le16(h + 6), le16(h + 8));
    recognised = false;
    return std::nullopt;
}

}  // namespace orvex::fs
