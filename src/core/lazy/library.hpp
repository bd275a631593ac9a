// A C library bound on first use instead of at load time.
//
// An area that calls a heavy C library lists the functions it calls (with the prototypes of the
// library's own header) and gets `extern "C"` definitions of exactly those functions. The first
// call opens the library by its SONAME and resolves every listed function at once; each call then
// forwards to the real function. Loading a module that links such an area maps nothing of the
// library until the code actually uses it.
//
//     #define MY_FUNCTIONS(CALL, RELEASE, VARIADIC)  (lines joined with backslashes)
//         CALL(foo*, foo_new, (void), ())
//         RELEASE(void, foo_free, (foo* f), (f))
//         VARIADIC(int, foo_set, (foo* f, int option, ...), (f, option), option)
//     ORVEX_LAZY_LIBRARY("libfoo.so.1", MY_FUNCTIONS)
//
// CALL forwards; RELEASE does nothing while the library is not open (nothing of it can exist
// then, so there is nothing to release, and a destructor never triggers a load); VARIADIC
// forwards the one argument that follows the named ones. A library that cannot be opened, or
// lacks one of the listed functions, makes every CALL and VARIADIC throw LoadError. Since every
// listed function is resolved together, nothing throws once the library is open.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>

namespace orvex::lazy {

class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Library {
public:
    template <std::size_t N>
    constexpr Library(const char* soname, const char* const (&names)[N]) : soname_(soname), names_(names), count_(N) {}
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The address of the function names[index]; opens the library on the first call (once,
    // whatever the threads). Throws LoadError when the library is unusable.
    void* symbol(std::size_t index) {
        void** slots = slots_.load(std::memory_order_acquire);
        return slots ? slots[index] : symbol_slow(index);
    }

    bool loaded() const { return slots_.load(std::memory_order_acquire) != nullptr; }

private:
    void* symbol_slow(std::size_t index);
    void open();

    const char* soname_;
    const char* const* names_;
    std::size_t count_;
    std::once_flag once_;
    std::atomic<void**> slots_{nullptr};  // set once every name is resolved; never freed
    std::string failure_;
};

}  // namespace orvex::lazy

// The one extra argument of a variadic function travels as a long: on LP64 every argument such
// functions take (long, 64-bit offsets, data and function pointers) is one 8-byte integer-class
// value, passed and fetched the same way.
static_assert(sizeof(long) == 8 && sizeof(void*) == 8 && sizeof(void (*)()) == 8,
              "forwarding of variadic arguments assumes an LP64 platform");

#define ORVEX_LAZY_UNPAREN(...) __VA_ARGS__
#define ORVEX_LAZY_REAL(name) \
    reinterpret_cast<decltype(&::name)>(orvex_lazy_library.symbol(orvex_lazy_index::name))

#define ORVEX_LAZY_INDEX(ret, name, ...) name,
#define ORVEX_LAZY_NAME(ret, name, ...) #name,

#define ORVEX_LAZY_CALL(ret, name, params, args) \
    extern "C" ret name params { return ORVEX_LAZY_REAL(name) args; }

#define ORVEX_LAZY_RELEASE(ret, name, params, args)                            \
    extern "C" ret name params {                                               \
        if (!orvex_lazy_library.loaded()) return static_cast<ret>(0);          \
        return ORVEX_LAZY_REAL(name) args;                                     \
    }

#define ORVEX_LAZY_VARIADIC(ret, name, params, args, last)                     \
    extern "C" ret name params {                                               \
        va_list rest;                                                          \
        va_start(rest, last);                                                  \
        long value = va_arg(rest, long);                                       \
        va_end(rest);                                                          \
        return ORVEX_LAZY_REAL(name)(ORVEX_LAZY_UNPAREN args, value);          \
    }

// Defines the functions of LIST (see above), bound to the library `soname`. Once per source file.
#define ORVEX_LAZY_LIBRARY(soname, LIST)                                                           \
    namespace {                                                                                    \
    namespace orvex_lazy_index {                                                                   \
    enum : std::size_t { LIST(ORVEX_LAZY_INDEX, ORVEX_LAZY_INDEX, ORVEX_LAZY_INDEX) };             \
    }                                                                                              \
    constexpr const char* orvex_lazy_names[] = {LIST(ORVEX_LAZY_NAME, ORVEX_LAZY_NAME, ORVEX_LAZY_NAME)}; \
    constinit orvex::lazy::Library orvex_lazy_library(soname, orvex_lazy_names);                   \
    }                                                                                              \
    LIST(ORVEX_LAZY_CALL, ORVEX_LAZY_RELEASE, ORVEX_LAZY_VARIADIC)
