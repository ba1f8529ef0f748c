// The daily traffic and security logs.
#include "store/Log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "store/Clock.h"
#include "store/LogLine.h"

namespace ov {

namespace {

// The local time as text in the user's locale format (%x short date, %X long time).
std::string FormatTime(std::time_t t, const char* format) {
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return std::string();
    char buf[256];
    const size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// The bytes written; 0 when nothing was.
size_t AppendLine(const std::string& folder, const std::string& fileStem, const std::string& time,
                  const std::string& type, const std::string& text) {
    const std::string file = folder + "/" + fileStem + ".txt";
    // Never through a link: a link or a second name planted in place of a
    // log file must not turn a line into a write elsewhere.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
    int fd = ::open(file.c_str(), kFlags, 0666);
    if (fd < 0 && errno == ENOENT) {
        // The folder may have been removed since start-up: make its last level again.
        ::mkdir(folder.c_str(), 0777);
        fd = ::open(file.c_str(), kFlags, 0666);
    }
    if (fd < 0) return 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return 0;
    }
    const std::string line = FormatLogLine(time, type, text);
    // One write per entry: a line is never split between writers.
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done;
}

struct DayFile {
    std::string path;
    std::string name;  // "Traffic/<file>" or "Security/<file>", as the warning names it
    std::uint64_t size = 0;
    std::time_t mtime = 0;
    bool today = false;
    bool security = false;
};

// The regular files of a log folder (links and the like are left alone).
void ListDayFiles(const std::string& folder, const char* label, bool security,
                  const std::string& todayName, std::vector<DayFile>& out) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        out.push_back({folder + "/" + e->d_name, std::string(label) + "/" + e->d_name,
                       static_cast<std::uint64_t>(st.st_size), st.st_mtime, todayName == e->d_name,
                       security});
    }
    ::closedir(dir);
}

}  // namespace

Logs::Logs(std::string programFolder, Clock& clock)
    : folder_(std::move(programFolder)), clock_(clock) {}

std::string Logs::TrafficFolder() const { return TrafficLogFolder(folder_); }
std::string Logs::SecurityFolder() const { return SecurityLogFolder(folder_); }

const std::string& Logs::Format(Formatted& cache, const char* format) const {
    const std::time_t now = clock_.Now();
    if (now != cache.second || cache.second == -1) {
        cache.text = FormatTime(now, format);
        cache.second = now;
    }
    return cache.text;
}

std::string Logs::LogFileDate() const {
    // Digits only, in no locale's form: the service and the windows of any
    // desktop user, each with a locale of its own, name the same file.
    return Format(date_, "%m_%d_%y");
}

void Logs::setLimit(std::uint64_t bytes) {
    limit_ = bytes;
    checkedDate_.clear();  // looked at again before the next line
    trafficFull_ = false;
}

void Logs::KeepWithinLimit(const std::string& date) {
    ++checks_;
    if (checkedDate_ != date) trafficStopNoted_ = false;
    checkedDate_ = date;
    sinceCheck_ = 0;
    trafficFull_ = false;
    std::vector<DayFile> files;
    const std::string todayName = date + ".txt";
    ListDayFiles(TrafficFolder(), "Traffic", false, todayName, files);
    ListDayFiles(SecurityFolder(), "Security", true, todayName, files);
    std::uint64_t total = 0;
    for (const DayFile& f : files) total += f.size;
    if (total <= limit_) return;
    // The traffic log of earlier days goes first, oldest first; then the
    // security log of earlier days. Today's files are never removed.
    std::sort(files.begin(), files.end(), [](const DayFile& a, const DayFile& b) {
        if (a.security != b.security) return !a.security;
        return a.mtime < b.mtime;
    });
    std::string removed;
    for (const DayFile& f : files) {
        if (total <= limit_) break;
        if (f.today) continue;
        if (::unlink(f.path.c_str()) != 0) continue;
        total -= f.size;
        if (!removed.empty()) removed += ", ";
        removed += f.name;
    }
    const std::string limitText = std::to_string(limit_ / 1024) + " KiB";
    if (!removed.empty()) {
        // What is gone is never gone silently.
        AppendLine(SecurityFolder(), date, Format(time_, "%X"), "Warning",
                   "Záznamy dosáhly povolené velikosti (" + limitText +
                       "); odstraněny byly nejstarší soubory: " + removed + ".");
    }
    if (total > limit_) {
        // Today's files alone are over: the traffic log stops for the rest of
        // the day. The security log is never silenced.
        trafficFull_ = true;
        if (!trafficStopNoted_) {
            trafficStopNoted_ = true;
            AppendLine(SecurityFolder(), date, Format(time_, "%X"), "Warning",
                       "Záznamy dosáhly povolené velikosti (" + limitText +
                           "); do konce dne se další záznamy o přenosech nezapisují, "
                           "bezpečnostní záznamy se zapisují dál.");
        }
    }
}

bool Logs::MayWrite(const std::string& date, bool security) {
    if (limit_ == 0) return true;
    if (date != checkedDate_ || sinceCheck_ >= std::min<std::uint64_t>(kCheckEvery, limit_ / 4 + 1))
        KeepWithinLimit(date);
    return security || !trafficFull_;
}

void Logs::Write(const std::string& folder, const std::string& type, const std::string& text) {
    const std::string date = LogFileDate();
    if (!MayWrite(date, folder == SecurityFolder())) return;
    sinceCheck_ += AppendLine(folder, date, Format(time_, "%X"), type, text);
}

void Logs::WriteTrafficLog(const std::string& type, const std::string& text) {
    WriteTrafficLog(type, text, LogFields{});
}

void Logs::WriteSecurityLog(const std::string& type, const std::string& text) {
    WriteSecurityLog(type, text, LogFields{});
}

void Logs::WriteTrafficLog(const std::string& type, const std::string& text,
                           const LogFields& fields) {
    Write(TrafficFolder(), type, text);
    Tell(false, type, text, fields);
}

void Logs::WriteSecurityLog(const std::string& type, const std::string& text,
                            const LogFields& fields) {
    Write(SecurityFolder(), type, text);
    Tell(true, type, text, fields);
}

void Logs::AddListener(LogListener* listener) {
    if (listener && std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
        listeners_.push_back(listener);
}

void Logs::RemoveListener(LogListener* listener) {
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void Logs::Tell(bool security, const std::string& type, const std::string& text,
                const LogFields& fields) {
    for (LogListener* l : listeners_) {
        try {
            l->OnLogLine(security, type, text, fields);
        } catch (...) {
            // A listener that fails loses its line; the files have it.
        }
    }
}

}  // namespace ov
