#include "core/ProcessDirectory.h"

#include <unordered_map>

namespace ov {

void ResolveProcessPaths(Platform& os, std::vector<ConnectionEntry>& connections) {
    // Process id -> index of its first entry; later entries do not replace it.
    std::unordered_map<int32_t, std::size_t> firstIndex;
    firstIndex.reserve(connections.size());
    for (std::size_t i = 0; i < connections.size(); ++i) {
        firstIndex.try_emplace(connections[i].ProcessId, i);
    }

    for (int pid : os.ListProcesses()) {
        const auto it = firstIndex.find(pid);
        // A process without connections has nothing to receive its path.
        if (it == firstIndex.end()) continue;
        // The start time is read on both sides of the path, so that a pid
        // taken over by another process in between is not given a path and
        // a start time of two different programs.
        const std::optional<uint64_t> before = os.StartTime(pid);
        std::optional<std::string> path = os.ExePath(pid);
        if (!path || path->empty()) continue;
        const std::optional<uint64_t> after = os.StartTime(pid);
        if (!before || before != after) continue;
        ConnectionEntry& e = connections[it->second];
        e.ExePath = std::move(*path);
        e.StartTime = *after;
    }
}

}  // namespace ov
