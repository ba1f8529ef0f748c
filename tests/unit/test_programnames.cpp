// Program names from desktop entries, versions from the package database and
// the scripts run by interpreters: the parsers on their own, then the whole
// component on folders of entries, programs and a package database written
// by each test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/FileInfoCache.h"
#include "store/ProgramNames.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

using namespace std::string_literals;
using Args = std::vector<std::string>;

// ---- Parsers -------------------------------------------------------------------

TEST(ProgramNamesParse, SplitExec) {
    struct Case {
        std::string exec;
        std::optional<Args> args;
    };
    const Case cases[] = {
        {"app", Args{"app"}},
        {"  app   -x  ", Args{"app", "-x"}},
        {"app %U", Args{"app"}},
        {"app %f %F %u %i %c %k", Args{"app"}},
        {"app --new-window %u", Args{"app", "--new-window"}},
        {"app --file=%f", Args{"app", "--file="}},
        {"app 100%%", Args{"app", "100%"}},
        {"\"/opt/My App/app\" -x", Args{"/opt/My App/app", "-x"}},
        {R"(sh -c "echo \"a b\" \\ \$HOME \`x\`")", Args{"sh", "-c", "echo \"a b\" \\ $HOME `x`"}},
        {"app \"\"", Args{"app", ""}},
        {"app \"unclosed", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"%f %U", std::nullopt},
        {"\"\" -x", std::nullopt},
        {"app %", Args{"app", "%"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitExec(c.exec), c.args) << c.exec;
}

TEST(ProgramNamesParse, DesktopEntryKeys) {
    const DesktopEntry e = ParseDesktopEntry(
        "# comment\n"
        "Name=Before any group\n"
        "[Desktop Entry]\r\n"
        "Type = Application\n"
        "Name=Text\\sEditor\\\\x\\q\n"
        "Name=Second Name is ignored\n"
        "Name[cs]=Textový editor\n"
        "Name[]=empty locale\n"
        "Name[cs=broken\n"
        "Bad Key=x\n"
        "no equals sign\n"
        "Exec=edit %F\n"
        "TryExec=edit\n"
        "Hidden=false\n"
        "NoDisplay=true\n"
        "[Desktop Action new]\n"
        "Name=New Window\n"
        "Exec=edit --new\n"
        "[Desktop Entry]\n"
        "Exec=second group\n");
    EXPECT_TRUE(e.valid);
    EXPECT_EQ(e.type, "Application");
    const std::vector<std::pair<std::string, std::string>> names = {{"", "Text Editor\\x\\q"},
                                                                    {"cs", "Textový editor"}};
    EXPECT_EQ(e.names, names);
    EXPECT_EQ(e.exec, "edit %F");
    EXPECT_EQ(e.tryExec, "edit");
    EXPECT_FALSE(e.hidden);
    EXPECT_TRUE(e.noDisplay);

    EXPECT_FALSE(ParseDesktopEntry("Name=x\nExec=y\n").valid);
    EXPECT_TRUE(ParseDesktopEntry("[Desktop Entry]\nHidden=true").hidden);
}

TEST(ProgramNamesParse, LocalisedName) {
    DesktopEntry e;
    e.names = {{"", "Plain"},    {"cs", "Česky"},        {"cs_CZ", "Česky v Česku"},
               {"sr", "Српски"}, {"sr@latin", "Srpski"}, {"sr_RS@latin", "Srpski u Srbiji"},
               {"de", ""}};
    const std::pair<std::string, std::string> cases[] = {
        {"cs", "Česky"},
        {"cs_CZ", "Česky v Česku"},
        {"cs_CZ.UTF-8", "Česky v Česku"},
        {"cs_SK", "Česky"},
        {"sr_RS@latin", "Srpski u Srbiji"},
        {"sr_ME@latin", "Srpski"},
        {"sr_RS", "Српски"},
        {"sr.UTF-8@latin", "Srpski"},
        {"de", "Plain"},  // an empty localised value does not count
        {"fr_FR", "Plain"},
        {"", "Plain"},
    };
    for (const auto& [locale, name] : cases) EXPECT_EQ(LocalisedName(e, locale), name) << locale;
    e.names.erase(e.names.begin());
    EXPECT_EQ(LocalisedName(e, "fr"), "");
}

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

