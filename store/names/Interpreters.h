// Script interpreters (shells, Python, Perl, Java and the like): which files
// are one, and what an interpreter process runs, read from its arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

// Whether the file name of path (or of the file a link leads to) is that of a
// script interpreter: sh, bash, python3.11, perl, node, java and the like.
bool IsInterpreter(const std::string& path);

// What an interpreter process runs, from its arguments (argv[0] first, as in
// /proc/PID/cmdline): the script made absolute against cwd, "-m"'s module or
// Java's main class. Empty when it runs code given on the command line or
// read from its input, or path is no interpreter.
std::string ScriptOf(const std::string& path, const std::vector<std::string>& args,
                     const std::string& cwd);

namespace names {

// The languages whose arguments are read each in their own way.
enum class Lang { Shell, Python, Perl, Ruby, Node, Java, Php, Lua, Tcl, Other };

struct Interpreter {
    Lang lang;
    std::string display;  // "Python 3", "Bash", "Node.js"
};

// The interpreter a file name is: its stem, maybe followed by a version made
// of digits and dots (python3.11, perl5.36.0, lua5.4, tclsh8.6).
std::optional<Interpreter> InterpreterByName(std::string_view name);

// The interpreter the file at path is, by its own name or else by the name of
// canonical (the file its links lead to; empty when unknown).
std::optional<Interpreter> InterpreterOf(const std::string& path, const std::string& canonical);

// What an interpreter of lang given args (argv[0] first) in cwd runs, fit for
// a window; empty when nothing is known.
std::string ScriptText(Lang lang, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace names
}  // namespace ov
