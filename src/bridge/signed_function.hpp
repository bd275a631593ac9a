// Native functions that Python's introspection reads as functions of named parameters: Celery
// derives a task's argument check, and a signal's acceptance of a receiver, from that reading.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace nb = nanobind;

namespace orvex::bridge {

struct Parameter {
    enum class Kind {
        required,     // name
        none_default, // name=None
        var_keyword,  // **name
    };
    const char* name;
    Kind kind = Kind::required;
};

// A callable `module.name` whose inspect.signature has `parameters`, also for the readers that
// take a callable object's signature from its `__call__` (as Celery's argument check does). A
// call passes its arguments to `body` as they were given.
nb::object signed_function(const char* module, const char* name, std::initializer_list<Parameter> parameters,
                           nb::object body);

}  // namespace orvex::bridge
