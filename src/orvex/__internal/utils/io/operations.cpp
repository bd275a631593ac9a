// orvex.__internal.utils.io.operations: file and data operations and the console prompt.
#include "bridge/bridge.hpp"
#include "bridge/errors.hpp"
#include "bridge/json.hpp"
#include "bridge/os.hpp"

#include "core/cli/prompt.hpp"
#include "core/common/float_text.hpp"
#include "core/fs/archive.hpp"
#include "core/fs/files.hpp"
#include "core/fs/shelf_store.hpp"
#include "core/fs/text.hpp"
#include "core/fs/yaml.hpp"

#include <datetime.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace b = orvex::bridge;
namespace cli = orvex::cli;
namespace fs = orvex::fs;
namespace yaml = orvex::fs::yaml;

namespace {

// ---------------------------------------------------------------------------------------------
// The console prompt

nb::object sys_stream(const char* name) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (!stream || stream == Py_None) b::raise(PyExc_RuntimeError, std::string("lost sys.") + name);
    return nb::borrow(stream);
}

void write_flush(nb::handle stream, std::string_view text) {
    stream.attr("write")(nb::str(text.data(), text.size()));
    stream.attr("flush")();
}

[[noreturn]] void raise_eof() {
    b::raise(PyExc_EOFError, "EOF when reading a line");
}

// One line from a Python text stream, without its line feed; EOFError at the end of input.
// The line stays the stream's text, surrogate escapes included.
nb::object read_stream_line(nb::handle stream) {
    nb::object line = nb::str(stream.attr("readline")());
    Py_ssize_t size = PyUnicode_GetLength(line.ptr());
    if (size < 0) throw nb::python_error();
    if (size == 0) raise_eof();
    if (PyUnicode_ReadChar(line.ptr(), size - 1) != '\n') return line;
    PyObject* head = PyUnicode_Substring(line.ptr(), 0, size - 1);
    if (!head) throw nb::python_error();
    return nb::steal(head);
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// A line typed on the terminal, read in short slices so that Ctrl-C is seen promptly.
std::string read_terminal_line(int fd) {
    std::string line;
    for (;;) {
        cli::ReadStatus status = b::without_gil([&] { return cli::read_line_step(fd, line, 50); });
        switch (status) {
            case cli::ReadStatus::Line:
                return line;
            case cli::ReadStatus::End:
                if (line.empty()) raise_eof();
                return line;
            case cli::ReadStatus::Failed:
                PyErr_SetFromErrno(PyExc_OSError);
                throw nb::python_error();
            case cli::ReadStatus::Pending:
                b::check_signals();
                break;
        }
    }
}

// The encoding the interpreter reads its standard input with (its UTF-8 mode included); the
// preferred locale encoding when there is no standard input stream.
std::string input_encoding() {
    PyObject* in = PySys_GetObject("stdin");  // borrowed
    if (in && in != Py_None) {
        nb::object encoding = nb::steal(PyObject_GetAttrString(in, "encoding"));
        if (encoding.is_valid() && PyUnicode_Check(encoding.ptr())) return b::str(encoding);
        PyErr_Clear();
    }
    return b::str(b::import("locale").attr("getpreferredencoding")(false));
}

// A password that is not text in the input encoding is refused; the report shows nothing of it
// (a decoding error would name the offending bytes).
[[noreturn]] void refuse_password(const std::string& encoding) {
    b::raise(PyExc_UnicodeError, "the password is not valid " + encoding + " text");
}

// The typed bytes of a password as text, decoded strictly as the interpreter decodes its input.
nb::object decode_password(const std::string& raw) {
    std::string encoding = input_encoding();
    PyObject* value = PyUnicode_Decode(raw.data(), static_cast<Py_ssize_t>(raw.size()), encoding.c_str(), "strict");
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw nb::python_error();
        PyErr_Clear();
        refuse_password(encoding);
    }
    return nb::steal(value);
}

// A password line read through a text stream: its decoding error, or a byte the stream's error
// handler kept as a surrogate escape, is refused the same way.
nb::object read_stream_password(nb::handle stream) {
    std::string encoding = input_encoding();
    nb::object line;
    try {
        line = read_stream_line(stream);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_UnicodeDecodeError)) throw;
        refuse_password(encoding);
    }
    nb::object strict = nb::steal(PyUnicode_AsEncodedString(line.ptr(), encoding.c_str(), "strict"));
    if (!strict.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
        PyErr_Clear();
        refuse_password(encoding);
    }
    return line;
}

