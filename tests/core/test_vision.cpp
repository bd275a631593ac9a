#include <gtest/gtest.h>

#include <stdexcept>

#include "core/vision/crop.hpp"

using orvex::vision::crop;

TEST(Crop, CutsTheBoxAndOwnsThePixels) {
    cv::Mat image(40, 60, CV_8UC3, cv::Scalar(1, 2, 3));
    image.at<cv::Vec3b>(12, 10) = cv::Vec3b(9, 9, 9);
    cv::Mat piece = crop(image, 10, 12, 5, 4);
    ASSERT_EQ(piece.cols, 5);
    ASSERT_EQ(piece.rows, 4);
    EXPECT_EQ(piece.at<cv::Vec3b>(0, 0), cv::Vec3b(9, 9, 9));
    image.setTo(cv::Scalar(0, 0, 0));
    EXPECT_EQ(piece.at<cv::Vec3b>(1, 1), cv::Vec3b(1, 2, 3));
}

TEST(Crop, ClipsToTheImage) {
    cv::Mat image(40, 60, CV_8UC1, cv::Scalar(7));
    struct Case { long long x, y, w, h; int cols, rows; } cases[] = {
        {-5, -5, 10, 10, 5, 5},   // over the top-left corner
        {55, 35, 20, 20, 5, 5},   // over the bottom-right corner
        {70, 0, 5, 5, 0, 0},      // wholly outside
        {0, 0, 0, 10, 0, 0},      // no width
        {0, 0, -3, 10, 0, 0},     // negative width
    };
    for (const auto& c : cases) {
        cv::Mat piece = crop(image, c.x, c.y, c.w, c.h);
        EXPECT_EQ(piece.cols, c.cols) << c.x << "," << c.y;
        EXPECT_EQ(piece.rows, c.rows) << c.x << "," << c.y;
    }
}

TEST(Crop, RefusesAnEmptyImage) {
    EXPECT_THROW(crop(cv::Mat(), 0, 0, 1, 1), std::invalid_argument);
}
