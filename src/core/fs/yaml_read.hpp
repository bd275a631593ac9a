// The YAML reader's companion library (liborvex_yaml_read.so, beside the module that reads
// YAML). It alone links yaml-cpp, so that loading the module maps none of it; yaml::load opens
// it the first time a document is read.
#pragma once

#include <cstddef>
#include <string>

#include "core/fs/yaml.hpp"

// The companion's one entry: parses `size` bytes of `text` into `*doc` (as yaml::load does).
// Returns 0; or 1 with the reason in `*error` when the text is refused; or 2 when memory ran out.
// No exception leaves it.
extern "C" int orvex_yaml_read(const char* text, std::size_t size, orvex::fs::yaml::Document* doc,
                               std::string* error) noexcept;
