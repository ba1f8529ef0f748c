/*
 * Finds the name and version to show for an executable and, for an interpreter, the script it
 * runs. A worker thread builds two indexes, desktop entries keyed by device and inode and package
 * file lists keyed by path hash, and publishes them under mutex_. Lookup takes shared pointers to
 * the current pair, asks for a recheck when the interval has passed, and does not wait for it.
 * What depends on the file alone is cached per path until its stamp or an index generation
 * changes; the script is worked out at each call.
 */
#include "store/ProgramNames.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <unordered_set>

#include "store/FileInfoCache.h"

namespace ov {

namespace {

// Bounds on what the sources may make this read and keep.
constexpr std::size_t kMaxEntryBytes = 1 << 20;
// Used twice in the folder walk: as the bound on the names taken from one folder and as the bound
// on the entry ids taken in one build.
constexpr std::size_t kMaxEntries = 20000;
// The application folder itself is depth 0 and a subfolder is entered while depth is below this,
// so three levels below it are read.
constexpr int kMaxFolderDepth = 3;
constexpr std::size_t kMaxNamesPerEntry = 1000;
// 256 MiB. ReadBounded compares the file's size with its limit before it allocates, so a larger
// file costs no memory and counts as unreadable.
constexpr std::size_t kMaxStatusBytes = std::size_t{256} << 20;
constexpr std::size_t kMaxListBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxLists = 100000;
constexpr std::size_t kMaxPackages = 200000;
constexpr std::size_t kMaxListLine = 4096;
constexpr std::size_t kMaxShownBytes = 512;
constexpr std::size_t kMaxCachedPrograms = 4096;

// Starts at 1 because BaseOf uses 0 for an index that is not there yet. Both kinds of index draw
// from the same counter, so no two builds share a number.
std::atomic<std::uint64_t> nextGeneration{1};

// Reads a regular file of at most limit bytes into out. A link is not
// followed; with expect set, the file must be that one (device and inode).
bool ReadBounded(const std::string& path, std::size_t limit, std::string& out,
                 const struct stat* expect = nullptr) {
    out.clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO put in place of the file; that it is a
    // regular file can only be checked once it is open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    // Type, size and identity come from the open descriptor, so they describe the file that is
    // read even if the path is replaced after the open.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<std::size_t>(st.st_size) <= limit &&
              (!expect || (expect->st_dev == st.st_dev && expect->st_ino == st.st_ino));
    if (ok) {
        // The size seen by fstat is also the most that is read: what is appended afterwards is
        // left out, and the limit holds for a growing file too.
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < out.size()) {
            const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);  // a file that shrank meanwhile gives what it still had
    }
    ::close(fd);
    return ok;
}

// An empty result stands for a path that cannot be resolved; callers test for it before they use
// the path.
std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    if (path.empty() || !::realpath(path.c_str(), buf)) return {};
    return buf;
}

std::string_view BaseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The parent of "/usr" is "/", and the parent of "/" is "/" again, so a walk upwards has to stop
// at "/" by itself, as Trust::Folder does.
std::string Parent(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // The carriage return is dropped at the end only, which lets files with CR LF line ends be
    // read like the others.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Text fit for a window: control characters become blanks, and it is cut
// (at a character boundary) to a few hundred bytes.
std::string Shown(std::string_view text) {
    std::string out(text.substr(0, std::min(text.size(), kMaxShownBytes)));
    if (out.size() < text.size())
        while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80)
            out.pop_back();
    if (out.size() < text.size() && !out.empty() &&
        (static_cast<unsigned char>(out.back()) & 0xC0) == 0xC0)
        out.pop_back();  // the lead byte of the character cut off
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

// Mixes in one byte at a time, so the order of the bytes counts. BuildPackages and VersionOf must
// use the same function, since the index keeps the hashes and not the paths.
std::uint64_t HashPath(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// A path that cannot be looked at yields a default stamp instead of an error, so a missing source
// is recorded and compared like any other.
FileStamp StampOf(const std::string& path, bool followLinks) {
    struct stat st {};
    const int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    return rc == 0 ? FileStamp::Of(st) : FileStamp{};
}

// String values of desktop entries: \s \n \t \r and \\ stand for a blank, the
// control characters and a backslash; any other backslash stays as it is.
std::string DecodeEscapes(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        // A backslash as the very last character has nothing to escape and is kept; the test also
        // keeps v[i + 1] below within the text.
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        switch (v[i + 1]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            // Both characters stay because Exec values have a second level of escapes: a \" must
            // still be there when SplitExec takes the line apart.
            default:
                out += v[i];
                out += v[i + 1];
                break;
        }
        ++i;
    }
    return out;
}

bool ValidKey(std::string_view key) {
    if (key.empty()) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-';
    });
}

// ---- Interpreters ------------------------------------------------------------

enum class Lang { Shell, Python, Perl, Ruby, Node, Java, Php, Lua, Tcl, Other };

struct InterpreterKind {
    std::string_view stem;
    Lang lang;
    std::string_view display;
    bool majorVersion;  // the display name says the major version ("Python 3")
};

// Stems that begin alike do not get in each other's way, so their order is free: "luajit" fails
// against "lua" because what remains, "jit", does not start with a digit.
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

struct Interpreter {
    Lang lang;
    std::string display;
};

