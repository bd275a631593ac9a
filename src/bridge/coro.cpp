/*
 * Makes a C++ coroutine frame a Python object that an event loop can await, send to, throw into
 * and close. make_coroutine hands the frame to the object, and its calls, direct or through the
 * `__await__` wrapper, meet in step(). The promise is the exchange point: await_suspend leaves the
 * awaited iterator there, step() drives that iterator and stores its value or error, and
 * await_resume takes this out inside the resumed body. References in the promise are owned and are
 * moved out with std::exchange. The state field keeps a running or finished frame from being
 * resumed.
 */
#include "bridge/coro.hpp"

#include <string>

namespace orvex::bridge {
namespace {

// How one advance ended. It mirrors CPython's PySendResult, which exists only from 3.10 on.
enum class Step { next, done, error };

// The exception currently set, as an instance carrying its traceback; clears the indicator.
PyObject* fetch_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    // The fetched triple may hold a class and a bare value; normalizing makes a real instance, to
    // which the traceback can be attached before the triple is given up.
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace) {
        PyException_SetTraceback(value, trace);
        Py_DECREF(trace);
    }
    Py_XDECREF(type);
    return value;
#endif
}

// Sets `error` (an exception instance, reference stolen) as the current exception.
void restore_error(PyObject* error) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(error);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error));
    // PyErr_Restore steals all three references: `error` is the caller's, the traceback getter
    // returns a new one, and the borrowed type needs this extra one.
    Py_INCREF(type);
    PyErr_Restore(type, error, PyException_GetTraceback(error));
#endif
}

// After an iterator stopped: its return value (new reference) from the pending StopIteration,
// or nullptr with another error left set.
PyObject* take_stop_value() {
    // An iterator may end by returning null with no error set, which counts as returning None.
    if (!PyErr_Occurred()) Py_RETURN_NONE;
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return nullptr;
    PyObject* stop = fetch_error();
    PyObject* value = PyObject_GetAttrString(stop, "value");
    Py_DECREF(stop);
    return value;
}

// Advances the awaited iterator by one value. For next and done `*out` receives a new reference,
// the yielded object or the return value; for error the Python error stays set.
Step iterator_send(PyObject* iterator, PyObject* value, PyObject** out) {
#if PY_VERSION_HEX >= 0x030A0000
    switch (PyIter_Send(iterator, value, out)) {
        case PYGEN_NEXT: return Step::next;
        case PYGEN_RETURN: return Step::done;
        default: return Step::error;
    }
#else
    // A plain iterator has no `send`, so None goes through tp_iternext; only another value needs
    // the method.
    if (value == Py_None && PyIter_Check(iterator))
        *out = Py_TYPE(iterator)->tp_iternext(iterator);
    else
        *out = PyObject_CallMethod(iterator, "send", "O", value);
    if (*out) return Step::next;
    *out = take_stop_value();
    return *out ? Step::done : Step::error;
#endif
}

// Sets StopIteration(value) as `return value` from a coroutine does (a tuple stays one value).
void set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    // The instance is built explicitly because PyErr_SetObject unpacks a tuple into constructor
    // arguments: (1, 2) would become StopIteration(1, 2), whose value is 1.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (!stop) return;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
}

// Turns a C++ exception into the current Python error with nanobind's own translation, by
// rethrowing it inside a bound function.
thread_local std::exception_ptr pending_failure;

// The bound function takes no arguments, so the exception reaches it through the thread-local
// slot. Calling it always throws inside nanobind's dispatcher, which leaves the translated error
// as the current one.
void set_error_from(std::exception_ptr failure) {
    static PyObject* rethrow = nb::cpp_function(
                                   [] {
                                       // Emptying the slot keeps the exception from living on in
                                       // it after the call.
                                       std::exception_ptr failure = std::exchange(pending_failure, nullptr);
                                       std::rethrow_exception(failure);
                                   },
                                   nb::name("rethrow"))
                                   .release()
                                   .ptr();  // kept for the life of the process
    pending_failure = std::move(failure);
    PyObject* result = PyObject_CallNoArgs(rethrow);
    Py_XDECREF(result);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "C++ coroutine failed without an error");
}

// A coroutine starts as created, alternates between running and suspended, and ends as finished,
// which it never leaves. The move from created to finished without running happens on close, on an
// early throw or in the finalizer.
enum class State : unsigned char { created, suspended, running, finished };

