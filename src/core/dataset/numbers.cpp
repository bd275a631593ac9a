/*
 * Turns a double into its repr text: NaN and the infinities are spelled out here, finite values go
 * through put_float_repr.
 */
#include "core/dataset/numbers.hpp"

#include <cmath>

#include "core/common/float_text.hpp"

namespace orvex::dataset {

std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[kFloatTextRoom];
    return std::string(buffer, put_float_repr(buffer, value));
}

}  // namespace orvex::dataset
