/*
 * Builds a table from the dpkg database that leads from a file's path to its package's version.
 * The status file gives the packages, each list of a known package adds pairs of path hash and
 * package number, and the final sort lets VersionOf search them by halves. Only hashes are kept,
 * not paths, so two paths with the same hash cannot be told apart.
 */
#include "store/names/PackageIndex.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <unordered_map>

#include "store/names/DpkgStatus.h"
#include "store/names/Text.h"

namespace ov::names {

namespace {

// Bounds on what the database may make this read and keep.
constexpr std::size_t kMaxStatusBytes = std::size_t{256} << 20;
constexpr std::size_t kMaxListBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxLists = 100000;
constexpr std::size_t kMaxListLine = 4096;

// Building and lookup must share this function, or no path is found. The unsigned char keeps bytes
// from 0x80 up from being sign-extended into the high bits.
std::uint64_t HashPath(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The path of a folder with every link on it resolved, each folder looked at once.
class FolderResolver {
  public:
    // Only the last part of dir is checked for being a link; the parents are resolved by
    // recursion. With /bin leading to /usr/bin, "/bin/sub" becomes Resolve("/bin") + "/sub", that
    // is "/usr/bin/sub". The root comes out empty, so that a caller adding "/" and a name gets no
    // double slash.
    const std::string& Resolve(const std::string& dir) {
        if (auto it = memo_.find(dir); it != memo_.end()) return it->second;
        std::string out;
        if (!dir.empty() && dir != "/") {
            struct stat st {};
            if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                out = RealPath(dir);
                // A link that cannot be resolved keeps its path as written.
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

}  // namespace

std::string PackageIndex::VersionOf(const std::string& canonical) const {
    const std::uint64_t h = HashPath(canonical);
    // The pairs are sorted by hash alone. Searching for package 0, the lowest number, still works:
    // exactly the pairs with a smaller hash come before it, so the search lands on the first pair
    // of this hash, the owner.
    const auto it =
        std::lower_bound(files.begin(), files.end(), std::make_pair(h, std::uint32_t{0}));
    if (it == files.end() || it->first != h) return {};
    return versions[it->second];
}

std::shared_ptr<PackageIndex> BuildPackageIndex(const std::string& root,
                                                const std::atomic<bool>& stop) {
    auto index = std::make_shared<PackageIndex>();
    const std::string statusPath = root + "/status", infoPath = root + "/info";
    // Stamped before reading, so a change made during the build shows up later as a difference.
    index->sources.push_back({statusPath, true, StampOf(statusPath, true)});
    index->sources.push_back({infoPath, true, StampOf(infoPath, true)});

    std::string text;
    // An unreadable status file gives an empty index that still names its sources; null is kept
    // for a stopped build.
    if (!ReadBounded(statusPath, kMaxStatusBytes, text)) return index;
    const std::vector<DpkgPackage> packages = ParseDpkgStatus(text);
    std::unordered_map<std::string, std::uint32_t> byKey;  // "name:arch", then "name"
    for (std::uint32_t i = 0; i < packages.size(); ++i) {
        index->versions.push_back(Shown(packages[i].version));
        byKey.emplace(packages[i].name + ":" + packages[i].architecture, i);
    }
    // emplace keeps the first comer, so a bare name shared by two architectures stands for the
    // earlier package.
    for (std::uint32_t i = 0; i < packages.size(); ++i) byKey.emplace(packages[i].name, i);

    std::vector<std::string> lists;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(infoPath, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 5 && name.ends_with(".list")) lists.push_back(name);
        if (lists.size() >= kMaxLists) break;
    }
    // Folder order is arbitrary; without sorting, the owner of a shared path could differ from
    // build to build.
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
            if (line.size() < 2 || line[0] != '/' || line.size() > kMaxListLine) continue;
            const auto slash = line.rfind('/');
            const std::string_view name = line.substr(slash + 1);
            if (name.empty() || name == "." || name == "..") continue;
            // Only the folder is resolved. A listed file that is itself a link stays under its own
            // path.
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

}  // namespace ov::names
