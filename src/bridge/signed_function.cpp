#include "bridge/signed_function.hpp"

#include "bridge/bridge.hpp"

namespace orvex::bridge {

namespace {

nb::object signature_of(std::initializer_list<Parameter> parameters) {
    nb::object inspect = import("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::list list;
    for (const Parameter& p : parameters) {
        switch (p.kind) {
        case Parameter::Kind::required:
            list.append(parameter(p.name, parameter.attr("POSITIONAL_OR_KEYWORD")));
            break;
        case Parameter::Kind::none_default:
            list.append(parameter(p.name, parameter.attr("POSITIONAL_OR_KEYWORD"), nb::arg("default") = nb::none()));
            break;
        case Parameter::Kind::var_keyword:
            list.append(parameter(p.name, parameter.attr("VAR_KEYWORD")));
            break;
        }
    }
    return inspect.attr("Signature")(list);
}

}  // namespace

nb::object signed_function(const char* module, const char* name, std::initializer_list<Parameter> parameters,
                           nb::object body) {
    nb::object signature = signature_of(parameters);
    nb::str module_name(module), own_name(name);
    // A native function takes no attributes; a partial of it does, and is called as fast.
    nb::object call = import("functools").attr("partial")(body);
    call.attr("__signature__") = signature;
    call.attr("__module__") = module_name;
    // The function is the one instance of a class of its name, whose calls go to `call`: a
    // static `__call__` is reached without the instance, and `function.__call__` is `call`.
    nb::dict space;
    space["__module__"] = module_name;
    space["__call__"] = nb::borrow(reinterpret_cast<PyObject*>(&PyStaticMethod_Type))(call);
    nb::object type = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type))(own_name, nb::make_tuple(), space);
    nb::object function = type();
    function.attr("__name__") = own_name;
    function.attr("__qualname__") = own_name;
    function.attr("__signature__") = signature;
    function.attr("__annotations__") = nb::dict();
    return function;
}

}  // namespace orvex::bridge
