// Repeating a step until it succeeds, as the retrying callers do: a try that fails is reported,
// a pause follows, and the next try starts, up to a number of tries or for ever.
#pragma once

#include "bridge/coro.hpp"

#include <functional>

namespace orvex::bridge {

// Told of each failed try: the Python error it raised, or null when it returned false. It
// rethrows what must not be tried again (an interrupt, a cancellation), reports the rest, and
// gives the pause before the next try, in seconds.
using RetryFailure = std::function<double(nb::python_error* error)>;

// Blocking form: `attempt` returns true when it succeeded; the pause is a Ctrl-C-aware sleep
// without the GIL. `max_tries` 0 tries until a try succeeds. False: every try failed.
bool retry(long max_tries, const std::function<bool()>& attempt, const RetryFailure& failed);

// Coroutine form: each try is a C++ coroutine whose result's truth says it succeeded; the
// pause is asyncio.sleep on the running loop. Its result is True, or False when every try
// failed.
Coroutine retry_async(long max_tries, std::function<Coroutine()> attempt, RetryFailure failed);

}  // namespace orvex::bridge
