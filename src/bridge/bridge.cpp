/*
 * Turns CPython calls into C++ helpers that report failure by exception: when a call leaves
 * Python's error indicator set, the helper throws nb::python_error, which takes that error over.
 * Text for raised errors and log lines goes through shown_text, so a message with broken bytes
 * still arrives. Module state is looked up in the module on each use. The GIL scopes share
 * main_thread_ident, which note_main_thread has to record before finalization starts, because
 * GilAcquire then parks every thread whose ident differs from it.
 */
#include "bridge/bridge.hpp"

namespace orvex::bridge {

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    // CPython 3.13 made this call public; older versions have it only under the underscore name.
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

void GilRelease::restore(PyThreadState* saved) noexcept {
    take_gil([saved] { PyEval_RestoreThread(saved); });
}

namespace {
// Zero means not recorded yet. It is written once and afterwards only compared with the calling
// thread's ident.
unsigned long main_thread_ident = 0;
}

void note_main_thread() {
    if (main_thread_ident) return;
    // Until `threading` is loaded no other thread runs Python: the loading thread is the main one.
    nb::object threading = nb::steal(PyImport_GetModule(nb::str("threading").ptr()));
    // A module that is not loaded gives null without an error; the clear below also covers a
    // lookup that failed.
    if (!threading.is_valid()) {
        PyErr_Clear();
        main_thread_ident = PyThread_get_thread_ident();
        return;
    }
    // The ident is asked of `threading` and not taken from the current thread, since a worker
    // thread may be the one that loads the module.
    main_thread_ident = nb::cast<unsigned long>(threading.attr("main_thread")().attr("ident"));
}

// A native thread that asks for the GIL at the very end of finalization would find no
// interpreter left to make it a thread state: it looks first. The finalizing (main) thread
// may still take it.
GilAcquire::GilAcquire() noexcept {
    // Before PyGILState_Check too, which says yes to every thread once the interpreter is gone.
    if (finalizing() && PyThread_get_thread_ident() != main_thread_ident) park_thread();
    // With the GIL held, PyGILState_Ensure only counts one level deeper, and the destructor's
    // release undoes that level.
    if (PyGILState_Check()) {  // held already: nothing to wait for
        state_ = PyGILState_Ensure();
        return;
    }
    take_gil([this] { state_ = PyGILState_Ensure(); });
}

GilAcquire::~GilAcquire() {
    if (!PyGILState_Check()) park_thread();
    PyGILState_Release(state_);
}

nb::object import(const char* dotted) {
    // A loaded module comes from sys.modules (PyImport_GetModule still waits for one that
    // another thread is importing); the import system runs only for the first load.
    nb::str name(dotted);
    // Null has two meanings here: with an error set the lookup itself failed, without one the
    // module is simply not loaded yet.
    if (PyObject* loaded = PyImport_GetModule(name.ptr())) return nb::steal(loaded);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::module_::import_(dotted);
}

nb::object simple_namespace_type() {
    PyObject* implementation = PySys_GetObject("implementation");  // borrowed
    if (!implementation) raise(PyExc_RuntimeError, "lost sys.implementation");
    // Py_TYPE gives a borrowed reference, so borrow() adds the one that the caller will own.
    return nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(implementation)));
}

nb::object state(nb::handle module, const char* name) {
    PyObject* dict = PyModule_GetDict(module.ptr());  // borrowed
    // This lookup suppresses its own errors, so null is treated as a missing name. It reads the
    // dictionary directly, so a module-level `__getattr__` is not consulted.
    PyObject* value = PyDict_GetItemString(dict, name);  // borrowed
    if (!value) raise(PyExc_AttributeError, std::string("module has no attribute '") + name + "'");
    return nb::borrow(value);
}

void set_state(nb::handle module, const char* name, nb::handle value) {
    if (PyObject_SetAttrString(module.ptr(), name, value.ptr()) != 0) throw nb::python_error();
}

bool ModuleState::flag(const char* name) const { return truthy((*this)[name]); }

void ModuleState::set_flag(const char* name, bool value) const { set(name, value ? Py_True : Py_False); }

void ModuleState::info(std::string_view line) const { (*this)["log"].attr("info")(shown_text(line)); }

void ModuleState::error(std::string_view line) const { (*this)["log"].attr("error")(shown_text(line)); }

[[noreturn]] void raise_instance(nb::handle exc) {
    // Raised without a cause or context chain of our own making.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    // The python_error constructor fetches the current error, so the indicator must be set before
    // this line.
    throw nb::python_error();
}

[[noreturn]] void raise(const char* module, const char* cls, std::string_view message) {
    nb::object type = import(module).attr(cls);
    nb::object exc = type(shown_text(message));
    raise_instance(exc);
}

[[noreturn]] void raise(PyObject* type, std::string_view message) {
    nb::object text = shown_text(message);
    PyErr_SetObject(type, text.ptr());
    throw nb::python_error();
}

