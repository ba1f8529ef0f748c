#pragma once

#include <ctime>

namespace ov {

// Wall clock, injectable so that tests can pick the day and time.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::time_t Now() = 0;
};

class SystemClock final : public Clock {
  public:
    std::time_t Now() override { return std::time(nullptr); }
};

}  // namespace ov
