// A clock that only goes forward, injectable for tests.
#pragma once

#include <chrono>

namespace ov {

class SteadyClock {
  public:
    virtual ~SteadyClock() = default;
    virtual std::chrono::steady_clock::time_point Now() = 0;
};

class SystemSteadyClock final : public SteadyClock {
  public:
    std::chrono::steady_clock::time_point Now() override {
        return std::chrono::steady_clock::now();
    }
};

}  // namespace ov
