// What a user who does not administer the firewall may learn of the rules:
// only those of programs he could find himself, by listing folders with his
// own rights. The service reads every folder (it may), so it answers for him
// from the folders' owners and permission bits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ov {

// One folder (or whatever stands at a path) as the check needs it.
struct FolderMeta {
    uint32_t mode = 0;  // permission bits
    uint32_t uid = 0;
    uint32_t gid = 0;
    bool folder = false;
    bool link = false;  // a symbolic link: never followed
    bool acl = false;   // carries an access list the bits do not tell
};
// Whatever stands at a path, without following a link; nullopt when nothing does.
using FolderStat = std::function<std::optional<FolderMeta>(const std::string& path)>;
// The machine's own (lstat and the access list's attribute).
std::optional<FolderMeta> LocalFolderStat(const std::string& path);

class ReachableBy {
  public:
    // `groups`: the user's primary group and the supplementary ones.
    ReachableBy(uint32_t uid, std::vector<uint32_t> groups, FolderStat stat = LocalFolderStat);

    // True when the user could list the folder holding `path` and reach it
    // from the root: every folder on the way searchable by him, the last one
    // readable too. A path that is not absolute and plain (".", "..", empty
    // parts), a link on the way, or a folder with an access list gives false:
    // in doubt a rule stays hidden.
    bool Listed(const std::string& path);

  private:
    bool May(const FolderMeta& m, uint32_t bit) const;
    // Whether the folder at `folder` is searchable (and with `read`, readable) by the user.
    bool Folder(const std::string& folder, bool read);

    uint32_t uid_;
    std::vector<uint32_t> groups_;
    FolderStat stat_;
    std::map<std::string, std::optional<FolderMeta>> seen_;  // one look per folder
};

}  // namespace ov
