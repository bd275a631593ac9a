// The companion library of the dataset area: image work by OpenCV (see images.hpp).
#include "core/dataset/images.hpp"
#include "core/vision/crop.hpp"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

using namespace orvex::dataset;

struct Image final : DecodedImage {
    cv::Mat pixels;
    bool empty() const override { return pixels.empty(); }
};

class OpenCvImages final : public ImageOps {
public:
    // A file that cannot be decoded gives an image whose empty() is true rather than a null
    // pointer or an exception; crop_to_file then answers undecodable for it.
    std::unique_ptr<DecodedImage> read(const std::string& path) override {
        auto image = std::make_unique<Image>();
        try {
            image->pixels = cv::imread(path, cv::IMREAD_COLOR);
        } catch (const cv::Exception&) {
            image->pixels.release();
        }
        return image;
    }

    CropOutcome crop_to_file(const DecodedImage& image, long long x, long long y, long long width, long long height,
                             const std::string& path, std::string& error) override {
        // The cast is unchecked, so `image` must come from this class's read().
        const cv::Mat& pixels = static_cast<const Image&>(image).pixels;
        if (pixels.empty()) return CropOutcome::undecodable;
        cv::Mat crop = orvex::vision::crop(pixels, x, y, width, height);
        if (crop.empty()) return CropOutcome::outside;
        try {
            cv::imwrite(path, crop);
        } catch (const cv::Exception& failure) {
            // `error` is filled for this outcome only; the others leave it as it was.
            error = failure.err;
            return CropOutcome::failed;
        }
        return CropOutcome::written;
    }
};

}  // namespace

// C linkage keeps the symbol's name unmangled, so that it can be looked up by that name at run
// time.
extern "C" __attribute__((visibility("default"))) ImageOps* orvex_dataset_image_ops() {
    // Built by the first call, even when several threads make it at once, and never deleted: each
    // call returns the same object.
    static OpenCvImages* ops = [] {
        // The callers run one image per thread already: OpenCV's own pool would only contend.
        cv::setNumThreads(1);
        return new OpenCvImages();
    }();
    return ops;
}