// An interpreter's file name is its stem, maybe followed by a version made of
// digits and dots: python3.11, perl5.36.0, lua5.4, tclsh8.6.
std::optional<Interpreter> InterpreterByName(std::string_view name) {
    // For "python3.11" the stem "python" leaves the suffix "3.11", which passes both tests and
    // gives "Python 3". "python-config" leaves "-config" and is no interpreter.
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

// The name it was called by goes before the name behind the links: an sh that is a link to dash is
// shown as "Shell". The resolved name helps when the link's own name says nothing.
std::optional<Interpreter> InterpreterOf(const std::string& path, const std::string& canonical) {
    if (auto in = InterpreterByName(BaseName(path))) return in;
    if (!canonical.empty()) return InterpreterByName(BaseName(canonical));
    return std::nullopt;
}

// What an interpreter runs: nothing known (code from the command line or the
// input), a file, or a word shown as it is (a module or a class).
struct Runs {
    // The difference matters to ScriptText, which makes a file's path absolute but leaves a word
    // as it is.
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

bool Has(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

bool In(std::initializer_list<std::string_view> set, std::string_view s) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

// Java, Node, Tcl and the other kinds get empty sets; FromArgs deals with their options before it
// comes to single letters.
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

// Walks the arguments after the program's name until one settles what is run. For python3 -u -W
// ignore app.py, -u is in none of the sets, -W takes "ignore" with it, and app.py is the file. An
// option whose value is not skipped here would have that value shown as the script.
Runs FromArgs(Lang lang, const std::vector<std::string>& a) {
    const ShortOptions opt = ShortOptionsOf(lang);
    auto valueAfter = [&a](std::size_t i) -> std::optional<std::string> {
        if (i + 1 < a.size()) return a[i + 1];
        return std::nullopt;
    };
    for (std::size_t i = 1; i < a.size(); ++i) {
        const std::string& t = a[i];
        // After "--" the next argument is the script even when it starts with a dash.
        if (t == "--") {
            if (i + 1 < a.size()) return {Runs::kFile, a[i + 1]};
            return {};
        }
        if (t == "-") return {};  // the script comes on the input
        const bool plus = lang == Lang::Shell && !t.empty() && t[0] == '+';
        if (t.empty() || (t[0] != '-' && !plus)) {
            // Java takes a class name here, except in its source-file mode: "Main.java" is a file,
            // "com.example.Main" a word.
            if (lang == Lang::Java && !(t.size() > 5 && t.ends_with(".java")))
                return {Runs::kWord, t};  // the main class
            return {Runs::kFile, t};
        }
        // Shells switch options off with a plus: "+x" stands alone, while "+o posix" has a name
        // after it that must not pass for the script.
        if (plus) {
            if (t == "+o" || t == "+O") ++i;
            continue;
        }
        if (t.size() > 1 && t[1] == '-') {  // a long option
            // "--name=value" carries its value along, so there is no following argument to skip.
            if (t.find('=') != std::string::npos) continue;
            // Listed are the options whose value is the next argument and those that end the
            // search. In node --require ./hook.js app.js the skip is what keeps hook.js from being
            // shown. Other long options count as standing alone.
            switch (lang) {
                case Lang::Python:
                    if (t == "--check-hash-based-pycs") ++i;
                    break;
                case Lang::Shell:
                    if (t == "--rcfile" || t == "--init-file") ++i;
                    break;
                case Lang::Node:
                    if (In({"--eval", "--print", "--interactive"}, t)) return {};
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
        // Node's short options are compared whole and not letter by letter; with -e, -p or -i no
        // script is named.
        if (lang == Lang::Node) {
            if (In({"-e", "-p", "-i"}, t)) return {};
            if (In({"-r", "-C"}, t)) ++i;
            continue;
        }
        // Java's options are words behind a single dash, so they are compared whole too. One that
        // is not listed, such as -Xmx1g, is passed over alone.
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
            const char c = t[j];
            // The rest of the argument may be the value: "-mhttp.server" gives the word
            // http.server at once, "-m http.server" takes it from the next argument.
            const std::string rest = t.substr(j + 1);
            if (Has(opt.code, c) || Has(opt.input, c)) return {};
            if (Has(opt.module, c) || Has(opt.file, c)) {
                const auto kind = Has(opt.module, c) ? Runs::kWord : Runs::kFile;
                if (!rest.empty()) return {kind, rest};
                if (auto v = valueAfter(i)) return {kind, *v};
                return {};
            }
            if (Has(opt.withValue, c)) {
                // "-Wignore" holds its value already; a bare "-W" has it in the next argument,
                // which is skipped. Either way no further letters follow in this argument.
                if (rest.empty()) ++i;
                break;
            }
            // What follows such a letter is its value and not more options: in Perl's "-Mre" the
            // "e" would otherwise be read as -e, and the script would be lost.
            if (Has(opt.attached, c)) break;
        }
    }
    return {};
}

// A relative file is joined to cwd if that is absolute, then tidied as text without touching the
// disk: "../app.py" in /srv/a becomes /srv/app.py. Without a usable cwd the path is shown as it
// was given. Empty means that no script is known.
std::string ScriptText(Lang lang, const std::vector<std::string>& args, const std::string& cwd) {
    Runs runs = FromArgs(lang, args);
    if (runs.kind == Runs::kNothing || runs.text.empty()) return {};
    if (runs.kind == Runs::kFile) {
        std::filesystem::path p(runs.text);
        if (p.is_relative() && !cwd.empty() && cwd[0] == '/') p = std::filesystem::path(cwd) / p;
        if (p.is_absolute()) runs.text = p.lexically_normal().string();
    }
    return Shown(runs.text);
}

// ---- Trust in entry files ----------------------------------------------------

// An entry counts when nobody but root (or the trusted owner) can change it:
// the file and every folder up to the root belong to them and nobody else may
// write to them. A sticky folder above the entry's own folder (as /tmp) may
// be writable by all, as others cannot rename or remove root's things in it.
class Trust {
  public:
    Trust(bool on, uid_t owner) : on_(on), owner_(owner) {}

    // Expects canonical to be free of links and st to come from that same path: Folder looks at
    // each parent with lstat and refuses one that is a link.
    bool File(const std::string& canonical, const struct stat& st) {
        if (!on_) return true;
        return Owned(st) && !(st.st_mode & (S_IWGRP | S_IWOTH)) && Folder(Parent(canonical), true);
    }

  private:
    bool Owned(const struct stat& st) const { return st.st_uid == 0 || st.st_uid == owner_; }

    // The sticky exception holds for own == false only, because in a sticky folder others can
    // still create files, and a new entry there would count as genuine.
    bool Folder(const std::string& dir, bool own) {
        if (dir.empty() || dir[0] != '/') return false;
        auto& memo = own ? own_ : above_;
        if (auto it = memo.find(dir); it != memo.end()) return it->second;
        struct stat st {};
        bool ok = ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && Owned(st) &&
                  (!(st.st_mode & (S_IWGRP | S_IWOTH)) || (!own && (st.st_mode & S_ISVTX)));
        // Recursion climbs one folder at a time with own == false and ends at "/", which must pass
        // the same tests itself.
        if (ok && dir != "/") ok = Folder(Parent(dir), false);
        memo.emplace(dir, ok);
        return ok;
    }

    bool on_;
    uid_t owner_;
    // Kept apart because one folder can have two answers: /tmp may be accepted above an entry's
    // folder and refused as the entry's own. The answers are not renewed; a Trust lives for one
    // index build.
    std::unordered_map<std::string, bool> own_, above_;
};

// Device and inode name the file itself, so a program is matched whichever path, link or hard link
// leads to it.
struct FileKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileKey& o) const { return dev == o.dev && ino == o.ino; }
};

struct FileKeyHash {
    std::size_t operator()(const FileKey& k) const {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.dev) * 1000003u ^
                                          static_cast<std::uint64_t>(k.ino));
    }
};

