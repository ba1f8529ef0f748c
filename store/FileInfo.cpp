// Description and version of a program, read from the version resource in its
// executable by scanning the file's bytes for the entry's key.
//
// The file is read through a window of fixed size that slides along it, so a
// large file costs that window only, and a file that is shrunk or rewritten
// while it is read (an update in place) only ends early: reading past its end
// gives fewer bytes, never a fault as touching a mapped page past the end
// would. Anything but a regular file is refused before it is read, so a FIFO
// or a device never blocks the caller.
#include "store/FileInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace ov {

namespace {

constexpr auto npos = std::string_view::npos;

class FileReader {
  public:
    explicit FileReader(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) return;
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FileReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool IsOpen() const { return fd_ >= 0; }

    // Up to n bytes from position at into buf; fewer only at the end of the
    // file as it is now.
    size_t ReadAt(size_t at, char* buf, size_t n) const {
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(at + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        return got;
    }

    // Position of the first occurrence of pattern at or after from that ends
    // at or before limit.
    size_t Find(std::string_view pattern, size_t from, size_t limit = npos) const {
        if (pattern.empty() || from >= limit) return npos;
        // A key pattern starts with the bytes 1, 0, which are common in program
        // code; searching for the distinctive rest and checking the two bytes
        // before each hit finds the same first occurrence many times faster.
        size_t skip = 0;
        if (pattern.size() > 2 && pattern[0] == '\x01' && pattern[1] == '\0') skip = 2;
        const std::string_view rest = pattern.substr(skip);
        // Consecutive windows overlap by one byte less than the pattern, so
        // every occurrence lies whole in one of them.
        const size_t overlap = pattern.size() - 1;
        for (size_t base = from;;) {
            const size_t want = std::min(kWindow, limit - base);
            const size_t n = ReadAt(base, window_.get(), want);
            if (n < pattern.size()) return npos;
            const char* data = window_.get();
            for (size_t at = skip; at < n;) {
                const void* hit = ::memmem(data + at, n - at, rest.data(), rest.size());
                if (!hit) break;
                const size_t pos = static_cast<size_t>(static_cast<const char*>(hit) - data);
                if (std::memcmp(data + pos - skip, pattern.data(), skip) == 0)
                    return base + pos - skip;
                at = pos + 1;
            }
            if (n < want || want == limit - base) return npos;
            base += n - overlap;
        }
    }

    // The bytes of [from, to) that are not zero.
    std::string NonZeroBytes(size_t from, size_t to) const {
        std::string text;
        text.reserve(std::min(to - from, kWindow));
        for (size_t at = from; at < to;) {
            const size_t n = ReadAt(at, window_.get(), std::min(kWindow, to - at));
            if (n == 0) break;
            for (size_t i = 0; i < n; ++i)
                if (window_[i] != '\0') text += window_[i];
            at += n;
        }
        return text;
    }

  private:
    static constexpr size_t kWindow = 256 * 1024;
    int fd_ = -1;
    std::unique_ptr<char[]> window_{new char[kWindow]};
};

struct EntryLayout {
    const char* key;
    size_t wideOffset;    // from the first byte of the key's pattern to the value
    size_t narrowOffset;  // from the first byte of the plain key to the value
    std::string wideRunOver;
    std::string narrowRunOver;
};

std::string ReadEntry(const std::string& path, const EntryLayout& layout) {
    FileReader file(path);
    if (!file.IsOpen()) return std::string();

    size_t found, offset;
    std::string_view runOver;
    const size_t wideInfo = file.Find(MakeWidePattern("StringFileInfo"), 0);
    if (wideInfo != npos) {
        found = file.Find(MakeWidePattern(layout.key), wideInfo);
        offset = layout.wideOffset;
        runOver = layout.wideRunOver;
    } else {
        const size_t info = file.Find("StringFileInfo", 0);
        found = file.Find(layout.key, info == npos ? 0 : info);
        offset = layout.narrowOffset;
        runOver = layout.narrowRunOver;
    }
    if (found == npos) return std::string();

    const size_t start = found + offset;
    size_t end = file.Find(std::string_view("\0\0\0", 3), start);
    if (end == npos) return std::string();

    if (file.Find(runOver, start, end) != npos) {
        // The value ran on into the next entry: cut it at the first control
        // character after its first byte.
        char head[256];
        const size_t n = file.ReadAt(start, head, sizeof head);
        for (size_t i = 1; i < n; ++i) {
            if (static_cast<unsigned char>(head[i]) < 32) {
                end = start + i;
                break;
            }
        }
    }
    return file.NonZeroBytes(start, end);
}

}  // namespace

std::string MakeWidePattern(const std::string& text) {
    if (text.empty()) return std::string();
    std::string pattern(1, '\x01');
    pattern.reserve(1 + 2 * text.size());
    for (char c : text) {
        pattern += '\0';
        pattern += c;
    }
    return pattern;
}

std::string GetFileDescription(const std::string& path) {
    static const EntryLayout layout{"FileDescription", 34, 16, MakeWidePattern("FileVersion"),
                                    "FileVersion"};
    return ReadEntry(path, layout);
}

std::string GetFileVersion(const std::string& path) {
    static const EntryLayout layout{"FileVersion", 26, 12, MakeWidePattern("InternalName"),
                                    "InternalName"};
    return ReadEntry(path, layout);
}

}  // namespace ov
