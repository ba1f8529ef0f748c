// The versions of packaged files by path, from the dpkg database: its status
// file and the file lists of the installed packages.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/names/Files.h"

namespace ov::names {

struct PackageIndex {
    std::uint64_t generation = 0;  // set by whoever keeps the index
    std::vector<std::string> versions;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> files;  // path hash, package; sorted
    std::vector<Source> sources;  // what it was built from, to tell when it is stale

    // The version of the package that installed the file at canonical (a path
    // with no link on it); empty when none did.
    std::string VersionOf(const std::string& canonical) const;
};

// Reads the database under root (root/status, root/info/*.list). The paths of
// the lists are taken with their linked folders resolved (/bin leading to
// /usr/bin); of the packages listing a path, the first list in name order
// owns it. Nothing when stop was set meanwhile.
std::shared_ptr<PackageIndex> BuildPackageIndex(const std::string& root,
                                                const std::atomic<bool>& stop);

}  // namespace ov::names