// Something an index was built from, with the stamp it had then. followLinks must be kept with it,
// since the later look has to use the same kind of stat for the stamps to be comparable.
struct Source {
    std::string path;
    bool followLinks;
    FileStamp stamp;
};

// Costs one stat call per source and reads nothing, which keeps the regular recheck cheap; the
// first difference is enough.
bool Changed(const std::vector<Source>& sources) {
    return std::any_of(sources.begin(), sources.end(),
                       [](const Source& s) { return StampOf(s.path, s.followLinks) != s.stamp; });
}

// "/usr/bin::bin:/bin" gives /usr/bin and /bin: empty and relative parts are dropped, as they
// would depend on the current folder. The last part ends at path.size(), and the step past it ends
// the loop.
std::vector<std::string> SplitSearchPath(const std::string& path) {
    std::vector<std::string> dirs;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto colon = std::min(path.find(':', start), path.size());
        const std::string dir = path.substr(start, colon - start);
        if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);
        start = colon + 1;
    }
    return dirs;
}

// The program an Exec line starts: a name without a slash is searched in the
// folders of the search path; a path must be absolute. Gives the file reached
// through any links and the path it was found at.
class ProgramResolver {
  public:
    explicit ProgramResolver(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}

    // Failures are remembered along with finds, so a program named by many entries is searched
    // once. The memo is not renewed, which suits an object that lives for one build.
    std::optional<std::pair<FileKey, std::string>> Resolve(const std::string& program) {
        if (program.empty() || program.size() > PATH_MAX) return std::nullopt;
        if (auto it = memo_.find(program); it != memo_.end()) return it->second;
        std::optional<std::pair<FileKey, std::string>> found;
        auto tryPath = [&found](const std::string& path) {
            struct stat st {};
            // Any one of the three execute bits is enough; this does not ask whether the current
            // user may run the file.
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0111))
                return false;
            // The key belongs to the file behind any links, as stat follows them, while the path
            // is the one it was found at; the caller resolves it when it needs the final name.
            found = std::make_pair(FileKey{st.st_dev, st.st_ino}, path);
            return true;
        };
        if (program.find('/') != std::string::npos) {
            if (program[0] == '/') tryPath(program);
        } else {
            // The first folder that has the program wins, as when a shell looks for a command.
            for (const auto& dir : dirs_)
                if (tryPath(dir + "/" + program)) break;
        }
        memo_.emplace(program, found);
        return found;
    }

  private:
    std::vector<std::string> dirs_;
    std::unordered_map<std::string, std::optional<std::pair<FileKey, std::string>>> memo_;
};

// The program and its arguments of an Exec line, past an "env" that only sets
// variables.
std::vector<std::string> ProgramAndArgs(std::vector<std::string> argv) {
    // "env LANG=C gimp -n" becomes "gimp -n". If an option follows env, or nothing but
    // assignments, the line is left alone and env counts as the program.
    if (argv.size() > 1 && BaseName(argv[0]) == "env") {
        std::size_t i = 1;
        while (i < argv.size() && argv[i].find('=') != std::string::npos && argv[i][0] != '-') ++i;
        if (i < argv.size() && argv[i][0] != '-') argv.erase(argv.begin(), argv.begin() + i);
    }
    return argv;
}

}  // namespace

