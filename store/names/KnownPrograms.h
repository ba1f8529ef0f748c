// What is known of each executable file, whatever its arguments: its name and
// version from the indexes (or from its version resource when they know
// nothing) and whether it is an interpreter. Kept while the file and the
// indexes stay the same.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "store/FileStamp.h"
#include "store/names/IndexWorker.h"
#include "store/names/Interpreters.h"

namespace ov {

class FileInfoCache;

namespace names {

struct KnownProgram {
    std::uint64_t desktopGeneration = 0;  // of the indexes it was found in (0: none)
    std::uint64_t packageGeneration = 0;
    std::string name;
    std::string version;
    std::optional<Interpreter> interpreter;
};

class KnownPrograms {
  public:
    // The resource readers name files that carry a version resource when no
    // desktop entry or package does; the cache is used under this object's lock.
    explicit KnownPrograms(FileInfoCache* resourceFallback) : fallback_(resourceFallback) {}

    // The executable at exePath, whose stamp (following links) is stamp, as
    // the indexes know it; its resources are read only once both are built.
    std::shared_ptr<const KnownProgram> Of(const std::string& exePath, const FileStamp& stamp,
                                           const IndexWorker::Indexes& indexes);

  private:
    FileInfoCache* const fallback_;
    std::mutex fallbackMutex_;  // the resource readers' cache
    std::mutex cacheMutex_;     // the programs by path
    std::unordered_map<std::string, std::pair<FileStamp, std::shared_ptr<const KnownProgram>>>
        cache_;
};

}  // namespace names
}  // namespace ov
