/*
 * Cuts a box out of an image by clamping both of its corners to the image bounds.
 */
#include "core/vision/crop.hpp"

#include <algorithm>
#include <stdexcept>

namespace orvex::vision {

cv::Mat crop(const cv::Mat& image, long long x, long long y, long long width, long long height) {
    if (image.empty()) throw std::invalid_argument("the image is empty or could not be decoded");
    long long x0 = std::clamp<long long>(x, 0, image.cols);
    long long y0 = std::clamp<long long>(y, 0, image.rows);
    // The far edge starts from the unclamped x: x = -10 with width 30 keeps columns 0 to 19. A
    // negative width counts as 0 and gives an empty result.
    long long x1 = std::clamp<long long>(x + std::max<long long>(width, 0), 0, image.cols);
    long long y1 = std::clamp<long long>(y + std::max<long long>(height, 0), 0, image.rows);
    if (x1 <= x0 || y1 <= y0) return cv::Mat();
    return image(cv::Rect(int(x0), int(y0), int(x1 - x0), int(y1 - y0))).clone();
}

}  // namespace orvex::vision