// The answer typed without echo: on the controlling terminal when there is one, else on the
// standard input when that is a terminal, else read visibly after a warning.
nb::object read_password(const std::string& prompt) {
    b::flush_stdout();
    Fd tty{open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (tty.fd >= 0) {
        cli::EchoOff quiet(tty.fd);
        if (quiet.active()) {
            cli::write_all(tty.fd, prompt);
            std::string line = read_terminal_line(tty.fd);  // echo comes back on every way out
            if (!quiet.restore()) {
                PyErr_SetFromErrno(PyExc_OSError);
                throw nb::python_error();
            }
            cli::write_all(tty.fd, "\n");  // the line end the terminal did not echo
            return decode_password(line);
        }
    } else {
        nb::object input = sys_stream("stdin");
        int fd = -1;
        try {
            fd = nb::cast<int>(input.attr("fileno")());
        } catch (nb::python_error& error) {
            if (b::must_pass(error)) throw;
            fd = -1;  // no file behind the stream: read it visibly below
        }
        if (fd >= 0) {
            cli::EchoOff quiet(fd);
            if (quiet.active()) {
                nb::object stream = sys_stream("stderr");
                write_flush(stream, prompt);
                nb::object line = read_stream_password(input);
                quiet.restore();
                write_flush(stream, "\n");
                return line;
            }
        }
    }
    nb::object stream = sys_stream("stderr");
    write_flush(stream, "Warning: Password input may be echoed.\n");
    write_flush(stream, prompt);
    nb::object line = read_stream_password(sys_stream("stdin"));
    write_flush(stream, "\n");
    return line;
}


// ---------------------------------------------------------------------------------------------
// Guarded steps

constexpr const char* kErrors = "orvex.__internal.utils.io.exceptions";

// Runs one step; any failure becomes `cls(message)`, raised on its own (the failure is neither
// its cause nor part of its text). Ctrl-C (and every error that is no Exception) leaves as it
// is, also one that arrived while a native step ran.
template <class Step, class Message>
void guarded(const char* cls, Message&& message, Step&& step) {
    try {
        step();
        b::check_signals();
        return;
    } catch (...) {
        b::pass_interrupts();
        // Whatever else it was: the error class below is the one report.
    }
    std::string text = message();
    b::raise(kErrors, cls, text);
}

// A long native step (GIL released) that a Ctrl-C may stop between its entries.
template <class F>
void native(F&& f) {
    b::SignalPoll signals;
    fs::Poll poll = [&signals] { signals(); };
    b::without_gil([&] { f(poll); });
}

// Unguarded operations report the platform's own error kinds.
template <class F>
auto platform_errors(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const orvex::OsError& e) {
        b::raise_os_error(e);
    } catch (const fs::UnknownArchiveKind& e) {
        b::raise(PyExc_ValueError, e.what());
    } catch (const fs::ArchiveError& e) {
        b::raise(PyExc_OSError, e.what());
    } catch (const fs::StoreError& e) {
        if (e.code() > 0) b::raise_os_error(e.code(), e.path());
        b::raise(PyExc_OSError, e.what());
    }
}

// A path as a message shows it.
std::string text_of(nb::handle a) { return b::shown(a); }

// ---------------------------------------------------------------------------------------------
// JSON files

void save_json(nb::handle path, nb::handle data) {
    fs::OutputFile file(b::fs_path(path));
    try {
        // The text json.dump(data, f, indent=4) writes, streamed into the file as it is made;
        // a long write can be interrupted between pieces.
        b::JsonDrain drain{fs::OutputFile::flush_at, [&](std::string&) {
                               file.flush_if_full();
                               b::check_signals();
                           }};
        b::json_dump(data, b::JsonOptions{4}, file.buffer(), drain);
        b::without_gil([&] { file.close(); });
    } catch (...) {
        file.discard();
        throw;
    }
}

nb::object load_json(nb::handle path) {
    std::string name = b::fs_path(path);
    fs::FileBytes text;
    b::without_gil([&] { text = fs::read_file_bytes(name); });
    return b::json_loads(text.view());
}

// ---------------------------------------------------------------------------------------------
// YAML files

