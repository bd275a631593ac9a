// A companion library of the file-information module: image dimensions by a full OpenCV decode,
// for the formats whose header we do not read ourselves. Loading OpenCV maps a large tree of
// libraries, so this lives apart and is opened only when such an image turns up.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

extern "C" __attribute__((visibility("default"))) int orvex_decode_image_size(const char* path, long* width,
                                                                               long* height) {
    try {
        cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
        if (image.empty()) return 0;
        *width = image.cols;
        *height = image.rows;
        return 1;
    } catch (...) {
        return 0;
    }
}
