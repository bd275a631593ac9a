// A companion library of the file-information module: image dimensions by a full OpenCV decode,
// for the formats whose header we do not read ourselves. Loading OpenCV maps a large tree of
// libraries, so this lives apart and is opened only when such an image turns up.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <iostream>
#include <mutex>
#include <streambuf>

namespace {

class Discard : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// OpenCV reports a file it cannot decode on std::cerr (its own log lines and the decoders'
// exceptions); a broken file is the caller's ValueError, so nothing is printed while decoding.
class QuietErrors {
public:
    QuietErrors() : lock_(mutex()), saved_(std::cerr.rdbuf(&discard())) {}
    ~QuietErrors() { std::cerr.rdbuf(saved_); }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static Discard& discard() {
        static Discard d;
        return d;
    }
    std::lock_guard<std::mutex> lock_;
    std::streambuf* saved_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int orvex_decode_image_size(const char* path, long* width,
                                                                               long* height) {
    try {
        QuietErrors quiet;
        cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
        if (image.empty()) return 0;
        *width = image.cols;
        *height = image.rows;
        return 1;
    } catch (...) {
        return 0;
    }
}
