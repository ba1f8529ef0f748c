// Notices that a folder's entries changed, or that one file did (inotify).
#pragma once

#include <string>

#include "platform/Platform.h"

namespace ov {

class InotifyFolderWatch final : public FolderWatch {
  public:
    // `file`: watches the file at the path (through a link, or under a file
    // mounted over it) rather than a folder: writes to it, its attributes,
    // and its removal.
    explicit InotifyFolderWatch(std::string folder, bool file = false);
    ~InotifyFolderWatch() override;
    InotifyFolderWatch(const InotifyFolderWatch&) = delete;
    InotifyFolderWatch& operator=(const InotifyFolderWatch&) = delete;

    int Fd() const override { return fd_; }
    bool Arm() override;
    bool Armed() const override { return wd_ >= 0; }
    bool Drain() override;
    // Watches the path anew (a file replaced under it).
    bool Rearm();

  private:
    std::string folder_;
    bool file_ = false;
    int fd_ = -1;
    int wd_ = -1;
};

}  // namespace ov
