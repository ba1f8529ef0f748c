/*
 * Keeps at most one inotify watch on a non-blocking descriptor. Arm adds the watch, and Drain
 * empties the event queue, reports whether it held any event and drops the watch once its target
 * is gone. wd_ carries that state: at -1 nothing more is noticed until Arm succeeds again.
 */
#include "platform/linux/FolderWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ov {

InotifyFolderWatch::InotifyFolderWatch(std::string folder, bool file)
    : folder_(std::move(folder)), file_(file), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

InotifyFolderWatch::~InotifyFolderWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool InotifyFolderWatch::Arm() {
    if (fd_ < 0) return false;
    if (wd_ >= 0) return true;
    // The folder itself, never a link in its place.
    constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO |
                                 IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                 IN_ONLYDIR | IN_DONT_FOLLOW;
    constexpr uint32_t kFileEvents =
        IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    wd_ = ::inotify_add_watch(fd_, folder_.c_str(), file_ ? kFileEvents : kEvents);
    return wd_ >= 0;
}

bool InotifyFolderWatch::Rearm() {
    // Removal queues an IN_IGNORED event bearing the old watch number. Drain compares that number
    // with wd_, so the late event does not disarm the new watch.
    if (wd_ >= 0) (void)::inotify_rm_watch(fd_, wd_);
    wd_ = -1;
    return Arm();
}

bool InotifyFolderWatch::Drain() {
    if (fd_ < 0) return false;
    bool changed = false;
    alignas(inotify_event) char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event ev{};
            std::memcpy(&ev, buf + at, sizeof ev);
            // A name of ev.len bytes, padding included, follows the header: 16 + 16 moves on by
            // 32.
            at += static_cast<ssize_t>(sizeof ev + ev.len);
            changed = true;
            // The folder went away or was replaced: this watch sees no more.
            if ((ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0 && ev.wd == wd_) {
                // IN_IGNORED means the kernel already dropped the watch; after a move it would
                // still follow the old inode.
                if ((ev.mask & IN_IGNORED) == 0) (void)::inotify_rm_watch(fd_, wd_);
                wd_ = -1;
            }
        }
    }
    return changed;
}

}  // namespace ov
