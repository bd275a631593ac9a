/*
 * Checks how an image reference is reduced to an algorithm name, and how the layer events of an
 * image pull add up to a byte count.
 */
#include "core/containers/images.hpp"

#include <gtest/gtest.h>

using namespace orvex::containers;

TEST(AlgorithmImages, NamesWithTagsAndRegistries) {
    struct Case {
        const char* reference;
        const char* name;
    };
    const Case cases[] = {
        {"orvex/yolo", "yolo"},
        {"orvex/yolo:1.2", "yolo"},
        {"127.0.0.1:5000/orvex/yolo:latest", "yolo"},
        {"registry.example/orvex/yolo", "yolo"},
        {"localhost/orvex/yolo:1", "yolo"},
        {"orvex/yolo@sha256:abcd", "yolo"},
        {"orvex/", ""},
        {"orvex", ""},
        {"busybox:latest", ""},
        {"other/orvex/yolo", ""},
        {"orvex/a/b", ""},
        {"xorvex/yolo", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(algorithm_name(c.reference), c.name) << c.reference;
        EXPECT_EQ(is_algorithm_image(c.reference), *c.name != '\0') << c.reference;
    }
}

TEST(AlgorithmImages, LayerBytesAddUpAcrossEvents) {
    // Layers are summed by their latest figures: 100 + 50 done of 1000 + 500. Completion lifts
    // layer a to its full 1000, giving 1050. The result tells whether the sums changed.
    LayerProgress progress;
    EXPECT_FALSE(progress.update("a", "Pulling fs layer", -1, -1));
    EXPECT_TRUE(progress.update("a", "Downloading", 100, 1000));
    EXPECT_TRUE(progress.update("b", "Downloading", 50, 500));
    EXPECT_FALSE(progress.update("b", "Downloading", 50, 500));
    EXPECT_EQ(progress.done(), 150);
    EXPECT_EQ(progress.total(), 1500);
    EXPECT_TRUE(progress.update("a", "Download complete", -1, -1));
    EXPECT_FALSE(progress.update("c", "Download complete", -1, -1));  // cached layer, never counted
    EXPECT_FALSE(progress.update("", "Downloading", 1, 2));
    EXPECT_EQ(progress.done(), 1050);
    EXPECT_EQ(progress.total(), 1500);
}
