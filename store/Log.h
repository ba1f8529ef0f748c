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
    std::string folder_;
    Clock& clock_;
};

}  // namespace ov
