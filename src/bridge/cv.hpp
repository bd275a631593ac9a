// cv::Mat <-> numpy: frames and images cross as numpy uint8 arrays in OpenCV-Python's layout
// (HxW for one channel, HxWxC with BGR order for colour). A library of its own, so that only
// the modules that handle images link OpenCV.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <opencv2/core.hpp>

namespace nb = nanobind;

namespace orvex::bridge {

// Hands the pixels to numpy without copying: the array owns `image` from then on.
// Only 8-bit images are taken (CV_8UC1..4); anything else is converted to 8 bits first.
nb::object to_numpy(cv::Mat image);

// A view of a numpy array (or anything numpy can turn into a uint8 array of 2 or 3 dimensions)
// as a cv::Mat. The view shares the array's memory; `array` keeps it alive.
struct MatView {
    nb::object array;
    cv::Mat mat;
};
MatView from_numpy(nb::handle value);

}  // namespace orvex::bridge
