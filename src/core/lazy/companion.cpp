/*
 * Finds a companion library's entry once and keeps either its address or the error text, which
 * later calls throw again.
 */
#include "core/lazy/companion.hpp"

#include <dlfcn.h>

namespace orvex::lazy {

void* Companion::entry_slow(const void* anchor) {
    std::call_once(once_, [&] {
        // The error is caught inside call_once because an escaping exception would leave the flag
        // unset and make the next call search again.
        try {
            address_.store(find(anchor), std::memory_order_release);
        } catch (const LoadError& error) {
            failure_ = error.what();
        }
    });
    void* address = address_.load(std::memory_order_acquire);
    if (!address) throw LoadError(failure_);
    return address;
}

void* Companion::find(const void* anchor) {
    if (void* linked = ::dlsym(RTLD_DEFAULT, entry_)) return linked;
    Dl_info self{};
    if (!::dladdr(anchor, &self) || !self.dli_fname) throw LoadError(std::string("cannot locate the ") + holder_);
    std::string path = self.dli_fname;
    // Keeps the folder with its slash: "/opt/m/mod.so" gives "/opt/m/" plus `file_`. Without a
    // slash, rfind's npos + 1 wraps to 0 and only `file_` remains.
    path = path.substr(0, path.rfind('/') + 1) + file_;
    // The library stays open for the life of the process: its entry may be called until exit.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        throw LoadError(std::string("cannot load the ") + what_ + ": " + (why ? why : "unknown error"));
    }
    void* address = ::dlsym(library, entry_);
    if (!address) throw LoadError(std::string("the ") + what_ + " lacks " + entry_);
    return address;
}

}  // namespace orvex::lazy