// ---- Parsers -----------------------------------------------------------------

DesktopEntry ParseDesktopEntry(std::string_view text) {
    DesktopEntry e;
    bool inGroup = false;
    // Holds whole keys, locale included, so "Name" and "Name[cs]" are separate while a second
    // "Name[cs]" is ignored.
    std::unordered_set<std::string> seen;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Only the first group with this header is read. A repeated one, or another group such
            // as the actions, sets inGroup to false, and its Name and Exec lines cannot replace
            // the main ones.
            const bool first = line == "[Desktop Entry]" && !e.valid;
            inGroup = first;
            e.valid = e.valid || first;
            continue;
        }
        if (!inGroup) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = Trim(line.substr(0, eq));
        const std::string_view value = Trim(line.substr(eq + 1));
        std::string_view base = key, locale;
        if (const auto lb = key.find('['); lb != std::string_view::npos) {
            // In "Name[cs]" the bracket is at 4 and the size is 8, so the base is "Name" and the
            // locale is the 2 bytes from 5. A key without the closing bracket is skipped.
            if (key.back() != ']' || lb + 2 > key.size()) continue;
            base = key.substr(0, lb);
            locale = key.substr(lb + 1, key.size() - lb - 2);
            if (locale.empty() || locale.find_first_of("[]") != std::string_view::npos) continue;
        }
        if (!ValidKey(base) || !seen.insert(std::string(key)).second) continue;
        // Name is the one key whose localised forms are kept; for the others the plain key counts
        // and a form with a locale is passed over.
        if (base == "Name") {
            if (e.names.size() < kMaxNamesPerEntry)
                e.names.emplace_back(std::string(locale), DecodeEscapes(value));
        } else if (!locale.empty()) {
            continue;
        } else if (base == "Type") {
            e.type = DecodeEscapes(value);
        } else if (base == "Exec") {
            e.exec = DecodeEscapes(value);
        } else if (base == "TryExec") {
            e.tryExec = DecodeEscapes(value);
        } else if (base == "Hidden") {
            e.hidden = value == "true";
        } else if (base == "NoDisplay") {
            e.noDisplay = value == "true";
        }
    }
    return e;
}

std::string LocalisedName(const DesktopEntry& entry, std::string_view locale) {
    // lang_COUNTRY.ENCODING@MODIFIER; the encoding plays no part.
    std::string_view modifier;
    // The modifier is cut off first because it stands behind the encoding: cutting at the dot of
    // "cs_CZ.UTF-8@euro" first would lose it.
    if (const auto at = locale.find('@'); at != std::string_view::npos) {
        modifier = locale.substr(at + 1);
        locale = locale.substr(0, at);
    }
    if (const auto dot = locale.find('.'); dot != std::string_view::npos)
        locale = locale.substr(0, dot);
    std::string_view lang = locale, country;
    if (const auto us = locale.find('_'); us != std::string_view::npos) {
        lang = locale.substr(0, us);
        country = locale.substr(us + 1);
    }
    // Keys go from the most to the least specific. "cs_CZ.UTF-8@euro" tries cs_CZ@euro, cs_CZ,
    // cs@euro, cs and finally the empty key, which is the plain Name.
    std::vector<std::string> keys;
    if (!lang.empty()) {
        const std::string l(lang), c(country), m(modifier);
        if (!c.empty() && !m.empty()) keys.push_back(l + "_" + c + "@" + m);
        if (!c.empty()) keys.push_back(l + "_" + c);
        if (!m.empty()) keys.push_back(l + "@" + m);
        keys.push_back(l);
    }
    keys.emplace_back();
    // The outer loop runs over the keys, so a better locale wins wherever it stands in the file.
    // An empty value is passed over and the search goes on.
    for (const auto& k : keys)
        for (const auto& [loc, value] : entry.names)
            if (loc == k && !value.empty()) return value;
    return {};
}

// Gives nullopt for a quote left open and for a line whose program is missing or empty, so a
// caller may use args[0] without a check.
std::optional<std::vector<std::string>> SplitExec(std::string_view exec) {
    std::vector<std::string> args;
    std::string cur;
    bool inArg = false;       // an argument has begun (even an empty quoted one)
    bool hasContent = false;  // it has text or quotes, not only field codes
    bool quoted = false;
    // From vlc "a b" %U --x=%f this makes vlc, a b and --x=: the argument that is nothing but a
    // field code is dropped. A line such as "vlc %U" therefore counts as one without arguments
    // when DesktopBuilder ranks it.
    auto finish = [&] {
        if (inArg && hasContent) args.push_back(cur);
        cur.clear();
        inArg = hasContent = false;
    };
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        const char next = i + 1 < exec.size() ? exec[i + 1] : '\0';
        // Tested before the quoted state so that "%%" gives a percent sign inside quotes as well
        // as outside.
        if (c == '%' && next == '%') {
            cur += '%';
            inArg = hasContent = true;
            ++i;
        } else if (quoted) {
            // Within quotes a backslash escapes these four characters only; before another
            // character it stays in the text.
            if (c == '\\' && next != '\0' && Has("\"`$\\", next)) {
                cur += next;
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cur += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            finish();
        } else if (c == '"') {
            quoted = true;
            inArg = hasContent = true;
        } else if (c == '%' && next != '\0') {
            ++i;  // a field code: what a launcher puts there is no fixed argument
            inArg = true;
        } else {
            cur += c;
            inArg = hasContent = true;
        }
    }
    if (quoted) return std::nullopt;
    finish();
    if (args.empty() || args[0].empty()) return std::nullopt;
    return args;
}