bool assertions_enabled() {
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    // When the flags cannot be read, assertions count as enabled.
    if (!flags) return true;
    PyObject* optimize = PyObject_GetAttrString(flags, "optimize");
    if (!optimize) {
        PyErr_Clear();
        return true;
    }
    long level = PyLong_AsLong(optimize);
    Py_DECREF(optimize);
    // Without -O the level is 0 and assertions run; -O gives 1 and -OO gives 2, and both turn them
    // off.
    return level <= 0;
}

void check(bool ok, std::string_view message) {
    // The condition is tested first, so the interpreter flags are looked up only for a check that
    // failed.
    if (!ok && assertions_enabled()) raise(PyExc_AssertionError, message);
}

std::string str(nb::handle value) {
    // An exact str is encoded without another conversion; anything else, str subclasses included,
    // goes through str(value) first. Encoding is strict: a lone surrogate raises
    // UnicodeEncodeError.
    if (PyUnicode_CheckExact(value.ptr())) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (!data) throw nb::python_error();
        return std::string(data, static_cast<size_t>(size));
    }
    nb::str text = nb::str(value);
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to `text`, so it is copied into the result before `text` goes away.
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string(data, static_cast<size_t>(size));
}

namespace {

std::string encoded(nb::handle value, const char* errors) {
    nb::object text = PyUnicode_Check(value.ptr()) ? nb::borrow(value) : nb::object(nb::str(value));
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", errors));
    if (!bytes.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

}  // namespace

std::string shown(nb::handle value) {
    return encoded(value, "backslashreplace");
}

nb::str shown_text(std::string_view message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "strict");
    if (text) return nb::steal<nb::str>(text);
    // Only undecodable bytes are retried below; another failure, such as lack of memory, is passed
    // on.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw nb::python_error();
    PyErr_Clear();
    nb::object escaped =
        nb::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "surrogateescape"));
    if (!escaped.is_valid()) throw nb::python_error();
    std::string shown_form = shown(escaped);
    return nb::str(shown_form.data(), shown_form.size());
}

std::string replaced(nb::handle value) {
    return encoded(value, "replace");
}

void write_stdout(std::string_view text) {
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    // sys.stdout may be missing or None, as in a process without a console; the text is then
    // dropped without an error.
    if (!out || out == Py_None) return;
    nb::handle(out).attr("write")(nb::str(text.data(), text.size()));
}

void write_stderr(nb::handle text) {
    PyObject* err = PySys_GetObject("stderr");  // borrowed
    if (!err || err == Py_None) return;
    nb::handle(err).attr("write")(text);
    nb::handle(err).attr("flush")();
}

void flush_stdout() {
    PyObject* out = PySys_GetObject("stdout");
    if (!out || out == Py_None) return;
    nb::handle(out).attr("flush")();
}

nb::object define_class(nb::module_& module, const char* name, std::initializer_list<Method> methods,
                        nb::handle base) {
    nb::dict ns;
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = nb::str(name);
    for (const Method& method : methods) {
        std::string key = method.name;
        std::string cls = name;
        size_t start = cls.find_first_not_of('_');
        // A class named only with underscores mangles nothing, as in Python.
        if (start != std::string::npos && key.size() > 2 && key.compare(0, 2, "__") == 0 &&
            key.compare(key.size() - 2, 2, "__") != 0) {
            // Leading underscores of the class name are left out: `__send` of class `_Foo` has
            // start 1 and becomes `_Foo__send`.
            key = std::string("_").append(cls, start).append(key);
        }
        // A native callable need not bind itself when it is found on an instance; the
        // instancemethod wrapper does so and passes the instance as first argument.
        PyObject* bound = PyInstanceMethod_New(method.callable.ptr());
        if (!bound) throw nb::python_error();
        ns[key.c_str()] = nb::steal(bound);
    }
    // With an empty tuple, type() makes the class derive from object.
    nb::tuple bases = base.is_valid() ? nb::make_tuple(base) : nb::tuple();
    nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type))(nb::str(name), bases, ns);
    module.attr(name) = cls;
    return cls;
}

nb::object default_event_loop() {
    nb::object asyncio = import("asyncio");
    try {
        nb::object loop = asyncio.attr("get_event_loop")();
        nb::object closed = loop.attr("is_closed")();
        int truth = PyObject_IsTrue(closed.ptr());
        if (truth < 0) throw nb::python_error();
        if (!truth) return loop;
    } catch (nb::python_error& error) {
        // asyncio reports a missing loop as RuntimeError, which leads to the new loop below, as a
        // closed loop does. Other errors leave.
        if (!error.matches(PyExc_RuntimeError)) throw;
    }
    nb::object loop = asyncio.attr("new_event_loop")();
    asyncio.attr("set_event_loop")(loop);
    return loop;
}

bool compare(nb::handle a, nb::handle c, int op) {
    // This call takes identity as equality before it asks the objects: a NaN compared with itself
    // by Py_EQ gives true, unlike the expression `a == a` in Python.
    int result = PyObject_RichCompareBool(a.ptr(), c.ptr(), op);
    if (result < 0) throw nb::python_error();
    return result == 1;
}

bool truthy(nb::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    return truth != 0;
}

}  // namespace orvex::bridge
