// orvex.__internal.utils.other: DictionaryObject, a mapping read as attributes.
#include "bridge/bridge.hpp"

namespace b = orvex::bridge;

NB_MODULE(other, m) {
    b::Method init = b::method(
        "__init__",
        [](nb::handle self, nb::handle data) {
            // A shallow copy of the top-level keys, taken once: values stay shared.
            nb::object keys = nb::steal(PyMapping_Keys(data.ptr()));
            if (!keys.is_valid()) throw nb::python_error();
            for (nb::handle key : keys) {
                nb::object value = data[key];
                if (PyObject_SetAttr(self.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
            }
        },
        nb::arg("self"), nb::arg("data"));
    b::define_class(m, "DictionaryObject", {init});
}
