// The log line: its text, how it is read back, and the log folders.
#include "store/LogLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace ov {

namespace {

// A byte that is written as it is, whatever follows it.
bool IsPlain(unsigned char c) { return c >= 0x20 && c != 0x7f && c != 0xC2 && c != 0xE2; }

// How many bytes the UTF-8 sequence starting at `lead` takes, 1 for a byte
// that starts none.
std::size_t SequenceLength(std::string_view s, std::size_t lead) {
    const auto c = static_cast<unsigned char>(s[lead]);
    // The lead byte's top bits give the length: 0xE2 >> 4 is 14, so three bytes; a continuation
    // byte such as 0x80 fits none of the cases and counts as 1.
    const std::size_t n = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 1;
    if (lead + n > s.size()) return 1;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[lead + k]) & 0xC0) != 0x80) return 1;
    return n;
}

}  // namespace

std::string LogsFolder(const std::string& programFolder) {
    return programFolder + "/" + std::string(kLogsFolder);
}

std::string TrafficLogFolder(const std::string& programFolder) {
    return programFolder + "/" + std::string(kTrafficLogFolder);
}

std::string SecurityLogFolder(const std::string& programFolder) {
    return programFolder + "/" + std::string(kSecurityLogFolder);
}

// The parent has to come first because mkdir makes one level at a time.
std::vector<std::string> LogFolderNames() {
    return {std::string(kLogsFolder), std::string(kTrafficLogFolder),
            std::string(kSecurityLogFolder)};
}

namespace {

// Without settle this is mkdir alone, which leaves an existing folder untouched. With it, folders
// that were already there get the same group and mode as new ones, provided root owns them.
void MakeFolders(const std::string& programFolder, bool settle, std::int64_t group) {
    for (const std::string& sub : LogFolderNames()) {
        const std::string path = programFolder + "/" + sub;
        ::mkdir(path.c_str(), 0750);
        if (!settle) continue;
        // The folder is opened once, then judged and changed through that descriptor, so the owner
        // check and the changes concern the same folder even if the name is pointed elsewhere
        // meanwhile.
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0) {
            // fchmod is needed even for a folder just made: the umask may have narrowed the mode
            // given to mkdir, which also lacked the set-group-ID bit of 02750.
            if (group >= 0) (void)::fchown(fd, 0, static_cast<gid_t>(group));
            (void)::fchmod(fd, group >= 0 ? 02750 : 0750);
        }
        ::close(fd);
    }
}

}  // namespace

void MakeLogFolders(const std::string& programFolder) { MakeFolders(programFolder, false, -1); }

void MakeServiceLogFolders(const std::string& programFolder, std::int64_t group) {
    MakeFolders(programFolder, true, group);
}

void AppendLogEscaped(std::string& out, std::string_view s) {
    char buf[8];
    for (size_t i = 0; i < s.size(); ++i) {
        // Ordinary bytes go in one piece up to the next one that may need an escape.
        size_t plain = i;
        while (plain < s.size() && IsPlain(static_cast<unsigned char>(s[plain]))) ++plain;
        // For "ab\n" this appends "ab" and leaves i on the line feed, which the chain below then
        // escapes; a text that ends in plain bytes is finished here.
        if (plain > i) {
            out.append(s, i, plain - i);
            i = plain;
            if (i == s.size()) break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned char>(s[i + 1]));
            out += buf;
            i += 1;
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += s[i];
        }
    }
}

std::string FormatLogLine(std::string_view time, std::string_view type, std::string_view text) {
    std::string line;
    line.reserve(time.size() + type.size() + text.size() + 8);
    line += '[';
    AppendLogEscaped(line, time);
    line += "] ";
    AppendLogEscaped(line, type);
    line += " - ";
    AppendLogEscaped(line, text);
    line += "\r\n";
    return line;
}

std::optional<std::string> ParsedLogLine::Description() const {
    if (text.empty()) return std::nullopt;
    // The start of the last character: the last lead byte whose sequence
    // reaches the end; a stray continuation byte is a character of its own.
    std::size_t last = text.size() - 1;
    // For a text ending in E2 80 A6, two continuation bytes are passed, then E2 at back 3 has
    // length 3 and becomes last. A lead byte whose length does not match leaves last on the final
    // byte.
    for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
        const std::size_t lead = text.size() - back;
        const auto c = static_cast<unsigned char>(text[lead]);
        if ((c & 0xC0) == 0x80) continue;
        if (SequenceLength(text, lead) == back) last = lead;
        break;
    }
    return text.substr(0, last);
}

// "[10:05:01] Info - Done." gives r 9, d 15 and s 16: the time is the 8 bytes from 1, the type the
// 4 bytes from 11, and the text starts at 18.
std::optional<ParsedLogLine> ParseLogLine(std::string_view line) {
    const std::size_t r = line.find(']');
    const std::size_t d = line.find(" -");
    const std::size_t s = line.find("- ");
    if (r == std::string_view::npos || r == 0 || d == std::string_view::npos || d < r + 1 ||
        s == std::string_view::npos)
        return std::nullopt;
    ParsedLogLine out;
    out.time = std::string(line.substr(1, r - 1));
    // With a single blank between "]" and "-", d is r + 1 and the type stays empty; the unsigned d
    // - r - 2 would otherwise wrap around.
    if (d >= r + 2) out.type = std::string(line.substr(r + 2, d - r - 2));
    out.text = std::string(line.substr(s + 2));
    return out;
}

}  // namespace ov
