/*
 * Gathers what the indexes, the file name and the version resources tell of one executable, and
 * remembers it by path. An entry serves while the file's stamp and both index generations match;
 * otherwise it is built anew and replaced. That work runs outside the cache lock, so two threads
 * may do it at once and the later one's result stays. Results are shared and const, so one in use
 * outlives the clearing of the cache.
 */
#include "store/names/KnownPrograms.h"

#include "store/FileInfoCache.h"
#include "store/names/Files.h"
#include "store/names/Text.h"

namespace ov::names {

namespace {

// A bound on the programs remembered; past it they are all forgotten.
constexpr std::size_t kMaxCachedPrograms = 4096;

}  // namespace

std::shared_ptr<const KnownProgram> KnownPrograms::Of(const std::string& exePath,
                                                      const FileStamp& stamp,
                                                      const IndexWorker::Indexes& indexes) {
    const auto& [desktop, packages] = indexes;
    const std::uint64_t dg = desktop ? desktop->generation : 0;
    const std::uint64_t pg = packages ? packages->generation : 0;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        if (auto it = cache_.find(exePath); it != cache_.end() && it->second.first == stamp &&
                                            it->second.second->desktopGeneration == dg &&
                                            it->second.second->packageGeneration == pg)
            return it->second.second;
    }
    auto known = std::make_shared<KnownProgram>();
    known->desktopGeneration = dg;
    known->packageGeneration = pg;
    const std::string canonical = RealPath(exePath);
    known->interpreter = InterpreterOf(exePath, canonical);
    if (desktop) known->name = desktop->NameOf(FileKey{stamp.dev, stamp.ino});
    if (packages && !canonical.empty()) known->version = packages->VersionOf(canonical);
    if (indexes.Ready() && fallback_) {
        // Released before the cache lock is taken again: the two are not held together, so they
        // cannot deadlock.
        std::lock_guard<std::mutex> lock(fallbackMutex_);
        // An interpreter already has a display name to fall back on.
        if (known->name.empty() && !known->interpreter)
            known->name = Shown(fallback_->Description(exePath));
        if (known->version.empty()) known->version = Shown(fallback_->Version(exePath));
    }
    std::lock_guard<std::mutex> lock(cacheMutex_);
    if (cache_.size() >= kMaxCachedPrograms) cache_.clear();
    cache_[exePath] = {stamp, known};
    return known;
}

}  // namespace ov::names
