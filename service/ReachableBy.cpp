/*
 * Decides from owners, groups and mode bits whether one user could walk from the root to a file's
 * folder and list it. Listed splits the path into its folders, Folder looks each one up and May
 * picks the bits that apply to the user. What was found for a folder stays in seen_ for the life
 * of the object, so a later change on disk is noticed only by a new object.
 */
#include "service/ReachableBy.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>

namespace ov {

std::optional<FolderMeta> LocalFolderStat(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    FolderMeta m;
    m.mode = st.st_mode & 07777;
    m.uid = st.st_uid;
    m.gid = st.st_gid;
    m.folder = S_ISDIR(st.st_mode);
    m.link = S_ISLNK(st.st_mode);
    if (m.folder) {
        // An access list may open or close the folder to this user beyond
        // what the bits say; present or not readable: treated as closed.
        const ssize_t n = ::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0);
        // ENODATA and ENOTSUP say there is no access list; another error leaves that unknown.
        m.acl = n >= 0 || (errno != ENODATA && errno != ENOTSUP);
    }
    return m;
}

ReachableBy::ReachableBy(uint32_t uid, std::vector<uint32_t> groups, FolderStat stat)
    : uid_(uid), groups_(std::move(groups)), stat_(std::move(stat)) {}

// Only one class of bits counts, as in the kernel: owner, else group, else others. With mode 0705
// a member of the group is refused search, since (0705 >> 3) & 1 is 0, although the bits for
// others would allow it.
bool ReachableBy::May(const FolderMeta& m, uint32_t bit) const {
    if (m.uid == uid_) return ((m.mode >> 6) & bit) != 0;
    if (std::find(groups_.begin(), groups_.end(), m.gid) != groups_.end())
        return ((m.mode >> 3) & bit) != 0;
    return (m.mode & bit) != 0;
}

bool ReachableBy::Folder(const std::string& folder, bool read) {
    auto it = seen_.find(folder);
    // A path where nothing was found is remembered as well, as nullopt.
    if (it == seen_.end()) it = seen_.emplace(folder, stat_(folder)).first;
    const std::optional<FolderMeta>& m = it->second;
    if (!m || !m->folder || m->link || m->acl) return false;
    return May(*m, 1) && (!read || May(*m, 4));
}

bool ReachableBy::Listed(const std::string& path) {
    if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
    // The folders from the root down to the file's own.
    std::vector<std::string> folders{"/"};
    std::size_t start = 1;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string part =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) break;
        folders.push_back(path.substr(0, slash));
        start = slash + 1;
    }
    // "/opt/app/run" is checked as "/", "/opt" and "/opt/app"; only the last must be readable too.
    // The file itself is never looked up.
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (!Folder(folders[i], i + 1 == folders.size())) return false;
    }
    return true;
}

}  // namespace ov
