// Trust in desktop entry files: an entry counts when nobody but root (or the
// trusted owner) can change it, so that no other user names a program for
// the firewall's windows.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <unordered_map>

namespace ov::names {

// The file and every folder up to the root must belong to root or the
// trusted owner, and nobody else may write to them. A sticky folder above the
// entry's own folder (as /tmp) may be writable by all, as others cannot
// rename or remove root's things in it. Folders are looked at once each.
class EntryTrust {
  public:
    // With on false every entry counts.
    EntryTrust(bool on, uid_t owner) : on_(on), owner_(owner) {}

    // canonical: the file's path with no link on it; st: its lstat().
    bool File(const std::string& canonical, const struct stat& st);

  private:
    bool Owned(const struct stat& st) const { return st.st_uid == 0 || st.st_uid == owner_; }
    bool Folder(const std::string& dir, bool own);

    bool on_;
    uid_t owner_;
    std::unordered_map<std::string, bool> own_, above_;
};

}  // namespace ov::names
