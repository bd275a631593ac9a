/*
 * Answers questions about the operating system, the user, the environment and the Linux
 * distribution. For the distribution, read_distribution loads an os-release file, parse_os_release
 * splits it into lines and hands each value to unquote, and normalise_distribution_name can then
 * reduce the name to a lower-case form through to_lower. The text functions work on their
 * arguments alone, and nothing is cached, so each call sees the current system state.
 */
#include "core/host/os_facts.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace orvex::host {

std::string os_name() {
    struct utsname info {};
    if (uname(&info) != 0) throw std::system_error(errno, std::generic_category(), "uname");
    return info.sysname;
}

std::string os_user_name() {
    uid_t uid = geteuid();
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 for no fixed limit, so 1024 is only a starting size; the loop doubles
    // the buffer for as long as the entry does not fit.
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
    struct passwd entry {};
    struct passwd* found = nullptr;
    for (;;) {
        int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // getpwuid_r returns its error number instead of setting errno. Success with `found` still
        // null means that the user has no entry.
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "getpwuid_r");
        break;
    }
    if (!found) throw UserLookupError("getpwuid(): uid not found: " + std::to_string(uid));
    // pw_name points into `buffer`, so it must be copied into the returned string before the
    // buffer goes.
    return found->pw_name;
}

bool is_64bits() {
    // The largest ptrdiff_t is 2^63 - 1 in a 64-bit build and 2^31 - 1 in a 32-bit one, on either
    // side of 2^32.
    return static_cast<long double>(std::numeric_limits<std::ptrdiff_t>::max()) > 4294967296.0L;
}

namespace {

// Letters, digits and underscores, not starting with a digit. Blanks are refused too, so a line
// such as "NAME =x" is ignored.
bool is_key(std::string_view key) {
    if (key.empty()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Shell-style value: quoted and unquoted pieces joined; unquoted blanks end it.
std::string unquote(std::string_view raw) {
    std::string out;
    // The mode changes at each quote without ending the value: Foo" Bar"'!' tail gives Foo Bar!,
    // as the blank before tail is the first one outside quotes. A quote left open runs to the end
    // of the line.
    enum { plain, single, dbl } mode = plain;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (mode == plain) {
            if (is_space(c)) break;
            if (c == '\'') mode = single;
            else if (c == '"') mode = dbl;
            else if (c == '\\' && i + 1 < raw.size()) out += raw[++i];
            else out += c;
        } else if (mode == single) {
            if (c == '\'') mode = plain;
            else out += c;
        } else {
            if (c == '"') {
                mode = plain;
            } else if (c == '\\' && i + 1 < raw.size() &&
                       std::string_view("$\"\\`").find(raw[i + 1]) != std::string_view::npos) {
                out += raw[++i];
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::optional<std::string> read_file(const char* path, int& error) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        // A signal interrupted the read before any data came, so it is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved before close, which may overwrite it.
            error = errno;
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

void append_utf8(std::string& out, char32_t cp) {
    // The lead byte carries the length and the top bits, each following byte six more: 0xE9
    // becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Lower-case form of one code point; 0 when it has no single-code-point form.
char32_t lower(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    // In these ranges capitals are even and the small letter follows: 0x100 gives 0x101.
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return (c % 2 == 0) ? c + 1 : c;
    // Here the pairs are shifted by one, so capitals are odd: 0x139 gives 0x13A.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    if (c == 0x178) return 0xFF;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    return c;
}

}  // namespace

Distribution parse_os_release(std::string_view text) {
    Distribution result;
    size_t pos = 0;
    // `pos` ends up past text.size() after the last line, which is read whether or not a line
    // break closes it.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || !is_key(line.substr(0, eq))) continue;
        std::string_view key = line.substr(0, eq);
        std::string value = unquote(line.substr(eq + 1));
        // A key that occurs again replaces the earlier value; a key that never occurs leaves its
        // field empty.
        if (key == "NAME") result.name = std::move(value);
        else if (key == "VERSION_ID") result.version = std::move(value);
        else if (key == "VERSION_CODENAME") result.codename = std::move(value);
    }
    return result;
}

Distribution read_distribution() {
    int first_error = 0;
    int error = 0;
    auto text = read_file("/etc/os-release", first_error);
    if (!text) text = read_file("/usr/lib/os-release", error);
    if (!text) throw std::system_error(first_error, std::generic_category(), "/etc/os-release");
    Distribution result = parse_os_release(*text);
    // os-release(5): NAME defaults to "Linux".
    if (result.name.empty()) result.name = "Linux";
    return result;
}

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start
        // one.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        bool valid = len > 0 && i + len <= text.size();
        for (size_t k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        // A malformed byte is copied as it is and decoding resumes at the next one, so invalid
        // UTF-8 passes through without being lost.
        if (!valid) {
            out += text[i++];
            continue;
        }
        // The mask leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. The bytes 0xC3 0x89 give 3, then 3 << 6 | 9 = 0xC9, which lower turns
        // into 0xE9.
        char32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (cp == 0x130) {  // capital I with dot above: "i" and a combining dot
            out += "i\xCC\x87";
        } else if (len == 1 || lower(cp) != cp) {
            append_utf8(out, lower(cp));
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string normalise_distribution_name(std::string_view name) {
    std::string lowered = to_lower(name);
    // Debian is tested first, so a name that mentions both becomes "debian".
    if (lowered.find("debian") != std::string::npos) return "debian";
    if (lowered.find("ubuntu") != std::string::npos) return "ubuntu";
    return lowered;
}

bool env_present(const char* name) {
    return std::getenv(name) != nullptr;
}

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied because a later change to the environment may invalidate the pointer getenv returned.
    return std::string(value);
}

std::vector<std::string> gcloud_delete_vm_argv(const std::string& name, const std::string& zone) {
    return {"gcloud", "compute", "instances", "delete", name, "--zone", zone, "--quiet"};
}

}  // namespace orvex::host