// Owns the frame and both name strings. PyObject_GC_New runs no C++ constructors, so
// make_coroutine must assign every field before the collector may see the object.
struct PyCoroutine {
    PyObject_HEAD
    Coroutine::handle_type frame;
    PyObject* name;
    PyObject* qualname;
    State state;
};

// Holds a strong reference to the coroutine and no progress of its own, so calls through the
// wrapper and direct calls advance the same frame.
struct PyWrapper {
    PyObject_HEAD
    PyObject* coroutine;
};

// Null until ensure_types has run; the references are then kept and not released.
PyTypeObject* coroutine_type = nullptr;
PyTypeObject* wrapper_type = nullptr;

void destroy_frame(PyCoroutine* self) {
    // The handle is emptied before the frame is destroyed. Destroying locals can run Python code
    // that comes back to this object, which then finds no frame, and a second call does nothing.
    if (self->frame) std::exchange(self->frame, {}).destroy();
}

// Runs the coroutine until it waits on the loop again (Step::next, *out = what to yield) or
// ends (Step::done, *out = its result; Step::error, exception set). `value` is the value sent
// (borrowed, may be null), `error` an exception to throw in (stolen, may be null).
Step step(PyCoroutine* self, PyObject* value, PyObject* error, PyObject** out) {
    *out = nullptr;
    PackageCall inside(PackageCall::CountOnly{});  // the loop drives it: the exit raises in its waits
    switch (self->state) {
        case State::running:
            // step() owns `error` on every path, so a refused call must drop it too.
            Py_XDECREF(error);
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return Step::error;
        case State::finished:
            // An exception thrown into a finished coroutine comes straight back to the caller;
            // only a send gets the reuse error.
            if (error) {
                restore_error(error);
            } else {
                PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            }
            return Step::error;
        case State::created:
            if (error) {  // thrown in before the first line: the body never runs
                self->state = State::finished;
                destroy_frame(self);
                restore_error(error);
                return Step::error;
            }
            if (value && value != Py_None) {
                // The state stays created, so a later send(None) can still start the body.
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                return Step::error;
            }
            break;
        case State::suspended:
            break;
    }
    // Set before any Python code runs, so a call that re-enters this coroutine meets the running
    // case above.
    self->state = State::running;
    Coroutine::promise_type& promise = self->frame.promise();
    // Each pass first settles the pending iterator, if there is one, then resumes the frame. If
    // the body awaits again, the next pass starts the new iterator at once; an awaitable that
    // finishes without yielding therefore never returns control to the event loop.
    for (;;) {
        if (PyObject* iterator = promise.iterator) {
            PyObject* result = nullptr;
            Step status;
            if (error) {
                if (PyErr_GivenExceptionMatches(error, PyExc_GeneratorExit)) {
                    // close(): close the awaited iterator first, then stop the frame.
                    PyObject* close = PyObject_GetAttrString(iterator, "close");
                    PyObject* closed = close ? PyObject_CallNoArgs(close) : nullptr;
                    Py_XDECREF(close);
                    if (closed) {
                        Py_DECREF(closed);
                    } else if (!close && PyErr_ExceptionMatches(PyExc_AttributeError)) {
                        // An iterator without a `close` method needs no closing, and the frame
                        // still gets the GeneratorExit.
                        PyErr_Clear();
                    } else {
                        // A failing close() replaces the GeneratorExit with its own error, which
                        // the frame then receives.
                        Py_DECREF(error);
                        error = fetch_error();
                    }
                    result = nullptr;
                    status = Step::error;
                    // The error is set again because the shared code below collects a failed
                    // step's exception from the indicator.
                    restore_error(error);
                } else {
                    PyObject* throw_ = PyObject_GetAttrString(iterator, "throw");
                    if (!throw_) {  // nothing to delegate to: the frame gets it
                        PyErr_Clear();
                        restore_error(error);
                        status = Step::error;
                    } else {
                        // The instance alone: an exception made in C++ may carry no traceback.
                        result = PyObject_CallOneArg(throw_, error);
                        Py_DECREF(throw_);
                        Py_DECREF(error);
                        if (result) {
                            status = Step::next;
                        } else {
                            // A null result has two meanings: StopIteration says that the iterator
                            // handled the exception and returned a value, and any other error goes
                            // on into the frame.
                            result = take_stop_value();
                            status = result ? Step::done : Step::error;
                        }
                    }
                }
                // Each branch above has given up the reference, by restore_error or by Py_DECREF,
                // so it must not be used in a later pass.
                error = nullptr;
            } else {
                status = iterator_send(iterator, value ? value : Py_None, &result);
            }
            // The sent value is meant for the first iterator only; one that the body awaits later
            // in this call starts with None.
            value = nullptr;
            if (status == Step::next) {
                // The iterator stays in the promise, so the next send or throw goes to it and not
                // to the frame. The caller owns the yielded object.
                self->state = State::suspended;
                *out = result;
                return Step::next;
            }
            // Cleared before the reference is dropped, since the drop can run Python code, and so
            // that after the resume a non-null pointer means a new await.
            promise.iterator = nullptr;
            Py_DECREF(iterator);
            if (status == Step::done) {
                // The promise takes over the reference, and await_resume hands it to the body as
                // the result of its co_await.
                promise.value = result;
            } else {
                promise.error = fetch_error();
            }
        } else if (error) {
            promise.error = error;
            error = nullptr;
        }
        // Runs the body up to its next co_await or its end. A stored error is raised inside this
        // call, at the co_await that was waiting.
        self->frame.resume();
        if (self->frame.done()) break;
        if (!promise.iterator) {
            // Only reachable if a frame suspends on something other than our awaiter.
            self->state = State::finished;
            destroy_frame(self);
            PyErr_SetString(PyExc_SystemError, "C++ coroutine suspended without an awaitable");
            return Step::error;
        }
    }
    self->state = State::finished;
    Step status;
    // A body that ended by an exception has left it in `failure`. Otherwise its result is handed
    // over, and a missing result becomes None.
    if (promise.failure) {
        set_error_from(std::exchange(promise.failure, nullptr));
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            // As Python does: a StopIteration leaking out of a coroutine would end its awaiter.
            PyObject* cause = fetch_error();
            PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
            PyObject* replaced = fetch_error();
            // PyException_SetCause steals `cause`, so no release follows.
            PyException_SetCause(replaced, cause);
            restore_error(replaced);
        }
        status = Step::error;
    } else {
        *out = promise.result ? std::exchange(promise.result, nullptr) : (Py_INCREF(Py_None), Py_None);
        status = Step::done;
    }
    // This must come last: the promise, with the failure and the result read above, lives inside
    // the frame.
    destroy_frame(self);
    return status;
}

