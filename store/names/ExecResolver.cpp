/*
 * Finds the file behind the program word of an Exec or TryExec line and takes a leading env off an
 * argument list. Failed searches are remembered like successful ones, so a program installed later
 * is found only by a new resolver.
 */
#include "store/names/ExecResolver.h"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>

#include "store/names/Files.h"

namespace ov::names {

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

std::optional<std::pair<FileKey, std::string>> ExecResolver::Resolve(const std::string& program) {
    if (program.empty() || program.size() > PATH_MAX) return std::nullopt;
    if (auto it = memo_.find(program); it != memo_.end()) return it->second;
    std::optional<std::pair<FileKey, std::string>> found;
    auto tryPath = [&found](const std::string& path) {
        struct stat st {};
        // stat() follows links, so a link and its target give the same key. A single execute bit
        // is enough, whoever it is for.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0111))
            return false;
        found = std::make_pair(FileKey{st.st_dev, st.st_ino}, path);
        return true;
    };
    if (program.find('/') != std::string::npos) {
        if (program[0] == '/') tryPath(program);
    } else {
        for (const auto& dir : dirs_)
            if (tryPath(dir + "/" + program)) break;
    }
    memo_.emplace(program, found);
    return found;
}

std::vector<std::string> ProgramAndArgs(std::vector<std::string> argv) {
    if (argv.size() > 1 && BaseName(argv[0]) == "env") {
        std::size_t i = 1;
        while (i < argv.size() && argv[i].find('=') != std::string::npos && argv[i][0] != '-') ++i;
        // env A=1 prog x becomes prog x. With an option, as in env -i prog, or with nothing after
        // the settings, the list stays whole and env remains the program.
        if (i < argv.size() && argv[i][0] != '-') argv.erase(argv.begin(), argv.begin() + i);
    }
    return argv;
}

}  // namespace ov::names
