// ZIP writing of a folder and unpacking of ZIP and tar archives that never writes outside
// the destination folder.
#pragma once

#include <stdexcept>
#include <string>

#include "core/fs/files.hpp"

namespace orvex::fs {

class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An archive kind that the file-name ending does not name.
class UnknownArchiveKind : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Writes a deflate ZIP of everything below `folder` to `archive_path` (replaced when present).
// Entries are named relative to the folder with "/", folders with a trailing "/"; the folder
// itself has no entry. Links to files are followed; links to folders are stored as empty folders.
void zip_folder(const std::string& folder, const std::string& archive_path, const Poll& poll = {});

// Unpacks `archive_path` (".zip", ".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tar.xz",
// ".txz") into `destination`, creating it and the folders the entries need; files already there
// are replaced. Entries that would land outside `destination` are skipped: absolute names, ".."
// steps, paths through a link, links whose target leaves the folder, and special files.
void unpack(const std::string& archive_path, const std::string& destination, const Poll& poll = {});

}  // namespace orvex::fs
