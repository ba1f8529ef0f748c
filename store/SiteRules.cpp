/*
 * Builds the site's rule map from a folder of .conf files, checking the folder and those above it
 * before any rule file is opened. Load fills a fresh map and puts it in place of the old one on
 * every exit, so a refused folder leaves no rules in force rather than the earlier ones. A file
 * that fails its checks is passed over alone and the others still count. The folder and each file
 * are judged through their open descriptors, so what was checked is what is read.
 */
#include "store/SiteRules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "store/Ini.h"
#include "store/RuleStore.h"

namespace ov {

namespace {

// Write permission for the group counts as well: 0644 and 0755 pass, 0664 and 0775 do not.
bool OthersMayWrite(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Closes a descriptor when leaving the scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor a second time, perhaps after its number had been
    // given to another file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool EndsWith(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    // The length is compared first, as s.size() - n would wrap round for a shorter name.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Why the folders above `folder` cannot be trusted; empty when they can.
std::string AboveReason(const std::string& folder, uid_t owner) {
    // For "/etc/a/rules.d" this checks "/etc/a", "/etc" and "/", then stops; the folder itself is
    // checked by Load. The path must be absolute, since without a slash the loop could not shorten
    // it.
    std::string above = folder;
    while (above.size() > 1) {
        const auto slash = above.rfind('/');
        above = slash == 0 ? "/" : above.substr(0, slash);
        struct stat st {};
        // lstat does not follow a link, so a link among the folders is seen as one and refused
        // below.
        if (::lstat(above.c_str(), &st) != 0)
            return "složku " + above + " nelze přečíst: " + std::strerror(errno);
        if (!S_ISDIR(st.st_mode)) return "cesta vede přes odkaz " + above;
        if (st.st_uid != 0 && st.st_uid != owner) return "složka " + above + " nepatří rootovi";
        // In a sticky folder other users cannot rename or remove entries they do not own, so mode
        // 1777 passes where 0777 is refused.
        if (OthersMayWrite(st) && (st.st_mode & S_ISVTX) == 0)
            return "do složky " + above + " smějí zapisovat i jiní uživatelé";
    }
    return {};
}

bool ReadAll(int fd, std::string& out, std::size_t limit) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
        // Checked after each piece, so a file that grows after its size was looked at is still
        // stopped; exactly limit bytes are accepted.
        if (out.size() > limit) return false;
    }
}

}  // namespace

bool SiteRules::Load(std::vector<std::string>* problems) {
    auto problem = [&](const std::string& line) {
        if (problems) problems->push_back(line);
    };
    std::map<std::string, std::string> fresh;
    auto done = [&] {
        // Compared before the move gives fresh's content away. After an early exit fresh is empty,
        // so the result is true just when rules were in force before.
        const bool changed = fresh != rules_;
        rules_ = std::move(fresh);
        return changed;
    };
    if (folder_.empty()) return done();
    if (folder_[0] != '/') {
        problem("Pravidla správy se nečtou: složka není zadána úplnou cestou: " + folder_);
        return done();
    }
    // O_NOFOLLOW covers only the last part of the path; links higher up are found by AboveReason.
    const Fd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) {
        if (errno != ENOENT)
            problem("Pravidla správy se nečtou: složku " + folder_ +
                    " nelze otevřít: " + std::strerror(errno));
        return done();
    }
    struct stat st {};
    if (::fstat(dir.fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        problem("Pravidla správy se nečtou: " + folder_ + " není složka.");
        return done();
    }
    if ((st.st_uid != 0 && st.st_uid != owner_) || OthersMayWrite(st)) {
        problem("Pravidla správy se nečtou: složka " + folder_ +
                " nepatří rootovi nebo do ní smějí zapisovat i jiní uživatelé.");
        return done();
    }
    if (const std::string reason = AboveReason(folder_, owner_); !reason.empty()) {
        problem("Pravidla správy se nečtou: " + reason + ".");
        return done();
    }

    // The names first, from a descriptor of their own, so that the folder's
    // descriptor stays the one the files are opened from.
    std::vector<std::string> names;
    {
        const int listFd = ::openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (d == nullptr) {
            // fdopendir takes the descriptor over only on success, and closedir then closes it; on
            // failure it must be closed here.
            if (listFd >= 0) ::close(listFd);
            problem("Pravidla správy se nečtou: složku " + folder_ +
                    " nelze projít: " + std::strerror(errno));
            return done();
        }
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            // Hidden files are what editors and tools keep while they work.
            if (name.empty() || name[0] == '.' || !EndsWith(name, ".conf")) continue;
            names.push_back(name);
        }
        ::closedir(d);
    }
    // readdir gives no useful order, and the order decides which file wins. Names compare as text,
    // so "10-a.conf" comes before "9-b.conf" and the latter wins.
    std::sort(names.begin(), names.end());
    if (names.size() > kMaxFiles) {
        problem("Pravidla správy: souborů je víc než " + std::to_string(kMaxFiles) +
                "; další se přeskakují.");
        names.resize(kMaxFiles);
    }

    for (const std::string& name : names) {
        const std::string path = folder_ + "/" + name;
        // Opened relative to the folder already checked, not by the full path, which could lead
        // elsewhere by now. O_NONBLOCK keeps a named pipe from holding up the open until a writer
        // comes; the type check then skips it.
        const Fd file(
            ::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.fd < 0) {
            if (errno == ENOENT) continue;  // removed meanwhile
            problem("Soubor pravidel správy " + path + " se přeskakuje: nelze ho otevřít (" +
                    std::strerror(errno) + ").");
            continue;
        }
        struct stat fst {};
        if (::fstat(file.fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
            problem("Soubor pravidel správy " + path + " se přeskakuje: není to obyčejný soubor.");
            continue;
        }
        if ((fst.st_uid != 0 && fst.st_uid != owner_) || OthersMayWrite(fst)) {
            problem("Soubor pravidel správy " + path +
                    " se přeskakuje: nepatří rootovi nebo do něj smějí zapisovat i jiní "
                    "uživatelé.");
            continue;
        }
        if (static_cast<std::size_t>(fst.st_size) > kMaxFileSize) {
            problem("Soubor pravidel správy " + path + " se přeskakuje: je příliš velký.");
            continue;
        }
        std::string content;
        if (!ReadAll(file.fd, content, kMaxFileSize)) {
            problem("Soubor pravidel správy " + path + " se přeskakuje: nelze ho přečíst.");
            continue;
        }
        // Counted per file, so a file with many bad entries gives one line in problems, and its
        // good entries still apply.
        std::size_t unusable = 0;
        for (auto& [program, code] : IniSectionEntries(content, "RULES")) {
            // An empty value sets no rule, like a removed rule of the user's.
            if (code.empty()) continue;
            // Anything but a full path and a rule code is not acted on.
            if (program.empty() || program[0] != '/' || !rules::IsCode(code)) {
                ++unusable;
                continue;
            }
            // Overwrites the code of an earlier file: 1 in "10-a.conf" and 3 in "20-b.conf" give
            // 3. An empty value was skipped above, so a later file cannot lift an earlier rule
            // with one.
            fresh[std::move(program)] = std::move(code);
        }
        if (unusable > 0)
            problem("Soubor pravidel správy " + path + ": " + std::to_string(unusable) +
                    " řádků bez úplné cesty nebo se neznámým pravidlem se nepoužije.");
    }
    return done();
}

}  // namespace ov
