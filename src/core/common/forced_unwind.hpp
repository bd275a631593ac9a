// A thread ended by pthread_exit (as CPython ends other threads at interpreter exit) is
// unwound by a forced unwind: it runs cleanups and catch handlers, and a handler that does not
// rethrow it aborts the process. Every `catch (...)` on a path that can block puts this first.
#pragma once

#include <cxxabi.h>

#define ORVEX_PASS_FORCED_UNWIND        \
    catch (abi::__forced_unwind&) {     \
        throw;                          \
    }
