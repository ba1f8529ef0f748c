/*
 * Builds a sorted snapshot of the running processes, compares it with the one kept from the
 * previous call and then keeps the new one in its place.
 */
#include "service/ProcessRoster.h"

#include <algorithm>

namespace ov {

bool ProcessRoster::Changed() {
    std::vector<Entry> now;
    const std::vector<int> pids = os_.ListProcesses();
    now.reserve(pids.size());
    for (int pid : pids) {
        const std::optional<uint64_t> start = os_.StartTime(pid);
        if (!start) continue;  // gone meanwhile
        std::optional<std::string> exe = os_.ExePath(pid);
        if (!exe || exe->empty()) continue;
        now.push_back(Entry{pid, *start, std::move(*exe), os_.SharesMountNamespace(pid)});
    }
    // std::includes below needs both ranges in the same order; last_ was sorted here a call
    // earlier.
    std::sort(now.begin(), now.end());
    // Processes that ended take no socket anywhere: only new entries count.
    const bool changed = !taken_ || now.empty() ||
                         !std::includes(last_.begin(), last_.end(), now.begin(), now.end());
    last_ = std::move(now);
    // An empty roster leaves taken_ false, so the next call reports a change too.
    taken_ = !last_.empty();
    return changed;
}

}  // namespace ov
