// Copying a split's images folder on several threads: the folder copy of the file operations,
// for the common case of a folder that holds only regular files.
#pragma once

#include <functional>
#include <string>

namespace orvex::dataset {

// Copies `source` (a folder of regular files only) to `destination`, which must not exist
// (its parents are created), with every file's permission bits and times and then the
// folder's, as fs::copy_tree does. Returns false, having done nothing, when the folder holds
// anything but regular files (sub-folders, links, ...): copy_tree's own walk is for those.
// Throws OsError on failure; `poll` is called between files and may throw to stop.
bool copy_flat_folder(const std::string& source, const std::string& destination, unsigned threads,
                      const std::function<void()>& poll);

}  // namespace orvex::dataset
