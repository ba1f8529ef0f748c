/*
 * Reads and replaces the small file that holds one decimal generation number. Reading tells a file
 * that does not exist (0) from one that cannot be accepted (none), and writing goes through a
 * second file that is renamed over the first.
 */
#include "service/ListenerGeneration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace ov {

std::optional<uint32_t> ReadListenerGeneration(const std::string& file) {
    // O_NONBLOCK keeps the open from waiting if the path is a FIFO; fstat then refuses it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        return std::nullopt;
    }
    struct stat st {};
    char buf[16] = {};
    ssize_t n = -1;
    // Only a plain file of ours that nobody else may write.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    uint64_t v = 0;
    ssize_t i = 0;
    for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
        v = v * 10 + static_cast<uint64_t>(buf[i] - '0');
        // Checked at each digit, so v cannot overflow.
        if (v > 0x7fffffff) return std::nullopt;
    }
    // "12" and "12\n" are accepted; "\n", "12 " and "12\n\n" are not.
    if (i == 0 || (i < n && !(buf[i] == '\n' && i + 1 == n))) return std::nullopt;
    return static_cast<uint32_t>(v);
}

bool WriteListenerGeneration(const std::string& file, uint32_t generation) {
    const std::string next = file + ".new";
    ::unlink(next.c_str());
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string text = std::to_string(generation) + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // The rename swaps the file in one step, so a reader finds the old number or the new one,
    // never half of it.
    if (!ok || ::rename(next.c_str(), file.c_str()) != 0) {
        ::unlink(next.c_str());
        return false;
    }
    return true;
}

}  // namespace ov
