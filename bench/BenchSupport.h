// Pieces shared by the benchmarks: CPU time of this process and its children,
// and a throw-away program folder laid out like the installed one.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ovbench {

// User and system time of this process and its reaped children, in seconds.
inline double CpuSeconds() {
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(self.ru_utime) + sec(self.ru_stime) + sec(children.ru_utime) +
           sec(children.ru_stime);
}

// Reports the CPU time per iteration in microseconds as the "cpu_us" counter.
class CpuMeter {
  public:
    explicit CpuMeter(benchmark::State& state) : state_(state), start_(CpuSeconds()) {}
    ~CpuMeter() {
        const double per = (CpuSeconds() - start_) / static_cast<double>(state_.iterations());
        state_.counters["cpu_us"] = per * 1e6;
    }
    CpuMeter(const CpuMeter&) = delete;
    CpuMeter& operator=(const CpuMeter&) = delete;

  private:
    benchmark::State& state_;
    double start_;
};

// A program folder like the installed one: the listing tool and the port
// database (which trusts loopback peers); the rule store is the caller's.
class Folder {
  public:
    explicit Folder(const char* prefix = "ov-bench") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) std::abort();
        path = pattern;
        std::filesystem::create_symlink(OV_LISTING_TOOL, path + "/ovnetstat");
        const auto guard =
            std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "Guard.dat";
        std::error_code ec;
        std::filesystem::copy_file(guard, path + "/Guard.dat", ec);
        hasGuard = !ec;
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string path;
    bool hasGuard = false;
};

}  // namespace ovbench
