// orvex.__internal.utils.io.info: questions about files and folders, and image dimensions.
#include "bridge/bridge.hpp"
#include "bridge/os.hpp"

#include "core/fs/files.hpp"
#include "core/fs/image_size.hpp"
#include "core/lazy/companion.hpp"

#include <string>

namespace b = orvex::bridge;
namespace fs = orvex::fs;

namespace {

// os.path.isfile / os.path.isdir: a path that cannot name anything answers false.
template <class Test>
bool path_test(nb::handle path, Test&& test) {
    std::string p;
    try {
        p = b::fs_path(path);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ValueError)) return false;
        throw;
    }
    return b::without_gil([&] { return test(p); });
}

template <class F>
auto os_errors(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const orvex::OsError& e) {
        b::raise_os_error(e);
    }
}

// The full decode lives in a companion library beside this module (it links OpenCV); it is
// opened the first time a format needs it.
using DecodeImageSize = int (*)(const char*, long*, long*);

constinit orvex::lazy::Companion image_decode("liborvex_image_decode.so", "orvex_decode_image_size", "image decoder",
                                              "file-information module");

DecodeImageSize image_decoder() {
    return reinterpret_cast<DecodeImageSize>(image_decode.entry(reinterpret_cast<const void*>(&image_decoder)));
}

}  // namespace

NB_MODULE(info, m) {
    m.def("file_exists", [](nb::handle path) { return path_test(path, fs::is_file); }, nb::arg("path"));
    m.def("folder_exists", [](nb::handle path) { return path_test(path, fs::is_folder); }, nb::arg("path"));
    m.def(
        "list_folder",
        [](nb::handle path) {
            std::string folder = b::fs_path(path);
            std::vector<std::string> names =
                os_errors([&] { return b::without_gil([&] { return fs::list_names(folder); }); });
            nb::list result;
            for (const std::string& name : names) result.append(b::fs_text(name));
            return result;
        },
        nb::arg("path"));
    // An entry as text, whatever form it came in (str, bytes, os.PathLike).
    m.def(
        "decode_file_name", [](nb::handle entry) { return b::fs_text(b::fs_path(entry)); }, nb::arg("entry"));
    m.def(
        "get_file_name", [](nb::handle file_name) { return b::fs_text(fs::without_extension(b::fs_path(file_name))); },
        nb::arg("file_name"));
    // (width, height) in pixels: from the header where the format is known, else by decoding.
    m.def(
        "get_image_size",
        [](nb::handle path) {
            std::string p = b::fs_path(path);
            bool recognised = false;
            auto size = os_errors(
                [&] { return b::without_gil([&] { return fs::image_size_from_header(p, recognised); }); });
            if (!size && recognised) b::raise(PyExc_ValueError, "cannot read an image size from " + b::shown(path));
            if (!size) {
                DecodeImageSize decode_size = image_decoder();
                long width = 0, height = 0;
                int decoded = b::without_gil([&] { return decode_size(p.c_str(), &width, &height); });
                if (!decoded) b::raise(PyExc_ValueError, "cannot read an image size from " + b::shown(path));
                size = std::make_pair(width, height);
            }
            return nb::make_tuple(size->first, size->second);
        },
        nb::arg("path"));
    m.def(
        "get_file_size",
        [](nb::handle path) {
            std::string p = b::fs_path(path);
            return os_errors([&] { return b::without_gil([&] { return fs::file_size(p); }); });
        },
        nb::arg("path"));
}
