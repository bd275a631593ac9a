// A companion library: a shared library installed beside the binary (an extension module) that
// uses it, holding the work that links a heavy library, so that loading the binary maps none of
// it. The companion exports one `extern "C"` entry, looked up the first time it is needed.
//
//     constinit orvex::lazy::Companion decoder("liborvex_decode.so", "orvex_decode", "decoder", "image module");
//     auto decode = reinterpret_cast<Decode>(decoder.entry(reinterpret_cast<const void*>(&some_function_here)));
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "core/lazy/library.hpp"

namespace orvex::lazy {

class Companion {
public:
    // `file`: the library's file name; `entry`: its entry's name; `what` names the library and
    // `holder` the binary beside which it lies, in errors.
    constexpr Companion(const char* file, const char* entry, const char* what, const char* holder)
        : file_(file), entry_(entry), what_(what), holder_(holder) {}
    Companion(const Companion&) = delete;
    Companion& operator=(const Companion&) = delete;

    // The entry's address: the one already linked into the process if there is one (unit tests
    // link companions in), else the one in `file` beside the binary that holds `anchor`, opened
    // RTLD_NOW | RTLD_LOCAL. Looked up once, whatever the threads; a failure throws LoadError
    // ("cannot locate the <holder>", "cannot load the <what>: <why>", "the <what> lacks
    // <entry>") on this and every later call.
    void* entry(const void* anchor) {
        void* address = address_.load(std::memory_order_acquire);
        return address ? address : entry_slow(anchor);
    }

private:
    void* entry_slow(const void* anchor);
    void* find(const void* anchor);

    const char* file_;
    const char* entry_;
    const char* what_;
    const char* holder_;
    std::once_flag once_;
    std::atomic<void*> address_{nullptr};
    std::string failure_;
};

}  // namespace orvex::lazy
