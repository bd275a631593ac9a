// Image decoding, cropping and encoding for the layouts, done by OpenCV in a companion library
// (liborvex_dataset_images.so, beside the module that links this area) that is opened the first
// time an image needs it. Loading the dataset module therefore maps none of OpenCV's libraries.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace orvex::dataset {

class DecodedImage {
public:
    virtual ~DecodedImage() = default;
    virtual bool empty() const = 0;
};

enum class CropOutcome {
    written,      // or not: the writer's own failure to store the file is not reported
    outside,      // the box lies wholly outside the image
    undecodable,  // the image is empty: it could not be decoded
    failed,       // the writer refused (no writer for the extension, ...): see `error`
};

class ImageOps {
public:
    virtual ~ImageOps() = default;
    // The image in its default colour mode; an empty image when it cannot be decoded.
    virtual std::unique_ptr<DecodedImage> read(const std::string& path) = 0;
    // Cuts the box (clipped to the image) and writes it to `path` in the format its extension names.
    virtual CropOutcome crop_to_file(const DecodedImage& image, long long x, long long y, long long width,
                                     long long height, const std::string& path, std::string& error) = 0;
};

class ImagesUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The companion's operations: those linked into the process already, else the library beside
// the module. Throws ImagesUnavailable when neither is there.
ImageOps& image_ops();

}  // namespace orvex::dataset

// The companion's one entry.
extern "C" orvex::dataset::ImageOps* orvex_dataset_image_ops();
