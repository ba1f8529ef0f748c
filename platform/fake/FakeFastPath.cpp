/*
 * Answers the fast path's calls from plain containers and flags, with no lock, so calls from
 * several threads need ordering by the caller. Updates replace what was stored; lookups and drains
 * hand out what was put in beforehand.
 */
#include "platform/fake/FakeFastPath.h"

namespace ov {

bool FakeFastPath::Start(const FastPathOptions& options, std::string* error) {
    // A refused start leaves options_ and running_ as they were.
    if (!startError.empty()) {
        if (error) *error = startError;
        return false;
    }
    options_ = options;
    running_ = true;
    return true;
}

bool FakeFastPath::SetVerdicts(const std::map<ExeId, FastVerdict>& v) {
    // Checked before the assignment, so a refused update leaves the previous verdicts and the
    // count as they were.
    if (refuseUpdates) return false;
    verdicts = v;
    ++verdictUpdates;
    return true;
}

bool FakeFastPath::SetLevel(FastLevel l) {
    if (refuseUpdates) return false;
    level = l;
    return true;
}

bool FakeFastPath::SetListenerMark(uint32_t mark) {
    if (refuseUpdates) return false;
    listenerMark = mark;
    return true;
}

std::optional<SocketRecord> FakeFastPath::FindSocket(uint64_t cookie) {
    auto it = sockets.find(cookie);
    if (it == sockets.end()) return std::nullopt;
    return it->second;
}

namespace {

// Hands every queued record to `each`, oldest first.
template <class T>
std::size_t DrainAll(std::deque<T>& queued, const std::function<void(const T&)>& each) {
    std::size_t n = 0;
    while (!queued.empty()) {
        const T record = queued.front();
        // The record is copied and taken off before the call, so `each` may append to the queue;
        // the loop then hands over the new record too, with no cap per call.
        queued.pop_front();
        each(record);
        ++n;
    }
    return n;
}

}  // namespace

std::size_t FakeFastPath::DrainRefusals(const std::function<void(const FastRefusal&)>& each) {
    return DrainAll(refusals, each);
}

std::size_t FakeFastPath::DrainTraffic(const std::function<void(const FastTraffic&)>& each) {
    return DrainAll(traffic, each);
}

std::optional<ExeId> FakeFastPath::FileIdentity(const std::string& path) {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
}

bool FakeFastPath::DrainWatch() {
    // Reading clears the notice: a second call returns false until folderChanged is set again.
    const bool changed = folderChanged;
    folderChanged = false;
    return changed;
}

}  // namespace ov
