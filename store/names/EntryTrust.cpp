/*
 * Decides whether an entry file counts by checking its owner and mode, then climbing through its
 * parent folders to the root.
 */
#include "store/names/EntryTrust.h"

#include "store/names/Files.h"

namespace ov::names {

bool EntryTrust::File(const std::string& canonical, const struct stat& st) {
    if (!on_) return true;
    return Owned(st) && !(st.st_mode & (S_IWGRP | S_IWOTH)) && Folder(Parent(canonical), true);
}

bool EntryTrust::Folder(const std::string& dir, bool own) {
    if (dir.empty() || dir[0] != '/') return false;
    // The sticky exception holds only above the entry's own folder, so one folder can have two
    // different answers and needs two tables.
    auto& memo = own ? own_ : above_;
    if (auto it = memo.find(dir); it != memo.end()) return it->second;
    struct stat st {};
    bool ok = ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && Owned(st) &&
              (!(st.st_mode & (S_IWGRP | S_IWOTH)) || (!own && (st.st_mode & S_ISVTX)));
    if (ok && dir != "/") ok = Folder(Parent(dir), false);
    memo.emplace(dir, ok);
    return ok;
}

}  // namespace ov::names