// Each paragraph describes one package and ends at a blank line or at the end of the text. The
// fields gather in cur and status until finish decides whether the package counts.
std::vector<DpkgPackage> ParseDpkgStatus(std::string_view text) {
    std::vector<DpkgPackage> out;
    DpkgPackage cur;
    std::string status;
    auto finish = [&] {
        // "<want> ok installed"
        std::vector<std::string_view> words;
        std::string_view s = status;
        while (!s.empty()) {
            const auto sp = s.find(' ');
            const std::string_view w = s.substr(0, sp);
            if (!w.empty()) words.push_back(w);
            if (sp == std::string_view::npos) break;
            s.remove_prefix(sp + 1);
        }
        // "install ok installed" counts, "deinstall ok config-files" does not: that package has
        // left only its settings. Extra blank lines are harmless, as cur then has no name.
        if (!cur.name.empty() && words.size() == 3 && words[1] == "ok" && words[2] == "installed" &&
            out.size() < kMaxPackages)
            out.push_back(cur);
        cur = {};
        status.clear();
    };
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    };
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view raw = text.substr(pos, end - pos);
        const bool last = end == text.size();
        pos = end + 1;
        const std::string_view line = Trim(raw);
        if (line.empty()) {
            finish();
        } else if (raw[0] != ' ' && raw[0] != '\t') {  // not a continuation line
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                const std::string_view field = Trim(line.substr(0, colon));
                const std::string value(Trim(line.substr(colon + 1)));
                if (same(field, "Package"))
                    cur.name = value;
                else if (same(field, "Version"))
                    cur.version = value;
                else if (same(field, "Architecture"))
                    cur.architecture = value;
                else if (same(field, "Status"))
                    status = value;
            }
        }
        if (last) break;
    }
    // Ends the last paragraph when the text has no final line feed; after one, cur is already
    // empty and this adds nothing.
    finish();
    return out;
}

// The plain name is tried first, which saves resolving links when it already tells.
bool IsInterpreter(const std::string& path) {
    if (InterpreterByName(BaseName(path))) return true;
    const std::string canonical = RealPath(path);
    return !canonical.empty() && InterpreterByName(BaseName(canonical)).has_value();
}

std::string ScriptOf(const std::string& path, const std::vector<std::string>& args,
                     const std::string& cwd) {
    const auto in = InterpreterOf(path, RealPath(path));
    return in ? ScriptText(in->lang, args, cwd) : std::string();
}

// The order has meaning: the first folder that holds an entry id decides for it, so an entry in
// /usr/local/share hides its namesake in /usr/share.
std::vector<std::string> DefaultDesktopFolders() {
    return {"/usr/local/share/applications", "/usr/share/applications",
            "/var/lib/flatpak/exports/share/applications", "/var/lib/snapd/desktop/applications"};
}

// ---- Indexes -----------------------------------------------------------------

struct ProgramNames::DesktopIndex {
    struct Match {
        std::string name;
        std::uint64_t rank;  // lower is better: no arguments first, then folder and file order
    };
    std::uint64_t generation = 0;
    std::unordered_map<FileKey, Match, FileKeyHash> byFile;
    std::vector<Source> sources;
};

// Keeps a hash and a number for each listed path instead of the path itself, so a lookup is a
// match of hashes. The second number is a position in versions.
struct ProgramNames::PackageIndex {
    std::uint64_t generation = 0;
    std::vector<std::string> versions;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> files;  // path hash, package
    std::vector<Source> sources;

    // Needs files sorted by hash and a path with its links resolved, as that is the form
    // BuildPackages stores. Searching for the pair with package 0 lands on the first element with
    // that hash, which is the package first in list order.
    std::string VersionOf(const std::string& canonical) const {
        const std::uint64_t h = HashPath(canonical);
        const auto it =
            std::lower_bound(files.begin(), files.end(), std::make_pair(h, std::uint32_t{0}));
        if (it == files.end() || it->first != h) return {};
        return versions[it->second];
    }
};

namespace {

using DesktopIndex = ProgramNames::DesktopIndex;
using PackageIndex = ProgramNames::PackageIndex;

// Holds the state of one build: Build goes through the folders, Walk finds the entries, Add reads
// and judges each one, and Offer keeps the best name for a program. The options and the stop flag
// are held by reference and must outlive it.
class DesktopBuilder {
  public:
    DesktopBuilder(const ProgramNames::Options& o, const std::atomic<bool>& stop)
        : o_(o),
          stop_(stop),
          trust_(o.requireRootOwned, o.trustedOwner),
          programs_(SplitSearchPath(o.searchPath.empty() ? kDefaultSearchPath : o.searchPath)) {}

    // Returns nullptr when stopped halfway, so a partial index is not published.
    std::shared_ptr<DesktopIndex> Build() {
        index_ = std::make_shared<DesktopIndex>();
        index_->generation = nextGeneration++;
        for (const auto& folder : o_.desktopFolders) {
            // The folder is recorded before it is read and even if it is missing, so that its
            // later appearance, or a change during the walk, can be noticed at the next recheck.
            index_->sources.push_back({folder, true, StampOf(folder, true)});
            const std::string canonical = RealPath(folder);
            if (!canonical.empty()) Walk(canonical, "", 0);
            if (stop_) return nullptr;
        }
        return index_;
    }

