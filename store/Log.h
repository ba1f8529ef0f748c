// The daily traffic and security logs below the program folder.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace ov {

class Clock;

// What a line is about, kept apart for those who take the lines as fields
// (the system journal, the command-line tool's events). Empty where unknown.
struct LogFields {
    std::string path;
    std::string remoteAddress;
    std::string remotePort;
    std::string localPort;
    std::string direction;  // "in", "out" or empty
    int32_t pid = 0;
};

// Told of every line written to either log (whether or not the files take
// it), on the thread that writes it.
class LogListener {
  public:
    virtual ~LogListener() = default;
    virtual void OnLogLine(bool security, const std::string& type, const std::string& text,
                           const LogFields& fields) = 0;
};

// The daily files of both logs together are kept within a size limit: the
// traffic files of earlier days are removed first, oldest first, then the
// security files of earlier days; the security log says what was removed.
// Today's files are never removed. While today's files alone are over the
// limit no more traffic lines are written that day (the security log says so
// once); the security log is never silenced. The total is looked at when the
// first line is written, every kCheckEvery bytes after that and when the day
// changes, never per line.
class Logs {
  public:
    static constexpr std::uint64_t kDefaultLimit = 64ull * 1024 * 1024;
    static constexpr std::uint64_t kCheckEvery = 256 * 1024;

    Logs(std::string programFolder, Clock& clock);

    // The most bytes all days of both logs may take; 0: no limit.
    void setLimit(std::uint64_t bytes);
    std::uint64_t Limit() const { return limit_; }
    // How many times the folders were looked through to keep the limit.
    std::uint64_t LimitChecks() const { return checks_; }

    // Today's file-name stem, mm_dd_yy whatever the locale: the service and
    // every user's windows name the same file.
    std::string LogFileDate() const;
    void WriteTrafficLog(const std::string& type, const std::string& text);
    void WriteSecurityLog(const std::string& type, const std::string& text);
    // The same, with what the line is about for the listeners.
    void WriteTrafficLog(const std::string& type, const std::string& text, const LogFields& fields);
    void WriteSecurityLog(const std::string& type, const std::string& text,
                          const LogFields& fields);
    // Not owned; stays until removed.
    void AddListener(LogListener* listener);
    void RemoveListener(LogListener* listener);

    std::string TrafficFolder() const;   // <program folder>/Logs/Traffic
    std::string SecurityFolder() const;  // <program folder>/Logs/Security

  private:
    // The text of the last second formatted, reused by the further lines of
    // that second (a monitor cycle writes one line per connection).
    struct Formatted {
        std::time_t second = -1;
        std::string text;
    };
    const std::string& Format(Formatted& cache, const char* format) const;
    // Whether a line of the traffic or the security log may be written now;
    // looks at the folders when due.
    bool MayWrite(const std::string& date, bool security);
    void KeepWithinLimit(const std::string& date);
    void Write(const std::string& folder, const std::string& type, const std::string& text);
    void Tell(bool security, const std::string& type, const std::string& text,
              const LogFields& fields);

    std::string folder_;
    Clock& clock_;
    mutable Formatted date_;
    mutable Formatted time_;

    std::uint64_t limit_ = kDefaultLimit;
    std::uint64_t sinceCheck_ = 0;  // bytes written since the folders were looked at
    std::uint64_t checks_ = 0;
    std::string checkedDate_;        // the day the folders were last looked at
    bool trafficFull_ = false;       // today's files alone are over the limit
    bool trafficStopNoted_ = false;  // the security log said so today
    std::vector<LogListener*> listeners_;
};

}  // namespace ov
