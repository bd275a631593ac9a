#include "core/lazy/library.hpp"

#include <dlfcn.h>

#include <memory>

namespace orvex::lazy {

void* Library::symbol_slow(std::size_t index) {
    std::call_once(once_, [this] { open(); });
    void** slots = slots_.load(std::memory_order_acquire);
    if (!slots) throw LoadError(failure_);
    return slots[index];
}

void Library::open() {
    // Bound lazily: the libraries behind libcurl (TLS, Kerberos, LDAP, ...) import thousands of
    // functions, and binding them all up front costs milliseconds on every first request. The
    // functions listed here are still resolved together below.
    void* handle = ::dlopen(soname_, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        failure_ = std::string("cannot load ") + soname_ + ": " + (why ? why : "unknown error");
        return;
    }
    auto slots = std::make_unique<void*[]>(count_);
    for (std::size_t i = 0; i < count_; ++i) {
        slots[i] = ::dlsym(handle, names_[i]);
        if (!slots[i]) {
            failure_ = std::string("cannot use ") + soname_ + ": it has no function " + names_[i];
            ::dlclose(handle);
            return;
        }
    }
    // The library stays open for the life of the process: its functions may be called until exit.
    slots_.store(slots.release(), std::memory_order_release);
}

}  // namespace orvex::lazy
