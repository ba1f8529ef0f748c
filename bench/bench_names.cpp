// Naming programs on a machine of 2,000 desktop entries and 3,000 packages
// (each with a file list), all written to a temporary folder: the first lookup
// of a new component (both indexes built, then one lookup), a lookup once the
// indexes are built, and one for a script under an interpreter. For reference
// in the same run: one lookup without any index (every entry file read and
// its program resolved, then every file list read until the program is
// found), and the bare stat() that every lookup makes of the executable.
// Figures: wall time per operation, and the CPU time of this process
// (including the component's thread) as "cpu_us".
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "store/names/DesktopEntry.h"
#include "store/names/ProgramNames.h"
#include "support/TempFolder.h"

namespace {

using ovbench::CpuMeter;

constexpr int kEntries = 2000;
constexpr int kPackages = 3000;
constexpr int kFilesPerPackage = 12;

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Machine {
    Machine() : dir(folder.path()) {
        ::chmod(dir.c_str(), 0755);
        for (const char* sub : {"/apps", "/bin", "/dpkg/info"})
            std::filesystem::create_directories(dir + sub);
        std::string status;
        for (int i = 0; i < kPackages; ++i) {
            char pkg[32];
            std::snprintf(pkg, sizeof pkg, "pkg%04d", i);
            status += std::string("Package: ") + pkg +
                      "\nStatus: install ok installed\nPriority: optional\nArchitecture: amd64\n"
                      "Version: 1." +
                      std::to_string(i) + "-1\nDescription: package\n a long description\n .\n\n";
            std::string list = "/.\n/usr\n/usr/share\n/usr/share/doc\n";
            list += "/usr/share/doc/" + std::string(pkg) + "\n";
            for (int f = 0; f < kFilesPerPackage; ++f)
                list += "/usr/share/doc/" + std::string(pkg) + "/file" + std::to_string(f) + "\n";
            if (i < kEntries) {
                const std::string exe = dir + "/bin/prog" + std::to_string(i);
                Write(exe, "#!/bin/sh\n");
                ::chmod(exe.c_str(), 0755);
                programs.push_back(exe);
                list += dir + "/bin\n" + exe + "\n";
                std::string entry =
                    "[Desktop Entry]\nType=Application\nName=Program " + std::to_string(i) +
                    "\nName[cs]=Program číslo " + std::to_string(i) + "\nName[de]=Programm\n" +
                    "Comment=Does things\nIcon=prog\nCategories=Utility;\nExec=prog" +
                    std::to_string(i) + (i % 3 ? " %U\n" : " --new-window %u\n") +
                    "[Desktop Action new]\nName=New\nExec=prog" + std::to_string(i) + " --new\n";
                Write(dir + "/apps/prog" + std::to_string(i) + ".desktop", entry);
            }
            Write(dir + "/dpkg/info/" + pkg + ".list", list);
        }
        Write(dir + "/dpkg/status", status);
        python = dir + "/bin/python3.11";
        Write(python, "#!/bin/sh\n");
        ::chmod(python.c_str(), 0755);
    }
    ov::ProgramNames::Options Options() const {
        ov::ProgramNames::Options o;
        o.desktopFolders = {dir + "/apps"};
        o.searchPath = dir + "/bin";
        o.dpkgRoot = dir + "/dpkg";
        o.trustedOwner = ::geteuid();
        return o;
    }

    const ov::test::TempFolder folder{"ov_bench_names"};
    std::string dir, python;
    std::vector<std::string> programs;
};

Machine& TheMachine() {
    static Machine m;
    return m;
}

void BM_FirstLookup(benchmark::State& state) {
    Machine& m = TheMachine();
    CpuMeter cpu(state);
    std::size_t i = 0;
    for (auto _ : state) {
        ov::ProgramNames names(m.Options());
        names.WaitReady();
        const auto n = names.Lookup(m.programs[i++ % m.programs.size()]);
        if (n.name.empty() || n.version.empty()) state.SkipWithError("not named");
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_FirstLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CachedLookup(benchmark::State& state) {
    Machine& m = TheMachine();
    ov::ProgramNames names(m.Options());
    names.WaitReady();
    for (const auto& p : m.programs) names.Lookup(p);
    CpuMeter cpu(state);
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(names.Lookup(m.programs[i++ % m.programs.size()]));
}
BENCHMARK(BM_CachedLookup)->Unit(benchmark::kMicrosecond);

void BM_CachedLookupScript(benchmark::State& state) {
    Machine& m = TheMachine();
    ov::ProgramNames names(m.Options());
    names.WaitReady();
    const std::vector<std::string> args = {"python3", "-u", "bin/sync.py", "--all"};
    CpuMeter cpu(state);
    for (auto _ : state) benchmark::DoNotOptimize(names.Lookup(m.python, args, "/home/u"));
}
BENCHMARK(BM_CachedLookupScript)->Unit(benchmark::kMicrosecond);

// Reference: one lookup with no index, reading the sources as they are.
void BM_ReferenceLinearScan(benchmark::State& state) {
    Machine& m = TheMachine();
    CpuMeter cpu(state);
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& exe = m.programs[(i++ * 7919) % m.programs.size()];
        struct stat target {};
        ::stat(exe.c_str(), &target);
        std::string name, version;
        for (const auto& f : std::filesystem::directory_iterator(m.dir + "/apps")) {
            std::ifstream in(f.path(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            const ov::DesktopEntry e = ov::ParseDesktopEntry(text);
            const auto argv = ov::SplitExec(e.exec);
            struct stat st {};
            if (argv && ::stat((m.dir + "/bin/" + (*argv)[0]).c_str(), &st) == 0 &&
                st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
                name = ov::LocalisedName(e, "cs");
                break;
            }
        }
        for (const auto& f : std::filesystem::directory_iterator(m.dir + "/dpkg/info")) {
            std::ifstream in(f.path());
            std::string line;
            bool found = false;
            while (!found && std::getline(in, line)) found = line == exe;
            if (found) {
                version = f.path().stem().string();
                break;
            }
        }
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(version);
    }
}
BENCHMARK(BM_ReferenceLinearScan)->Unit(benchmark::kMillisecond);

// Reference: the stat() of the executable that every lookup makes.
void BM_ReferenceStat(benchmark::State& state) {
    Machine& m = TheMachine();
    struct stat st {};
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(::stat(m.programs[i++ % m.programs.size()].c_str(), &st));
}
BENCHMARK(BM_ReferenceStat)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