// The datetime C API, taken when a date or time is first read or written: loading this module
// does not import datetime.
void import_datetime() {
    if (PyDateTimeAPI) return;
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
}

class YamlToPython {
public:
    nb::object convert(const yaml::Node* node) {
        auto found = done_.find(node);
        if (found != done_.end()) return found->second;
        switch (node->kind) {
            case yaml::Node::Kind::Null: return nb::none();
            case yaml::Node::Kind::Bool: return nb::bool_(node->boolean);
            case yaml::Node::Kind::Str: return nb::str(node->text.data(), node->text.size());
            case yaml::Node::Kind::Float: return nb::float_(node->number);
            case yaml::Node::Kind::Int: {
                nb::object value = nb::steal(PyLong_FromString(node->text.c_str(), nullptr, 0));
                if (!value.is_valid()) throw nb::python_error();
                return value;
            }
            case yaml::Node::Kind::Timestamp: return timestamp(node->timestamp);
            case yaml::Node::Kind::Seq: {
                nb::list list;
                done_.emplace(node, list);  // before the items: a list may hold itself
                for (const yaml::Node* item : node->items) list.append(convert(item));
                return std::move(list);
            }
            case yaml::Node::Kind::Map: {
                nb::dict dict;
                done_.emplace(node, dict);
                for (const auto& [key, value] : node->pairs) {
                    nb::object k = convert(key);
                    nb::object v = convert(value);
                    if (PyDict_SetItem(dict.ptr(), k.ptr(), v.ptr()) != 0) throw nb::python_error();
                }
                return std::move(dict);
            }
        }
        return nb::none();
    }

private:
    static nb::object timestamp(const yaml::Timestamp& t) {
        import_datetime();
        if (!t.has_time) {
            PyObject* date = PyDate_FromDate(t.year, t.month, t.day);
            if (!date) throw nb::python_error();
            return nb::steal(date);
        }
        nb::object zone = nb::none();
        if (t.zone == yaml::Timestamp::Zone::Utc) {
            zone = nb::borrow(PyDateTime_TimeZone_UTC);
        } else if (t.zone == yaml::Timestamp::Zone::Offset) {
            nb::object delta = nb::steal(PyDelta_FromDSU(0, t.offset_minutes * 60, 0));
            if (!delta.is_valid()) throw nb::python_error();
            zone = nb::steal(PyTimeZone_FromOffset(delta.ptr()));
            if (!zone.is_valid()) throw nb::python_error();
        }
        PyObject* value = PyDateTimeAPI->DateTime_FromDateAndTime(t.year, t.month, t.day, t.hour, t.minute, t.second,
                                                                 t.microsecond, zone.ptr(), PyDateTimeAPI->DateTimeType);
        if (!value) throw nb::python_error();
        return nb::steal(value);
    }

    std::unordered_map<const yaml::Node*, nb::object> done_;
};

nb::object load_yaml(nb::handle path) {
    std::string name = b::fs_path(path);
    yaml::Document doc;
    b::without_gil([&] { doc = yaml::load(fs::read_text_file(name)); });
    if (!doc.root) return nb::none();
    return YamlToPython().convert(doc.root);
}

// Plain data to YAML: maps with their keys sorted (insertion order when the keys cannot be
// compared), lists and tuples as sequences, dates and times in ISO form.
class PythonToYaml {
public:
    explicit PythonToYaml(yaml::Writer& writer) : w_(writer) {}

    void value(nb::handle v) {
        PyObject* o = v.ptr();
        if (o == Py_None) return w_.null();
        if (PyBool_Check(o)) return w_.boolean(o == Py_True);
        if (PyLong_Check(o)) {
            nb::object digits = nb::steal(PyLong_Type.tp_repr(o));
            if (!digits.is_valid()) throw nb::python_error();
            return w_.plain(b::str(digits));
        }
        if (PyFloat_Check(o)) return w_.real(orvex::float_repr(PyFloat_AS_DOUBLE(o)));
        if (PyUnicode_Check(o)) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(o, &size);
            if (!data) throw nb::python_error();
            return w_.string(std::string_view(data, static_cast<size_t>(size)));
        }
        bool dict = PyDict_Check(o);
        if (!dict && !PyList_Check(o) && !PyTuple_Check(o)) {
            import_datetime();  // dates and times are all that is left (none is also a container)
            if (PyDateTime_Check(o)) return w_.plain(b::str(v.attr("isoformat")(" ")));
            if (PyDate_Check(o)) return w_.plain(b::str(v.attr("isoformat")()));
            b::raise(PyExc_TypeError, "cannot represent an object: " + b::str(nb::repr(v)));
        }
        for (PyObject* open : open_)
            if (open == o) b::raise(PyExc_ValueError, "a value that holds itself cannot be written");
        if (Py_EnterRecursiveCall(" while writing YAML")) throw nb::python_error();
        open_.push_back(o);
        try {
            dict ? map(v) : seq(v);
        }
        catch (...) {
            open_.pop_back();
            Py_LeaveRecursiveCall();
            throw;
        }
        open_.pop_back();
        Py_LeaveRecursiveCall();
    }