// Turns an outcome into the return convention of send, throw and `__next__`: a yielded object is
// returned, while a finished coroutine gives null with StopIteration carrying the result. Consumes
// `out` when done.
PyObject* send_result(Step status, PyObject* out) {
    if (status == Step::next) return out;
    if (status == Step::done) {
        set_stop_iteration(out);
        Py_DECREF(out);
    }
    return nullptr;
}

// throw(type[, value[, traceback]]) or throw(instance): the exception instance, or nullptr.
PyObject* exception_from(PyObject* type, PyObject* value, PyObject* trace) {
    // None for the traceback counts as not given.
    if (trace == Py_None) trace = nullptr;
    if (trace && !PyTraceBack_Check(trace)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* error;
    if (PyExceptionInstance_Check(type)) {
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        Py_INCREF(type);
        error = type;
    } else if (PyExceptionClass_Check(type)) {
        // Setting and fetching the error lets CPython build the instance: None calls the class
        // without arguments, and a tuple is spread, so ValueError with ("a", 1) becomes
        // ValueError("a", 1).
        PyErr_SetObject(type, value ? value : Py_None);
        error = fetch_error();
        if (!PyObject_IsInstance(error, type)) {  // the class's constructor returned something else
            Py_DECREF(error);
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException", type);
            return nullptr;
        }
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    // Replaces a traceback that the instance already carries.
    if (trace) PyException_SetTraceback(error, trace);
    return error;
}

PyObject* coroutine_send(PyObject* self, PyObject* value) {
    PyObject* out;
    Step status = step(reinterpret_cast<PyCoroutine*>(self), value, nullptr, &out);
    return send_result(status, out);
}

PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    // The new exception reference passes to step(), which consumes it even when it refuses the
    // call.
    PyObject* error = exception_from(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (!error) return nullptr;
    PyObject* out;
    Step status = step(reinterpret_cast<PyCoroutine*>(self), nullptr, error, &out);
    return send_result(status, out);
}

PyObject* coroutine_close(PyObject* self, PyObject*) {
    auto* coroutine = reinterpret_cast<PyCoroutine*>(self);
    // A body that never started has nothing to clean up, so no exception is thrown in. Marking it
    // finished also keeps the finalizer from warning that it was never awaited.
    if (coroutine->state == State::created) {
        coroutine->state = State::finished;
        destroy_frame(coroutine);
        Py_RETURN_NONE;
    }
    if (coroutine->state == State::finished) Py_RETURN_NONE;
    // A coroutine that is running gets this far too, and step() refuses it with ValueError.
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject* out;
    Step status = step(coroutine, nullptr, exit, &out);
    // The body, or what it awaits, caught GeneratorExit and yielded again. The coroutine stays
    // suspended.
    if (status == Step::next) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    // The body caught GeneratorExit and returned normally; close() discards its result.
    if (status == Step::done) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    // These two are the expected end of a closed coroutine; any other exception raised during
    // cleanup reaches the caller.
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject* coroutine_await(PyObject* self) {
    auto* wrapper = PyObject_GC_New(PyWrapper, wrapper_type);
    if (!wrapper) return nullptr;
    Py_INCREF(self);
    wrapper->coroutine = self;
    // Tracking comes after the field is set, because the collector may visit a tracked object at
    // once.
    PyObject_GC_Track(wrapper);
    return reinterpret_cast<PyObject*>(wrapper);
}

#if PY_VERSION_HEX >= 0x030A0000
// Gives the return value through `out` directly, so an awaiter that uses PyIter_Send needs no
// StopIteration for it.
PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** out) {
    switch (step(reinterpret_cast<PyCoroutine*>(self), value, nullptr, out)) {
        case Step::next: return PYGEN_NEXT;
        case Step::done: return PYGEN_RETURN;
        default: return PYGEN_ERROR;
    }
}
#endif

void coroutine_finalize(PyObject* self) {
    auto* coroutine = reinterpret_cast<PyCoroutine*>(self);
    if (coroutine->state != State::created && coroutine->state != State::suspended) return;
    // An object can be dropped while another error is pending. That error is set aside so the code
    // below starts clean, and is restored at the end.
    PyObject* saved = PyErr_Occurred() ? fetch_error() : nullptr;
    if (coroutine->state == State::created) {
        coroutine->state = State::finished;
        // A negative result means that the warning was turned into an exception by the filters. A
        // finalizer cannot raise, so it is reported as unraisable.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", coroutine->qualname) < 0)
            PyErr_WriteUnraisable(self);
        destroy_frame(coroutine);
    } else {
        // Closing throws GeneratorExit into the suspended body, so its handlers and destructors
        // run before the memory goes.
        PyObject* closed = coroutine_close(self, nullptr);
        if (closed) {
            Py_DECREF(closed);
        } else {
            PyErr_WriteUnraisable(self);
        }
    }
    if (saved) restore_error(saved);
}

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* coroutine = reinterpret_cast<PyCoroutine*>(self);
    // An instance of a heap type owns a reference to its type, which the collector has to count.
    Py_VISIT(Py_TYPE(self));
    if (coroutine->frame) {
        Coroutine::promise_type& promise = coroutine->frame.promise();
        Py_VISIT(promise.iterator);
        Py_VISIT(promise.value);
        Py_VISIT(promise.error);
        Py_VISIT(promise.result);
        // The collector cannot look into a C++ frame. Of the references held by the body, it
        // learns only of those listed in `held`; a cycle through another local looks referenced
        // from outside and is not collected.
        for (size_t i = 0; i < promise.held_count; ++i) Py_VISIT(promise.held[i]->ptr());
    }
    return 0;
}

// Garbage in a cycle: the frame goes (its finalizer has already had the chance to close it),
// and with it every reference it holds.
int coroutine_clear(PyObject* self) {
    auto* coroutine = reinterpret_cast<PyCoroutine*>(self);
    // A running frame is still on the call stack and must not be destroyed beneath itself.
    if (coroutine->frame && coroutine->state != State::running) {
        coroutine->state = State::finished;
        destroy_frame(coroutine);
    }
    return 0;
}

void coroutine_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    auto* coroutine = reinterpret_cast<PyCoroutine*>(self);
    // The frame is usually gone by now, but a body that ignored GeneratorExit is still suspended
    // with its frame alive, and this ends it.
    destroy_frame(coroutine);
    Py_CLEAR(coroutine->name);
    Py_CLEAR(coroutine->qualname);
    // The type is read before the memory is freed, and its reference is dropped last.
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject* coroutine_repr(PyObject* self) {
    auto* coroutine = reinterpret_cast<PyCoroutine*>(self);
    return PyUnicode_FromFormat("<coroutine object %S at %p>", coroutine->qualname, self);
}

PyObject* get_name(PyObject* self, void*) {
    PyObject* name = reinterpret_cast<PyCoroutine*>(self)->name;
    Py_INCREF(name);
    return name;
}

PyObject* get_qualname(PyObject* self, void*) {
    PyObject* name = reinterpret_cast<PyCoroutine*>(self)->qualname;
    Py_INCREF(name);
    return name;
}

PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<PyCoroutine*>(self)->state == State::running);
}

