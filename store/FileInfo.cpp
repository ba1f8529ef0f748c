// Description and version of a program, read from the version resource in its
// executable by scanning the file's bytes for the entry's key.
//
// Only a bounded part of a file is scanned, whatever its size: in a 32- or
// 64-bit Windows executable its resource section (found through the headers,
// at most kMaxResourceScan bytes of it), in any other file its first
// kMaxPlainScan bytes. So a huge or sparse file costs no more than a small one.
//
// The file is read through a window of fixed size that slides along it, so a
// large part costs that window only, and a file that is shrunk or rewritten
// while it is read (an update in place) only ends early: reading past its end
// gives fewer bytes, never a fault as touching a mapped page past the end
// would. Anything but a regular file is refused before it is read, so a FIFO
// or a device never blocks the caller.
#include "store/FileInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace ov {

std::atomic<std::uint64_t> g_fileInfoBytesRead{0};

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
        g_fileInfoBytesRead.fetch_add(got, std::memory_order_relaxed);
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

uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The part of the file worth scanning: [begin, end).
struct Region {
    size_t begin = 0;
    size_t end = 0;
};

// A Windows executable's resource section as named by its headers; nullopt
// when the file is not one (or its headers do not hold together).
std::optional<Region> ResourceSection(const FileReader& file) {
    unsigned char dos[64];
    if (file.ReadAt(0, reinterpret_cast<char*>(dos), sizeof dos) != sizeof dos) return std::nullopt;
    if (dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
    const size_t pe = Le32(dos + 0x3C);
    // Signature, file header and the optional header up to its data directories.
    unsigned char head[24 + 240];
    const size_t got = file.ReadAt(pe, reinterpret_cast<char*>(head), sizeof head);
    if (got < 24 || std::memcmp(head, "PE\0\0", 4) != 0) return std::nullopt;
    const unsigned sections = Le16(head + 6);
    const size_t optionalSize = Le16(head + 20);
    if (got < 24 + 2) return std::nullopt;
    const uint16_t magic = Le16(head + 24);
    size_t dirs;  // offset of the data directories in the optional header
    if (magic == 0x10b) {
        dirs = 96;
    } else if (magic == 0x20b) {
        dirs = 112;
    } else {
        return std::nullopt;
    }
    uint32_t rva = 0;
    constexpr size_t kResourceDir = 2;
    const size_t at = 24 + dirs + kResourceDir * 8;
    if (at + 8 <= got && dirs + kResourceDir * 8 + 8 <= optionalSize) rva = Le32(head + at);

    // The section holding the resource directory, or else the one named .rsrc.
    const size_t table = pe + 24 + optionalSize;
    for (unsigned i = 0; i < sections && i < 96; ++i) {
        unsigned char sec[40];
        if (file.ReadAt(table + i * 40, reinterpret_cast<char*>(sec), sizeof sec) != sizeof sec)
            break;
        const uint32_t virtualSize = Le32(sec + 8), virtualAddress = Le32(sec + 12);
        const uint32_t rawSize = Le32(sec + 16), rawOffset = Le32(sec + 20);
        const uint32_t span = std::max(virtualSize, rawSize);
        const bool holds = rva != 0 && rva >= virtualAddress && rva - virtualAddress < span;
        const bool named = rva == 0 && std::memcmp(sec, ".rsrc\0", 6) == 0;
        if (!holds && !named) continue;
        const size_t skip = holds ? rva - virtualAddress : 0;
        if (skip >= rawSize) return Region{};
        return Region{size_t{rawOffset} + skip, size_t{rawOffset} + rawSize};
    }
    return Region{};  // an executable without resources
}

Region ScanRegion(const FileReader& file) {
    Region r = ResourceSection(file).value_or(Region{0, kMaxPlainScan});
    r.end = std::min(r.end, r.begin + kMaxResourceScan);
    return r;
}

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

    const Region region = ScanRegion(file);
    const size_t from = region.begin, limit = region.end;
    size_t found, offset;
    std::string_view runOver;
    const size_t wideInfo = file.Find(MakeWidePattern("StringFileInfo"), from, limit);
    if (wideInfo != npos) {
        found = file.Find(MakeWidePattern(layout.key), wideInfo, limit);
        offset = layout.wideOffset;
        runOver = layout.wideRunOver;
    } else {
        const size_t info = file.Find("StringFileInfo", from, limit);
        found = file.Find(layout.key, info == npos ? from : info, limit);
        offset = layout.narrowOffset;
        runOver = layout.narrowRunOver;
    }
    if (found == npos) return std::string();

    const size_t start = found + offset;
    size_t end = file.Find(std::string_view("\0\0\0", 3), start, limit);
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