private:
    void map(nb::handle v) {
        nb::list keys = nb::steal<nb::list>(PyDict_Keys(v.ptr()));
        if (!keys.is_valid()) throw nb::python_error();
        if (PyList_Sort(keys.ptr()) != 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
            keys = nb::steal<nb::list>(PyDict_Keys(v.ptr()));
        }
        w_.begin_map();
        for (nb::handle key : keys) {
            value(key);
            PyObject* item = PyDict_GetItemWithError(v.ptr(), key.ptr());
            if (!item) {
                if (!PyErr_Occurred()) b::raise(PyExc_RuntimeError, "dictionary changed during writing");
                throw nb::python_error();
            }
            value(nb::borrow(item));
        }
        w_.end_map();
    }

    void seq(nb::handle v) {
        nb::object items = nb::steal(PySequence_Fast(v.ptr(), "a sequence"));
        if (!items.is_valid()) throw nb::python_error();
        w_.begin_seq();
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i)
            value(nb::borrow(PySequence_Fast_ITEMS(items.ptr())[i]));
        w_.end_seq();
    }

    yaml::Writer& w_;
    std::vector<PyObject*> open_;
};

// Opens the file first, then produces the text: a value that cannot be converted leaves the
// file empty.
template <class Produce>
void save_text(nb::handle path, Produce&& produce) {
    fs::OutputFile file(b::fs_path(path));
    try {
        std::string text = produce();
        b::without_gil([&] {
            file.append(text);
            file.close();
        });
    } catch (...) {
        file.discard();
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// The shelf: a persistent map from text keys to JSON values, with every value read or stored
// kept in memory until sync() or close() writes them all back.

std::string_view key_text(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) b::raise(PyExc_TypeError, "shelf keys must be str, not " + b::str(nb::type_name(key.type())));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string_view(data, static_cast<size_t>(size));
}

// A value is stored only when it reads back equal: str keys only, no tuples.
std::string shelf_text(nb::handle value) {
    b::JsonOptions options;
    options.exact = true;
    return b::json_dumps(value, options);
}

class Shelf {
public:
    explicit Shelf(std::string path) : store_(std::make_unique<fs::ShelfStore>(path)) {}
    ~Shelf() {
        if (!store_) return;
        b::in_finalizer("closing a shelf", [&] { sync(); });
        store_.reset();
    }

    nb::object get_item(nb::handle key) {
        std::string_view text = key_text(key);
        fs::ShelfStore& s = store();
        if (PyObject* cached = PyDict_GetItemWithError(cache_.ptr(), key.ptr())) return nb::borrow(cached);
        if (PyErr_Occurred()) throw nb::python_error();
        std::optional<std::string> stored = platform_errors([&] { return s.get(text); });
        if (!stored) {
            PyErr_SetObject(PyExc_KeyError, key.ptr());
            throw nb::python_error();
        }
        nb::object value = b::json_loads(std::string_view(*stored));
        cache_[key] = value;
        return value;
    }

    void set_item(nb::handle key, nb::handle value) {
        std::string_view text = key_text(key);
        fs::ShelfStore& s = store();
        std::string encoded = shelf_text(value);  // refused here, before anything is kept
        platform_errors([&] { s.put(text, encoded); });
        cache_[key] = value;
    }

    void del_item(nb::handle key) {
        std::string_view text = key_text(key);
        fs::ShelfStore& s = store();
        bool erased = platform_errors([&] { return s.erase(text); });
        if (PyDict_DelItem(cache_.ptr(), key.ptr()) != 0) PyErr_Clear();
        if (!erased) {
            PyErr_SetObject(PyExc_KeyError, key.ptr());
            throw nb::python_error();
        }
    }

    bool contains(nb::handle key) {
        fs::ShelfStore& s = store();
        if (!PyUnicode_Check(key.ptr())) return false;
        std::string_view text = key_text(key);
        return platform_errors([&] { return s.contains(text); });
    }

    nb::object get(nb::handle key, nb::handle fallback) {
        if (!contains(key)) return nb::borrow(fallback);
        return get_item(key);
    }

    nb::list keys() {
        fs::ShelfStore& s = store();
        nb::list result;
        for (const std::string& key : platform_errors([&] { return s.keys(); }))
            result.append(nb::str(key.data(), key.size()));
        return result;
    }

    long long size() {
        fs::ShelfStore& s = store();
        return platform_errors([&] { return s.size(); });
    }

    void sync() {
        fs::ShelfStore& s = store();
        if (PyDict_GET_SIZE(cache_.ptr()) == 0) return;
        // A cached value changed since into one that cannot be stored keeps its last stored
        // form; every other change is written all the same, and the first such failure is
        // raised once they are.
        std::optional<nb::python_error> spoiled;
        platform_errors([&] { s.begin(); });
        try {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(cache_.ptr(), &pos, &key, &value)) {
                std::string encoded;
                try {
                    encoded = shelf_text(value);
                } catch (nb::python_error& e) {
                    if (!spoiled) spoiled.emplace(std::move(e));
                    continue;
                }
                std::string_view text = key_text(key);
                platform_errors([&] { s.put(text, encoded); });
            }
            platform_errors([&] { s.commit(); });
        } catch (...) {
            s.rollback();
            throw;
        }
        PyDict_Clear(cache_.ptr());
        if (spoiled) throw std::move(*spoiled);
    }

    void close() {
        if (!store_) return;
        try {
            sync();
        } catch (...) {
            release();
            throw;
        }
        release();
    }

private:
    fs::ShelfStore& store() {
        if (!store_) b::raise(PyExc_ValueError, "invalid operation on closed shelf");
        return *store_;
    }

    void release() {
        PyDict_Clear(cache_.ptr());
        std::unique_ptr<fs::ShelfStore> store = std::move(store_);
        platform_errors([&] { store->close(); });
    }

    std::unique_ptr<fs::ShelfStore> store_;
    nb::dict cache_;
};

