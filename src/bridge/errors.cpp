#include "bridge/errors.hpp"

#include "bridge/bridge.hpp"
#include "bridge/os.hpp"
#include "core/common/cancelled.hpp"
#include "core/common/lasting.hpp"
#include "core/common/os_error.hpp"

namespace orvex::bridge {

namespace {

// The attributes that mark a cancellation, and an error no later try clears, on an instance.
constexpr const char* kCancellationMark = "_orvex_cancellation";
constexpr const char* kLastingMark = "_orvex_lasting";
// The interpreter-wide record that the translators are in place: each extension module holds
// its own copy of the bridge, while nanobind's list of translators is one for the process.
constexpr const char* kTranslatorsKey = "orvex.bridge.translators";

void translate(const std::exception_ptr& failure, void*) {
    // No C++ exception: the forced unwind of a thread the exit left behind has reached a native
    // function's catch-all, whose end would abort the process.
    if (!failure) park_thread();
    try {
        std::rethrow_exception(failure);
    } catch (const OsError& error) {
        try {
            raise_os_error(error);
        } catch (nb::python_error& raised) {
            raised.restore();
        }
    } catch (const Cancelled& error) {
        try {
            raise_instance(cancellation_error(error.what()));
        } catch (nb::python_error& raised) {
            raised.restore();
        }
    }
}

}  // namespace

void register_translators() {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!state) throw nb::python_error();
    PyObject* done = PyDict_GetItemString(state, kTranslatorsKey);  // borrowed
    if (done) return;
    nb::register_exception_translator(translate);
    if (PyDict_SetItemString(state, kTranslatorsKey, Py_True) != 0) throw nb::python_error();
}

nb::object cancellation_error(std::string_view message) {
    nb::object error = nb::borrow(PyExc_Exception)(text(message));
    if (PyObject_SetAttrString(error.ptr(), kCancellationMark, Py_True) != 0) throw nb::python_error();
    return error;
}

namespace {

// The instance's own attribute `mark` is True (a class attribute does not count).
bool marked(nb::handle error, const char* mark) {
    if (!error.is_valid() || !PyExceptionInstance_Check(error.ptr())) return false;
    PyObject* dict = PyObject_GenericGetDict(error.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    PyObject* value = PyDict_GetItemString(dict, mark);  // borrowed
    bool set = value == Py_True;
    Py_DECREF(dict);
    return set;
}

}  // namespace

bool is_cancellation(nb::handle error) { return marked(error, kCancellationMark); }

bool is_cancellation(const nb::python_error& error) { return is_cancellation(error.value()); }

bool must_pass(const nb::python_error& error) { return !error.matches(PyExc_Exception); }

void pass_interrupts() {
    try {
        throw;
    } catch (nb::python_error& error) {
        if (must_pass(error)) throw;
    } catch (...) {
    }
}

nb::object mark_lasting(nb::object error) {
    if (PyObject_SetAttrString(error.ptr(), kLastingMark, Py_True) != 0) throw nb::python_error();
    return error;
}

bool is_lasting(const nb::python_error& error) {
    if (marked(error.value(), kLastingMark)) return true;
    if (!error.matches(PyExc_OSError)) return false;
    nb::object code = nb::steal(PyObject_GetAttrString(error.value().ptr(), "errno"));
    if (!code.is_valid()) {
        PyErr_Clear();
        return false;
    }
    if (!PyLong_Check(code.ptr())) return false;
    long value = PyLong_AsLong(code.ptr());
    if (value == -1 && PyErr_Occurred()) PyErr_Clear();
    return lasting_file_error(static_cast<int>(value));
}

void raise_from(nb::handle error, nb::handle cause) {
    PyException_SetCause(error.ptr(), nb::borrow(cause).release().ptr());  // steals the cause
    raise_instance(nb::borrow(error));
}

std::string failure_cause(const nb::python_error& error) {
    nb::object shown = nb::steal(PyException_GetCause(error.value().ptr()));
    if (!shown.is_valid() || shown.is_none()) shown = nb::borrow(error.value());
    std::string text = str(shown);
    return text.empty() ? std::string(Py_TYPE(shown.ptr())->tp_name) : text;
}

}  // namespace orvex::bridge
