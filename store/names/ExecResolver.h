// The program a desktop entry's Exec or TryExec line starts, found as the
// launcher would find it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ov::names {

// Which file (device and inode), whatever path leads to it.
struct FileKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileKey& o) const { return dev == o.dev && ino == o.ino; }
};

struct FileKeyHash {
    std::size_t operator()(const FileKey& k) const {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.dev) * 1000003u ^
                                          static_cast<std::uint64_t>(k.ino));
    }
};

// The absolute folders of a search path ("/a:/b:relative" gives /a and /b).
std::vector<std::string> SplitSearchPath(const std::string& path);

// A name without a slash is searched in the folders of the search path; a
// path must be absolute. Gives the executable regular file reached through
// any links and the path it was found at; each name is looked for once.
class ExecResolver {
  public:
    explicit ExecResolver(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}

    std::optional<std::pair<FileKey, std::string>> Resolve(const std::string& program);

  private:
    std::vector<std::string> dirs_;
    std::unordered_map<std::string, std::optional<std::pair<FileKey, std::string>>> memo_;
};

// The program and its arguments of an Exec line, past an "env" that only sets
// variables.
std::vector<std::string> ProgramAndArgs(std::vector<std::string> argv);

}  // namespace ov::names
