// Names and versions of running programs as a Linux user knows them: the name
// from the program's desktop entry (in the user's language), the version from
// the package that installed the file, and for a script interpreter the script
// it runs. Both indexes (desktop entries by file, packaged files by path) are
// built on a background thread and built again when their sources change, so
// a lookup never waits for them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/FileStamp.h"

namespace ov {

class FileInfoCache;

// The keys of a desktop entry's [Desktop Entry] group that naming needs, with
// the escapes of string values (\s \n \t \r \\) already decoded.
struct DesktopEntry {
    bool valid = false;  // the text has a [Desktop Entry] group
    std::string type;
    std::vector<std::pair<std::string, std::string>> names;  // locale ("" for Name), value
    std::string exec;
    std::string tryExec;
    bool hidden = false;
    bool noDisplay = false;
};

// Reads the text of a desktop entry file. Malformed lines are skipped; of a key
// given twice, the first counts.
DesktopEntry ParseDesktopEntry(std::string_view text);

// The Name value for a locale such as "cs", "cs_CZ" or "sr_RS.UTF-8@latin":
// Name[lang_COUNTRY@MODIFIER], Name[lang_COUNTRY], Name[lang@MODIFIER],
// Name[lang] (those the locale has), then Name. Empty when there is none.
std::string LocalisedName(const DesktopEntry& entry, std::string_view locale);

// The arguments of an Exec value after its quoting rules: blanks separate
// arguments, double quotes group them and within quotes a backslash keeps the
// next of " ` $ \ literal. Field codes are taken out (an argument that is only
// %f %F %u %U %i %c %k or a deprecated code is dropped, a code within an
// argument is removed) and %% becomes %. Nothing when a quote is not closed
// or no program remains.
std::optional<std::vector<std::string>> SplitExec(std::string_view exec);

// An installed package of the dpkg status file.
struct DpkgPackage {
    std::string name;
    std::string version;
    std::string architecture;
};

// The packages of a dpkg status file whose Status says they are installed
// ("<want> ok installed"); every other paragraph is left out.
std::vector<DpkgPackage> ParseDpkgStatus(std::string_view text);

// Whether the file name of path (or of the file a link leads to) is that of a
// script interpreter: sh, bash, python3.11, perl, node, java and the like.
bool IsInterpreter(const std::string& path);

// What an interpreter process runs, from its arguments (argv[0] first, as in
// /proc/PID/cmdline): the script made absolute against cwd, "-m"'s module or
// Java's main class. Empty when it runs code given on the command line or
// read from its input, or path is no interpreter.
std::string ScriptOf(const std::string& path, const std::vector<std::string>& args,
                     const std::string& cwd);

// The system's folders of application entries, the first the strongest.
std::vector<std::string> DefaultDesktopFolders();

// Where Exec programs are searched when no search path is given.
inline constexpr const char* kDefaultSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/games:/usr/local/games:"
    "/var/lib/flatpak/exports/bin:/snap/bin";

struct ProgramName {
    std::string name;          // empty: no name known (callers show the file name)
    std::string version;       // empty: no version known
    bool interpreter = false;  // the rule for this file holds for every script it runs
    bool ready = true;         // false while the indexes are first being built
};

class ProgramNames {
  public:
    struct Options {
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
    };

    // The resource readers name files that carry a version resource when no
    // desktop entry or package does; the cache is used under this object's lock.
    explicit ProgramNames(Options options, FileInfoCache* resourceFallback = nullptr);
    ~ProgramNames();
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
    void WaitReady();

    // How many times each index has been built.
    unsigned DesktopBuilds() const { return desktopBuilds_; }
    unsigned PackageBuilds() const { return packageBuilds_; }

    struct DesktopIndex;
    struct PackageIndex;

  private:
    struct Base;
    std::shared_ptr<const Base> BaseOf(const std::string& exePath, const FileStamp& stamp,
                                       const std::shared_ptr<const DesktopIndex>& desktop,
                                       const std::shared_ptr<const PackageIndex>& packages,
                                       bool ready);
    void Run();

    const Options options_;
    FileInfoCache* const fallback_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;  // to the worker: a check is asked for, or stop
    std::condition_variable idle_;  // from the worker: built, checked
    std::shared_ptr<const DesktopIndex> desktop_;
    std::shared_ptr<const PackageIndex> packages_;
    bool checkRequested_ = false;
    bool busy_ = true;
    std::chrono::steady_clock::time_point lastCheck_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> desktopBuilds_{0};
    std::atomic<unsigned> packageBuilds_{0};

    std::mutex fallbackMutex_;  // the resource readers' cache
    std::mutex cacheMutex_;     // the results per executable
    std::unordered_map<std::string, std::pair<FileStamp, std::shared_ptr<const Base>>> cache_;

    std::thread worker_;  // last: started once everything above exists
};

}  // namespace ov
