// The machine's resolvers from /etc/resolv.conf, read again when the file
// changes (a rewrite, a rename over it, a new link target). The file itself
// is watched (also a file mounted over it), its folder, and the folder of
// the file a link there leads to; while any of them cannot be watched, the
// service's loop looks at the file once a second.
#pragma once

#include <memory>
#include <string>

#include "core/Resolvers.h"
#include "platform/linux/FolderWatch.h"
#include "store/FileStamp.h"

namespace ov {

class ResolverFile {
  public:
    static constexpr const char* kPath = "/etc/resolv.conf";

    explicit ResolverFile(ResolverSet& set) : set_(set) {}
    // The watches' descriptors (-1: none).
    int EtcFd() const { return etc_.Armed() ? etc_.Fd() : -1; }
    int FileFd() const { return file_.Armed() ? file_.Fd() : -1; }
    int TargetFd() const { return target_ && target_->Armed() ? target_->Fd() : -1; }
    // True while the file is only looked at once a second.
    bool Polled() const {
        return !etc_.Armed() || !file_.Armed() || unfollowed_ || (target_ && !target_->Armed());
    }
    // Takes the watches' notices; true when the file may have changed.
    bool Drain();
    // True when the file changed since the last read (the first read counts).
    bool Reload();

    // The security log's line about the resolvers in `set`.
    static std::string Line(const ResolverSet& set);

  private:
    // Watches /etc, and the folder the file's link leads to now.
    void Follow();

    ResolverSet& set_;
    FileStamp stamp_;
    bool read_ = false;
    InotifyFolderWatch etc_{"/etc"};
    InotifyFolderWatch file_{kPath, true};
    std::unique_ptr<InotifyFolderWatch> target_;
    std::string targetFolder_;
    bool unfollowed_ = false;  // a link to nothing yet
};

}  // namespace ov
