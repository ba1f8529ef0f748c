// Helpers shared by the logic tests: the clocks (Clocks.h), a temporary program
// folder, whole files, the day's log lines, INI entries, and the fixtures of
// a program folder on the in-memory machine.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fake/FakePlatform.h"
#include "store/Clock.h"
#include "store/Ini.h"
#include "store/Log.h"
#include "store/LogLine.h"
#include "support/Clocks.h"
#include "support/TempFolder.h"

namespace ov::test {

inline std::time_t Utc(int year, int month, int day, int h, int m, int s) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    return ::timegm(&tm);
}

// Local time is UTC and dates are formatted in the C locale (short date
// mm/dd/yy) while this lives; both are restored afterwards.
class UtcInCLocale {
  public:
    UtcInCLocale() {
        const char* tz = std::getenv("TZ");
        hadTz_ = tz != nullptr;
        if (tz) oldTz_ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        oldLocale_ = std::setlocale(LC_TIME, nullptr);
        std::setlocale(LC_TIME, "C");
    }
    ~UtcInCLocale() {
        std::setlocale(LC_TIME, oldLocale_.c_str());
        if (hadTz_)
            ::setenv("TZ", oldTz_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    UtcInCLocale(const UtcInCLocale&) = delete;
    UtcInCLocale& operator=(const UtcInCLocale&) = delete;

  private:
    bool hadTz_ = false;
    std::string oldTz_, oldLocale_;
};

// The whole file, byte for byte; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// The names in a folder, sorted.
inline std::vector<std::string> FileNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Every line of every file in a log folder (one day in a test), without line ends.
inline std::vector<std::string> ReadLogLines(const std::string& folder) {
    std::vector<std::string> lines;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return lines;
    for (const auto& f : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(f.path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
    }
    return lines;
}

// The "type - text" part of a log line (what follows its time); the whole
// line when it is no entry.
inline std::string LogEntry(const std::string& line) {
    const std::optional<ParsedLogLine> parsed = ParseLogLine(line);
    return parsed ? parsed->type + " - " + parsed->text : line;
}

inline std::vector<std::string> LogEntries(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& l : ReadLogLines(folder)) out.push_back(LogEntry(l));
    return out;
}

// Writes one entry through an INI instance.
inline void WriteEntry(cINI& ini, const std::string& section, const std::string& key,
                       const std::string& value) {
    ini.setSection(section);
    ini.setKey(key);
    ini.setValue(value);
}

// Reads one entry through an INI instance, `absent` when it is not there.
inline std::string ReadEntry(cINI& ini, const std::string& section, const std::string& key,
                             const std::string& absent) {
    ini.setSection(section);
    ini.setKey(key);
    ini.setDefault(absent);
    return ini.Value();
}

// A program folder on the in-memory machine at a fixed time.
class FakeMachineTest : public ::testing::Test {
  protected:
    TempFolder folder;
    FixedClock clock;
    FakePlatform os;
};

// The same with the log writers and the folder they write below.
class LoggingTest : public FakeMachineTest {
  protected:
    LoggingTest() { std::filesystem::create_directories(folder.path() + "/Logs"); }
    std::vector<std::string> Security() { return LogEntries(logs.SecurityFolder()); }
    std::vector<std::string> Traffic() { return LogEntries(logs.TrafficFolder()); }

    Logs logs{folder.path(), clock};
};

// An executable's bytes with a version resource of the 16-bit layout.
inline std::string VersionImage(const std::string& description, const std::string& version) {
    std::string img = std::string("MZ\x90\x01 program code ");
    auto entry = [&img](const std::string& key, const std::string& value) {
        while (img.size() % 4) img += '\0';
        img += std::string("\x20\x00", 2);
        img += static_cast<char>(value.size() + 1);
        img += '\0';
        img += key + '\0' + value + std::string("\0\0\0", 3);  // the value's zero and padding
    };
    entry("StringFileInfo", "");
    entry("040904E4", "");
    entry("FileDescription", description);
    entry("FileVersion", version);
    entry("InternalName", "PROG");
    img += std::string("\x01\x02 trailing code");
    return img;
}

}  // namespace ov::test
