/*
 * Opens the image library on first use and hands out its one set of operations, turning a load
 * failure into ImagesUnavailable.
 */
#include "core/dataset/images.hpp"

#include "core/lazy/companion.hpp"

namespace orvex::dataset {
namespace {

using Entry = ImageOps* (*)();

constinit lazy::Companion companion("liborvex_dataset_images.so", "orvex_dataset_image_ops", "image library",
                                    "dataset module");

}  // namespace

ImageOps& image_ops() {
    void* entry = nullptr;
    try {
        entry = companion.entry(reinterpret_cast<const void*>(&image_ops));
    } catch (const lazy::LoadError& error) {
        throw ImagesUnavailable(error.what());
    }
    // Initialised once, after the first successful load; a failed load throws before this line, so
    // a later call can try again.
    static ImageOps* ops = reinterpret_cast<Entry>(entry)();
    return *ops;
}

}  // namespace orvex::dataset
