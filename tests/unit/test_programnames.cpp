// The whole name resolver on folders of entries, programs and a package
// database written by each test: changed sources picked up, version
// resources when nothing else names a file, missing sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "ProgramNamesFixture.h"
#include "platform/fake/FakeGateParts.h"
#include "store/FileInfoCache.h"
#include "store/names/Files.h"
#include "store/names/IndexWorker.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

using names_test::Args;
using names_test::ProgramNamesPackages;
using names_test::ProgramNamesTest;

TEST_F(ProgramNamesPackages, ChangesArePickedUp) {
    const std::string editor = Program("bin/editor");
    const std::string viewer = Program("bin/viewer");
    Status("1.0");
    List("editor", {editor});

    ProgramNames names(Options());
    EXPECT_EQ(Ready(names, editor).version, "1.0");
    EXPECT_EQ(Ready(names, viewer).name, "");
    const unsigned desktopBuilds = names.DesktopBuilds(), packageBuilds = names.PackageBuilds();
    // Checks with nothing changed build nothing again.
    EXPECT_EQ(Ready(names, editor).version, "1.0");
    names.Lookup(editor);
    names.WaitReady();
    EXPECT_EQ(names.DesktopBuilds(), desktopBuilds);
    EXPECT_EQ(names.PackageBuilds(), packageBuilds);

    names.WaitReady();  // no check under way while the files are written
    Status("1.1-2");
    names.Lookup(editor);  // has the sources checked
    EXPECT_EQ(Ready(names, editor).version, "1.1-2");
    EXPECT_EQ(names.PackageBuilds(), packageBuilds + 1);
    EXPECT_EQ(names.DesktopBuilds(), desktopBuilds);

    // A package's files moved to another package.
    names.WaitReady();
    List("merged", {viewer});
    names.Lookup(viewer);
    EXPECT_EQ(Ready(names, viewer).version, "7.1");

    names.WaitReady();
    Entry("apps2/viewer.desktop", "Name=Viewer\nExec=viewer\n");
    names.Lookup(viewer);
    EXPECT_EQ(Ready(names, viewer).name, "Viewer");
    EXPECT_EQ(names.DesktopBuilds(), desktopBuilds + 1);
}

TEST_F(ProgramNamesPackages, ResourcesWhenNothingElseNames) {
    const std::string windows = Path("bin/tool.exe");
    test::WriteFile(windows, test::VersionImage("Old Tool", "5.0.1"));
    const std::string packaged = Path("bin/packaged.exe");
    test::WriteFile(packaged, test::VersionImage("Packaged Tool", "6.0"));
    const std::string plain = Program("bin/plain");
    Status("1.0");
    List("editor", {packaged});
    Entry("apps1/p.desktop", "Name=Packaged\nExec=" + packaged + "\n");
    ::chmod(packaged.c_str(), 0755);

    FileInfoCache resources;
    ProgramNames names(Options(), &resources);
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {windows, "Old Tool", "5.0.1"},
        {packaged, "Packaged", "1.0"},
        {plain, "", ""},
    };
    for (const auto& [exe, name, version] : cases) {
        const ProgramName n = Ready(names, exe);
        EXPECT_EQ(n.name, name) << exe;
        EXPECT_EQ(n.version, version) << exe;
    }
    // Each file was read for its resource once.
    const std::size_t scans = resources.Scans();
    Ready(names, windows);
    Ready(names, plain);
    EXPECT_EQ(resources.Scans(), scans);
}

TEST_F(ProgramNamesTest, MissingSourcesGiveNothing) {
    const std::string editor = Program("bin/editor");
    ProgramNames::Options o = Options();
    o.desktopFolders = {Path("no-such-folder")};
    o.dpkgRoot = Path("no-such-db");
    ProgramNames names(o);
    const ProgramName n = Ready(names, editor);
    EXPECT_EQ(n.name, "");
    EXPECT_EQ(n.version, "");
    // A folder made later is found.
    std::filesystem::create_directories(Path("no-such-folder"));
    ::chmod(Path("no-such-folder").c_str(), 0755);
    Entry("no-such-folder/e.desktop", "Name=Editor\nExec=editor\n");
    names.Lookup(editor);
    EXPECT_EQ(Ready(names, editor).name, "Editor");
}

// The worker on its own: each build of an index has a generation of its own,
// so that what was found in an older index is never taken for current; a
// check with nothing changed keeps the indexes it has.
TEST_F(ProgramNamesPackages, WorkerGivesEachBuildItsGeneration) {
    const std::string editor = Program("bin/editor");
    Status("1.0");
    List("editor", {editor});
    names::IndexWorker worker(Options());
    worker.WaitReady();
    const names::IndexWorker::Indexes first = worker.Current();  // asks for a check
    ASSERT_TRUE(first.Ready());
    EXPECT_NE(first.desktop->generation, 0u);
    EXPECT_NE(first.packages->generation, 0u);
    EXPECT_EQ(first.packages->VersionOf(names::RealPath(editor)), "1.0");

    worker.WaitReady();
    const names::IndexWorker::Indexes same = worker.Current();
    EXPECT_EQ(same.desktop, first.desktop);
    EXPECT_EQ(same.packages, first.packages);

    worker.WaitReady();
    Status("1.1-2");
    worker.Current();  // has the sources checked
    worker.WaitReady();
    const names::IndexWorker::Indexes next = worker.Current();
    EXPECT_EQ(next.desktop, first.desktop);
    ASSERT_NE(next.packages, first.packages);
    EXPECT_GT(next.packages->generation, first.packages->generation);
    EXPECT_EQ(next.packages->VersionOf(names::RealPath(editor)), "1.1-2");
    EXPECT_EQ(worker.PackageBuilds(), 2u);
    EXPECT_EQ(worker.DesktopBuilds(), 1u);
}

// The sources are looked at again only once the interval has passed on the
// names' clock, however often programs are named meanwhile.
TEST_F(ProgramNamesPackages, SourcesAreCheckedAtTheIntervalOfTheirClock) {
    const std::string editor = Program("bin/editor");
    Status("1.0");
    List("editor", {editor});
    FakeSteadyClock clock;
    ProgramNames::Options o = Options();
    o.recheckInterval = std::chrono::seconds(5);
    o.clock = &clock;
    names::IndexWorker worker(o);
    worker.WaitReady();
    Status("1.1-2");
    for (int second = 1; second < 5; ++second) {
        clock.Advance(std::chrono::seconds(1));
        worker.Current();
        worker.WaitReady();
        EXPECT_EQ(worker.PackageBuilds(), 1u) << "checked after " << second << " s";
    }
    clock.Advance(std::chrono::seconds(1));
    worker.Current();  // the interval has passed: checked, and built again
    worker.WaitReady();
    EXPECT_EQ(worker.PackageBuilds(), 2u);
    EXPECT_EQ(worker.Current().packages->VersionOf(names::RealPath(editor)), "1.1-2");
    worker.Current();  // the check just made starts the interval again
    worker.WaitReady();
    EXPECT_EQ(worker.PackageBuilds(), 2u);
    EXPECT_EQ(worker.DesktopBuilds(), 1u);
}

}  // namespace
}  // namespace ov
