// Program names kept per file: an unchanged executable is scanned once, a
// changed, replaced or removed one is read again, and the number of files
// kept stays bounded. The firewall's monitor and consent prompt share one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "service/Firewall.h"
#include "store/FileInfo.h"
#include "store/FileInfoCache.h"
#include "store/RuleStore.h"
#include "support/FakeView.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

using namespace std::string_literals;

class FileInfoCacheTest : public ::testing::Test {
  public:
    std::string Path(const std::string& name) const { return folder.path() + "/" + name; }
    std::string Write(const std::string& name, const std::string& description,
                      const std::string& version) {
        test::WriteFile(Path(name), test::VersionImage(description, version));
        return Path(name);
    }
    test::TempFolder folder;
};

TEST_F(FileInfoCacheTest, GivesWhatTheReadersGive) {
    const std::string narrow = Write("narrow", "Editor", "1.2");
    const std::string noResource = Path("plain");
    test::WriteFile(noResource, "just some bytes");
    const std::string fifo = Path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string paths[] = {narrow,      noResource, Path("missing"), folder.path(), fifo,
                                 "/dev/zero", ""};
    FileInfoCache cache;
    for (int round = 0; round < 2; ++round) {
        for (const std::string& p : paths) {
            SCOPED_TRACE(p + ", round " + std::to_string(round));
            EXPECT_EQ(cache.Description(p), GetFileDescription(p));
            EXPECT_EQ(cache.Version(p), GetFileVersion(p));
        }
    }
    EXPECT_EQ(cache.Description(narrow), "Editor");
    EXPECT_EQ(cache.Version(narrow), "1.2");
    // Only regular files are kept; the others are refused by the readers anyway.
    EXPECT_EQ(cache.Size(), 2u);
}

TEST_F(FileInfoCacheTest, UnchangedFileIsScannedOncePerEntry) {
    const std::string p = Write("prog", "Editor", "3.1");
    FileInfoCache cache;
    EXPECT_EQ(cache.Description(p), "Editor");
    EXPECT_EQ(cache.Scans(), 1u);
    EXPECT_EQ(cache.Description(p), "Editor");
    EXPECT_EQ(cache.Scans(), 1u);
    // The version is read the first time it is asked for, then kept too.
    EXPECT_EQ(cache.Version(p), "3.1");
    EXPECT_EQ(cache.Version(p), "3.1");
    EXPECT_EQ(cache.Description(p), "Editor");
    EXPECT_EQ(cache.Scans(), 2u);
    // The same file under another name is another entry.
    const std::string link = Path("link");
    ASSERT_EQ(::symlink(p.c_str(), link.c_str()), 0);
    EXPECT_EQ(cache.Description(link), "Editor");
    EXPECT_EQ(cache.Scans(), 3u);
    EXPECT_EQ(cache.Size(), 2u);
}

