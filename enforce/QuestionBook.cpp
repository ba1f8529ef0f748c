/*
 * Keeps the open questions in a map by id; lookups by program path and user scan it. Put enters a
 * question, Hold adds flows to it while it is open, and Close or CloseAll moves the whole record,
 * flows included, out to the caller. ReleaseHeld then works on that record, not on the map, to
 * pass the verdict to the registered release.
 */
#include "enforce/QuestionBook.h"

#include <utility>

namespace ov {

OpenQuestion& QuestionBook::Put(OpenQuestion question) {
    const uint64_t id = question.request.Id;
    return open_.insert_or_assign(id, std::move(question)).first->second;
}

namespace {

// A template so that const and non-const callers share one scan: a const map yields a pointer to
// const.
template <class Map>
auto FindIn(Map& open, const std::string& path, uint32_t uid) -> decltype(&open.begin()->second) {
    for (auto& [id, q] : open)
        if (q.request.Path == path && q.request.Uid == uid) return &q;
    return nullptr;
}

}  // namespace

OpenQuestion* QuestionBook::Find(const std::string& path, uint32_t uid) {
    return FindIn(open_, path, uid);
}

bool QuestionBook::IsOpen(const std::string& path, uint32_t uid) const {
    return FindIn(open_, path, uid) != nullptr;
}

bool QuestionBook::IsOpen(const std::string& path) const {
    for (const auto& [id, q] : open_)
        if (q.request.Path == path) return true;
    return false;
}

std::vector<ConsentRequest> QuestionBook::About(const std::string& path) const {
    std::vector<ConsentRequest> out;
    for (const auto& [id, q] : open_)
        if (q.request.Path == path) out.push_back(q.request);
    return out;
}

std::vector<ConsentRequest> QuestionBook::Expired(std::time_t now, uint64_t limitSeconds) const {
    std::vector<ConsentRequest> out;
    for (const auto& [id, q] : open_) {
        // A clock behind the opening is tested first, so the cast never sees a negative age. With
        // opened 1000 and limit 60, 1059 stays open, while 1060 and 999 expire.
        if (now < q.opened || static_cast<uint64_t>(now - q.opened) >= limitSeconds)
            out.push_back(q.request);
    }
    return out;
}

const OpenQuestion* QuestionBook::FindId(uint64_t id) const {
    auto it = open_.find(id);
    return it == open_.end() ? nullptr : &it->second;
}

bool QuestionBook::PutTo(uint64_t id, std::optional<uint64_t> window) {
    auto it = open_.find(id);
    if (it == open_.end()) return false;
    it->second.window = window;
    return true;
}

std::vector<ConsentRequest> QuestionBook::PutTo(uint64_t window) const {
    std::vector<ConsentRequest> out;
    for (const auto& [id, q] : open_)
        if (q.window == window) out.push_back(q.request);
    return out;
}

bool QuestionBook::Hold(const std::string& path, uint32_t uid, HeldFlow flow) {
    OpenQuestion* q = Find(path, uid);
    if (q == nullptr) return false;
    q->held.push_back(std::move(flow));
    return true;
}

bool QuestionBook::Holds(const std::string& path, uint32_t uid) const {
    const OpenQuestion* q = FindIn(open_, path, uid);
    return q != nullptr && !q->held.empty();
}

std::optional<OpenQuestion> QuestionBook::Close(const ConsentRequest& request) {
    auto it = open_.find(request.Id);
    if (it == open_.end()) return std::nullopt;
    // An id with another program or user closes nothing; the question stays open.
    if (it->second.request.Path != request.Path || it->second.request.Uid != request.Uid)
        return std::nullopt;
    // Moved out before the erase destroys the entry; a second Close of the same id finds nothing.
    OpenQuestion closed = std::move(it->second);
    open_.erase(it);
    return closed;
}

std::vector<OpenQuestion> QuestionBook::CloseAll() {
    std::vector<OpenQuestion> out;
    out.reserve(open_.size());
    for (auto& [id, q] : open_) out.push_back(std::move(q));
    open_.clear();
    return out;
}

void QuestionBook::DropRelease(HeldFlowRelease* release) {
    // A keeper already replaced by another must not clear the flows held now.
    if (release_ != release) return;
    release_ = nullptr;
    for (auto& [id, q] : open_) q.held.clear();
}

void QuestionBook::ReleaseHeld(const OpenQuestion& closed, bool accept) {
    if (release_ == nullptr) return;
    // The record keeps its flows, so a second call would give each verdict again.
    for (const HeldFlow& h : closed.held) release_->ReleaseHeld(h, accept);
}

}  // namespace ov
