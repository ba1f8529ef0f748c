#include "enforce/Consent.h"

#include <algorithm>
#include <optional>

#include "enforce/Blocker.h"
#include "enforce/Suspender.h"
#include "platform/Platform.h"
#include "store/Clock.h"
#include "store/FileInfoCache.h"
#include "store/Ini.h"
#include "store/Log.h"
#include "store/RuleStore.h"

namespace ov {

ConsentPrompt::ConsentPrompt(std::string programFolder, Platform& os, cINI& rulesIni, Logs& logs,
                             Suspender& suspender, Blocker& blocker, FileInfoCache& fileInfo)
    : programFolder_(std::move(programFolder)),
      os_(os),
      rules_(rulesIni),
      logs_(logs),
      suspender_(suspender),
      blocker_(blocker),
      fileInfo_(fileInfo) {}

bool ConsentPrompt::AlreadyAsked(const ConnectionEntry& e) {
    return rules_.TestAndMark(AlreadyKey(e));
}

std::string ConsentPrompt::FileName(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ConsentPrompt::QuestionText(const std::string& description, const std::string& exePath,
                                        const ConnectionEntry& e, bool incoming, bool interpreter,
                                        const std::string& remoteName) {
    std::string text = description;
    text += " (";
    text += exePath;
    text += incoming ? ") se pokouší přpojit z " : ") se pokouší přpojit k ";
    text += NamedAddress(remoteName, e.RemoteAddress);
    // A transport without ports is named by its protocol instead.
    const bool port =
        !e.RemotePort.empty() && std::all_of(e.RemotePort.begin(), e.RemotePort.end(),
                                             [](char c) { return c >= '0' && c <= '9'; });
    if (port) {
        text += incoming ? " na port " : ". Používá port ";
    } else {
        text += incoming ? " protokolem " : ". Používá protokol ";
    }
    text += e.RemotePort;
    text += incoming ? ". Chcete povolit přístup k tomuto počítači?"
                     : ". Chcete tomuto programu povolit přístup k internetu?";
    if (interpreter) text += " Pravidlo platí pro všechny skripty spuštěné tímto interpretem.";
    return text;
}

bool ConsentPrompt::IsPending(const std::string& path, uint32_t uid) const {
    return pendingPrompts_.count({path, uid}) != 0;
}

bool ConsentPrompt::IsPending(const std::string& path) const {
    auto it = pendingPrompts_.lower_bound({path, 0});
    return it != pendingPrompts_.end() && it->first == path;
}

ConsentRequest ConsentPrompt::RequestOf(const Open& open) {
    ConsentRequest r;
    r.Id = open.id;
    r.Uid = open.uid;
    r.Path = open.path;
    r.Conn = open.conn;
    r.Index = -1;
    return r;
}

std::vector<ConsentRequest> ConsentPrompt::OpenQuestions(const std::string& path) const {
    std::vector<ConsentRequest> out;
    for (const Open& o : open_)
        if (o.path == path) out.push_back(RequestOf(o));
    return out;
}

std::vector<ConsentRequest> ConsentPrompt::Expired(uint64_t limitSeconds) const {
    std::vector<ConsentRequest> out;
    if (!clock_) return out;
    const std::time_t now = clock_->Now();
    for (const Open& o : open_) {
        // A clock set back cannot keep a question open: its age is unknown,
        // and it is closed as one that ran out of time.
        if (now < o.opened || static_cast<uint64_t>(now - o.opened) >= limitSeconds)
            out.push_back(RequestOf(o));
    }
    return out;
}

std::optional<uint32_t> ConsentPrompt::PromptForConsent(const ConnectionEntry& e, int index,
                                                        bool incoming, MonitorView& view,
                                                        bool newFlow) {
    const std::string& path = e.ExePath;
    if (path.empty()) return std::nullopt;
    // The scanner we start ourselves is never asked about, and neither is this
    // program: its own window would have to answer a question about itself.
    if (path == programFolder_ + "/tolvisk") return std::nullopt;
    if (e.ProcessId == os_.SelfPid()) return std::nullopt;
    const std::optional<uint32_t> uid = os_.ProcessUid(e.ProcessId);
    if (uid && IsPending(path, *uid)) {
        // One question per program and user, whose answer covers this
        // connection too; every such process of the program waits for it.
        AlreadyAsked(e);
        auto it = std::find_if(open_.begin(), open_.end(),
                               [&](const Open& o) { return o.path == path && o.uid == *uid; });
        if (it != open_.end()) Join(*it, e, view);
        return uid;
    }
    if (AlreadyAsked(e) && !newFlow) return std::nullopt;
    // Only a window that may answer is asked. A process is frozen only for a
    // window of its own user; an administrator is asked about other users'
    // processes (system services included) while they run on. With nobody
    // to ask, the connection stays one that nobody answered.
    logs_.WriteSecurityLog("Low", "Neznámá aplikace \"" + path + "\" se pokusila připojit k síti.",
                           FieldsOf(e, incoming ? "in" : "out"));
    const Answerer who = uid ? view.WhoAnswers(*uid) : Answerer::Nobody;
    if (who == Answerer::Nobody) {
        // Cut (and logged) when the administrators chose so.
        if (refuseUnasked_) blocker_.BlockConnection(e);
        return std::nullopt;
    }
    pendingPrompts_.insert({path, *uid});

    const ConnectionIdentity conn = ConnectionIdentity::Of(e);
    // Refused for protected processes and for a pid that no longer names the
    // process the connection was attributed to; the question is still put.
    const bool frozen =
        who == Answerer::Owner && suspender_.SuspendProcess(e.ProcessId, e.StartTime);
    const uint64_t id = ++lastId_;
    open_.push_back(Open{path, *uid, conn, frozen, id, {}, clock_ ? clock_->Now() : 0});

    bool shown = false;
    try {
        ConsentRequest request;
        request.Id = id;
        request.Uid = *uid;
        ResourceNamer resources(fileInfo_);
        const ProgramLabel label =
            (namer_ ? *namer_ : static_cast<ProgramNamer&>(resources)).Describe(path, e.ProcessId);
        // The program's name with its version, as the desktop knows them.
        std::string description = label.name;
        if (!description.empty() && !label.version.empty()) description += " " + label.version;
        const std::string host = hosts_ ? hosts_->NameOf(e.RemoteAddress) : std::string();
        request.Text = QuestionText(description, path, e, incoming, label.interpreter, host);
        request.Path = path;
        request.Conn = conn;
        request.Index = index;
        request.Incoming = incoming;
        shown = view.ShowConsentPrompt(request);
    } catch (...) {
        shown = false;
    }
    // With no window there is nobody to thaw the program later.
    if (!shown) {
        Release(path, *uid, conn);
        return std::nullopt;
    }
    return uid;
}

void ConsentPrompt::Join(Open& open, const ConnectionEntry& e, MonitorView& view) {
    if (e.ProcessId <= 0) return;
    if (open.frozen && e.ProcessId == open.conn.ProcessId) return;
    if (std::find(open.joined.begin(), open.joined.end(), e.ProcessId) != open.joined.end()) return;
    // Frozen on the same terms as the first: only for a window of its own user.
    const std::optional<uint32_t> uid = os_.ProcessUid(e.ProcessId);
    if (!uid || view.WhoAnswers(*uid) != Answerer::Owner) return;
    if (suspender_.SuspendProcess(e.ProcessId, e.StartTime)) open.joined.push_back(e.ProcessId);
}

void ConsentPrompt::Thaw(const Open& open) {
    if (open.frozen) suspender_.ResumeProcess(open.conn.ProcessId);
    for (const int pid : open.joined) suspender_.ResumeProcess(pid);
}

void ConsentPrompt::Release(const std::string& path, uint32_t uid, const ConnectionIdentity& conn) {
    auto it = std::find_if(open_.begin(), open_.end(), [&](const Open& o) {
        return o.path == path && o.uid == uid && o.conn == conn;
    });
    if (it == open_.end()) return;  // answered before (a window's answer after the time limit)
    Thaw(*it);
    open_.erase(it);
    pendingPrompts_.erase({path, uid});
}

void ConsentPrompt::Answer(const ConsentRequest& r, ConsentAnswer answer, bool save, bool cut) {
    if (save && answer != ConsentAnswer::Closed) {
        rules_.SetRule(r.Path,
                       answer == ConsentAnswer::Yes ? ProgramRule::Trust : ProgramRule::Block);
    }
    if (answer == ConsentAnswer::No && cut) {
        // The connection the question was about, named by its endpoints: the
        // table of connections may have been rebuilt since the window opened.
        ConnectionEntry carried;
        carried.ExePath = r.Path;
        carried.ProcessId = r.Conn.ProcessId;
        carried.StartTime = r.Conn.StartTime;
        carried.LocalAddress = r.Conn.LocalAddress;
        carried.LocalPort = r.Conn.LocalPort;
        carried.RemoteAddress = r.Conn.RemoteAddress;
        carried.RemotePort = r.Conn.RemotePort;
        blocker_.BlockConnection(carried);
    }
    Release(r.Path, r.Uid, r.Conn);
}

void ConsentPrompt::ThawAll() {
    for (const Open& o : open_) Thaw(o);
    open_.clear();
    pendingPrompts_.clear();
}

}  // namespace ov
