#pragma once
#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace orvex::vision {

// One detected object in pixels from the top-left corner.
struct Box {
    double x = 0, y = 0, width = 0, height = 0;
    std::string label;       // may be empty
    double confidence = -1;  // < 0: none given
};

// The colour a label is drawn in: the same label always gets the same colour.
cv::Scalar label_colour(const std::string& label);

// Draws the boxes into `frame` (8-bit BGR): each box's area tinted with its colour at
// `alpha` opacity (0 leaves the pixels, 1 paints them over), a solid outline, and the label
// with its confidence above the box. Boxes are clipped to the frame.
void draw_boxes(cv::Mat& frame, const std::vector<Box>& boxes, double alpha);

}  // namespace orvex::vision