  private:
    // idPrefix turns the place below the application folder into part of the id: kde/clock.desktop
    // has the id kde-clock.desktop. An error while listing ends the list, and what was found up to
    // then is used.
    void Walk(const std::string& dir, const std::string& idPrefix, int depth) {
        std::error_code ec;
        std::vector<std::pair<std::string, std::filesystem::file_type>> children;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
             it.increment(ec)) {
            const auto type = it->symlink_status(ec).type();
            if (ec) break;
            children.emplace_back(it->path().filename().string(), type);
            if (children.size() > kMaxEntries) break;
        }
        // Directory order is arbitrary; sorting makes the ranks, and so the chosen names, the same
        // from one build to the next.
        std::sort(children.begin(), children.end());
        for (const auto& [name, type] : children) {
            if (stop_ || seen_.size() >= kMaxEntries) return;
            const std::string path = dir + "/" + name;
            // The type is that of the name itself, so a link to a folder is not entered, and the
            // walk cannot run in a circle through links.
            if (type == std::filesystem::file_type::directory) {
                if (depth < kMaxFolderDepth) {
                    index_->sources.push_back({path, false, StampOf(path, false)});
                    Walk(path, idPrefix + name + "-", depth + 1);
                }
            } else if (name.size() > 8 && name.ends_with(".desktop")) {
                // The first folder with an id has the say, even to hide it.
                if (seen_.insert(idPrefix + name).second)
                    Add(path, type == std::filesystem::file_type::symlink);
            }
        }
    }

    // path is in a folder reached without links.
    void Add(const std::string& path, bool isLink) {
        const std::uint64_t order = ++order_;
        // A link (as the exported entries of installed bundles) is read where it
        // leads, and that place must be as safe as the folder.
        const std::string canonical = isLink ? RealPath(path) : path;
        struct stat st {};
        const bool exists = !canonical.empty() && ::lstat(canonical.c_str(), &st) == 0;
        // Recorded before the checks below, so an entry refused now is looked at again once it
        // changes. For a plain file lstat and stat agree, so st serves for the stamp without a
        // second call.
        index_->sources.push_back(
            {path, true, exists && !isLink ? FileStamp::Of(st) : StampOf(path, true)});
        if (!exists || !S_ISREG(st.st_mode)) return;
        if (!trust_.File(canonical, st)) return;
        std::string text;
        // Passing st ties the read to the file that trust_ has just judged: one put in its place
        // since then has another inode and is refused.
        if (!ReadBounded(canonical, kMaxEntryBytes, text, &st)) return;
        const DesktopEntry e = ParseDesktopEntry(text);
        // A hidden entry gives no name, yet its id is already in seen_, so the same id in a later
        // folder stays out as well. noDisplay is no obstacle: such an entry still names its
        // program.
        if (!e.valid || e.type != "Application" || e.hidden) return;
        const std::string name = Shown(LocalisedName(e, o_.locale));
        if (name.empty()) return;
        const auto argv = SplitExec(e.exec);
        if (!argv) return;
        const std::vector<std::string> program = ProgramAndArgs(*argv);
        const bool hasArgs = program.size() > 1;
        // The added 2^40 puts the entries with arguments behind those without: entry 5 without
        // arguments has rank 5 and beats entry 2 with arguments at 2^40 + 2. Within each kind the
        // earlier entry wins.
        const std::uint64_t rank = (hasArgs ? std::uint64_t{1} << 40 : 0) + order;
        if (auto found = programs_.Resolve(program[0])) {
            // An interpreter given arguments runs some script: that names the
            // script, not the interpreter.
            if (!(hasArgs && InterpreterOf(program[0], RealPath(found->second))))
                Offer(found->first, name, rank);
        }
        // TryExec may point to another file than Exec, for instance when Exec starts a wrapper;
        // both files then get the name at the same rank.
        if (!e.tryExec.empty())
            if (auto found = programs_.Resolve(e.tryExec)) Offer(found->first, name, rank);
    }

    // A lower rank replaces the name held so far; at equal rank the first one stays.
    void Offer(const FileKey& key, const std::string& name, std::uint64_t rank) {
        auto [it, added] = index_->byFile.try_emplace(key, DesktopIndex::Match{name, rank});
        if (!added && rank < it->second.rank) it->second = {name, rank};
    }

    const ProgramNames::Options& o_;
    const std::atomic<bool>& stop_;
    Trust trust_;
    ProgramResolver programs_;
    std::shared_ptr<DesktopIndex> index_;
    // Entry ids met so far, over the folders of the whole build, including those of entries that
    // were later refused.
    std::unordered_set<std::string> seen_;
    std::uint64_t order_ = 0;
};