// ---------------------------------------------------------------------------------------------
// Chunked reading: a lazy sequence over an open file object.

class Chunks {
public:
    Chunks(nb::object file, nb::object size) : file_(std::move(file)), size_(std::move(size)) {}

    nb::object next() {
        if (!done_) {
            done_ = true;  // a failing read ends the sequence
            nb::object piece = file_.attr("read")(size_);
            int truth = PyObject_IsTrue(piece.ptr());
            if (truth < 0) throw nb::python_error();
            if (truth) {
                done_ = false;
                return piece;
            }
        }
        throw nb::stop_iteration();
    }

private:
    nb::object file_;
    nb::object size_;
    bool done_ = false;
};

// Runs `operation` for every element of an iterable, in order; the first failure ends it.
template <class Operation>
void for_each_path(nb::handle paths, Operation&& operation) {
    for (nb::handle path : paths) operation(path);
}

// ---------------------------------------------------------------------------------------------
// The operations

void create_folder(nb::handle path) {
    guarded("FolderCreationError", [&] { return "couldn't create " + text_of(path); }, [&] {
        std::string p = b::fs_path(path);
        b::without_gil([&] { fs::create_folders(p); });
    });
}

void remove_file(nb::handle path) {
    guarded("FileRemovalError", [&] { return "couldn't remove " + text_of(path); }, [&] {
        std::string p = b::fs_path(path);
        b::without_gil([&] { fs::remove_file(p); });
    });
}

void remove_folder(nb::handle path) {
    guarded("FolderRemovalError", [&] { return "couldn't remove " + text_of(path); }, [&] {
        std::string p = b::fs_path(path);
        native([&](const fs::Poll& poll) { fs::remove_tree(p, poll); });
    });
}