// coroutine_throw takes an argument array and a count, unlike a plain PyCFunction, hence the cast
// through a generic function pointer. METH_FASTCALL makes the interpreter call it with its real
// signature.
PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)), METH_FASTCALL, nullptr},
    {"close", coroutine_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Null setters make these attributes read-only.
PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The iterator `__await__` returns: each call goes to the coroutine.
PyObject* wrapper_next(PyObject* self) {
    PyObject* out;
    // `next()` on the wrapper is the same as sending None.
    Step status = step(reinterpret_cast<PyCoroutine*>(reinterpret_cast<PyWrapper*>(self)->coroutine), Py_None,
                       nullptr, &out);
    return send_result(status, out);
}

PyObject* wrapper_send(PyObject* self, PyObject* value) {
    return coroutine_send(reinterpret_cast<PyWrapper*>(self)->coroutine, value);
}

PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coroutine_throw(reinterpret_cast<PyWrapper*>(self)->coroutine, args, nargs);
}

PyObject* wrapper_close(PyObject* self, PyObject*) {
    return coroutine_close(reinterpret_cast<PyWrapper*>(self)->coroutine, nullptr);
}

#if PY_VERSION_HEX >= 0x030A0000
PySendResult wrapper_am_send(PyObject* self, PyObject* value, PyObject** out) {
    return coroutine_am_send(reinterpret_cast<PyWrapper*>(self)->coroutine, value, out);
}
#endif

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<PyWrapper*>(self)->coroutine);
    return 0;
}

