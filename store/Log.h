// The daily traffic and security logs below the program folder.
#pragma once

#include <ctime>
#include <string>

namespace ov {

class Clock;

class Logs {
public:
    Logs(std::string programFolder, Clock& clock);

    // Today's file-name stem: the short date (%x) with every "/" made "_".
    std::string LogFileDate() const;
    void WriteTrafficLog(const std::string& type, const std::string& text);
    void WriteSecurityLog(const std::string& type, const std::string& text);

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

    std::string folder_;
    Clock& clock_;
    mutable Formatted date_;
    mutable Formatted time_;
};

}  // namespace ov
