// The libcurl functions the net area calls, bound on first use (see core/lazy/library.hpp).
#include "core/lazy/library.hpp"

#include <curl/curl.h>

// VARIADIC fetches its extra argument with va_arg as a long, so a 64-bit size or offset given to
// curl_easy_setopt gets through whole only while the two types have the same size.
static_assert(sizeof(curl_off_t) == sizeof(long), "curl_off_t arguments are forwarded as long");

// Each function stands here once, with the prototype from curl.h; a differing parameter list would
// clash with the header's declaration. Functions that free something are RELEASE, so cleaning up
// before libcurl was ever opened does nothing, and curl_multi_cleanup then returns 0, which is
// CURLM_OK. VARIADIC entries forward exactly one extra argument, which callers must pass as a
// long, a curl_off_t or a pointer: a plain int would not match the type that is fetched. A name
// the installed libcurl lacks makes the whole list unusable, not just that function.
#define ORVEX_CURL_FUNCTIONS(CALL, RELEASE, VARIADIC)                                                    \
    CALL(CURLcode, curl_global_init, (long flags), (flags))                                             \
    CALL(CURL*, curl_easy_init, (void), ())                                                             \
    VARIADIC(CURLcode, curl_easy_setopt, (CURL* curl, CURLoption option, ...), (curl, option), option)  \
    VARIADIC(CURLcode, curl_easy_getinfo, (CURL* curl, CURLINFO info, ...), (curl, info), info)         \
    CALL(CURLcode, curl_easy_perform, (CURL* curl), (curl))                                             \
    CALL(CURLcode, curl_easy_pause, (CURL* handle, int bitmask), (handle, bitmask))                     \
    CALL(void, curl_easy_reset, (CURL* curl), (curl))                                                   \
    CALL(const char*, curl_easy_strerror, (CURLcode code), (code))                                      \
    CALL(char*, curl_easy_escape, (CURL* handle, const char* string, int length), (handle, string, length)) \
    RELEASE(void, curl_easy_cleanup, (CURL* curl), (curl))                                              \
    RELEASE(void, curl_free, (void* p), (p))                                                            \
    CALL(CURLM*, curl_multi_init, (void), ())                                                           \
    VARIADIC(CURLMcode, curl_multi_setopt, (CURLM* multi_handle, CURLMoption option, ...),              \
             (multi_handle, option), option)                                                            \
    CALL(CURLMcode, curl_multi_add_handle, (CURLM* multi_handle, CURL* curl_handle), (multi_handle, curl_handle)) \
    CALL(CURLMcode, curl_multi_remove_handle, (CURLM* multi_handle, CURL* curl_handle),                \
         (multi_handle, curl_handle))                                                                   \
    CALL(CURLMcode, curl_multi_perform, (CURLM* multi_handle, int* running_handles),                    \
         (multi_handle, running_handles))                                                               \
    CALL(CURLMcode, curl_multi_poll,                                                                    \
         (CURLM* multi_handle, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int* ret), \
         (multi_handle, extra_fds, extra_nfds, timeout_ms, ret))                                        \
    CALL(CURLMcode, curl_multi_socket_action,                                                           \
         (CURLM* multi_handle, curl_socket_t s, int ev_bitmask, int* running_handles),                  \
         (multi_handle, s, ev_bitmask, running_handles))                                                \
    CALL(CURLMsg*, curl_multi_info_read, (CURLM* multi_handle, int* msgs_in_queue), (multi_handle, msgs_in_queue)) \
    CALL(const char*, curl_multi_strerror, (CURLMcode code), (code))                                    \
    RELEASE(CURLMcode, curl_multi_cleanup, (CURLM* multi_handle), (multi_handle))                       \
    CALL(struct curl_slist*, curl_slist_append, (struct curl_slist* list, const char* data), (list, data)) \
    RELEASE(void, curl_slist_free_all, (struct curl_slist* list), (list))                               \
    CALL(int, curl_strequal, (const char* s1, const char* s2), (s1, s2))

// Expands the list into an enum, a name table and the function definitions, so their order agrees
// by construction: curl_easy_init is second, hence index 1 in the enum, the names and the resolved
// addresses. The definitions bear libcurl's own names, yet do not call themselves, since the real
// functions are looked up through the handle of the opened library.
ORVEX_LAZY_LIBRARY("libcurl.so.4", ORVEX_CURL_FUNCTIONS)
