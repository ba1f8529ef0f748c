#include "store/FileInfoCache.h"

#include <sys/stat.h>

#include <algorithm>

#include "store/FileInfo.h"

namespace ov {

FileInfoCache::FileInfoCache(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::string FileInfoCache::Description(const std::string& path) {
    return Lookup(path, Field::Description);
}

std::string FileInfoCache::Version(const std::string& path) { return Lookup(path, Field::Version); }

std::string FileInfoCache::Scan(const std::string& path, Field field) {
    ++scans_;
    return field == Field::Description ? GetFileDescription(path) : GetFileVersion(path);
}

std::string FileInfoCache::Lookup(const std::string& path, Field field) {
    auto it = index_.find(path);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // Nothing to keep: the reader refuses such a path, and should it have
        // become a readable file just now, it gives that file's text.
        if (it != index_.end()) {
            entries_.erase(it->second);
            index_.erase(it);
        }
        return Scan(path, field);
    }

    // The stamp is taken before the scan: a file changed while it is scanned
    // no longer matches it, so its next lookup scans it again.
    const FileStamp stamp = FileStamp::Of(st);
    if (it == index_.end()) {
        entries_.push_front(Entry{path, stamp, std::nullopt, std::nullopt});
        it = index_.emplace(path, entries_.begin()).first;
        if (entries_.size() > capacity_) {
            index_.erase(entries_.back().path);
            entries_.pop_back();
        }
    } else {
        entries_.splice(entries_.begin(), entries_, it->second);
        if (it->second->stamp != stamp) {
            it->second->stamp = stamp;
            it->second->description.reset();
            it->second->version.reset();
        }
    }

    std::optional<std::string>& slot =
        field == Field::Description ? it->second->description : it->second->version;
    if (!slot) slot = Scan(path, field);
    return *slot;
}

}  // namespace ov
