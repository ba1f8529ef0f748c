/*
 * Keeps a record of each connected window and translates between the firewall and the windows'
 * messages. Opened makes the record, Carry acts on what a window sends, and Closed removes it; an
 * action for an id without a record is dropped. Questions go out through ShowConsentPrompt, and
 * the question book notes which window holds each one, so that an answer is taken from that window
 * alone. The monitor's last list is kept here, and RefreshList and StartIdleTimer together decide
 * whether a newly shown window can be given it.
 */
#include "service/WindowViews.h"

#include <algorithm>
#include <utility>

#include "enforce/QuestionBook.h"
#include "platform/Platform.h"
#include "service/Firewall.h"

namespace ov {

namespace {

const char* AnswerName(ConsentAnswer a) {
    return a == ConsentAnswer::Yes ? "Ano" : a == ConsentAnswer::No ? "Ne" : "Zavřeno";
}

}  // namespace

WindowViews::WindowViews(Firewall& fw, Outbox& out, Options options)
    : fw_(fw), out_(out), options_(std::move(options)) {}

void WindowViews::Opened(Id id, const ControlPeer& peer) {
    Window& w = windows_[id];
    w.peer = peer;
    SendStatus(id, w);
}

void WindowViews::Closed(Id id) {
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    // The record goes first, so that the announcements below no longer count this window among the
    // subscribers.
    windows_.erase(it);
    for (const ConsentRequest& request : fw_.Book().PutTo(id)) {
        // Each question is closed on its own: an exception from one must not leave the remaining
        // ones tied to a window that is gone.
        try {
            fw_.AnswerConsent(request, ConsentAnswer::Closed, false);
            AnnounceAnswer(request, ConsentAnswer::Closed);
        } catch (...) {
        }
    }
}

void WindowViews::Carry(Id id, const ControlAction& action) {
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    Window& w = it->second;
    std::visit(proto::Overloaded{
                   [](const control::Nothing&) {},
                   [&](const control::MainWindow& m) { Shown(id, w, m.visible); },
                   [&](const control::Answer& a) { Answer(id, a); },
                   [&](const control::State&) { out_.Send(id, StateFor(w)); },
                   [&](const control::Subscribe&) { w.subscribed = true; },
                   [&](const control::Tool&) { BecomeTool(id, w); },
               },
               action);
}

void WindowViews::Shown(Id id, Window& w, bool visible) {
    const bool was = w.mainVisible;
    // Set before a cycle may be run below, because RefreshList sends its list only to windows
    // marked visible.
    w.mainVisible = visible;
    // Only the step from hidden to visible asks for a list; a window repeating that it is visible
    // gets nothing new.
    if (!visible || was) return;
    // The window lists what is open now: the last list when it still is,
    // else that of a cycle run for it.
    if (listCurrent_) {
        SendList(id, w);
    } else if (options_.onListWanted) {
        options_.onListWanted();
    } else {
        fw_.RunMonitorCycle(true);
    }
}

void WindowViews::Answer(Id id, const control::Answer& a) {
    // Only a question put to this window can be answered through it.
    const OpenQuestion* q = fw_.Book().FindId(a.id);
    if (q == nullptr || q->window != id) return;
    // A copy, because q points into the book and the request is still needed after AnswerConsent
    // has dealt with the question.
    const ConsentRequest request = q->request;
    fw_.AnswerConsent(request, a.answer, a.save, a.everyUser);
    AnnounceAnswer(request, a.answer);
}

void WindowViews::BecomeTool(Id id, Window& w) {
    if (w.tool) return;
    // Set before the questions are moved: ShowConsentPrompt passes over tools, so it cannot pick
    // this window again.
    w.tool = true;
    // A question put to it before it said so goes to a window, or counts
    // as closed when there is none.
    for (const ConsentRequest& request : fw_.Book().PutTo(id)) {
        fw_.Book().PutTo(request.Id, std::nullopt);
        if (!ShowConsentPrompt(request)) {
            fw_.AnswerConsent(request, ConsentAnswer::Closed, false);
            AnnounceAnswer(request, ConsentAnswer::Closed);
        }
    }
}

void WindowViews::StatusChanged() {
    for (const auto& [id, w] : windows_) SendStatus(id, w);
}

void WindowViews::SetModeNotice(std::string text) {
    // An unchanged notice is not sent again to the windows.
    if (text == modeNotice_) return;
    modeNotice_ = std::move(text);
    StatusChanged();
}

void WindowViews::SendStatus(Id id, const Window& w) {
    // One text, so that a window of any version shows all of it.
    std::string notice = fw_.CapabilityNotice();
    // The space is added only between two texts: "A" and "B" give "A B", while an empty first
    // notice gives just "B".
    if (!notice.empty() && !modeNotice_.empty()) notice += ' ';
    notice += modeNotice_;
    const SecurityLevel level = options_.level ? options_.level() : SecurityLevel::Normal;
    out_.Send(id, proto::Status{level, w.peer.admin, std::move(notice), fw_.RefusesUnasked(),
                                options_.adminGroup});
}

// Tells who would get a question about a process of this user, by the same choice as
// ShowConsentPrompt, without putting one. A window of the user's own ends the search, while an
// administrator's is only remembered: with an administrator's window first and the user's second,
// the answer is still Owner. Tools and windows no longer open do not count.
Answerer WindowViews::WhoAnswers(uint32_t uid) const {
    bool admin = false;
    for (const auto& [id, w] : windows_) {
        if (!out_.Open(id) || w.tool) continue;
        if (w.peer.uid == uid) return Answerer::Owner;
        admin = admin || w.peer.admin;
    }
    return admin ? Answerer::Administrator : Answerer::Nobody;
}

bool WindowViews::MainWindowVisible() const {
    return std::any_of(windows_.begin(), windows_.end(), [this](const auto& entry) {
        return entry.second.mainVisible && out_.Open(entry.first);
    });
}

void WindowViews::SetTrayImage(int image) {
    for (const auto& [id, w] : windows_) out_.Send(id, proto::TrayPicture{image});
}

std::vector<ListItem> WindowViews::VisibleTo(const Window& w, const std::vector<ListItem>& items) {
    std::vector<ListItem> mine;
    for (const ListItem& i : items) {
        const auto uid = fw_.Os().ProcessUid(i.Conn.ProcessId);
        // An item whose process has no known user is left out, since it cannot be shown to be this
        // user's.
        if (uid && *uid == w.peer.uid) mine.push_back(i);
    }
    return mine;
}

void WindowViews::SendList(Id id, const Window& w) {
    // Another user's programs are shown only to administrators.
    out_.Send(id, proto::List{w.peer.admin ? lastItems_ : VisibleTo(w, lastItems_), lastCounters_});
}

void WindowViews::RefreshList(const std::vector<ListItem>& items, const Counters& counters) {
    // Stored before the loop, because SendList reads the list and the counters from these members.
    lastItems_ = items;
    lastCounters_ = counters;
    listCurrent_ = true;
    listMade_ = true;
    for (const auto& [id, w] : windows_) {
        if (w.mainVisible) SendList(id, w);
    }
}

void WindowViews::StartIdleTimer() {
    // The end of every full cycle: one that made no list (no window was
    // shown) leaves the last list behind what is open.
    if (!listMade_) listCurrent_ = false;
    listMade_ = false;
    for (const auto& [id, w] : windows_) out_.Send(id, proto::IdleTimer{});
}

// Puts the question to one window and returns true only if that window is still open after the
// sending. On false the question is tied to no window, and the caller decides what becomes of it,
// as BecomeTool does by closing it.
bool WindowViews::ShowConsentPrompt(const ConsentRequest& request) {
    // The process's own user first, otherwise an administrator.
    Id target = 0;
    Window* window = nullptr;
    for (auto& [id, w] : windows_) {
        if (!out_.Open(id) || w.tool) continue;
        if (w.peer.uid == request.Uid) {
            target = id;
            window = &w;
            break;
        }
        // The first administrator's window is kept as a fallback, but the search goes on, as a
        // window of the process's own user may still follow.
        if (w.peer.admin && window == nullptr) {
            target = id;
            window = &w;
        }
    }
    // Only a question open in the book can be answered; the book notes
    // the window it was put to.
    if (window == nullptr || !fw_.Book().PutTo(request.Id, target)) return false;
    out_.Send(target, proto::Question{request});
    // The sending itself may have found the connection broken. The note in the book is then taken
    // back, so that the question does not wait for a window that cannot answer.
    if (!out_.Open(target)) {
        fw_.Book().PutTo(request.Id, std::nullopt);
        return false;
    }
    return true;
}

void WindowViews::CloseConsentPrompt(uint64_t id) {
    const OpenQuestion* q = fw_.Book().FindId(id);
    if (q == nullptr || !q->window) return;
    // Read out before PutTo clears the window in the entry q points to.
    const Id window = *q->window;
    fw_.Book().PutTo(id, std::nullopt);
    // The window may have been removed from the map since the question was put to it.
    if (windows_.count(window) != 0) out_.Send(window, proto::QuestionClosed{id});
}

void WindowViews::ShowServiceAlert(const std::string& text) {
    for (const auto& [id, w] : windows_) {
        if (w.peer.admin) out_.Send(id, proto::Warning{text});
    }
}

void WindowViews::ShowPortWarning(const std::string& text, std::optional<uint32_t> uid) {
    for (const auto& [id, w] : windows_) {
        // Without a uid only administrators are told.
        if (w.peer.admin || (uid && *uid == w.peer.uid)) out_.Send(id, proto::Warning{text});
    }
}

proto::ServiceState WindowViews::StateFor(const Window& w) const {
    proto::ServiceState s;
    s.kernelMode = kernelMode_;
    s.level = options_.level ? options_.level() : SecurityLevel::Normal;
    s.counters = fw_.Count();
    for (const auto& [id, q] : windows_) {
        if (!out_.Open(id)) continue;
        // The count covers every open window, the details only those the asker may see. With three
        // open windows, one of them his own, an ordinary user gets a count of 3 and one entry.
        ++s.peerCount;
        // Who else is connected is an administrator's business.
        if (w.peer.admin || q.peer.uid == w.peer.uid)
            s.peers.push_back(
                proto::PeerInfo{q.peer.uid, q.peer.admin, q.mainVisible, q.subscribed});
    }
    s.siteFolder = fw_.Site().Folder();
    s.siteRules = static_cast<uint32_t>(fw_.Site().All().size());
    return s;
}

// Sends an activity to the open windows that subscribed: administrators get each one, other users
// only those about their own uid. An activity without a uid therefore reaches administrators
// alone.
void WindowViews::Announce(const proto::Activity& a, std::optional<uint32_t> uid) {
    for (const auto& [id, w] : windows_) {
        if (!w.subscribed || !out_.Open(id)) continue;
        if (w.peer.admin || (uid && *uid == w.peer.uid)) out_.Send(id, a);
    }
}

void WindowViews::AnnounceAnswer(const ConsentRequest& request, ConsentAnswer answer) {
    // With no subscriber the activity is not even put together.
    if (std::none_of(windows_.begin(), windows_.end(),
                     [](const auto& entry) { return entry.second.subscribed; }))
        return;
    proto::Activity a;
    a.kind = "decision";
    a.type = AnswerName(answer);
    a.path = request.Path;
    a.remoteAddress = request.Conn.RemoteAddress;
    a.remotePort = request.Conn.RemotePort;
    a.localPort = request.Conn.LocalPort;
    a.direction = request.Incoming ? "in" : "out";
    a.pid = request.Conn.ProcessId;
    a.text = std::string("Odpověď na dotaz: ") + AnswerName(answer);
    Announce(a, request.Uid);
}

// Turns a log line into an activity for the subscribers. The kind follows from the log and the
// type: outside the security log "Incoming" and "Outbound" are connections and the rest decisions;
// inside it "Low" is a question and the rest plain security lines.
void WindowViews::OnLogLine(bool security, const std::string& type, const std::string& text,
                            const LogFields& fields) {
    if (std::none_of(windows_.begin(), windows_.end(),
                     [](const auto& entry) { return entry.second.subscribed; }))
        return;
    proto::Activity a;
    if (!security) {
        a.kind = type == "Incoming" || type == "Outbound" ? "connection" : "decision";
    } else {
        a.kind = type == "Low" ? "question" : "security";
    }
    a.type = type;
    a.path = fields.path;
    a.remoteAddress = fields.remoteAddress;
    a.remotePort = fields.remotePort;
    a.localPort = fields.localPort;
    a.direction = fields.direction;
    a.pid = fields.pid;
    a.text = text;
    std::optional<uint32_t> uid;
    // The user is looked up now and not taken from the line. If the line names no process, or its
    // user cannot be found, uid stays empty and Announce keeps the line to administrators.
    if (fields.pid > 0) uid = fw_.Os().ProcessUid(fields.pid);
    Announce(a, uid);
}

}  // namespace ov
