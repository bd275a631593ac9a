/*
 * Paints detection boxes straight into the caller's frame. For each box, draw_boxes() clips the
 * rectangle, derives a colour from the label, tints the area, and then adds the outline and the
 * caption, so the later steps stay solid over the tint. Boxes are drawn in list order, a later one
 * covering an earlier one where they overlap.
 */
#include "core/vision/drawing.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvex::vision {

cv::Scalar label_colour(const std::string& label) {
    static const cv::Scalar palette[] = {
        {56, 56, 255},  {151, 157, 255}, {31, 112, 255}, {29, 178, 255}, {49, 210, 207}, {10, 249, 72},
        {23, 204, 146}, {134, 219, 61},  {211, 188, 0},  {209, 133, 255}, {52, 147, 26}, {255, 149, 200},
    };
    // FNV-1a: stable across runs and platforms, unlike std::hash.
    uint32_t hash = 2166136261u;
    // Two labels may share one of the 12 colours. An empty label skips the loop and gets entry 1,
    // as 2166136261 % 12 is 1.
    for (unsigned char c : label) hash = (hash ^ c) * 16777619u;
    return palette[hash % (sizeof(palette) / sizeof(palette[0]))];
}

namespace {

cv::Rect clipped(const Box& box, const cv::Mat& frame) {
    // NaN and infinity become 0, so a box with such a width or height comes out empty and is
    // skipped.
    auto to_int = [](double v) { return std::isfinite(v) ? static_cast<int>(std::lround(v)) : 0; };
    cv::Rect rect(to_int(box.x), to_int(box.y), std::max(0, to_int(box.width)), std::max(0, to_int(box.height)));
    return rect & cv::Rect(0, 0, frame.cols, frame.rows);
}

// Blends only the box's own pixels: cheaper than blending a whole overlay frame.
void tint(cv::Mat& frame, const cv::Rect& rect, const cv::Scalar& colour, double alpha) {
    if (alpha <= 0 || rect.empty()) return;
    // A view into the frame, not a copy: writing to it changes the frame itself.
    cv::Mat area = frame(rect);
    if (alpha >= 1) {
        area.setTo(colour);
        return;
    }
    // Scales the old pixels, then adds the colour's share: at alpha 0.25 a channel of 100 under a
    // colour of 200 becomes 75 + 50 = 125.
    area.convertTo(area, -1, 1.0 - alpha);
    cv::add(area, cv::Scalar::all(0) + colour * alpha, area);
}

std::string caption(const Box& box) {
    std::string text = box.label;
    if (box.confidence >= 0) {
        char number[32];
        std::snprintf(number, sizeof number, "%.2f", box.confidence);
        if (!text.empty()) text += ' ';
        text += number;
    }
    return text;
}

}  // namespace

void draw_boxes(cv::Mat& frame, const std::vector<Box>& boxes, double alpha) {
    if (frame.empty()) return;
    for (const Box& box : boxes) {
        cv::Rect rect = clipped(box, frame);
        if (rect.empty()) continue;
        cv::Scalar colour = label_colour(box.label);
        tint(frame, rect, colour, std::clamp(alpha, 0.0, 1.0));
        cv::rectangle(frame, rect, colour, 2, cv::LINE_8);
        std::string text = caption(box);
        if (text.empty()) continue;
        int baseline = 0;
        const double scale = 0.5;
        cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline);
        // The caption sits above the box if it fits: with y = 10, text height 11 and baseline 5,
        // top would be -8, so it moves to y = 10.
        int top = rect.y - size.height - baseline - 2;
        if (top < 0) top = rect.y;  // no room above: inside the box
        cv::Rect band = cv::Rect(rect.x, top, size.width + 4, size.height + baseline + 2) &
                        cv::Rect(0, 0, frame.cols, frame.rows);
        if (band.empty()) continue;
        frame(band).setTo(colour);
        // putText places the text's baseline, not its top, at the given point, hence top +
        // size.height; the descenders use the baseline rows left in the band.
        cv::putText(frame, text, cv::Point(rect.x + 2, top + size.height), cv::FONT_HERSHEY_SIMPLEX, scale,
                    cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
    }
}

}  // namespace orvex::vision
