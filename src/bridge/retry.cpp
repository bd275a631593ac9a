/*
 * Runs an attempt until it succeeds or the tries run out, in a blocking and a coroutine form that
 * share one loop and differ in how they wait.
 */
#include "bridge/retry.hpp"

#include "bridge/errors.hpp"

namespace orvex::bridge {

bool retry(long max_tries, const std::function<bool()>& attempt, const RetryFailure& failed) {
    for (long tries = 0; max_tries == 0 || tries < max_tries; ++tries) {
        double pause = 0;
        try {
            if (attempt()) return true;
            pause = failed(nullptr, tries + 1);
        } catch (nb::python_error& error) {
            if (must_pass(error)) throw;
            pause = failed(&error, tries + 1);
        }
        sleep(pause);
    }
    return false;
}

// The callables are taken by value: the coroutine frame must own them across its suspensions.
Coroutine retry_async(long max_tries, std::function<Coroutine()> attempt, RetryFailure failed) {
    nb::object asyncio = import("asyncio");
    for (long tries = 0; max_tries == 0 || tries < max_tries; ++tries) {
        double pause = 0;
        try {
            if (truthy(co_await attempt())) co_return nb::bool_(true);
            pause = failed(nullptr, tries + 1);
        } catch (nb::python_error& error) {
            if (must_pass(error)) throw;
            pause = failed(&error, tries + 1);
        }
        // A co_await may not stand in a catch handler, so the handler only sets the pause.
        co_await asyncio.attr("sleep")(pause);
    }
    co_return nb::bool_(false);
}

}  // namespace orvex::bridge
