// Versions from the package database: the status file's parser on its own,
// then the version of the package owning each file on a machine written by
// the test.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <tuple>

#include "ProgramNamesFixture.h"
#include "store/names/DpkgStatus.h"
#include "store/names/Files.h"
#include "store/names/PackageIndex.h"

namespace ov {
namespace {

using names_test::Args;
using names_test::ProgramNamesPackages;
using names_test::ProgramNamesTest;

TEST(ProgramNamesParse, DpkgStatus) {
    const std::string status =
        "Package: editor\n"
        "Status: install ok installed\n"
        "Architecture: amd64\n"
        "Version: 2:1.4-3\n"
        "Description: an editor\n"
        " Version: 9.9 in the description is no field\n"
        " .\n"
        "\n"
        "Package: removed\n"
        "Status: deinstall ok config-files\n"
        "Version: 0.1\n"
        "\n\n"
        "Package: broken\n"
        "Status: install reinstreq half-installed\n"
        "Version: 0.2\n"
        "\r\n"
        "package: lower\r\n"
        "STATUS: hold ok installed\r\n"
        "version: 3.0\r\n"
        "Architecture: all\r\n"
        "\n"
        "Status: install ok installed\n"
        "Version: 4.0\n"
        "\n"
        "Package: last\n"
        "Version: 5.0\n"
        "Status: install ok installed";
    const auto packages = ParseDpkgStatus(status);
    ASSERT_EQ(packages.size(), 3u);
    EXPECT_EQ(packages[0].name, "editor");
    EXPECT_EQ(packages[0].version, "2:1.4-3");
    EXPECT_EQ(packages[0].architecture, "amd64");
    EXPECT_EQ(packages[1].name, "lower");
    EXPECT_EQ(packages[1].version, "3.0");
    EXPECT_EQ(packages[1].architecture, "all");
    EXPECT_EQ(packages[2].name, "last");
    EXPECT_EQ(packages[2].version, "5.0");
    EXPECT_TRUE(ParseDpkgStatus("").empty());
    EXPECT_TRUE(ParseDpkgStatus("\n\n:\n: :\nPackage\n").empty());
}

TEST_F(ProgramNamesPackages, VersionFromTheOwningPackage) {
    const std::string editor = Program("bin/editor");
    const std::string oldtool = Program("bin/oldtool");
    const std::string lib64 = Program("libexec/thing64");
    const std::string lib32 = Program("libexec/thing32");
    const std::string merged = Program("usr/bin/merged");
    const std::string loose = Program("bin/loose");
    Status("2:1.4-3");
    List("editor", {Path(""), Path("bin"), editor});
    List("oldtool", {oldtool});
    List("libthing:amd64", {lib64});
    List("libthing:i386", {lib32});
    List("merged", {Path("merged/merged")});
    test::WriteFile(Path("dpkg/info/merged.md5sums"), "0 " + loose + "\n");
    Entry("apps1/editor.desktop", "Name=Editor\nExec=editor\n");

    ProgramNames names(Options());
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {editor, "Editor", "2:1.4-3"},
        {oldtool, "", ""},
        {lib64, "", "1.0-1"},
        {lib32, "", "1.0-2"},
        {merged, "", "7.1"},
        {Path("merged/merged"), "", "7.1"},
        {loose, "", ""},
    };
    for (const auto& [exe, name, version] : cases) {
        const ProgramName n = Ready(names, exe);
        EXPECT_EQ(n.name, name) << exe;
        EXPECT_EQ(n.version, version) << exe;
    }
}

// The index on its own: a path two packages list belongs to the first list in
// name order, a list's linked folders are resolved, and a build told to stop
// gives nothing.
TEST_F(ProgramNamesPackages, IndexBuiltAlone) {
    const std::string shared = Program("usr/bin/shared");
    Status("1.0");
    List("editor", {Path("merged/shared")});
    List("merged", {shared});
    List("libthing:amd64", {shared});

    std::atomic<bool> stop{false};
    const auto index = names::BuildPackageIndex(Path("dpkg"), stop);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->VersionOf(names::RealPath(shared)), "1.0");
    EXPECT_EQ(index->VersionOf(Path("merged/shared")), "");  // asked with its links resolved
    EXPECT_EQ(index->VersionOf(Path("usr/bin/other")), "");
    EXPECT_FALSE(names::Changed(index->sources));
    Status("1.1-2");
    EXPECT_TRUE(names::Changed(index->sources));

    stop = true;
    EXPECT_FALSE(names::BuildPackageIndex(Path("dpkg"), stop));
    // Without a status file there is nothing installed, and nothing to stop.
    const auto empty = names::BuildPackageIndex(Path("no-such-db"), stop);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->files.empty());
}

}  // namespace
}  // namespace ov
