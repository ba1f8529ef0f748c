#include "core/ProcessDirectory.h"

#include <string_view>
#include <unordered_map>

namespace ov {

std::string ProgramKey(std::string kernelPath, bool sameMounts) {
    static constexpr std::string_view kKernelDeleted = " (deleted)";
    const bool deleted =
        kernelPath.size() > kKernelDeleted.size() &&
        std::string_view(kernelPath).substr(kernelPath.size() - kKernelDeleted.size()) ==
            kKernelDeleted;
    if (deleted) kernelPath.resize(kernelPath.size() - kKernelDeleted.size());
    if (!sameMounts) kernelPath += kOtherNamespaceMark;
    if (deleted) kernelPath += kDeletedMark;
    return kernelPath;
}

void ResolveProcessPaths(Platform& os, std::vector<ConnectionEntry>& connections) {
    // Process id -> its entries, so that each process is read once.
    std::unordered_map<int32_t, std::vector<std::size_t>> entries;
    entries.reserve(connections.size());
    for (std::size_t i = 0; i < connections.size(); ++i) {
        entries[connections[i].ProcessId].push_back(i);
    }

    for (int pid : os.ListProcesses()) {
        const auto it = entries.find(pid);
        // A process without connections has nothing to receive its path.
        if (it == entries.end()) continue;
        // The start time is read on both sides of the path, so that a pid
        // taken over by another process in between is not given a path and
        // a start time of two different programs.
        const std::optional<uint64_t> before = os.StartTime(pid);
        std::optional<std::string> path = os.ExePath(pid);
        if (!path || path->empty()) continue;
        const bool sameMounts = os.SharesMountNamespace(pid);
        const std::optional<uint64_t> after = os.StartTime(pid);
        if (!before || before != after) continue;
        const std::string key = ProgramKey(std::move(*path), sameMounts);
        for (const std::size_t i : it->second) {
            connections[i].ExePath = key;
            connections[i].StartTime = *after;
        }
    }
}

}  // namespace ov
