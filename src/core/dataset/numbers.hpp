// Numbers as the label files need them.
#pragma once

#include <string>

namespace orvex::dataset {

// The shortest text that reads back to the same double, in Python's repr form: "0.2", "1.0",
// "4e-05", "1e+16", "-0.0", "nan", "inf".
std::string float_repr(double value);

}  // namespace orvex::dataset
