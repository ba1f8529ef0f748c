// The records the service gives the system journal: their fields, the
// summing up of a flood, and a journal that takes nothing holding up no
// writer of a log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/Journal.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

std::string Field(const JournalRecord& r, const std::string& name) {
    for (const std::string& f : r) {
        if (f.compare(0, name.size() + 1, name + "=") == 0) return f.substr(name.size() + 1);
    }
    return "<none>";
}

// Takes records into a list; or, when told, never returns from a send.
class FakeWriter final : public JournalWriter {
  public:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<JournalRecord> records;
        bool stuck = false;
    };
    explicit FakeWriter(std::shared_ptr<State> s) : s_(std::move(s)) {}
    bool Send(const JournalRecord& r) override {
        std::unique_lock<std::mutex> l(s_->lock);
        // A journal that never takes the record (while the test lasts).
        s_->changed.wait(l, [&] { return !s_->stuck; });
        s_->records.push_back(r);
        s_->changed.notify_all();
        return true;
    }

  private:
    std::shared_ptr<State> s_;
};

TEST(Journal, RecordsCarryTheirFieldsAndPriorityFromTheType) {
    LogFields f;
    f.path = "/usr/bin/curl";
    f.remoteAddress = "192.0.2.7";
    f.remotePort = "443";
    f.localPort = "51000";
    f.direction = "out";
    f.pid = 77;
    const JournalRecord r =
        Journal::Record(false, "Blocked", "zablokováno", f, SecurityLevel::BlockAll);
    EXPECT_EQ(Field(r, "MESSAGE"), "zablokováno");
    EXPECT_EQ(Field(r, "SYSLOG_IDENTIFIER"), "ovfwd");
    EXPECT_EQ(Field(r, "OV_TYPE"), "Blocked");
    EXPECT_EQ(Field(r, "OV_PATH"), "/usr/bin/curl");
    EXPECT_EQ(Field(r, "OV_REMOTE_ADDRESS"), "192.0.2.7");
    EXPECT_EQ(Field(r, "OV_REMOTE_PORT"), "443");
    EXPECT_EQ(Field(r, "OV_DIRECTION"), "out");
    EXPECT_EQ(Field(r, "OV_LEVEL"), "block-all");
    EXPECT_EQ(Field(r, "OV_PID"), "77");
    struct Case {
        bool security;
        const char* type;
        const char* priority;
    } cases[] = {
        {false, "Outbound", "6"}, {false, "Incoming", "6"}, {false, "Blocked", "5"},
        {true, "Low", "5"},       {true, "Moderate", "4"},  {true, "Warning", "4"},
        {true, "Info", "6"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            Field(Journal::Record(c.security, c.type, "x", {}, SecurityLevel::Normal), "PRIORITY"),
            c.priority)
            << c.type;
    }
}

TEST(JournalRateLimit, AFloodIsCutPerTypeAndProgramAndSummedUpWhenTheWindowEnds) {
    JournalRateLimit limit;
    const std::time_t t0 = 1000;
    int admitted = 0;
    for (int i = 0; i < 10000; ++i) admitted += limit.Admit("Blocked", "/usr/bin/a", t0);
    EXPECT_EQ(admitted, JournalRateLimit::kBurst);
    // Another program and another type have their own share.
    EXPECT_TRUE(limit.Admit("Blocked", "/usr/bin/b", t0 + 1));
    EXPECT_TRUE(limit.Admit("Outbound", "/usr/bin/a", t0 + 1));
    EXPECT_TRUE(limit.Ended(t0 + JournalRateLimit::kWindow - 1).empty());
    const auto left = limit.Ended(t0 + JournalRateLimit::kWindow);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].type, "Blocked");
    EXPECT_EQ(left[0].path, "/usr/bin/a");
    EXPECT_EQ(left[0].count, 10000u - JournalRateLimit::kBurst);
    // A new window starts afresh.
    EXPECT_TRUE(limit.Admit("Blocked", "/usr/bin/a", t0 + JournalRateLimit::kWindow));

    // Ever new programs share one count past the limit of keys.
    JournalRateLimit many;
    int through = 0;
    for (std::size_t i = 0; i < JournalRateLimit::kMaxKeys + 500; ++i)
        through += many.Admit("Blocked", "/p/" + std::to_string(i), t0);
    EXPECT_EQ(through, static_cast<int>(JournalRateLimit::kMaxKeys));
    const auto shared = many.Ended(t0 + JournalRateLimit::kWindow);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].count, 500u);
}

TEST(Journal, AJournalThatTakesNothingHoldsUpNoLineAndLosesOnlyWhatDoesNotFit) {
    auto state = std::make_shared<FakeWriter::State>();
    state->stuck = true;
    test::FixedClock clock;
    auto journal = std::make_unique<Journal>(std::make_unique<FakeWriter>(state), clock);
    LogFields f;
    // Each line its own program, so that none is cut as a flood.
    const std::size_t lines = Journal::kQueue * 3;
    for (std::size_t i = 0; i < lines; ++i) {
        f.path = "/p/" + std::to_string(i % JournalRateLimit::kMaxKeys);
        journal->OnLogLine(false, "Blocked", "x", f);
    }
    // Returned at once (the writer has not taken a single record): the
    // queue's worth waits, the rest was counted as lost.
    EXPECT_GE(journal->Dropped(), lines - JournalRateLimit::kMaxKeys - 1);
    {
        std::lock_guard<std::mutex> l(state->lock);
        state->stuck = false;
        state->changed.notify_all();
    }
    std::unique_lock<std::mutex> l(state->lock);
    EXPECT_TRUE(state->changed.wait_for(
        l, 30s, [&] { return state->records.size() >= JournalRateLimit::kMaxKeys - 1; }));
    l.unlock();
    // Ending it does not wait on the journal for long.
    journal.reset();
}

}  // namespace
}  // namespace ov
