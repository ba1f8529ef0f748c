/*
 * Examines the program folder, then each folder above it up to the root, then the named entries
 * inside, and returns the first objection as text for the user. An empty result means that no
 * check objected. The answer describes the moment of the call.
 */
#include "service/TrustedFolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace ov {

namespace {

// Either write bit is enough: 0775 has the group's bit and counts as writable, 0755 has neither.
bool WritableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

}  // namespace

std::string UntrustedReason(const std::string& folder, const std::vector<std::string>& entries) {
    if (folder.empty() || folder[0] != '/')
        return "složka programu není zadána úplnou cestou: " + folder;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return "složku programu nelze přečíst: " + folder + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "složka programu není složka: " + folder;
    if (st.st_uid != 0 || WritableByOthers(st))
        return "do složky programu smí zapisovat i jiný uživatel než root: " + folder;

    // Every folder above it: a folder that others can write lets them swap
    // the program folder for one of their own, unless the sticky bit keeps
    // root's entries root's.
    std::string above = folder;
    // For "/opt/ov" the loop looks at "/opt" and then "/", where the length of 1 ends it. For "/"
    // itself it does not run.
    while (above.size() > 1) {
        const auto slash = above.rfind('/');
        above = slash == 0 ? "/" : above.substr(0, slash);
        if (::lstat(above.c_str(), &st) != 0)
            return "složku nelze přečíst: " + above + ": " + std::strerror(errno);
        // lstat reports a link itself and not its target, so a link among the folders above fails
        // here.
        if (!S_ISDIR(st.st_mode)) return "cesta ke složce programu vede přes odkaz: " + above;
        if (st.st_uid != 0) return "složka nad složkou programu nepatří rootovi: " + above;
        // A root-owned folder with mode 1777 passes here, but the same mode on the program folder
        // itself was refused above, sticky bit or not.
        if (WritableByOthers(st) && (st.st_mode & S_ISVTX) == 0)
            return "do složky nad složkou programu smí zapisovat i jiní uživatelé: " + above;
    }

    for (const std::string& name : entries) {
        const std::string path = folder + "/" + name;
        if (::lstat(path.c_str(), &st) != 0) {
            // Only a missing entry is skipped. After another error nothing is known of its owner
            // or mode, so the folder is refused.
            if (errno == ENOENT) continue;
            return "soubor nelze přečíst: " + path + ": " + std::strerror(errno);
        }
        if (S_ISLNK(st.st_mode)) return "soubor programu je symbolický odkaz: " + path;
        if (st.st_uid != 0 || WritableByOthers(st))
            return "soubor programu smí měnit i jiný uživatel než root: " + path;
    }
    return {};
}

}  // namespace ov
