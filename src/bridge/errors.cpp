#include "bridge/errors.hpp"

#include "bridge/bridge.hpp"
#include "bridge/os.hpp"
#include "core/common/cancelled.hpp"
#include "core/common/os_error.hpp"

namespace orvex::bridge {

namespace {

// The attribute that marks a cancellation on its Exception instance.
constexpr const char* kCancellationMark = "_orvex_cancellation";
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

bool is_cancellation(nb::handle error) {
    if (!error.is_valid() || !PyExceptionInstance_Check(error.ptr())) return false;
    PyObject* mark = nullptr;
    PyObject* dict = PyObject_GenericGetDict(error.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    mark = PyDict_GetItemString(dict, kCancellationMark);  // borrowed
    bool marked = mark == Py_True;
    Py_DECREF(dict);
    return marked;
}

bool is_cancellation(const nb::python_error& error) { return is_cancellation(error.value()); }

}  // namespace orvex::bridge
