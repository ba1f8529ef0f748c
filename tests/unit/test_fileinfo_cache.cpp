// Program names kept per file: an unchanged executable is scanned once, a
// changed, replaced or removed one is read again, and the number of files
// kept stays bounded. The firewall's monitor and consent prompt share one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "service/Firewall.h"
#include "store/FileInfo.h"
#include "store/FileInfoCache.h"
#include "support/FakeView.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

using namespace std::string_literals;

// An executable's bytes with a version resource of the 16-bit layout.
std::string Image(const std::string& description, const std::string& version) {
    std::string img = "MZ\x90\x01 program code "s;
    auto entry = [&img](const std::string& key, const std::string& value) {
        while (img.size() % 4) img += '\0';
        img += "\x20\x00"s;
        img += static_cast<char>(value.size() + 1);
        img += '\0';
        img += key + '\0' + value + "\0\0\0"s;  // the value's zero and padding
    };
    entry("StringFileInfo", "");
    entry("040904E4", "");
    entry("FileDescription", description);
    entry("FileVersion", version);
    entry("InternalName", "PROG");
    img += "\x01\x02 trailing code"s;
    return img;
}

class FileInfoCacheTest : public ::testing::Test {
  public:
    std::string Path(const std::string& name) const { return folder.path() + "/" + name; }
    std::string Write(const std::string& name, const std::string& description,
                      const std::string& version) {
        test::WriteFile(Path(name), Image(description, version));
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
             test::WriteFile(p, Image("After", "2.0.0.1"));
         }},
        {"rewritten in place, same length, same inode",
         [](FileInfoCacheTest&, const std::string& p) {
             struct stat before {};
             ASSERT_EQ(::stat(p.c_str(), &before), 0);
             test::WriteFile(p, Image("After", "2.0"));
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
             test::WriteFile(p, Image("After", "2.0.0.1"));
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
    test::WriteFile(exe, Image("Editor", "4.2"));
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
    EXPECT_EQ(view.prompts[0].Text.rfind("Editor (prog)", 0), 0u) << view.prompts[0].Text;
    ASSERT_FALSE(view.refreshes.empty());
    ASSERT_EQ(view.refreshes.back().size(), 1u);
    EXPECT_EQ(view.refreshes.back()[0].Name, "Editor");
    EXPECT_EQ(view.refreshes.back()[0].Version, "4.2");
    EXPECT_EQ(fw.FileInfo().Scans(), 2u);

    for (int i = 0; i < 3; ++i) fw.RunMonitorCycle(true);
    EXPECT_EQ(view.refreshes.size(), 4u);
    EXPECT_EQ(fw.FileInfo().Scans(), 2u);

    test::WriteFile(exe, Image("Editor Pro", "5.0.1"));
    fw.RunMonitorCycle(true);
    EXPECT_EQ(view.refreshes.back()[0].Name, "Editor Pro");
    EXPECT_EQ(view.refreshes.back()[0].Version, "5.0.1");
    EXPECT_EQ(fw.FileInfo().Scans(), 4u);
}

}  // namespace
}  // namespace ov
