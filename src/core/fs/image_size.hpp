// Image dimensions read from the file header, without decoding any pixel.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace orvex::fs {

// (width, height) for JPEG, PNG, BMP, WebP and GIF files; nullopt for any other content or a
// header too damaged to tell, `recognised` telling the two apart (a damaged file of a known
// format is not worth a decoder's attempt). Throws OsError when the file cannot be read.
std::optional<std::pair<long, long>> image_size_from_header(const std::string& path, bool& recognised);

}  // namespace orvex::fs
