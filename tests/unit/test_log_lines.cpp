// The text of log lines where ordinary bytes meet bytes that may start an
// escape, and the time of lines written across a change of second.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "store/Clock.h"
#include "store/Log.h"
#include "store/LogLine.h"
#include "support/TestSupport.h"

namespace {

class LogLines : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directory(ov::LogsFolder(dir_));  // made at start-up
    }

    // Every line of the day's traffic file, without its line end.
    std::vector<std::string> Lines() {
        std::vector<std::string> out;
        for (const auto& f : std::filesystem::directory_iterator(ov::TrafficLogFolder(dir_))) {
            std::ifstream in(f.path(), std::ios::binary);
            std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::size_t pos = 0;
            while (pos < all.size()) {
                auto end = all.find("\r\n", pos);
                if (end == std::string::npos) end = all.size();
                out.push_back(all.substr(pos, end - pos));
                pos = end + 2;
            }
        }
        return out;
    }
    static std::string WithoutTime(const std::string& line) { return ov::test::LogEntry(line); }
    static std::string TimeOf(const std::string& line) {
        const auto parsed = ov::ParseLogLine(line);
        return parsed ? parsed->time : line;
    }

    ov::test::TempFolder folder_;
    const std::string& dir_ = folder_.path();
    ov::test::FixedClock clock_;
};

TEST_F(LogLines, BytesThatMayStartAnEscapeAreJudgedByWhatFollows) {
    struct Case {
        std::string text, written;
    };
    const Case cases[] = {
        {"plain /usr/bin/app", "plain /usr/bin/app"},
        {"\xC2", "\xC2"},                             // lone, at the end
        {"a\xC2\xA0z\xC2\x9F", "a\xC2\xA0z\\u009F"},  // no-break space, then C1
        {"euro \xE2\x82\xAC dash \xE2\x80\x94", "euro \xE2\x82\xAC dash \xE2\x80\x94"},
        {"cut \xE2\x80", "cut \xE2\x80"},                  // a separator's start, cut off
        {"\xE2\x80\xA8\xE2\x80\xA9x", "\\u2028\\u2029x"},  // back to back
        {"\x01start end\x7f", "\\x01start end\\x7F"},
        {"", ""},
    };
    ov::Logs logs(dir_, clock_);
    for (const auto& c : cases) logs.WriteTrafficLog("T", c.text);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(WithoutTime(lines[i]), "T - " + cases[i].written) << i;
    }
}

TEST_F(LogLines, EachLineCarriesTheSecondItWasWrittenIn) {
    ov::Logs logs(dir_, clock_);
    logs.WriteTrafficLog("T", "a");
    logs.WriteTrafficLog("T", "b");
    clock_.now += 1;
    logs.WriteTrafficLog("T", "c");
    clock_.now += 60;
    logs.WriteTrafficLog("T", "d");
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(TimeOf(lines[0]), TimeOf(lines[1]));
    EXPECT_NE(TimeOf(lines[1]), TimeOf(lines[2]));
    EXPECT_NE(TimeOf(lines[2]), TimeOf(lines[3]));
    EXPECT_NE(TimeOf(lines[0]), TimeOf(lines[3]));
}

}  // namespace
