// Description and version of a program, read from the version resource in its
// executable by scanning the file's bytes for the entry's key.
//
// The file is mapped, not read: a large file costs address space only, and
// the scan touches the pages it passes. Anything but a regular file is
// refused before it is read, so a FIFO or a device never blocks the caller.
#include "store/FileInfo.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace ov {

namespace {

class MappedFile {
  public:
    explicit MappedFile(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* p =
                ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED) {
                data_ = static_cast<const char*>(p);
                size_ = static_cast<size_t>(st.st_size);
                ::madvise(p, size_, MADV_SEQUENTIAL);
            }
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<char*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const char* data() const { return data_; }
    size_t size() const { return size_; }

    // Position of the first occurrence of pattern at or after from.
    size_t Find(std::string_view pattern, size_t from) const {
        constexpr auto npos = std::string_view::npos;
        if (!data_ || from >= size_ || pattern.size() > size_ - from) return npos;
        // A key pattern starts with the bytes 1, 0, which are common in program
        // code; searching for the distinctive rest and checking the two bytes
        // before each hit finds the same first occurrence many times faster.
        size_t skip = 0;
        if (pattern.size() > 2 && pattern[0] == '\x01' && pattern[1] == '\0') skip = 2;
        const std::string_view rest = pattern.substr(skip);
        for (size_t at = from + skip; at < size_;) {
            const void* hit = ::memmem(data_ + at, size_ - at, rest.data(), rest.size());
            if (!hit) return npos;
            const size_t pos = static_cast<size_t>(static_cast<const char*>(hit) - data_);
            if (std::memcmp(data_ + pos - skip, pattern.data(), skip) == 0) return pos - skip;
            at = pos + 1;
        }
        return npos;
    }

  private:
    const char* data_ = nullptr;
    size_t size_ = 0;
};

struct EntryLayout {
    const char* key;
    size_t wideOffset;    // from the first byte of the key's pattern to the value
    size_t narrowOffset;  // from the first byte of the plain key to the value
    std::string wideRunOver;
    std::string narrowRunOver;
};

std::string ReadEntry(const std::string& path, const EntryLayout& layout) {
    constexpr auto npos = std::string_view::npos;
    MappedFile file(path);
    if (!file.data()) return std::string();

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

    const char* data = file.data();
    const std::string_view taken(data + start, end - start);
    if (taken.find(runOver) != npos) {
        // The value ran on into the next entry: cut it at the first control
        // character after its first byte.
        for (size_t i = 1; i <= 255 && start + i < file.size(); ++i) {
            if (static_cast<unsigned char>(data[start + i]) < 32) {
                end = start + i;
                break;
            }
        }
    }
    std::string text;
    text.reserve(end - start);
    for (size_t i = start; i < end; ++i)
        if (data[i] != '\0') text += data[i];
    return text;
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
