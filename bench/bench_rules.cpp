// Reading one rule from a Firewall.dat of 1,000 rules, as the monitor does for
// every connection: with the file unchanged (the parsed copy is reused), just
// after the file changed (parsed again), and, for reference in the same run,
// an open, scan and close of the file per read with std::ifstream, and the
// bare stat() that an unchanged read cannot do without.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/Ini.h"
#include "support/TempFolder.h"

namespace {

constexpr int kRules = 1000;

struct RuleFile {
    RuleFile() {
        path = dir.path() + "/Firewall.dat";
        std::string text = "[RULES]\n";
        for (int i = 0; i < kRules; ++i) {
            char buf[128];
            std::snprintf(buf, sizeof buf, "/usr/lib/vendor-%03d/program files/bin/app%04d", i % 37,
                          i);
            keys.push_back(buf);
            text += keys.back() + "=" + std::to_string(i % 4) + "\n";
        }
        text += "[CRC32]\n";
        for (int i = 0; i < kRules; ++i) text += keys[i] + "=05/15/04 13:02:11\n";
        std::ofstream(path, std::ios::binary) << text;
    }
    ov::test::TempFolder dir{"ov-bench-rules"};
    std::string path;
    std::vector<std::string> keys;
};

RuleFile& Rules() {
    static RuleFile f;
    return f;
}

void BM_RuleReadUnchanged(benchmark::State& state) {
    RuleFile& f = Rules();
    ov::cINI ini;
    ini.setPath(f.path);
    size_t i = 0;
    for (auto _ : state) {
        ini.setSection("RULES");
        ini.setKey(f.keys[i++ % kRules]);
        ini.setDefault("0");
        benchmark::DoNotOptimize(ini.Value());
    }
}
BENCHMARK(BM_RuleReadUnchanged);

// The file's time is moved before every read, as an edit by hand would.
void BM_RuleReadAfterChange(benchmark::State& state) {
    RuleFile& f = Rules();
    ov::cINI ini;
    ini.setPath(f.path);
    size_t i = 0;
    long ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        timespec times[2] = {{0, UTIME_OMIT}, {1000000000, ++ns % 1000000000}};
        ::utimensat(AT_FDCWD, f.path.c_str(), times, 0);
        state.ResumeTiming();
        ini.setSection("RULES");
        ini.setKey(f.keys[i++ % kRules]);
        ini.setDefault("0");
        benchmark::DoNotOptimize(ini.Value());
    }
}
BENCHMARK(BM_RuleReadAfterChange);

// Reference: open the file, scan it line by line for the key, close it.
void BM_ReferenceIfstreamScan(benchmark::State& state) {
    RuleFile& f = Rules();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& key = f.keys[i++ % kRules];
        std::ifstream in(f.path);
        std::string line, value = "0";
        bool inRules = false;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '[') {
                inRules = line == "[RULES]";
            } else if (inRules && line.size() > key.size() && line[key.size()] == '=' &&
                       line.compare(0, key.size(), key) == 0) {
                value = line.substr(key.size() + 1);
                break;
            }
        }
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReferenceIfstreamScan);

// Reference: the one stat() of the file that every read needs to see an edit.
void BM_ReferenceStatOnly(benchmark::State& state) {
    RuleFile& f = Rules();
    struct stat st {};
    for (auto _ : state) benchmark::DoNotOptimize(::stat(f.path.c_str(), &st));
}
BENCHMARK(BM_ReferenceStatOnly);

}  // namespace

BENCHMARK_MAIN();
