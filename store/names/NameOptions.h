// Where the names of programs come from on this system, and how often the
// sources are looked at again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/SteadyClock.h"

namespace ov {

// The system's folders of application entries, the first the strongest.
inline std::vector<std::string> DefaultDesktopFolders() {
    return {"/usr/local/share/applications", "/usr/share/applications",
            "/var/lib/flatpak/exports/share/applications", "/var/lib/snapd/desktop/applications"};
}

// Where Exec programs are searched when no search path is given.
inline constexpr const char* kDefaultSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/games:/usr/local/games:"
    "/var/lib/flatpak/exports/bin:/snap/bin";

struct NameOptions {
    // Searched in order; an entry shadows one with the same id in a later folder.
    std::vector<std::string> desktopFolders = DefaultDesktopFolders();
    std::string dpkgRoot = "/var/lib/dpkg";
    std::string locale = "cs";
    // Folders searched for an Exec program without a slash; empty: the system's.
    std::string searchPath;
    // Only entries that nobody but root (or trustedOwner) can change count.
    bool requireRootOwned = true;
    uid_t trustedOwner = 0;
    // How often a lookup may have the sources checked for changes.
    std::chrono::milliseconds recheckInterval = std::chrono::seconds(5);
    // What that interval is measured by; the machine's monotonic clock when
    // unset. Outlives the names.
    SteadyClock* clock = nullptr;
};

}  // namespace ov
