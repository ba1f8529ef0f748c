// The machine the name tests build in a temporary folder: application
// folders, programs on a search path and a package database, written by each
// test; shared by the tests of each source of names.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/names/ProgramNames.h"
#include "support/TestSupport.h"

namespace ov::names_test {

using Args = std::vector<std::string>;

// A machine in a temporary folder: two application folders, a program folder
// that is the search path, and a package database.
class ProgramNamesTest : public ::testing::Test {
  protected:
    ProgramNamesTest() {
        for (const char* dir : {"apps1", "apps2", "bin", "libexec", "usr/bin", "dpkg/info"})
            std::filesystem::create_directories(Path(dir));
        std::filesystem::create_directory_symlink("usr/bin", Path("merged"));
        for (const char* dir : {"", "/apps1", "/apps2", "/bin", "/dpkg"})
            ::chmod((folder.path() + dir).c_str(), 0755);
    }

    std::string Path(const std::string& rel) const { return folder.path() + "/" + rel; }

    std::string Program(const std::string& rel) {
        test::WriteFile(Path(rel), "#!/bin/sh\nexit 0\n");
        ::chmod(Path(rel).c_str(), 0755);
        return Path(rel);
    }

    void Entry(const std::string& rel, const std::string& body) {
        std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
        test::WriteFile(Path(rel), "[Desktop Entry]\nType=Application\n" + body);
        ::chmod(Path(rel).c_str(), 0644);
    }

    ProgramNames::Options Options(const std::string& locale = "cs") const {
        ProgramNames::Options o;
        o.desktopFolders = {Path("apps1"), Path("apps2")};
        o.searchPath = Path("bin") + ":" + Path("nowhere");
        o.dpkgRoot = Path("dpkg");
        o.locale = locale;
        o.trustedOwner = ::geteuid();
        o.recheckInterval = std::chrono::milliseconds(0);
        return o;
    }

    ProgramName Ready(ProgramNames& names, const std::string& exe, const Args& args = {},
                      const std::string& cwd = {}) {
        names.WaitReady();
        ProgramName n = names.Lookup(exe, args, cwd);
        EXPECT_TRUE(n.ready);
        return n;
    }

    test::TempFolder folder;
};

// A package database: editor installed, an old package with its configuration
// files only, a library of one architecture and a program listed through a
// linked folder (/bin leading to /usr/bin on a merged system).
class ProgramNamesPackages : public ProgramNamesTest {
  protected:
    void Status(const std::string& editorVersion) {
        test::WriteFile(Path("dpkg/status"),
                        "Package: editor\nStatus: install ok installed\nArchitecture: amd64\n"
                        "Version: " +
                            editorVersion +
                            "\n\n"
                            "Package: oldtool\nStatus: deinstall ok config-files\nVersion: 0.9\n\n"
                            "Package: libthing\nStatus: install ok installed\nArchitecture: amd64\n"
                            "Version: 1.0-1\n\n"
                            "Package: libthing\nStatus: install ok installed\nArchitecture: i386\n"
                            "Version: 1.0-2\n\n"
                            "Package: merged\nStatus: install ok installed\nVersion: 7.1\n");
    }
    void List(const std::string& name, const std::vector<std::string>& paths) {
        std::string text = "/.\n";
        for (const auto& p : paths) text += p + "\n";
        test::WriteFile(Path("dpkg/info/" + name + ".list"), text);
    }
};

}  // namespace ov::names_test