// The path of a folder with every link on it resolved, each folder looked at once.
class FolderResolver {
  public:
    // Resolves the parent first and appends the last part, so folders with a common start share
    // the work. Where /bin is a link to usr/bin, "/bin" gives "/usr/bin", and a listed /bin/ls
    // gets the path RealPath would give. The root is returned as empty, since callers add the
    // slash themselves. The reference stays valid as the map grows.
    const std::string& Resolve(const std::string& dir) {
        if (auto it = memo_.find(dir); it != memo_.end()) return it->second;
        std::string out;
        if (!dir.empty() && dir != "/") {
            struct stat st {};
            if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                out = RealPath(dir);
                // A link that leads nowhere keeps its own path, so its files are still indexed
                // under the listed name.
                if (out.empty()) out = dir;
            } else {
                const auto slash = dir.rfind('/');
                out = (slash == 0 || slash == std::string::npos ? std::string()
                                                                : Resolve(dir.substr(0, slash))) +
                      dir.substr(slash == std::string::npos ? 0 : slash);
            }
            if (out == "/") out.clear();
        }
        return memo_.emplace(dir, std::move(out)).first->second;
    }

  private:
    std::unordered_map<std::string, std::string> memo_;
};

// Gives nullptr only when stopped. If the status file cannot be read the index is empty but
// complete with its sources: lookups count as ready, and a status file that turns up later leads
// to a rebuild.
std::shared_ptr<PackageIndex> BuildPackages(const std::string& root,
                                            const std::atomic<bool>& stop) {
    auto index = std::make_shared<PackageIndex>();
    index->generation = nextGeneration++;
    const std::string statusPath = root + "/status", infoPath = root + "/info";
    index->sources.push_back({statusPath, true, StampOf(statusPath, true)});
    index->sources.push_back({infoPath, true, StampOf(infoPath, true)});

    std::string text;
    if (!ReadBounded(statusPath, kMaxStatusBytes, text)) return index;
    const std::vector<DpkgPackage> packages = ParseDpkgStatus(text);
    // Lists are named either "libc6:amd64.list" or "bash.list". emplace keeps what is there, so
    // for a bare name shared by several architectures the first package in the status file counts.
    std::unordered_map<std::string, std::uint32_t> byKey;  // "name:arch", then "name"
    for (std::uint32_t i = 0; i < packages.size(); ++i) {
        index->versions.push_back(Shown(packages[i].version));
        byKey.emplace(packages[i].name + ":" + packages[i].architecture, i);
    }
    for (std::uint32_t i = 0; i < packages.size(); ++i) byKey.emplace(packages[i].name, i);

    std::vector<std::string> lists;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(infoPath, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 5 && name.ends_with(".list")) lists.push_back(name);
        if (lists.size() >= kMaxLists) break;
    }
    // This order also settles which package owns a path that several list, since the stable sort
    // below keeps it among equal hashes.
    std::sort(lists.begin(), lists.end());

    FolderResolver folders;
    for (const auto& list : lists) {
        if (stop) return nullptr;
        const auto pkg = byKey.find(list.substr(0, list.size() - 5));
        if (pkg == byKey.end()) continue;  // not installed
        if (!ReadBounded(infoPath + "/" + list, kMaxListBytes, text)) continue;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            const std::string_view line(text.data() + pos, end - pos);
            pos = end + 1;
            // Passes over blank lines, the bare root and relative paths, none of which can name an
            // installed program.
            if (line.size() < 2 || line[0] != '/' || line.size() > kMaxListLine) continue;
            const auto slash = line.rfind('/');
            const std::string_view name = line.substr(slash + 1);
            if (name.empty() || name == "." || name == "..") continue;
            const std::string& dir = folders.Resolve(std::string(line.substr(0, slash)));
            std::string full = dir;
            full += '/';
            full += name;
            index->files.emplace_back(HashPath(full), pkg->second);
        }
    }
    // Of the packages that list a path, the first in list order owns it.
    std::stable_sort(index->files.begin(), index->files.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    index->files.shrink_to_fit();
    return index;
}

}  // namespace

// ---- The component -----------------------------------------------------------

// What is known of one executable file, independent of its arguments.
struct ProgramNames::Base {
    // The generations of the two indexes this was worked out from, 0 for one that was missing;
    // BaseOf compares them to tell whether the cached result still holds.
    std::uint64_t desktopGeneration = 0;
    std::uint64_t packageGeneration = 0;
    std::string name;
    std::string version;
    std::optional<Interpreter> interpreter;
};

ProgramNames::ProgramNames(Options options, FileInfoCache* resourceFallback)
    : options_(std::move(options)), fallback_(resourceFallback) {
    // Set before the worker starts, so the first recheck is due one full interval from now. The
    // thread comes last because it uses the members at once.
    lastCheck_ = std::chrono::steady_clock::now();
    worker_ = std::thread(&ProgramNames::Run, this);
}

// stop_ is set under the mutex so that a worker about to sleep cannot miss the wake-up. A running
// build polls the flag and gives up early. The join has to come before the members go, as the
// worker uses them.
ProgramNames::~ProgramNames() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    idle_.notify_all();
    worker_.join();
}

