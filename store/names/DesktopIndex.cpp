/*
 * Builds a table from program files to display names out of the entries in the application
 * folders. A builder walks the folders in their given order, parses the entries that pass the
 * trust check and resolves the program each one starts; the device and inode of that file become
 * the key. When several entries lead to one file, the lowest rank wins. Folders and entries met on
 * the way are stamped as sources, so that a later comparison can tell when the table is stale.
 */
#include "store/names/DesktopIndex.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include "store/names/DesktopEntry.h"
#include "store/names/EntryTrust.h"
#include "store/names/Interpreters.h"
#include "store/names/Text.h"

namespace ov::names {

namespace {

// Bounds on what the application folders may make this read and keep.
constexpr std::size_t kMaxEntryBytes = 1 << 20;
// Bounds both the children listed from one folder and the entry ids taken over the whole build.
constexpr std::size_t kMaxEntries = 20000;
constexpr int kMaxFolderDepth = 3;

// One object serves one build: the ids seen, the running order and the caches for trust and
// programs carry over from folder to folder. The options and the stop flag are held by reference
// and must outlive it.
class DesktopBuilder {
  public:
    DesktopBuilder(const NameOptions& o, const std::atomic<bool>& stop)
        : o_(o),
          stop_(stop),
          trust_(o.requireRootOwned, o.trustedOwner),
          programs_(SplitSearchPath(o.searchPath.empty() ? kDefaultSearchPath : o.searchPath)) {}

    std::shared_ptr<DesktopIndex> Build() {
        index_ = std::make_shared<DesktopIndex>();
        for (const auto& folder : o_.desktopFolders) {
            // A folder that does not exist is recorded too, so that its later appearance can count
            // as a change.
            index_->sources.push_back({folder, true, StampOf(folder, true)});
            // The walk starts from the resolved path and enters no linked folder, so the paths it
            // builds have no link among their folders, as the trust check requires.
            const std::string canonical = RealPath(folder);
            if (!canonical.empty()) Walk(canonical, "", 0);
            if (stop_) return nullptr;
        }
        return index_;
    }

  private:
    void Walk(const std::string& dir, const std::string& idPrefix, int depth) {
        std::error_code ec;
        std::vector<std::pair<std::string, std::filesystem::file_type>> children;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
             it.increment(ec)) {
            // This is the type of the link itself, not of its target: a link to a folder is not
            // entered, which also rules out endless loops.
            const auto type = it->symlink_status(ec).type();
            if (ec) break;
            children.emplace_back(it->path().filename().string(), type);
            if (children.size() > kMaxEntries) break;
        }
        // A directory iterator promises no order. Sorting fixes the order numbers, and with them
        // the winner among entries of the same kind.
        std::sort(children.begin(), children.end());
        for (const auto& [name, type] : children) {
            if (stop_ || seen_.size() >= kMaxEntries) return;
            const std::string path = dir + "/" + name;
            if (type == std::filesystem::file_type::directory) {
                if (depth < kMaxFolderDepth) {
                    index_->sources.push_back({path, false, StampOf(path, false)});
                    // The subfolder becomes part of the id: a/b.desktop gets the id a-b.desktop,
                    // and so competes with a file of that name at the top.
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
        // Recorded before the checks below, so that an entry refused now is still watched and can
        // count once it changes.
        index_->sources.push_back(
            {path, true, exists && !isLink ? FileStamp::Of(st) : StampOf(path, true)});
        if (!exists || !S_ISREG(st.st_mode)) return;
        if (!trust_.File(canonical, st)) return;
        std::string text;
        // Passing st ties the read to the file that was just checked; if the path now leads to
        // another device or inode, the read fails.
        if (!ReadBounded(canonical, kMaxEntryBytes, text, &st)) return;
        const DesktopEntry e = ParseDesktopEntry(text);
        // The id was taken before this point, so a hidden entry also blocks its namesakes in later
        // folders. noDisplay is not consulted here.
        if (!e.valid || e.type != "Application" || e.hidden) return;
        const std::string name = Shown(LocalisedName(e, o_.locale));
        if (name.empty()) return;
        const auto argv = SplitExec(e.exec);
        if (!argv) return;
        const std::vector<std::string> program = ProgramAndArgs(*argv);
        const bool hasArgs = program.size() > 1;
        // Arguments add 2^40, far above the highest order number, so an entry without them wins
        // even when it comes later: rank 500 beats 2^40 + 1.
        const std::uint64_t rank = (hasArgs ? std::uint64_t{1} << 40 : 0) + order;
        if (auto found = programs_.Resolve(program[0])) {
            // An interpreter given arguments runs some script: that names the
            // script, not the interpreter.
            if (!(hasArgs && InterpreterOf(program[0], RealPath(found->second))))
                Offer(found->first, name, rank);
        }
        if (!e.tryExec.empty())
            if (auto found = programs_.Resolve(e.tryExec)) Offer(found->first, name, rank);
    }

    void Offer(const FileKey& key, const std::string& name, std::uint64_t rank) {
        // try_emplace leaves an existing match alone, and the strict comparison keeps it when the
        // same entry offers the file twice, through Exec and TryExec.
        auto [it, added] = index_->byFile.try_emplace(key, DesktopIndex::Match{name, rank});
        if (!added && rank < it->second.rank) it->second = {name, rank};
    }

    const NameOptions& o_;
    const std::atomic<bool>& stop_;
    EntryTrust trust_;
    ExecResolver programs_;
    std::shared_ptr<DesktopIndex> index_;
    std::unordered_set<std::string> seen_;
    std::uint64_t order_ = 0;
};

}  // namespace

std::string DesktopIndex::NameOf(const FileKey& key) const {
    const auto it = byFile.find(key);
    return it == byFile.end() ? std::string() : it->second.name;
}

std::shared_ptr<DesktopIndex> BuildDesktopIndex(const NameOptions& o,
                                                const std::atomic<bool>& stop) {
    return DesktopBuilder(o, stop).Build();
}

}  // namespace ov::names
