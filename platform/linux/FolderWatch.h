// Notices that a folder's entries changed (inotify).
#pragma once

#include <string>

#include "platform/Platform.h"

namespace ov {

class InotifyFolderWatch final : public FolderWatch {
  public:
    explicit InotifyFolderWatch(std::string folder);
    ~InotifyFolderWatch() override;
    InotifyFolderWatch(const InotifyFolderWatch&) = delete;
    InotifyFolderWatch& operator=(const InotifyFolderWatch&) = delete;

    int Fd() const override { return fd_; }
    bool Arm() override;
    bool Armed() const override { return wd_ >= 0; }
    bool Drain() override;

  private:
    std::string folder_;
    int fd_ = -1;
    int wd_ = -1;
};

}  // namespace ov
