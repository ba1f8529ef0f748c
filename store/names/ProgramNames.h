// Names and versions of running programs as a Linux user knows them: the name
// from the program's desktop entry (in the user's language), the version from
// the package that installed the file, and for a script interpreter the script
// it runs. Both indexes (desktop entries by file, packaged files by path) are
// built on a background thread and built again when their sources change, so
// a lookup never waits for them.
#pragma once

#include <string>
#include <vector>

#include "store/names/IndexWorker.h"
#include "store/names/KnownPrograms.h"
#include "store/names/NameOptions.h"

namespace ov {

class FileInfoCache;

struct ProgramName {
    std::string name;          // empty: no name known (callers show the file name)
    std::string version;       // empty: no version known
    bool interpreter = false;  // the rule for this file holds for every script it runs
    bool ready = true;         // false while the indexes are first being built
};

class ProgramNames {
  public:
    using Options = NameOptions;

    // The resource readers name files that carry a version resource when no
    // desktop entry or package does; the cache is used under this object's lock.
    explicit ProgramNames(Options options, FileInfoCache* resourceFallback = nullptr);
    ProgramNames(const ProgramNames&) = delete;
    ProgramNames& operator=(const ProgramNames&) = delete;

    // The name and version of the executable at exePath (the target of
    // /proc/PID/exe) running with args (argv[0] first) in cwd. Never waits for
    // an index: until they are first built the result has ready == false and
    // holds only what needs no index; ask again later.
    ProgramName Lookup(const std::string& exePath, const std::vector<std::string>& args = {},
                       const std::string& cwd = {});

    // Waits until the indexes are built and any change check asked for has
    // been done (and its rebuild finished).
    void WaitReady() { indexes_.WaitReady(); }

    // How many times each index has been built.
    unsigned DesktopBuilds() const { return indexes_.DesktopBuilds(); }
    unsigned PackageBuilds() const { return indexes_.PackageBuilds(); }

  private:
    names::KnownPrograms known_;
    names::IndexWorker indexes_;  // last: its thread starts once everything above exists
};

}  // namespace ov