int wrapper_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<PyWrapper*>(self)->coroutine);
    return 0;
}

void wrapper_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    // This may be the last reference to the coroutine, whose finalizer then runs from here.
    Py_CLEAR(reinterpret_cast<PyWrapper*>(self)->coroutine);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// There is no tp_iter or tp_iternext, so a coroutine can be awaited but not looped over; iteration
// belongs to the wrapper that am_await returns.
PyType_Slot coroutine_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_getset, coroutine_getset},
    {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
#if PY_VERSION_HEX >= 0x030A0000
    {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
#endif
    {0, nullptr},
};

// The iternext slot makes the wrapper pass PyIter_Check, which await_iterator demands of what
// am_await returns.
PyType_Slot wrapper_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(wrapper_next)},
    {Py_tp_methods, wrapper_methods},
#if PY_VERSION_HEX >= 0x030A0000
    {Py_am_send, reinterpret_cast<void*>(wrapper_am_send)},
#endif
    {0, nullptr},
};

#ifdef Py_TPFLAGS_HAVE_AM_SEND
// CPython looks at the am_send slot only in types that carry this flag.
constexpr unsigned long type_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_AM_SEND;
#else
constexpr unsigned long type_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
#endif
PyType_Spec coroutine_spec = {"orvex.coroutine", sizeof(PyCoroutine), 0, type_flags, coroutine_slots};
PyType_Spec wrapper_spec = {"orvex.coroutine_wrapper", sizeof(PyWrapper), 0, type_flags, wrapper_slots};

// The two types, made once per extension module that uses coroutines.
void ensure_types() {
    // coroutine_type is assigned last, so a non-null value means that both types exist; if a step
    // below throws, the next call starts over.
    if (coroutine_type) return;
    nb::object wrapper = nb::steal(PyType_FromSpec(&wrapper_spec));
    if (!wrapper.is_valid()) throw nb::python_error();
    nb::object coroutine = nb::steal(PyType_FromSpec(&coroutine_spec));
    if (!coroutine.is_valid()) throw nb::python_error();
    // asyncio.iscoroutine() and isinstance(x, Coroutine) both look at the ABC.
    import("collections.abc").attr("Coroutine").attr("register")(coroutine);
    wrapper_type = reinterpret_cast<PyTypeObject*>(wrapper.release().ptr());
    coroutine_type = reinterpret_cast<PyTypeObject*>(coroutine.release().ptr());
}

