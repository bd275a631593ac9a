/*
 * Binds functions of shared libraries at run time and checks what callers see when that works and
 * when it fails. Library and ORVEX_LAZY_LIBRARY resolve a whole table of names, while Companion
 * finds one entry in a library beside another binary. A library name that does not exist drives
 * the failure paths, and zlib's crc32 over a fixed string proves that a resolved pointer is the
 * right function. Repeated calls are compared because the first outcome is kept for the life of
 * the object.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include <cstdlib>

#include "core/lazy/companion.hpp"
#include "core/lazy/library.hpp"

using orvex::lazy::Companion;
using orvex::lazy::LoadError;
using orvex::lazy::Library;

// Functions of a library this machine does not have, bound the way the areas bind theirs.
extern "C" int orvex_absent_open(int flags);
extern "C" int orvex_absent_set(void* handle, int option, ...);
extern "C" void orvex_absent_close(void* handle);

// Each entry gives the return type, the name, the parameter list and the arguments to pass on; a
// VARIADIC entry adds its last named parameter, here option. The wrapping macro decides how a
// missing library shows: CALL and VARIADIC functions throw, while a RELEASE function must return
// quietly.
#define ORVEX_ABSENT_FUNCTIONS(CALL, RELEASE, VARIADIC)                                       \
    CALL(int, orvex_absent_open, (int flags), (flags))                                        \
    VARIADIC(int, orvex_absent_set, (void* handle, int option, ...), (handle, option), option) \
    RELEASE(void, orvex_absent_close, (void* handle), (handle))

ORVEX_LAZY_LIBRARY("liborvex-absent.so.0", ORVEX_ABSENT_FUNCTIONS)

namespace {

// Takes a plain function pointer, so only lambdas without captures fit. An exception other than
// LoadError passes through and fails the test.
std::string load_failure(void (*call)()) {
    try {
        call();
    } catch (const LoadError& error) {
        return error.what();
    }
    return "no failure";
}

using Crc32 = unsigned long (*)(unsigned long, const unsigned char*, unsigned int);
const unsigned char kHello[] = "hello";
// The CRC-32 of the five letters from a start value of 0. Callers pass length 5 because kHello
// also holds a terminating null.
constexpr unsigned long kHelloCrc = 0x3610a686;

}  // namespace

TEST(LazyLibrary, MissingLibraryFailsEveryCallClearlyAndReleasesQuietly) {
    std::string first = load_failure([] { orvex_absent_open(0); });
    EXPECT_NE(first.find("cannot load liborvex-absent.so.0"), std::string::npos) << first;
    EXPECT_EQ(load_failure([] { orvex_absent_set(nullptr, 1, 5L); }), first);  // no second attempt
    EXPECT_EQ(load_failure([] { orvex_absent_open(0); }), first);
    EXPECT_NO_THROW(orvex_absent_close(nullptr));  // nothing of the library can exist
}

TEST(LazyLibrary, ResolvesFromTheRealLibrary) {
    static constexpr const char* names[] = {"crc32"};
    static Library zlib("libz.so.1", names);
    EXPECT_FALSE(zlib.loaded());
    auto crc32 = reinterpret_cast<Crc32>(zlib.symbol(0));
    EXPECT_TRUE(zlib.loaded());
    EXPECT_EQ(crc32(0, kHello, 5), kHelloCrc);
}

TEST(LazyLibrary, LibraryLackingOneFunctionIsUnusableAsAWhole) {
    static constexpr const char* names[] = {"crc32", "orvex_absent_function"};
    static Library zlib("libz.so.1", names);
    try {
        // zlib does have crc32, yet asking for it fails because the names are resolved as one set.
        zlib.symbol(0);
        FAIL() << "no failure";
    } catch (const LoadError& error) {
        EXPECT_STREQ(error.what(), "cannot use libz.so.1: it has no function orvex_absent_function");
    }
    EXPECT_FALSE(zlib.loaded());
}

TEST(LazyLibrary, ThreadsRacingTheFirstCallAllGetTheFunction) {
    // crc32 stands second, so symbol(1) must follow the order of names: adler32 takes the same
    // arguments but would give another value.
    static constexpr const char* names[] = {"adler32", "crc32"};
    static Library zlib("libz.so.1", names);
    // Sized up front so that each thread writes its own element without a lock; the joins come
    // before the results are read.
    std::vector<unsigned long> results(16);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = reinterpret_cast<Crc32>(zlib.symbol(1))(0, kHello, 5); });
    for (auto& thread : threads) thread.join();
    for (unsigned long result : results) EXPECT_EQ(result, kHelloCrc);
}

namespace {

// An address inside libc: its companions are the libraries in its folder (zlib among them).
const void* const kInLibc = reinterpret_cast<const void*>(&::abort);

}  // namespace

TEST(LazyCompanion, OpensTheLibraryBesideTheBinaryHoldingTheAnchor) {
    static Companion zlib("libz.so.1", "crc32", "zlib companion", "C library");
    auto crc32 = reinterpret_cast<Crc32>(zlib.entry(kInLibc));
    EXPECT_EQ(crc32(0, kHello, 5), kHelloCrc);
    EXPECT_EQ(zlib.entry(nullptr), reinterpret_cast<void*>(crc32));  // found once, anchor no longer needed
}

TEST(LazyCompanion, AnEntryLinkedInAlreadyWinsOverTheFile) {
    // No such file anywhere: the process's own entry is used without looking for it.
    static Companion linked("liborvex-absent.so", "qsort", "absent library", "C library");
    EXPECT_EQ(linked.entry(kInLibc), ::dlsym(RTLD_DEFAULT, "qsort"));
}

TEST(LazyCompanion, FailuresNameWhatIsMissingOnEveryCall) {
    struct Case {
        const void* anchor;
        const char* file;
        const char* entry;
        // The path inside a load message depends on the machine, so only the start and a later
        // part are compared. An empty holds is found in any text.
        std::string begins;
        std::string holds;
    } cases[] = {
        {nullptr, "libz.so.1", "orvex_absent_entry", "cannot locate the C library", ""},
        {kInLibc, "liborvex-absent.so", "orvex_absent_entry", "cannot load the test library: ",
         "/liborvex-absent.so: cannot open shared object file"},
        {kInLibc, "libz.so.1", "orvex_absent_entry", "the test library lacks orvex_absent_entry", ""},
    };
    for (const Case& c : cases) {
        Companion companion(c.file, c.entry, "test library", "C library");
        // Both stay empty when nothing is thrown, so a missing failure shows in the comparisons
        // below.
        std::string first, second;
        try {
            companion.entry(c.anchor);
        } catch (const LoadError& error) {
            first = error.what();
        }
        try {
            companion.entry(kInLibc);  // not looked up again, whatever the anchor
        } catch (const LoadError& error) {
            second = error.what();
        }
        EXPECT_EQ(first.substr(0, c.begins.size()), c.begins);
        EXPECT_NE(first.find(c.holds), std::string::npos) << first;
        EXPECT_EQ(second, first);
    }
}
