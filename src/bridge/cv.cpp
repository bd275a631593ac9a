/*
 * Converts images between OpenCV matrices and numpy arrays. Both directions rely on tightly packed
 * 8-bit rows, since neither passes strides, and both tie the pixels' lifetime to an owner object
 * that travels with the result.
 */
#include "bridge/cv.hpp"

#include "bridge/bridge.hpp"

#include <string>

namespace orvex::bridge {

nb::object to_numpy(cv::Mat image) {
    // Imported here, where a failure (a Ctrl-C during the first import) leaves as itself; the
    // array conversion would turn it into a TypeError.
    import("numpy");
    if (image.depth() != CV_8U) {
        cv::Mat converted;
        // Values saturate and are not rescaled: a 16-bit 1000 becomes 255.
        image.convertTo(converted, CV_MAKETYPE(CV_8U, image.channels()));
        image = converted;
    }
    // A region cut from a wider image has gaps between its rows, which the shape alone cannot
    // describe.
    if (!image.isContinuous()) image = image.clone();
    auto* owner = new cv::Mat(std::move(image));
    nb::capsule holder(owner, [](void* pointer) noexcept { delete static_cast<cv::Mat*>(pointer); });
    size_t channels = static_cast<size_t>(owner->channels());
    size_t shape[3] = {static_cast<size_t>(owner->rows), static_cast<size_t>(owner->cols), channels};
    // One channel drops the last axis: 480x640 gives (480, 640), with three channels (480, 640,
    // 3).
    size_t ndim = channels == 1 ? 2 : 3;
    nb::ndarray<nb::numpy, uint8_t> array(owner->data, ndim, shape, holder);
    return nb::cast(array);
}

MatView from_numpy(nb::handle value) {
    nb::object numpy = import("numpy");
    // Copies only when dtype or layout differ; the view then shares that copy, not the caller's
    // array.
    nb::object array = numpy.attr("ascontiguousarray")(value, nb::arg("dtype") = "uint8");
    nb::ndarray<uint8_t, nb::c_contig, nb::device::cpu> view;
    if (!nb::try_cast(array, view, false)) raise(PyExc_TypeError, "an image must be a numpy array of 8-bit pixels");
    if (view.ndim() != 2 && view.ndim() != 3) {
        raise(PyExc_ValueError, "an image must have 2 or 3 dimensions, not " + std::to_string(view.ndim()));
    }
    int channels = view.ndim() == 3 ? static_cast<int>(view.shape(2)) : 1;
    if (channels < 1 || channels > 4) raise(PyExc_ValueError, "an image must have 1 to 4 channels");
    cv::Mat mat(static_cast<int>(view.shape(0)), static_cast<int>(view.shape(1)), CV_MAKETYPE(CV_8U, channels),
                view.data());
    return MatView{array, mat};
}

}  // namespace orvex::bridge
