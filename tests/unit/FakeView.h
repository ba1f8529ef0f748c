// Test helpers shared by the logic tests: a recording MonitorView, a fixed
// clock, a temporary program folder and a reader for the day's log lines.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/MonitorView.h"

namespace ov::test {

class FakeView : public MonitorView {
  public:
    SecurityLevel level = SecurityLevel::Normal;
    bool visible = false;
    bool showResult = true;                             // what ShowConsentPrompt answers
    bool throwOnShow = false;                           // ShowConsentPrompt throws instead
    std::function<void(const ConsentRequest&)> onShow;  // runs inside ShowConsentPrompt

    std::vector<int> trayImages;
    std::vector<std::vector<ListItem>> refreshes;
    std::vector<Counters> refreshCounters;
    int idleTimerStarts = 0;
    std::vector<ConsentRequest> prompts;
    std::vector<std::string> serviceAlerts;

    SecurityLevel Level() override { return level; }
    bool MainWindowVisible() override { return visible; }
    void SetTrayImage(int image) override { trayImages.push_back(image); }
    void RefreshList(const std::vector<ListItem>& items, const Counters& counters) override {
        refreshes.push_back(items);
        refreshCounters.push_back(counters);
    }
    void StartIdleTimer() override { ++idleTimerStarts; }
    bool ShowConsentPrompt(const ConsentRequest& request) override {
        if (onShow) onShow(request);
        if (throwOnShow) throw std::runtime_error("window could not be created");
        if (showResult) prompts.push_back(request);
        return showResult;
    }
    void ShowServiceAlert(const std::string& text) override { serviceAlerts.push_back(text); }
};

// 10:20:30 on 15 May 2004, local time, unless a test moves it.
class FixedClock : public Clock {
  public:
    std::time_t now;
    FixedClock() {
        std::tm t{};
        t.tm_year = 2004 - 1900;
        t.tm_mon = 4;
        t.tm_mday = 15;
        t.tm_hour = 10;
        t.tm_min = 20;
        t.tm_sec = 30;
        t.tm_isdst = -1;
        now = std::mktime(&t);
    }
    std::time_t Now() override { return now; }
};

// A fresh program folder under the temporary directory, removed at the end.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ov-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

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

// The "type - text" part of a log line (what follows "] ").
inline std::string LogEntry(const std::string& line) {
    const auto pos = line.find("] ");
    return pos == std::string::npos ? line : line.substr(pos + 2);
}

inline std::vector<std::string> LogEntries(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& l : ReadLogLines(folder)) out.push_back(LogEntry(l));
    return out;
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace ov::test
