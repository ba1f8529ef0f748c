// Reading the files that name programs (entry files, the package database),
// which others may have written: bounded reads that follow no link, paths
// with their links resolved, and the stamps that tell when a source changed.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "store/FileStamp.h"

namespace ov::names {

// Reads a regular file of at most limit bytes into out. A link is not
// followed; with expect set, the file must be that one (device and inode).
bool ReadBounded(const std::string& path, std::size_t limit, std::string& out,
                 const struct stat* expect = nullptr);

// The path with every link and "." or ".." resolved; empty when it does not exist.
std::string RealPath(const std::string& path);

// The last part of a path, and the folder holding it ("/" for a file at the
// root, empty for a path without a slash).
std::string_view BaseName(std::string_view path);
std::string Parent(const std::string& path);

// The stamp of a file, or of the link itself when followLinks is false; the
// stamp of a missing file when it cannot be looked at.
FileStamp StampOf(const std::string& path, bool followLinks);

// A file or folder an index was built from, as it was then.
struct Source {
    std::string path;
    bool followLinks;
    FileStamp stamp;
};

// Whether any of the sources is no longer what it was.
bool Changed(const std::vector<Source>& sources);

}  // namespace ov::names