// The first build runs without the lock, so Lookup can answer meanwhile, with ready false. Both
// indexes are published in one step. After that the thread sleeps until a recheck is asked for.
void ProgramNames::Run() {
    auto desktop = DesktopBuilder(options_, stop_).Build();
    if (desktop) ++desktopBuilds_;
    auto packages = BuildPackages(options_.dpkgRoot, stop_);
    if (packages) ++packageBuilds_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        desktop_ = desktop;
        packages_ = packages;
        busy_ = false;
    }
    idle_.notify_all();
    for (;;) {
        std::shared_ptr<const DesktopIndex> oldDesktop;
        std::shared_ptr<const PackageIndex> oldPackages;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || checkRequested_; });
            if (stop_) return;
            // The request is cleared and busy_ set under one lock, so WaitReady cannot see a
            // moment at which neither is set although the work is still to be done.
            checkRequested_ = false;
            busy_ = true;
            oldDesktop = desktop_;
            oldPackages = packages_;
        }
        std::shared_ptr<DesktopIndex> newDesktop;
        std::shared_ptr<PackageIndex> newPackages;
        // Only the index whose sources changed is built again. A build cut short by stop_ gives
        // nullptr, and the old index then stays in place.
        if (!oldDesktop || Changed(oldDesktop->sources)) {
            newDesktop = DesktopBuilder(options_, stop_).Build();
            if (newDesktop) ++desktopBuilds_;
        }
        if (!oldPackages || Changed(oldPackages->sources)) {
            newPackages = BuildPackages(options_.dpkgRoot, stop_);
            if (newPackages) ++packageBuilds_;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (newDesktop) desktop_ = newDesktop;
            if (newPackages) packages_ = newPackages;
            busy_ = false;
        }
        idle_.notify_all();
    }
}

// Waits for a recheck already asked for as well as for the first build. Returns on shutdown too,
// so a return alone does not prove that the indexes are there.
void ProgramNames::WaitReady() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock,
               [this] { return stop_ || (!busy_ && !checkRequested_ && desktop_ && packages_); });
}

// Results made before the indexes arrived carry generation 0 and so fail the comparison once there
// are real ones. The cache lock is not held during the work: two threads may both compute the same
// entry, and the later one is kept.
std::shared_ptr<const ProgramNames::Base> ProgramNames::BaseOf(
    const std::string& exePath, const FileStamp& stamp,
    const std::shared_ptr<const DesktopIndex>& desktop,
    const std::shared_ptr<const PackageIndex>& packages, bool ready) {
    const std::uint64_t dg = desktop ? desktop->generation : 0;
    const std::uint64_t pg = packages ? packages->generation : 0;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        if (auto it = cache_.find(exePath); it != cache_.end() && it->second.first == stamp &&
                                            it->second.second->desktopGeneration == dg &&
                                            it->second.second->packageGeneration == pg)
            return it->second.second;
    }
    auto base = std::make_shared<Base>();
    base->desktopGeneration = dg;
    base->packageGeneration = pg;
    const std::string canonical = RealPath(exePath);
    base->interpreter = InterpreterOf(exePath, canonical);
    // stamp comes from a stat that follows links, so it holds the same device and inode that
    // ProgramResolver recorded for the program.
    if (desktop)
        if (auto it = desktop->byFile.find(FileKey{stamp.dev, stamp.ino});
            it != desktop->byFile.end())
            base->name = it->second.name;
    if (packages && !canonical.empty()) base->version = packages->VersionOf(canonical);
    // The fallback fills gaps only, and not before both indexes are there, since until then an
    // empty name may just mean not yet known. fallbackMutex_ lets one thread at a time ask it.
    if (ready && fallback_) {
        std::lock_guard<std::mutex> lock(fallbackMutex_);
        // An interpreter without a desktop name is left nameless here; Lookup then uses its
        // display name, such as "Python 3".
        if (base->name.empty() && !base->interpreter)
            base->name = Shown(fallback_->Description(exePath));
        if (base->version.empty()) base->version = Shown(fallback_->Version(exePath));
    }
    std::lock_guard<std::mutex> lock(cacheMutex_);
    // The cache is emptied whole instead of tracking which entry is oldest. Results already handed
    // out live on through their shared pointers.
    if (cache_.size() >= kMaxCachedPrograms) cache_.clear();
    cache_[exePath] = {stamp, base};
    return base;
}

// Copies the two pointers under the lock and works on them without it, so the worker may swap in
// new indexes meanwhile without disturbing this call.
ProgramName ProgramNames::Lookup(const std::string& exePath, const std::vector<std::string>& args,
                                 const std::string& cwd) {
    std::shared_ptr<const DesktopIndex> desktop;
    std::shared_ptr<const PackageIndex> packages;
    bool ready;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        desktop = desktop_;
        packages = packages_;
        ready = desktop && packages;
        const auto now = std::chrono::steady_clock::now();
        // lastCheck_ moves on with the request, so however many calls come in, one recheck is
        // asked for per interval. This call still answers from the indexes it has.
        if (ready && !checkRequested_ && now - lastCheck_ >= options_.recheckInterval) {
            lastCheck_ = now;
            checkRequested_ = true;
            wake_.notify_one();
        }
    }
    ProgramName result;
    result.ready = ready;
    struct stat st {};
    // A path that is empty, gone or not a regular file gives an empty name and version, with ready
    // still telling whether the indexes were there.
    if (exePath.empty() || ::stat(exePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return result;
    const auto base = BaseOf(exePath, FileStamp::Of(st), desktop, packages, ready);
    result.version = base->version;
    if (base->interpreter) {
        result.interpreter = true;
        const std::string& shown = base->name.empty() ? base->interpreter->display : base->name;
        // Worked out afresh because the arguments differ between processes of the same
        // interpreter, while base is shared by them. With app.py run in /srv the name reads
        // "Python 3 – /srv/app.py"; with no script known it is the interpreter's name alone.
        const std::string script = ScriptText(base->interpreter->lang, args, cwd);
        result.name = script.empty() ? shown : shown + " \u2013 " + script;
    } else {
        result.name = base->name;
    }
    return result;
}

}  // namespace ov