TEST(ProgramNamesParse, InterpreterNames) {
    const std::pair<const char*, bool> cases[] = {
        {"/usr/bin/python3.11", true},
        {"/usr/bin/python3", true},
        {"/usr/bin/python", true},
        {"/usr/bin/perl5.36.0", true},
        {"/usr/bin/node", true},
        {"/usr/bin/nodejs", true},
        {"/usr/lib/jvm/bin/java", true},
        {"/bin/sh", true},
        {"/bin/bash", true},
        {"/usr/bin/lua5.4", true},
        {"/usr/bin/tclsh8.6", true},
        {"php8.2", true},
        {"/usr/bin/firefox", false},
        {"/usr/bin/pythonic", false},
        {"/usr/bin/shx", false},
        {"/usr/bin/python3-x", false},
        {"/usr/bin/ssh", false},
        {"", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(IsInterpreter(path), expected) << path;
}

TEST(ProgramNamesParse, ScriptOfArguments) {
    struct Case {
        const char* interpreter;
        Args args;
        const char* cwd;
        const char* script;
    };
    const Case cases[] = {
        {"/usr/bin/python3.11",
         {"python3", "-u", "sync.py", "--all"},
         "/home/u/bin",
         "/home/u/bin/sync.py"},
        {"/usr/bin/python3",
         {"python3", "-X", "dev", "-W", "ignore", "./a/../b.py"},
         "/w",
         "/w/b.py"},
        {"/usr/bin/python3", {"python3", "-OO", "-Wignore", "/abs/tool.py"}, "/w", "/abs/tool.py"},
        {"/usr/bin/python3", {"python3", "-m", "http.server", "8000"}, "/w", "http.server"},
        {"/usr/bin/python3", {"python3", "-Bmvenv", "env"}, "/w", "venv"},
        {"/usr/bin/python3", {"python3", "-c", "print(1)", "x.py"}, "/w", ""},
        {"/usr/bin/python3", {"python3", "-uc", "print(1)"}, "/w", ""},
        {"/usr/bin/python3", {"python3"}, "/w", ""},
        {"/usr/bin/python3", {"python3", "-"}, "/w", ""},
        {"/usr/bin/python3", {"python3", "--", "-odd.py"}, "/w", "/w/-odd.py"},
        {"/usr/bin/python3", {"python3", "rel.py"}, "", "rel.py"},
        {"/bin/sh", {"sh", "-c", "echo hi", "sh", "x.sh"}, "/w", ""},
        {"/bin/sh", {"sh", "-ec", "echo hi"}, "/w", ""},
        {"/bin/sh", {"sh", "-s", "x.sh"}, "/w", ""},
        {"/bin/bash",
         {"bash", "-e", "-o", "pipefail", "+o", "posix", "/abs/s.sh"},
         "/w",
         "/abs/s.sh"},
        {"/bin/bash", {"bash", "--rcfile", "rc", "--norc", "s.sh"}, "/w", "/w/s.sh"},
        {"/usr/bin/perl", {"perl", "-w", "-I", "lib", "-Ilib2", "tool.pl"}, "/w", "/w/tool.pl"},
        {"/usr/bin/perl", {"perl", "-MData::Dumper", "-le", "print 1"}, "/w", ""},
        {"/usr/bin/ruby", {"ruby", "-I", "lib", "-r", "json", "s.rb"}, "/w", "/w/s.rb"},
        {"/usr/bin/ruby", {"ruby", "-e", "puts 1"}, "/w", ""},
        {"/usr/bin/node",
         {"node", "--require", "x", "--max-old-space-size=99", "app.js"},
         "/w",
         "/w/app.js"},
        {"/usr/bin/node", {"node", "-e", "1", "app.js"}, "/w", ""},
        {"/usr/bin/java",
         {"java", "-cp", "lib.jar", "-Dx=y", "com.x.Main", "arg"},
         "/w",
         "com.x.Main"},
        {"/usr/bin/java", {"java", "-Xmx1g", "-jar", "app.jar"}, "/w", "/w/app.jar"},
        {"/usr/bin/java", {"java", "--module", "mod/com.x.Main"}, "/w", "mod/com.x.Main"},
        {"/usr/bin/java", {"java", "Tool.java"}, "/w", "/w/Tool.java"},
        {"/usr/bin/php", {"php", "-d", "x=1", "-f", "s.php"}, "/w", "/w/s.php"},
        {"/usr/bin/php", {"php", "-r", "echo 1;"}, "/w", ""},
        {"/usr/bin/lua5.4", {"lua", "-l", "mod", "s.lua"}, "/w", "/w/s.lua"},
        {"/usr/bin/lua5.4", {"lua", "-e", "x=1"}, "/w", ""},
        {"/usr/bin/tclsh8.6", {"tclsh", "-encoding", "utf-8", "s.tcl"}, "/w", "/w/s.tcl"},
        {"/usr/bin/firefox", {"firefox", "page.html"}, "/w", ""},
        {"/usr/bin/python3", {"python3", "bad\x01name.py"}, "/w", "/w/bad name.py"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(ScriptOf(c.interpreter, c.args, c.cwd), c.script) << line;
    }
}

// ---- The component on fixture folders ------------------------------------------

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

TEST_F(ProgramNamesTest, NamesFromEntriesInTheLocale) {
    const std::string editor = Program("bin/editor");
    const std::string viewer = Program("bin/viewer");
    const std::string tool = Program("libexec/tool");
    const std::string real = Program("libexec/real-player");
    std::filesystem::create_symlink(real, Path("bin/player"));
    Entry("apps1/editor.desktop", "Name=Editor\nName[cs]=Editor textu\nExec=editor %F\n");
    Entry("apps1/viewer.desktop", "Name=Viewer\nName[de]=Betrachter\nExec=\"viewer\" --view\n");
    Entry("apps2/tool.desktop", "Name=Tool\nTryExec=" + tool + "\nExec=/nowhere/wrapper %u\n");
    Entry("apps2/player.desktop", "Name=Player\nExec=player\n");
    const std::string other = Program("bin/other");

    ProgramNames names(Options());
    const std::pair<std::string, std::string> cases[] = {
        {editor, "Editor textu"},
        {viewer, "Viewer"},
        {tool, "Tool"},
        {real, "Player"},
        {Path("bin/player"), "Player"},
        {other, ""},
        {Path("bin/missing"), ""},
        {Path("bin"), ""},
    };
    for (const auto& [exe, name] : cases) {
        const ProgramName n = Ready(names, exe);
        EXPECT_EQ(n.name, name) << exe;
        EXPECT_EQ(n.version, "") << exe;
        EXPECT_FALSE(n.interpreter) << exe;
    }
    // The arguments of a program that is no interpreter change nothing.
    EXPECT_EQ(Ready(names, editor, {"editor", "notes.txt"}, "/w").name, "Editor textu");

    ProgramNames german(Options("de_AT.UTF-8"));
    EXPECT_EQ(Ready(german, editor).name, "Editor");
    EXPECT_EQ(Ready(german, viewer).name, "Betrachter");
}

TEST_F(ProgramNamesTest, WhichEntryCounts) {
    const std::string mail = Program("bin/mail");
    const std::string hidden = Program("bin/hidden");
    const std::string shadowed = Program("bin/shadowed");
    const std::string link = Program("bin/link");
    const std::string nonapp = Program("bin/nonapp");
    // The entry with arguments comes first in the folder, yet the plain one wins.
    Entry("apps1/a-compose.desktop", "Name=Compose\nExec=mail --compose %u\n");
    Entry("apps1/b-mail.desktop", "Name=Mail\nExec=mail %u\n");
    Entry("apps2/c-mail.desktop", "Name=Mail elsewhere\nExec=mail\n");
    Entry("apps1/hidden.desktop", "Name=Hidden\nExec=hidden\nHidden=true\n");
    Entry("apps1/shadow.desktop", "Name=First\nExec=shadowed --first\n");
    Entry("apps2/shadow.desktop", "Name=Second\nExec=shadowed\n");
    test::WriteFile(Path("apps1/link.desktop.txt"), "[Desktop Entry]\nName=Not an entry\n");
    Entry("apps1/sub/link.desktop", "Name=In a subfolder\nExec=" + link + "\n");
    test::WriteFile(Path("apps1/nonapp.desktop"),
                    "[Desktop Entry]\nType=Link\nName=L\nExec=nonapp\n");
    test::WriteFile(Path("apps1/garbage.desktop"), "\x00\xff[Desktop Entry\n=\n[\n"s);
    const std::string themed = Program("bin/themed");
    Entry("apps1/themed.desktop", "Name=Themed\nExec=env GTK_THEME=Dark LANG=C themed %U\n");
    const std::string huge = Program("bin/huge");
    Entry("apps1/huge.desktop",
          "Name=Huge\nExec=huge\nComment=" + std::string(1 << 20, 'x') + "\n");
    const std::string linked = Program("bin/linked");
    Entry("elsewhere/linked.desktop", "Name=Through a linked folder\nExec=linked\n");
    ::chmod(Path("elsewhere").c_str(), 0755);
    std::filesystem::create_directory_symlink(Path("elsewhere"), Path("apps1/sub/linked"));

    ProgramNames names(Options());
    EXPECT_EQ(Ready(names, mail).name, "Mail");
    EXPECT_EQ(Ready(names, hidden).name, "");
    EXPECT_EQ(Ready(names, shadowed).name, "First");  // apps2's entry of that id is hidden
    EXPECT_EQ(Ready(names, link).name, "In a subfolder");
    EXPECT_EQ(Ready(names, nonapp).name, "");
    EXPECT_EQ(Ready(names, themed).name, "Themed");
    EXPECT_EQ(Ready(names, huge).name, "");
    // A linked folder inside an application folder is not followed.
    EXPECT_EQ(Ready(names, linked).name, "");
}

TEST_F(ProgramNamesTest, OnlyEntriesNobodyElseCanChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
    std::filesystem::create_directories(Path("apps1/open"));
    std::filesystem::create_directories(Path("elsewhere-open"));
    ::chmod(Path("apps1/open").c_str(), 0777);
    ::chmod(Path("elsewhere-open").c_str(), 0777);
    const std::string a = Program("bin/in-open-folder");
    const std::string b = Program("bin/foreign-file");
    const std::string c = Program("bin/group-writable");
    const std::string d = Program("bin/linked-away");
    const std::string e = Program("bin/fine");
    Entry("apps1/open/a.desktop", "Name=A\nExec=in-open-folder\n");
    Entry("apps1/b.desktop", "Name=B\nExec=foreign-file\n");
    ASSERT_EQ(::chown(Path("apps1/b.desktop").c_str(), 65534, 65534), 0);
    Entry("apps1/c.desktop", "Name=C\nExec=group-writable\n");
    ::chmod(Path("apps1/c.desktop").c_str(), 0664);
    Entry("elsewhere-open/d.desktop", "Name=D\nExec=linked-away\n");
    std::filesystem::create_symlink(Path("elsewhere-open/d.desktop"), Path("apps1/d.desktop"));
    Entry("apps2/e.desktop", "Name=E\nExec=fine\n");

    ProgramNames::Options o = Options();
    o.trustedOwner = 0;
    ProgramNames strict(o);
    for (const auto& exe : {a, b, c, d}) EXPECT_EQ(Ready(strict, exe).name, "") << exe;
    EXPECT_EQ(Ready(strict, e).name, "E");

    // The same entries do name their programs when nobody's rights are asked.
    o.requireRootOwned = false;
    ProgramNames lax(o);
    const std::pair<std::string, std::string> named[] = {{a, "A"}, {b, "B"}, {c, "C"}, {d, "D"}};
    for (const auto& [exe, name] : named) EXPECT_EQ(Ready(lax, exe).name, name) << exe;
}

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

TEST_F(ProgramNamesTest, ScriptsUnderInterpreters) {
    const std::string python = Program("bin/python3.11");
    std::filesystem::create_symlink("python3.11", Path("bin/python3"));
    const std::string perl = Program("bin/perl");
    const std::string sh = Program("bin/sh");
    // An entry that starts a script names the script's program, not Python;
    // an entry starting the interpreter alone names the interpreter.
    Entry("apps1/script-tool.desktop", "Name=Script Tool\nExec=python3 /usr/share/tool/tool.py\n");
    Entry("apps1/perl.desktop", "Name=Perl Console\nExec=perl\n");

    ProgramNames names(Options());
    struct Case {
        std::string exe;
        Args args;
        std::string name;
    };
    const Case cases[] = {
        {python, {"python3", "-u", "sync.py"}, "Python 3 \u2013 /home/u/bin/sync.py"},
        {python, {"python3", "-m", "http.server"}, "Python 3 \u2013 http.server"},
        {python, {"python3", "-c", "print(1)"}, "Python 3"},
        {python, {}, "Python 3"},
        {perl, {"perl", "x.pl"}, "Perl Console \u2013 /home/u/bin/x.pl"},
        {sh, {"sh", "-c", "sleep 1"}, "Shell"},
        {sh, {"/bin/sh", "../run.sh"}, "Shell \u2013 /home/u/run.sh"},
    };
    for (const auto& c : cases) {
        const ProgramName n = Ready(names, c.exe, c.args, "/home/u/bin");
        EXPECT_EQ(n.name, c.name) << c.exe;
        EXPECT_TRUE(n.interpreter) << c.exe;
    }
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

}  // namespace
}  // namespace ov