void rename_entry(nb::handle path, nb::handle new_path) {
    guarded("FileRenameError", [&] { return "couldn't rename " + text_of(path) + " to " + text_of(new_path); }, [&] {
        std::string from = b::fs_path(path), to = b::fs_path(new_path);
        b::without_gil([&] { fs::rename_entry(from, to); });
    });
}

}  // namespace

NB_MODULE(operations, m) {
    m.attr("exceptions") = b::import("orvex.__internal.utils.io.exceptions");

    // The two objects handed out (the shelf, the chunk sequence) are of types defined here
    // but not named in the module.
    nb::class_<Shelf>(m, "Shelf")
        .def("__getitem__", &Shelf::get_item, nb::arg("key").none())
        .def("__setitem__", &Shelf::set_item, nb::arg("key").none(), nb::arg("value").none())
        .def("__delitem__", &Shelf::del_item, nb::arg("key").none())
        .def("__contains__", &Shelf::contains, nb::arg("key").none())
        .def("__len__", &Shelf::size)
        .def("__iter__", [](Shelf& s) { return nb::iter(s.keys()); })
        .def("keys", &Shelf::keys)
        .def("get", &Shelf::get, nb::arg("key").none(), nb::arg("default").none() = nb::none())
        .def("sync", &Shelf::sync)
        .def("close", &Shelf::close)
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__exit__", [](Shelf& s, nb::args) { s.close(); });
    nb::class_<Chunks>(m, "Chunks")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &Chunks::next);
    // The module dictionary held the only reference to each type; one kept for the life of
    // the process lets them outlive the names.
    nb::type<Shelf>().inc_ref();
    nb::type<Chunks>().inc_ref();
    nb::delattr(m, "Shelf");
    nb::delattr(m, "Chunks");

    m.def("create_folder_if_it_doesnt_exist", &create_folder, nb::arg("path").none());
    m.def(
        "create_folders_if_they_dont_exist", [](nb::handle paths) { for_each_path(paths, create_folder); },
        nb::arg("paths").none());
    m.def(
        "copy_folder",
        [](nb::handle source, nb::handle destination) {
            guarded(
                "FolderCopyError",
                [&] { return "couldn't copy folder from " + text_of(source) + " to " + text_of(destination); },
                [&] {
                    std::string from = b::fs_path(source), to = b::fs_path(destination);
                    native([&](const fs::Poll& poll) { fs::copy_tree(from, to, poll); });
                });
        },
        nb::arg("source").none(), nb::arg("destination").none());
    m.def(
        "copy_file",
        [](nb::handle source, nb::handle destination) {
            guarded(
                "FileCopyError",
                [&] { return "couldn't copy file from " + text_of(source) + " to " + text_of(destination); },
                [&] {
                    std::string from = b::fs_path(source), to = b::fs_path(destination);
                    b::without_gil([&] { fs::copy_content(from, to); });
                });
        },
        nb::arg("source").none(), nb::arg("destination").none());
    m.def("rename_file", &rename_entry, nb::arg("path").none(), nb::arg("new_path").none());
    m.def("rename_folder", &rename_entry, nb::arg("path").none(), nb::arg("new_path").none());
    m.def("remove_file", &remove_file, nb::arg("path").none());
    m.def("remove_files", [](nb::handle paths) { for_each_path(paths, remove_file); }, nb::arg("paths").none());
    m.def("remove_folder", &remove_folder, nb::arg("path").none());
    m.def(
        "remove_folder_if_it_exists",
        [](nb::handle path) {
            // The test runs before and outside the guard, as os.path.exists would answer it; a
            // path that is no path at all (None) is the guarded step's failure.
            std::string p;
            try {
                p = b::fs_path(path);
            } catch (nb::python_error& e) {
                if (e.matches(PyExc_ValueError)) return;
                if (!e.matches(PyExc_TypeError)) throw;
                remove_folder(path);
                return;
            }
            if (!b::without_gil([&] { return fs::exists(p); })) return;
            remove_folder(path);
        },
        nb::arg("path").none());
    m.def(
        "save_json_to_new_file",
        [](nb::handle path, nb::handle data) {
            guarded("JSONFileCreationError", [&] { return "couldn't save json data to " + text_of(path); },
                    [&] { save_json(path, data); });
        },
        nb::arg("path").none(), nb::arg("data").none());
    m.def(
        "get_json_data_from_file",
        [](nb::handle path) {
            nb::object result;
            guarded("JSONFileParseError", [&] { return "couldn't parse json data from " + text_of(path); },
                    [&] { result = load_json(path); });
            return result;
        },
        nb::arg("path").none());
    m.def(
        "get_data_from_yaml_file",
        [](nb::handle path) {
            nb::object result;
            guarded("YAMLFileParseError", [&] { return "couldn't parse yaml data from " + text_of(path); },
                    [&] { result = load_yaml(path); });
            return result;
        },
        nb::arg("path").none());
    m.def(
        "save_data_to_yaml_file",
        [](nb::handle path, nb::handle data) {
            guarded("YAMLFileCreationError", [&] { return "couldn't save yaml data to " + text_of(path); }, [&] {
                save_text(path, [&] {
                    yaml::Writer writer;
                    PythonToYaml(writer).value(data);
                    return writer.finish();
                });
            });
        },
        nb::arg("path").none(), nb::arg("data").none());
    m.def(
        "save_to_txt_file",
        [](nb::handle path, nb::handle data) {
            guarded("TXTFileCreationError", [&] { return "couldn't save txt data to " + text_of(path); }, [&] {
                save_text(path, [&] {
                    if (!PyUnicode_Check(data.ptr()))
                        b::raise(PyExc_TypeError, "write() argument must be str, not " + b::str(nb::type_name(data.type())));
                    Py_ssize_t size = 0;
                    const char* text = PyUnicode_AsUTF8AndSize(data.ptr(), &size);
                    if (!text) throw nb::python_error();
                    return std::string(text, static_cast<size_t>(size));
                });
            });
        },
        nb::arg("path").none(), nb::arg("data").none());
    m.def(
        "open_shelve",
        [](nb::handle path) {
            std::string p = b::fs_path(path);
            return platform_errors([&] { return new Shelf(p); });
        },
        nb::arg("path").none(), nb::rv_policy::take_ownership);
    m.def(
        "get_console_input",
        [](nb::handle label, nb::handle type_) -> nb::object {
            std::string prompt = cli::prompt_text(b::str(label));
            if (!PyUnicode_Check(type_.ptr())) return nb::none();
            std::string kind = b::str(type_);
            if (kind == "text") {
                write_flush(sys_stream("stdout"), prompt);
                return read_stream_line(sys_stream("stdin"));
            }
            if (kind == "password") return read_password(prompt);
            return nb::none();
        },
        nb::arg("label").none(), nb::arg("type_").none() = "text");
    m.def(
        "read_file_in_chunks",
        [](nb::object file_object, nb::object chunk_size) {
            return new Chunks(std::move(file_object), std::move(chunk_size));
        },
        nb::arg("file_object").none(), nb::arg("chunk_size").none(), nb::rv_policy::take_ownership);
    m.def(
        "zip_folder",
        [](nb::handle source) {
            std::string folder = b::fs_path(source);
            platform_errors([&] {
                native([&](const fs::Poll& poll) { fs::zip_folder(folder, folder + ".zip", poll); });
            });
            return b::fs_text(folder + ".zip");
        },
        nb::arg("source").none());
    m.def(
        "unzip_file",
        [](nb::handle source, nb::handle destination) {
            std::string archive = b::fs_path(source), folder = b::fs_path(destination);
            platform_errors([&] { native([&](const fs::Poll& poll) { fs::unpack(archive, folder, poll); }); });
        },
        nb::arg("source").none(), nb::arg("destination").none());
    m.def(
        "move_files_to_folder",
        [](nb::handle files, nb::handle folder) {
            std::string target = b::fs_path(folder);
            for_each_path(files, [&](nb::handle file) {
                std::string entry = b::fs_path(file);
                platform_errors([&] { native([&](const fs::Poll& poll) { fs::move_into(entry, target, poll); }); });
            });
        },
        nb::arg("files").none(), nb::arg("folder").none());
    m.def(
        "copy_files_to_folder",
        [](nb::handle files, nb::handle folder) {
            std::string target = b::fs_path(folder);
            for_each_path(files, [&](nb::handle file) {
                std::string entry = b::fs_path(file);
                std::string destination = fs::join(target, fs::base_name(entry));
                platform_errors([&] { b::without_gil([&] { fs::copy_with_mode(entry, destination); }); });
            });
        },
        nb::arg("files").none(), nb::arg("folder").none());
}