TEST_F(FileInfoCacheTest, ChangedFileIsReadAgain) {
    struct Case {
        const char* name;
        // Changes the file at path so that it describes itself as "After" / "2.0".
        std::function<void(FileInfoCacheTest&, const std::string& path)> change;
    };
    const Case cases[] = {
        {"rewritten in place, other length",
         [](FileInfoCacheTest&, const std::string& p) {
             test::WriteFile(p, test::VersionImage("After", "2.0.0.1"));
         }},
        {"rewritten in place, same length, same inode",
         [](FileInfoCacheTest&, const std::string& p) {
             struct stat before {};
             ASSERT_EQ(::stat(p.c_str(), &before), 0);
             test::WriteFile(p, test::VersionImage("After", "2.0"));
             // The clock may not have moved since the first write: set the
             // modification time apart so the rewrite is visible as it is
             // on any real update.
             timespec times[2] = {before.st_atim, before.st_mtim};
             times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         }},
        {"replaced by a rename, same length",
         [](FileInfoCacheTest& t, const std::string& p) {
             const std::string fresh = t.Write("fresh", "After", "2.0");
             ASSERT_EQ(::rename(fresh.c_str(), p.c_str()), 0);
         }},
        {"removed, then created anew",
         [](FileInfoCacheTest&, const std::string& p) {
             ASSERT_EQ(::unlink(p.c_str()), 0);
             // The new file may get the old inode number back.
             test::WriteFile(p, test::VersionImage("After", "2.0.0.1"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = Write("prog", "Befor", "1.0");
        FileInfoCache cache;
        ASSERT_EQ(cache.Description(p), "Befor");
        ASSERT_EQ(cache.Version(p), "1.0");
        ASSERT_EQ(cache.Scans(), 2u);
        c.change(*this, p);
        EXPECT_EQ(cache.Description(p), "After");
        EXPECT_EQ(cache.Version(p).substr(0, 3), "2.0");
        EXPECT_EQ(cache.Scans(), 4u);
        // The new version is kept in its turn.
        EXPECT_EQ(cache.Description(p), "After");
        EXPECT_EQ(cache.Scans(), 4u);
        EXPECT_EQ(cache.Size(), 1u);
    }
}

TEST_F(FileInfoCacheTest, RemovedFileGivesNothingAndIsForgotten) {
    const std::string p = Write("prog", "Editor", "1.0");
    FileInfoCache cache;
    ASSERT_EQ(cache.Description(p), "Editor");
    ASSERT_EQ(::unlink(p.c_str()), 0);
    EXPECT_EQ(cache.Description(p), "");
    EXPECT_EQ(cache.Size(), 0u);
}

TEST_F(FileInfoCacheTest, RetargetedLinkIsReadAgain) {
    const std::string a = Write("a", "Alpha", "1");
    const std::string b = Write("b", "Beta", "2");
    const std::string link = Path("current");
    ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
    FileInfoCache cache;
    ASSERT_EQ(cache.Description(link), "Alpha");
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::symlink(b.c_str(), link.c_str()), 0);
    EXPECT_EQ(cache.Description(link), "Beta");
    EXPECT_EQ(cache.Scans(), 2u);
}

TEST_F(FileInfoCacheTest, KeepsAtMostItsCapacityDroppingTheLeastRecentlyUsed) {
    std::string p[5];
    for (int i = 0; i < 5; ++i)
        p[i] = Write("prog" + std::to_string(i), "Program " + std::to_string(i), "1");
    FileInfoCache cache(3);
    EXPECT_EQ(cache.Capacity(), 3u);
    cache.Description(p[0]);
    cache.Description(p[1]);
    cache.Description(p[2]);
    cache.Description(p[0]);  // p[1] is now the least recently used
    EXPECT_EQ(cache.Scans(), 3u);
    cache.Description(p[3]);  // drops p[1]
    EXPECT_EQ(cache.Size(), 3u);
    EXPECT_EQ(cache.Description(p[0]), "Program 0");
    EXPECT_EQ(cache.Description(p[2]), "Program 2");
    EXPECT_EQ(cache.Description(p[3]), "Program 3");
    EXPECT_EQ(cache.Scans(), 4u);
    EXPECT_EQ(cache.Description(p[1]), "Program 1");  // read again, drops p[0]
    EXPECT_EQ(cache.Scans(), 5u);
    for (int round = 0; round < 3; ++round)
        for (const std::string& path : p) cache.Description(path);
    EXPECT_EQ(cache.Size(), 3u);

    FileInfoCache tiny(0);  // keeps one at least
    tiny.Description(p[0]);
    tiny.Description(p[0]);
    EXPECT_EQ(tiny.Scans(), 1u);
    EXPECT_EQ(tiny.Size(), 1u);
}

// The monitor's list and the consent prompt name programs through the
// firewall's one cache: the listed program's executable is scanned once for
// each entry however many cycles run, and again after it changed.
TEST(FirewallFileInfo, MonitorAndQuestionShareOneCache) {
    test::TempFolder folder;
    test::FixedClock clock;
    FakePlatform os;
    const std::string exe = folder.path() + "/prog";
    test::WriteFile(exe, test::VersionImage("Editor", "4.2"));
    os.processes[10] = {exe, 5, {}, false};
    os.AddRow("127.0.0.1", 40000, "127.0.0.1", 80);
    os.captureResult.output = "  TCP    127.0.0.1:40000   127.0.0.1:80   ESTABLISHED   10\r\n";

    Firewall fw(folder.path(), os, clock);
    fw.StartUp();
    test::FakeView view;
    view.visible = true;
    fw.AttachView(&view, nullptr);
    fw.RunMonitorCycle(true);
    ASSERT_EQ(view.prompts.size(), 1u);
    EXPECT_EQ(view.prompts[0].Text.rfind("Editor 4.2 (" + folder.path() + "/prog)", 0), 0u)
        << view.prompts[0].Text;
    ASSERT_FALSE(view.refreshes.empty());
    ASSERT_EQ(view.refreshes.back().size(), 1u);
    EXPECT_EQ(view.refreshes.back()[0].Name, "Editor");
    EXPECT_EQ(view.refreshes.back()[0].Version, "4.2");
    EXPECT_EQ(fw.FileInfo().Scans(), 2u);

    for (int i = 0; i < 3; ++i) fw.RunMonitorCycle(true);
    EXPECT_EQ(view.refreshes.size(), 4u);
    EXPECT_EQ(fw.FileInfo().Scans(), 2u);

    test::WriteFile(exe, test::VersionImage("Editor Pro", "5.0.1"));
    fw.RunMonitorCycle(true);
    EXPECT_EQ(view.refreshes.back()[0].Name, "Editor Pro");
    EXPECT_EQ(view.refreshes.back()[0].Version, "5.0.1");
    EXPECT_EQ(fw.FileInfo().Scans(), 4u);
}

}  // namespace
}  // namespace ov

namespace ov {
namespace {

// With the desktop's names switched on, the list and the question name a
// program by its desktop entry and its package's version, and a script by
// the interpreter and the script's path; the question then says that the
// rule covers every script of the interpreter.
TEST(FirewallDesktopNames, ListAndQuestionNameProgramsAsTheDesktopDoes) {
    test::TempFolder folder;
    test::FixedClock clock;
    FakePlatform os;
    namespace fs = std::filesystem;
    fs::create_directories(folder.path() + "/bin");
    fs::create_directories(folder.path() + "/apps");
    fs::create_directories(folder.path() + "/dpkg/info");
    const std::string demo = folder.path() + "/bin/ovdemo";
    const std::string python = folder.path() + "/bin/python3";
    for (const std::string& exe : {demo, python}) {
        test::WriteFile(exe, "#!/bin/sh\n");
        ::chmod(exe.c_str(), 0755);
    }
    test::WriteFile(
        folder.path() + "/apps/demo.desktop",
        "[Desktop Entry]\nType=Application\nName=Demo\nName[cs]=Ukázka\nExec=" + demo + "\n");
    test::WriteFile(folder.path() + "/dpkg/status",
                    "Package: orvanta-demo\nStatus: install ok installed\nArchitecture: amd64\n"
                    "Version: 1.2-3\n\n");
    test::WriteFile(folder.path() + "/dpkg/info/orvanta-demo.list", demo + "\n");
    os.processes[10] = {demo, 5, {}, false};
    os.processes[11] = {python, 6, {}, false};
    os.processes[11].args = {"python3", "-u", "sync.py"};
    os.processes[11].cwd = "/home/u/bin";
    os.AddRow("127.0.0.1", 40000, "127.0.0.1", 80);
    os.AddRow("127.0.0.1", 40001, "127.0.0.1", 80);
    os.captureResult.output =
        "  TCP    127.0.0.1:40000   127.0.0.1:80   ESTABLISHED   10\r\n"
        "  TCP    127.0.0.1:40001   127.0.0.1:80   ESTABLISHED   11\r\n";

    Firewall fw(folder.path(), os, clock);
    fw.StartUp();
    // Trusted at first, so that nothing is asked before the names are known.
    fw.Rules().SetRule(demo, rules::kTrust);
    fw.Rules().SetRule(python, rules::kTrust);
    ProgramNames::Options options;
    options.desktopFolders = {folder.path() + "/apps"};
    options.dpkgRoot = folder.path() + "/dpkg";
    options.searchPath = folder.path() + "/bin";
    options.trustedOwner = ::geteuid();
    fw.UseDesktopNames(options);
    test::FakeView view;
    view.visible = true;
    fw.AttachView(&view, nullptr);
    // The indexes are built in the background: the names come a moment later.
    for (int i = 0; i < 500; ++i) {
        fw.RunMonitorCycle(true);
        if (!view.refreshes.empty() && view.refreshes.back().size() == 2 &&
            view.refreshes.back()[0].Name == "Ukázka")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(view.refreshes.empty());
    const auto& list = view.refreshes.back();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Name, "Ukázka");
    EXPECT_EQ(list[0].Version, "1.2-3");
    EXPECT_EQ(list[1].Name, "Python 3 – /home/u/bin/sync.py");
    EXPECT_EQ(list[1].Path, python);  // the rule stays the interpreter's

    // Questions put once the names are known.
    ASSERT_TRUE(view.prompts.empty());
    fw.Rules().SetRule(demo, rules::kAsk);
    fw.Rules().SetRule(python, rules::kAsk);
    fw.RunMonitorCycle(true);
    ASSERT_EQ(view.prompts.size(), 2u);
    EXPECT_EQ(view.prompts[0].Text.rfind("Ukázka 1.2-3 (" + demo + ") se pokouší", 0), 0u)
        << view.prompts[0].Text;
    EXPECT_EQ(view.prompts[1].Text.rfind("Python 3 – /home/u/bin/sync.py (" + python + ")", 0), 0u)
        << view.prompts[1].Text;
    EXPECT_NE(
        view.prompts[1].Text.find("Pravidlo platí pro všechny skripty spuštěné tímto interpretem."),
        std::string::npos);
    EXPECT_EQ(view.prompts[0].Text.find("Pravidlo platí"), std::string::npos);
}

}  // namespace
}  // namespace ov
