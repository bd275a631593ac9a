// The libarchive functions the fs area calls, bound on first use (see core/lazy/library.hpp).
#include "core/lazy/library.hpp"

#include <archive.h>
#include <archive_entry.h>

// The table is a macro over macros: CALL, RELEASE and VARIADIC are parameters, so whoever expands
// it decides what a row becomes. Each row gives the return type, the name, the parameter list in
// parentheses and the same parameters as call arguments. The row for archive_read_close thus
// supplies int, (struct archive* a) and (a), enough both to declare a function and to forward a
// call to it. The argument list must repeat the parameter names in order. The three functions that
// free an object go through RELEASE instead of CALL. VARIADIC has no row, as no function here
// takes a variable argument list.
#define ORVEX_ARCHIVE_FUNCTIONS(CALL, RELEASE, VARIADIC)                                                 \
    CALL(int, archive_errno, (struct archive* a), (a))                                                  \
    CALL(const char*, archive_error_string, (struct archive* a), (a))                                   \
    CALL(struct archive*, archive_read_new, (void), ())                                                 \
    CALL(int, archive_read_support_filter_all, (struct archive* a), (a))                                \
    CALL(int, archive_read_support_format_tar, (struct archive* a), (a))                                \
    CALL(int, archive_read_support_format_zip, (struct archive* a), (a))                                \
    CALL(int, archive_read_open_filename, (struct archive* a, const char* filename, size_t block_size),  \
         (a, filename, block_size))                                                                     \
    CALL(int, archive_read_next_header, (struct archive* a, struct archive_entry** entry), (a, entry))   \
    CALL(int, archive_read_data_block,                                                                  \
         (struct archive* a, const void** buff, size_t* size, la_int64_t* offset), (a, buff, size, offset)) \
    CALL(int, archive_read_close, (struct archive* a), (a))                                             \
    RELEASE(int, archive_read_free, (struct archive* a), (a))                                           \
    CALL(struct archive*, archive_write_new, (void), ())                                                \
    CALL(int, archive_write_set_format_zip, (struct archive* a), (a))                                   \
    CALL(int, archive_write_set_options, (struct archive* a, const char* opts), (a, opts))              \
    CALL(int, archive_write_open_filename, (struct archive* a, const char* file), (a, file))            \
    CALL(int, archive_write_header, (struct archive* a, struct archive_entry* entry), (a, entry))        \
    CALL(la_ssize_t, archive_write_data, (struct archive* a, const void* data, size_t size), (a, data, size)) \
    CALL(int, archive_write_close, (struct archive* a), (a))                                            \
    RELEASE(int, archive_write_free, (struct archive* a), (a))                                          \
    CALL(struct archive_entry*, archive_entry_new, (void), ())                                          \
    RELEASE(void, archive_entry_free, (struct archive_entry* entry), (entry))                           \
    CALL(const char*, archive_entry_pathname, (struct archive_entry* entry), (entry))                   \
    CALL(const char*, archive_entry_pathname_utf8, (struct archive_entry* entry), (entry))              \
    CALL(const char*, archive_entry_hardlink, (struct archive_entry* entry), (entry))                   \
    CALL(const char*, archive_entry_symlink, (struct archive_entry* entry), (entry))                    \
    CALL(const char*, archive_entry_symlink_utf8, (struct archive_entry* entry), (entry))               \
    CALL(__LA_MODE_T, archive_entry_filetype, (struct archive_entry* entry), (entry))                   \
    CALL(__LA_MODE_T, archive_entry_perm, (struct archive_entry* entry), (entry))                       \
    CALL(la_int64_t, archive_entry_size, (struct archive_entry* entry), (entry))                        \
    CALL(int, archive_entry_size_is_set, (struct archive_entry* entry), (entry))                        \
    CALL(void, archive_entry_set_pathname_utf8, (struct archive_entry* entry, const char* name), (entry, name)) \
    CALL(void, archive_entry_set_filetype, (struct archive_entry* entry, unsigned int type), (entry, type)) \
    CALL(void, archive_entry_set_perm, (struct archive_entry* entry, __LA_MODE_T perm), (entry, perm))   \
    CALL(void, archive_entry_set_size, (struct archive_entry* entry, la_int64_t size), (entry, size))    \
    CALL(void, archive_entry_set_mtime, (struct archive_entry* entry, time_t seconds, long nanoseconds), \
         (entry, seconds, nanoseconds))

// The table is passed by its bare name. A function-like macro without parentheses after it is not
// expanded, so ORVEX_LAZY_LIBRARY can expand it with its own meanings for CALL, RELEASE and
// VARIADIC. The 13 in the file name is the library's binary interface number: the return and
// parameter types in the rows have to match that interface as well as the two included headers,
// which supply la_int64_t, la_ssize_t and __LA_MODE_T. When a row is added, its line needs a
// trailing backslash unless it is the last, or the table ends early.
ORVEX_LAZY_LIBRARY("libarchive.so.13", ORVEX_ARCHIVE_FUNCTIONS)
