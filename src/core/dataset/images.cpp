#include "core/dataset/images.hpp"

#include <dlfcn.h>

#include <mutex>

namespace orvex::dataset {
namespace {

using Entry = ImageOps* (*)();

ImageOps* load() {
    // Linked in (the unit tests): use it as it is.
    if (auto entry = reinterpret_cast<Entry>(dlsym(RTLD_DEFAULT, "orvex_dataset_image_ops"))) return entry();
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void*>(&load), &self) || !self.dli_fname)
        throw ImagesUnavailable("cannot locate the dataset module");
    std::string path = self.dli_fname;
    path = path.substr(0, path.rfind('/') + 1) + "liborvex_dataset_images.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) throw ImagesUnavailable(std::string("cannot load the image library: ") + dlerror());
    auto entry = reinterpret_cast<Entry>(dlsym(library, "orvex_dataset_image_ops"));
    if (!entry) throw ImagesUnavailable("the image library lacks orvex_dataset_image_ops");
    return entry();
}

}  // namespace

ImageOps& image_ops() {
    static std::once_flag once;
    static ImageOps* ops = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        try {
            ops = load();
        } catch (const ImagesUnavailable& error) {
            failure = error.what();
        }
    });
    if (!ops) throw ImagesUnavailable(failure);
    return *ops;
}

}  // namespace orvex::dataset
