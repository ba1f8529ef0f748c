/*
 * Builds the new content in a temporary file beside the target and swaps it in with a rename. The
 * target path is settled first; then mode, data, flush and rename run as one chain in which the
 * first failure stops the rest, so nothing unflushed is renamed into place. A failure in that
 * chain removes the temporary file and leaves the target as it was.
 */
#include "store/ReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace ov {

namespace {

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // A write may take only part of the data or be interrupted by a signal; neither is a
        // failure.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// "notes" gives ".", "/notes" gives "/" and "/a/notes" gives "/a".
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool ReplaceFile(const std::string& path, const std::string& content, FileStamp* stamp,
                 bool followLinks) {
    std::string target = path;
    struct stat st {};
    const bool isLink = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (isLink && followLinks) {
        // Keep a link in place and replace the file it points to.
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    bool hadMode = followLinks ? ::stat(target.c_str(), &st) == 0
                               : ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // The process id separates processes and the counter separates threads; a name already
        // taken just moves on to the next one.
        temp = target + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = (!hadMode || ::fchmod(fd, st.st_mode & 07777) == 0) && WriteAll(fd, content) &&
              ::fsync(fd) == 0 && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        ::close(fd);
        return false;
    }
    // Read from the open descriptor after the rename, so it describes the file written here even
    // if the path has been replaced since.
    struct stat now {};
    const FileStamp written = ::fstat(fd, &now) == 0 ? FileStamp::Of(now) : FileStamp{};
    ::close(fd);
    // Make the rename itself durable.
    int dir = ::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place, so a failure here does not change the result.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    if (stamp) *stamp = target == path ? written : FileStamp{};
    return true;
}

}  // namespace ov
