// The names of programs by file, from the desktop entries of the application
// folders.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/names/ExecResolver.h"
#include "store/names/Files.h"
#include "store/names/NameOptions.h"

namespace ov::names {

struct DesktopIndex {
    struct Match {
        std::string name;
        std::uint64_t rank;  // lower is better: no arguments first, then folder and file order
    };
    std::uint64_t generation = 0;  // set by whoever keeps the index
    std::unordered_map<FileKey, Match, FileKeyHash> byFile;
    std::vector<Source> sources;  // what it was built from, to tell when it is stale

    // The name of the file with that key; empty when no entry names it.
    std::string NameOf(const FileKey& key) const;
};

// Reads every entry of o.desktopFolders (and their subfolders, not through
// links) that is an application, counts under o's trust and starts a program
// found through o.searchPath. Nothing when stop was set meanwhile.
std::shared_ptr<DesktopIndex> BuildDesktopIndex(const NameOptions& o,
                                                const std::atomic<bool>& stop);

}  // namespace ov::names
