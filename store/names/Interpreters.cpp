/*
 * Recognises script interpreters by file name and works out from an argument list which script,
 * module or class one of them runs. A name is looked up in a fixed table, which yields a language;
 * the language decides how FromArgs reads the options on its way to the argument that settles the
 * matter. ScriptText then makes a file absolute where it can and cuts the text for display.
 * IsInterpreter and ScriptOf join these steps for callers outside names and also try the file that
 * a link leads to.
 */
#include "store/names/Interpreters.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>

#include "store/names/Files.h"
#include "store/names/Text.h"

namespace ov {

namespace names {

namespace {

struct InterpreterKind {
    std::string_view stem;
    Lang lang;
    std::string_view display;
    bool majorVersion;  // the display name says the major version ("Python 3")
};

// The order of rows does not matter as long as no stem is another one followed by digits or dots:
// "nodejs" fails the "node" row because "js" is no version, and goes on to its own.
constexpr InterpreterKind kInterpreters[] = {
    {"sh", Lang::Shell, "Shell", false},      {"bash", Lang::Shell, "Bash", false},
    {"dash", Lang::Shell, "Dash", false},     {"zsh", Lang::Shell, "Zsh", false},
    {"ksh", Lang::Shell, "KornShell", false}, {"mksh", Lang::Shell, "MirBSD Korn Shell", false},
    {"yash", Lang::Shell, "Yash", false},     {"fish", Lang::Shell, "fish", false},
    {"csh", Lang::Shell, "C Shell", false},   {"tcsh", Lang::Shell, "tcsh", false},
    {"python", Lang::Python, "Python", true}, {"pypy", Lang::Python, "PyPy", true},
    {"perl", Lang::Perl, "Perl", false},      {"ruby", Lang::Ruby, "Ruby", false},
    {"node", Lang::Node, "Node.js", false},   {"nodejs", Lang::Node, "Node.js", false},
    {"java", Lang::Java, "Java", false},      {"php", Lang::Php, "PHP", false},
    {"lua", Lang::Lua, "Lua", false},         {"luajit", Lang::Lua, "LuaJIT", false},
    {"tclsh", Lang::Tcl, "Tcl", false},       {"wish", Lang::Tcl, "Tcl/Tk", false},
    {"Rscript", Lang::Other, "R", false},     {"pwsh", Lang::Other, "PowerShell", false},
    {"guile", Lang::Other, "Guile", false},   {"gjs", Lang::Other, "GJS", false},
};

// What an interpreter runs: nothing known (code from the command line or the
// input), a file, or a word shown as it is (a module or a class).
struct Runs {
    enum Kind { kNothing, kFile, kWord } kind = kNothing;
    std::string text;
};

// Single-letter options of an interpreter, which may be grouped ("-uB").
struct ShortOptions {
    std::string_view code;       // code follows: no script
    std::string_view input;      // reads the input: no script
    std::string_view module;     // a module name follows
    std::string_view file;       // the script follows
    std::string_view withValue;  // a value follows, attached or as the next argument
    std::string_view attached;   // takes the rest of the argument, if any
};

// An empty set holds no letter, so a language without options of some sort leaves that field
// blank.
bool Has(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

bool In(std::initializer_list<std::string_view> set, std::string_view s) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

// A letter in none of the sets is a plain flag. Node, Java, Tcl and Other get empty sets, as
// FromArgs handles their options before it comes to single letters.
ShortOptions ShortOptionsOf(Lang lang) {
    switch (lang) {
        case Lang::Python:
            return {"c", "", "m", "", "WXQ", ""};
        case Lang::Shell:
            return {"c", "s", "", "", "oO", ""};
        case Lang::Perl:
            return {"eE", "", "", "", "I", "MmxiDCdF"};
        case Lang::Ruby:
            return {"e", "", "", "", "IrCE", "xKTWF"};
        case Lang::Php:
            return {"rRBEaS", "", "", "f", "dczt", ""};
        case Lang::Lua:
            return {"e", "", "", "", "l", ""};
        default:
            return {};
    }
}

// What the arguments of an interpreter of lang (argv[0] first) say it runs.
Runs FromArgs(Lang lang, const std::vector<std::string>& a) {
    const ShortOptions opt = ShortOptionsOf(lang);
    // Gives nothing when the option is the last argument, so a command line cut short never reads
    // past the end.
    auto valueAfter = [&a](std::size_t i) -> std::optional<std::string> {
        if (i + 1 < a.size()) return a[i + 1];
        return std::nullopt;
    };
    // Each pass returns or steps over one option. Where the value is the next argument, the extra
    // ++i matters: without it, "ignore" in "python -W ignore a.py" would pass for the script. What
    // follows the script is its own business and is not looked at.
    for (std::size_t i = 1; i < a.size(); ++i) {
        const std::string& t = a[i];
        // Options end here, so the next argument is the script even when it begins with a dash.
        if (t == "--") {
            if (i + 1 < a.size()) return {Runs::kFile, a[i + 1]};
            return {};
        }
        // Must come before the option tests: a lone dash has no letters, would be skipped as an
        // option, and the script's first argument would be taken for the script.
        if (t == "-") return {};  // the script comes on the input
        // Shells switch options off with a plus, as in "bash +x a.sh"; for other languages such a
        // word is a file name.
        const bool plus = lang == Lang::Shell && !t.empty() && t[0] == '+';
        if (t.empty() || (t[0] != '-' && !plus)) {
            // "Main.java" is a source file run directly, while "com.example.Main" is a class and
            // must not be joined to the working folder as a path.
            if (lang == Lang::Java && !(t.size() > 5 && t.ends_with(".java")))
                return {Runs::kWord, t};  // the main class
            return {Runs::kFile, t};
        }
        if (plus) {
            if (t == "+o" || t == "+O") ++i;
            continue;
        }
        if (t.size() > 1 && t[1] == '-') {  // a long option
            if (t.find('=') != std::string::npos) continue;
            switch (lang) {
                case Lang::Python:
                    if (t == "--check-hash-based-pycs") ++i;
                    break;
                case Lang::Shell:
                    if (t == "--rcfile" || t == "--init-file") ++i;
                    break;
                case Lang::Node:
                    if (In({"--eval", "--print", "--interactive"}, t)) return {};
                    // These take the next argument as their value. A long option not named in this
                    // switch counts as a flag and is passed over alone.
                    if (In({"--require", "--import", "--loader", "--experimental-loader",
                            "--conditions", "--input-type", "--title", "--env-file"},
                           t))
                        ++i;
                    break;
                case Lang::Java:
                    if (t == "--module") {
                        if (auto v = valueAfter(i)) return {Runs::kWord, *v};
                        return {};
                    }
                    if (In({"--class-path", "--module-path", "--upgrade-module-path",
                            "--add-modules", "--add-opens", "--add-exports", "--add-reads",
                            "--patch-module", "--limit-modules", "--source",
                            "--enable-native-access"},
                           t))
                        ++i;
                    break;
                default:
                    break;
            }
            continue;
        }
        if (lang == Lang::Node) {
            if (In({"-e", "-p", "-i"}, t)) return {};
            if (In({"-r", "-C"}, t)) ++i;
            continue;
        }
        // Java's options are whole words after a single dash, so they are compared whole and kept
        // from the letter loop below. Those that carry their value, such as -Xmx1g, need no
        // further skip.
        if (lang == Lang::Java) {
            if (t == "-jar") {
                if (auto v = valueAfter(i)) return {Runs::kFile, *v};
                return {};
            }
            if (t == "-m") {
                if (auto v = valueAfter(i)) return {Runs::kWord, *v};
                return {};
            }
            if (In({"-cp", "-classpath", "-p"}, t)) ++i;
            continue;
        }
        if (lang == Lang::Tcl || lang == Lang::Other) {
            if (t == "-encoding") ++i;
            continue;
        }
        // Grouped single letters.
        for (std::size_t j = 1; j < t.size(); ++j) {
            // In "python -uBm http.server", u and B are flags, and m has nothing after it in the
            // group, so the module is the next argument; "-mhttp.server" gives the same from rest.
            const char c = t[j];
            const std::string rest = t.substr(j + 1);
            if (Has(opt.code, c) || Has(opt.input, c)) return {};
            if (Has(opt.module, c) || Has(opt.file, c)) {
                const auto kind = Has(opt.module, c) ? Runs::kWord : Runs::kFile;
                if (!rest.empty()) return {kind, rest};
                if (auto v = valueAfter(i)) return {kind, *v};
                return {};
            }
            // The value ends the group either way. "-Wignore" holds it already; in "bash -eo
            // pipefail a.sh" the o is last, so pipefail is skipped and a.sh is found.
            if (Has(opt.withValue, c)) {
                if (rest.empty()) ++i;
                break;
            }
            // What is left is the option's value, not more letters: without the break, the e in
            // Perl's "-MData::Dumper" would be read as the option for code.
            if (Has(opt.attached, c)) break;
        }
    }
    return {};
}

}  // namespace

// The whole name has to be a stem plus an optional version. "python3.11" leaves "3.11" and becomes
// "Python 3"; "shfmt" leaves "fmt" and is refused.
std::optional<Interpreter> InterpreterByName(std::string_view name) {
    for (const auto& k : kInterpreters) {
        if (name.substr(0, k.stem.size()) != k.stem) continue;
        const std::string_view suffix = name.substr(k.stem.size());
        if (!suffix.empty() && (suffix[0] < '0' || suffix[0] > '9')) continue;
        if (!std::all_of(suffix.begin(), suffix.end(),
                         [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
            continue;
        Interpreter in{k.lang, std::string(k.display)};
        if (k.majorVersion && !suffix.empty()) {
            in.display += ' ';
            in.display += suffix[0];
        }
        return in;
    }
    return std::nullopt;
}

// The name used comes first, so a link sh leading to dash is shown as "Shell", not "Dash".
std::optional<Interpreter> InterpreterOf(const std::string& path, const std::string& canonical) {
    if (auto in = InterpreterByName(BaseName(path))) return in;
    if (!canonical.empty()) return InterpreterByName(BaseName(canonical));
    return std::nullopt;
}

std::string ScriptText(Lang lang, const std::vector<std::string>& args, const std::string& cwd) {
    Runs runs = FromArgs(lang, args);
    if (runs.kind == Runs::kNothing || runs.text.empty()) return {};
    if (runs.kind == Runs::kFile) {
        std::filesystem::path p(runs.text);
        // A relative path is joined only to an absolute cwd; with none it is shown as given.
        // Normalising works on the text alone, so the script need not exist any more: "../a.py" in
        // /home/u becomes /home/a.py.
        if (p.is_relative() && !cwd.empty() && cwd[0] == '/') p = std::filesystem::path(cwd) / p;
        if (p.is_absolute()) runs.text = p.lexically_normal().string();
    }
    return Shown(runs.text);
}

}  // namespace names

bool IsInterpreter(const std::string& path) {
    using names::InterpreterByName;
    // Links are resolved only when the name itself does not settle it.
    if (InterpreterByName(names::BaseName(path))) return true;
    const std::string canonical = names::RealPath(path);
    return !canonical.empty() && InterpreterByName(names::BaseName(canonical)).has_value();
}

std::string ScriptOf(const std::string& path, const std::vector<std::string>& args,
                     const std::string& cwd) {
    const auto in = names::InterpreterOf(path, names::RealPath(path));
    return in ? names::ScriptText(in->lang, args, cwd) : std::string();
}

}  // namespace ov
