// Script interpreters: which files are one, what script an interpreter's
// arguments name, and the names given to interpreter processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ProgramNamesFixture.h"
#include "store/names/Interpreters.h"

namespace ov {
namespace {

using names_test::Args;
using names_test::ProgramNamesTest;

// The file name must be a known interpreter's name, with nothing after it but a version of digits
// and dots. "python3.11" passes; "pythonic", "shx" and "python3-x" have something else after the
// name, and "ssh" only ends in one. A name without a folder, such as "php8.2", is judged the same
// way.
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

// None of the scripts is created here: the answer comes from the arguments and the working folder
// as text, with each interpreter's own options taken into account.
TEST(ProgramNamesParse, ScriptOfArguments) {
    struct Case {
        const char* interpreter;
        Args args;
        // Put before a relative script path, after which "." and ".." are resolved: "/w" and
        // "./a/../b.py" give "/w/b.py". If it is empty, the path stays relative. Module and class
        // names are not paths and never get it.
        const char* cwd;
        // Empty when the code comes from an option or from standard input, when no script is
        // named, or when the program is no interpreter.
        const char* script;
    };
    // An option that takes a value must be skipped together with it, or "dev" after "-X" would
    // pass for the script. Short options may be joined: "-Bmvenv" is "-B" and then "-m" with the
    // value "venv", and "-uc" ends in "-c", so no script follows. After "--" even "-odd.py" is a
    // file. The same letter can differ between interpreters: "-e" brings code for perl, ruby, node
    // and lua but is a plain switch for bash. Java gives a class name as it stands, but a path for
    // "-jar" or a ".java" file. A control character in a name becomes a space.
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

TEST_F(ProgramNamesTest, ScriptsUnderInterpreters) {
    const std::string python = Program("bin/python3.11");
    // The entry below says "python3" while the program file is python3.11. Without this link that
    // entry would match no program, and the check that it does not name Python would show nothing.
    std::filesystem::create_symlink("python3.11", Path("bin/python3"));
    const std::string perl = Program("bin/perl");
    const std::string sh = Program("bin/sh");
    // An entry that starts a script names the script's program, not Python;
    // an entry starting the interpreter alone names the interpreter.
    Entry("apps1/script-tool.desktop", "Name=Script Tool\nExec=python3 /usr/share/tool/tool.py\n");
    // This name takes the place of the built-in one for perl, also in front of a script.
    Entry("apps1/perl.desktop", "Name=Perl Console\nExec=perl\n");

    ProgramNames names(Options());
    struct Case {
        std::string exe;
        Args args;
        std::string name;
    };
    // The script follows the interpreter's name after a dash, and is left out when there is none
    // to show, as with "-c" or no arguments at all. "../run.sh" started in /home/u/bin is shown as
    // /home/u/run.sh.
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
        // The flag depends on the program alone, so it is set even where no script was found.
        EXPECT_TRUE(n.interpreter) << c.exe;
    }
}

}  // namespace
}  // namespace ov
