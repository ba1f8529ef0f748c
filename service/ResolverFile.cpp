/*
 * Keeps a ResolverSet in step with resolv.conf. Drain collects the notices of up to three folder
 * or file watches; Reload arms the watches, compares the file's stamp with the last one and parses
 * the text only when they differ. The set belongs to the caller and is replaced as a whole at each
 * read.
 */
#include "service/ResolverFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace ov {

bool ResolverFile::Drain() {
    bool changed = etc_.Drain();
    // Each watch is drained even when an earlier one already reported a change, so that no notice
    // is left waiting in its descriptor.
    if (file_.Drain()) changed = true;
    if (target_ && target_->Drain()) changed = true;
    return changed;
}

bool ResolverFile::Reload() {
    // The folder watches are armed before the file is looked at, so a change made after the look
    // still raises a notice.
    Follow();
    struct stat st {};
    const FileStamp now = ::stat(kPath, &st) == 0 ? FileStamp::Of(st) : FileStamp{};
    if (read_ && now == stamp_) return false;
    // Another file at the path: its watch follows.
    if (!read_ || now.dev != stamp_.dev || now.ino != stamp_.ino) file_.Rearm();
    read_ = true;
    stamp_ = now;
    std::string text;
    // Without O_NONBLOCK the open could wait forever if a FIFO stood at the path.
    const int fd = ::open(kPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        char buf[4096];
        ssize_t n;
        // A resolv.conf is small; anything past 64 KiB is not read.
        while (text.size() < 64 * 1024 && (n = ::read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
    }
    // A file that is missing or cannot be opened leaves the text empty, and the old resolvers are
    // replaced all the same.
    set_.Set(ParseResolvConf(text));
    return true;
}

void ResolverFile::Follow() {
    etc_.Arm();
    unfollowed_ = false;
    std::string folder;
    struct stat st {};
    if (::lstat(kPath, &st) == 0 && S_ISLNK(st.st_mode)) {
        char real[PATH_MAX];
        if (::realpath(kPath, real) != nullptr) {
            folder = real;
            const auto slash = folder.rfind('/');
            // "/run/net/resolv.conf" becomes "/run/net"; a file right under the root keeps its
            // "/".
            folder.erase(slash == 0 ? 1 : slash);
        } else {
            unfollowed_ = true;
        }
    }
    if (folder.empty() || folder == "/etc") {
        target_.reset();
        targetFolder_.clear();
        return;
    }
    if (!target_ || folder != targetFolder_) {
        target_ = std::make_unique<InotifyFolderWatch>(folder);
        targetFolder_ = folder;
    }
    target_->Arm();
}

std::string ResolverFile::Line(const ResolverSet& set) {
    std::string list;
    for (const std::string& r : set.Texts()) list += (list.empty() ? "" : ", ") + r;
    return "Dotazy programů na jmenné servery tohoto počítače (" + list +
           ", port 53) projdou bez dotazu; program se ptá až na spojení, které následuje.";
}

}  // namespace ov