bool is_iterable_coroutine(PyObject* object) {
    // A generator made by @types.coroutine may be awaited directly.
    if (!PyGen_CheckExact(object)) return false;
    // types.coroutine marks a generator function by setting this flag on its code object, so an
    // ordinary generator is told apart here.
    nb::object flags = nb::handle(object).attr("gi_code").attr("co_flags");
    return (nb::cast<long>(flags) & CO_ITERABLE_COROUTINE) != 0;
}

}  // namespace

nb::object thrown_exception(nb::handle type, nb::handle value, nb::handle traceback) {
    // A handle that was not given becomes null, which exception_from reads as an absent argument.
    PyObject* error = exception_from(type.ptr(), value.is_valid() ? value.ptr() : nullptr,
                                     traceback.is_valid() ? traceback.ptr() : nullptr);
    if (!error) throw nb::python_error();
    return nb::steal(error);
}

// Drops whatever was not taken out, for instance the iterator of a coroutine destroyed while it
// waits. It runs as part of destroying the frame, so the GIL must be held then.
Coroutine::promise_type::~promise_type() {
    Py_XDECREF(iterator);
    Py_XDECREF(value);
    Py_XDECREF(error);
    Py_XDECREF(result);
}

void Coroutine::Awaiter::await_suspend(std::coroutine_handle<>) noexcept {
    // Ownership of the iterator moves to the promise. Control returns to step(), which finds it
    // there and drives it.
    promise->iterator = std::exchange(iterator, nullptr);
}

nb::object Coroutine::Awaiter::await_resume() {
    // Raises the failure of the awaited object at the co_await itself, so the body can catch it
    // with an ordinary catch block.
    if (PyObject* error = std::exchange(promise->error, nullptr)) {
        restore_error(error);
        throw nb::python_error();
    }
    PyObject* value = std::exchange(promise->value, nullptr);
    return value ? nb::steal(value) : nb::none();
}

Coroutine::Awaiter Coroutine::promise_type::await_transform(nb::handle awaitable) {
    // The iterator is obtained before the frame suspends, so an object that cannot be awaited
    // fails right at the co_await expression.
    return Awaiter(this, await_iterator(awaitable).release().ptr());
}

Coroutine::Awaiter Coroutine::promise_type::await_transform(Coroutine&& inner) {
    // The inner coroutine becomes a Python object and is awaited like any other. The local
    // reference may go at the end, as the wrapper made by am_await holds its own.
    nb::object object = make_coroutine(std::move(inner), "<C++ coroutine>");
    return await_transform(object);
}

nb::object await_iterator(nb::handle awaitable) {
    PyObject* object = awaitable.ptr();
    // These objects accept send and throw themselves, so they serve as their own iterator.
    if (PyCoro_CheckExact(object) || is_iterable_coroutine(object)) return nb::borrow(awaitable);
    PyAsyncMethods* methods = Py_TYPE(object)->tp_as_async;
    if (!methods || !methods->am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(object)->tp_name);
        throw nb::python_error();
    }
    nb::object iterator = nb::steal(methods->am_await(object));
    if (!iterator.is_valid()) throw nb::python_error();
    // Python's await refuses such a result too: `__await__` has to return a plain iterator.
    if (PyCoro_CheckExact(iterator.ptr()) || is_iterable_coroutine(iterator.ptr())) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        throw nb::python_error();
    }
    if (!PyIter_Check(iterator.ptr())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(iterator.ptr())->tp_name);
        throw nb::python_error();
    }
    return iterator;
}

nb::object make_coroutine(Coroutine&& coroutine, const char* name, const char* qualname) {
    ensure_types();
    // Both strings are made before the object is allocated, because making them can throw. After
    // the allocation check nothing fails, so no half-filled object is ever released.
    nb::object name_text = nb::str(name);
    nb::object qualname_text = nb::str(qualname ? qualname : name);
    auto* self = PyObject_GC_New(PyCoroutine, coroutine_type);
    if (!self) throw nb::python_error();
    // From here the Python object is the owner that destroys the frame.
    self->frame = coroutine.release();
    self->name = name_text.release().ptr();
    self->qualname = qualname_text.release().ptr();
    self->state = State::created;
    // Tracked last, once every field that traverse reads has a value.
    PyObject_GC_Track(self);
    return nb::steal(reinterpret_cast<PyObject*>(self));
}

}  // namespace orvex::bridge
