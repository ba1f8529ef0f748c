// Description and version of programs, each file scanned once while it stays
// the same file: the readers of store/FileInfo.h cost a scan of up to several
// MiB of the executable, and the monitor names every listed program at every
// cycle.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "store/FileStamp.h"

namespace ov {

class FileInfoCache {
  public:
    static constexpr std::size_t kDefaultCapacity = 512;

    // Keeps the results of at most `capacity` files (at least one); the file
    // used least recently gives way to a new one.
    explicit FileInfoCache(std::size_t capacity = kDefaultCapacity);

    // What GetFileDescription and GetFileVersion give for path. A result is
    // reused while the path names a regular file with the same stamp as when
    // it was read; a file changed, replaced or removed since is read again.
    std::string Description(const std::string& path);
    std::string Version(const std::string& path);

    // How many times a file was scanned through this cache.
    std::size_t Scans() const { return scans_; }
    // How many files have results kept.
    std::size_t Size() const { return index_.size(); }
    std::size_t Capacity() const { return capacity_; }

  private:
    enum class Field { Description, Version };
    struct Entry {
        std::string path;
        FileStamp stamp;
        std::optional<std::string> description;
        std::optional<std::string> version;
    };
    std::string Lookup(const std::string& path, Field field);
    std::string Scan(const std::string& path, Field field);

    std::size_t capacity_;
    std::size_t scans_ = 0;
    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace ov
