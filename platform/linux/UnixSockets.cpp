#include "platform/linux/UnixSockets.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/linux/ProcDescriptors.h"

namespace ov {

namespace {

// __SO_ACCEPTCON in the flags column: the socket is listening.
constexpr unsigned long kAcceptCon = 0x10000;

// The next blank-separated field of `line` from `pos`; empty at the end.
std::string_view NextField(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    return line.substr(start, pos - start);
}

template <class T>
bool ParseWhole(std::string_view text, T& value, int base) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<uint32_t> ListeningUnixInodes(std::string_view table, const std::string& path) {
    std::vector<uint32_t> inodes;
    if (path.empty()) return inodes;
    std::size_t lineStart = 0;
    while (lineStart < table.size()) {
        std::size_t lineEnd = table.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = table.size();
        const std::string_view line = table.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        // "Num: RefCount Protocol Flags Type St Inode Path": the path follows
        // the inode after exactly one blank and runs to the end of the line.
        std::size_t pos = 0;
        const std::string_view num = NextField(line, pos);
        if (num.size() < 2 || num.back() != ':') continue;  // the header, or no record
        NextField(line, pos);                               // RefCount
        NextField(line, pos);                               // Protocol
        unsigned long flags = 0;
        if (!ParseWhole(NextField(line, pos), flags, 16)) continue;
        NextField(line, pos);  // Type
        NextField(line, pos);  // St
        unsigned long inode = 0;
        if (!ParseWhole(NextField(line, pos), inode, 10) || inode == 0 || inode > UINT32_MAX)
            continue;
        if ((flags & kAcceptCon) == 0) continue;
        if (pos >= line.size() || line.substr(pos + 1) != path) continue;
        inodes.push_back(static_cast<uint32_t>(inode));
    }
    return inodes;
}

std::vector<int> UnixSocketListenersIn(const std::string& path, const std::string& procDir) {
    std::vector<int> pids;
    std::ifstream in(procDir + "/net/unix", std::ios::binary);
    if (!in) return pids;
    std::ostringstream text;
    text << in.rdbuf();
    const std::vector<uint32_t> inodes = ListeningUnixInodes(text.str(), path);
    ForEachSocketHolder(inodes, procDir, [&pids](uint32_t, int pid) {
        if (pids.empty() || pids.back() != pid) pids.push_back(pid);
        return true;
    });
    return pids;
}

std::string WaylandSocketPath(const char* waylandDisplay, const char* runtimeDir) {
    if (waylandDisplay == nullptr || *waylandDisplay == 0) return {};
    if (*waylandDisplay == '/') return waylandDisplay;
    if (runtimeDir == nullptr || *runtimeDir != '/') return {};
    // Joined as the display library joins it, so that it reads exactly as the
    // compositor's bound name.
    return std::string(runtimeDir) + "/" + waylandDisplay;
}

}  // namespace ov
