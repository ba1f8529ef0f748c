// The clocks of the tests and benchmarks: a wall clock that moves only when
// it is moved, one that takes the next of a list of instants at every
// reading, and a steady clock moved in steps by the test. Without GoogleTest,
// so that the window tests and the benchmarks share them.
#pragma once

#include <chrono>
#include <ctime>
#include <deque>
#include <initializer_list>

#include "platform/SteadyClock.h"
#include "store/Clock.h"

namespace ov::test {

// 10:20:30 on 15 May 2004, local time.
inline std::time_t FixedInstant() {
    std::tm t{};
    t.tm_year = 2004 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 15;
    t.tm_hour = 10;
    t.tm_min = 20;
    t.tm_sec = 30;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Stays at `now` until a test sets or advances it, so "today" does not
// change under a test.
class FixedClock : public Clock {
  public:
    FixedClock() : now(FixedInstant()) {}
    explicit FixedClock(std::time_t at) : now(at) {}
    std::time_t Now() override { return now; }

    std::time_t now;
};

// Hands out the given instants one per reading, then keeps the last one.
class SteppingClock : public Clock {
  public:
    SteppingClock(std::initializer_list<std::time_t> instants = {0}) : times(instants) {
        if (times.empty()) times.push_back(0);
    }
    std::time_t Now() override {
        const std::time_t t = times.front();
        if (times.size() > 1) times.pop_front();
        return t;
    }

    std::deque<std::time_t> times;
};

// A steady clock that stands still until the test steps it.
class SteppedSteadyClock : public SteadyClock {
  public:
    std::chrono::steady_clock::time_point Now() override { return now; }
    void Step(std::chrono::steady_clock::duration d) { now += d; }

    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

}  // namespace ov::test
