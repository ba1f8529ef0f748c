/*
 * Wraps the file system calls that the gathering of names rests on: a bounded read, path handling
 * and stamps that reveal changes. Failures come back as false, an empty string or a default stamp.
 */
#include "store/names/Files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ov::names {

bool ReadBounded(const std::string& path, std::size_t limit, std::string& out,
                 const struct stat* expect) {
    out.clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer before fstat() can refuse
    // it. O_NOFOLLOW concerns only the last part of the path.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    // Asked of the open descriptor, so the answers hold for the very file that is read, even if
    // the path is replaced meanwhile.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<std::size_t>(st.st_size) <= limit &&
              (!expect || (expect->st_dev == st.st_dev && expect->st_ino == st.st_ino));
    if (ok) {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < out.size()) {
            const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);  // a file that shrank meanwhile gives what it still had
    }
    ::close(fd);
    return ok;
}

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    if (path.empty() || !::realpath(path.c_str(), buf)) return {};
    return buf;
}

std::string_view BaseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string Parent(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // The root is its own parent, so a caller that climbs upwards has to stop there itself.
    return slash == 0 ? "/" : path.substr(0, slash);
}

FileStamp StampOf(const std::string& path, bool followLinks) {
    struct stat st {};
    const int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    return rc == 0 ? FileStamp::Of(st) : FileStamp{};
}

bool Changed(const std::vector<Source>& sources) {
    return std::any_of(sources.begin(), sources.end(),
                       [](const Source& s) { return StampOf(s.path, s.followLinks) != s.stamp; });
}

}  // namespace ov::names
