#pragma once
#include <opencv2/core.hpp>

namespace orvex::vision {

// The region of a labelled box (pixels from the top-left corner), clipped to the image.
// A box that lies wholly outside the image gives an empty image; an empty (undecodable) image
// is refused with std::invalid_argument. The result owns its pixels.
cv::Mat crop(const cv::Mat& image, long long x, long long y, long long width, long long height);

}  // namespace orvex::vision
