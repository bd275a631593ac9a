// Repeating a step until it succeeds, as the retrying callers do: a try that fails is reported,
// a pause follows, and the next try starts, up to a number of tries or for ever.
#pragma once

#include "bridge/coro.hpp"

#include <functional>

namespace orvex::bridge {

// Told of each failed try: the Python error it raised, or null when it returned false, and how
// many tries have failed so far (1 for the first). It rethrows what must not be tried again (a
// cause that waiting cannot clear, a cancellation), reports the rest (from the second failure
// on with its cause, failure_cause()), and gives the pause before the next try, in seconds.
// Errors that must pass (KeyboardInterrupt, SystemExit, ...: must_pass()) never reach it: they
// end the loop at once.
using RetryFailure = std::function<double(nb::python_error* error, long failures)>;

// Blocking form: `attempt` returns true when it succeeded; the pause is a Ctrl-C-aware sleep
// without the GIL. `max_tries` 0 tries until a try succeeds. False: every try failed.
bool retry(long max_tries, const std::function<bool()>& attempt, const RetryFailure& failed);

// Coroutine form: each try is a C++ coroutine whose result's truth says it succeeded; the
// pause is asyncio.sleep on the running loop. Its result is True, or False when every try
// failed.
Coroutine retry_async(long max_tries, std::function<Coroutine()> attempt, RetryFailure failed);

}  // namespace orvex::bridge
