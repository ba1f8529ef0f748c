#include "enforce/Consent.h"

#include <algorithm>
#include <optional>

#include "enforce/Blocker.h"
#include "enforce/Suspender.h"
#include "platform/Platform.h"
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
                                        const ConnectionEntry& e, bool incoming, bool interpreter) {
    std::string text = description;
    text += " (";
    text += exePath;
    text += incoming ? ") se pokouší přpojit z " : ") se pokouší přpojit k ";
    text += e.RemoteAddress;
    text += incoming ? " na port " : ". Používá port ";
    text += e.RemotePort;
    text += incoming ? ". Chcete povolit přístup k tomuto počítači?"
                     : ". Chcete tomuto programu povolit přístup k internetu?";
    if (interpreter) text += " Pravidlo platí pro všechny skripty spuštěné tímto interpretem.";
    return text;
}

bool ConsentPrompt::IsPending(const std::string& path) const {
    return pendingPrompts_.count(path) != 0;
}

void ConsentPrompt::PromptForConsent(const ConnectionEntry& e, int index, bool incoming,
                                     MonitorView& view) {
    const std::string& path = e.ExePath;
    if (path.empty()) return;
    // The scanner we start ourselves is never asked about, and neither is this
    // program: its own window would have to answer a question about itself.
    if (path == programFolder_ + "/tolvisk") return;
    if (e.ProcessId == os_.SelfPid()) return;
    if (IsPending(path)) {
        // One question per program, whose answer covers this connection too;
        // every process of the program waits for it.
        AlreadyAsked(e);
        auto it =
            std::find_if(open_.begin(), open_.end(), [&](const Open& o) { return o.path == path; });
        if (it != open_.end()) Join(*it, e, view);
        return;
    }
    if (AlreadyAsked(e)) return;
    pendingPrompts_.insert(path);

    logs_.WriteSecurityLog("Low", "Neznámá aplikace \"" + path + "\" se pokusila připojit k síti.",
                           FieldsOf(e, incoming ? "in" : "out"));

    const ConnectionIdentity conn = ConnectionIdentity::Of(e);
    const std::optional<uint32_t> uid = os_.ProcessUid(e.ProcessId);
    // Only a window that may answer is asked. A process is frozen only for a
    // window of its own user; an administrator is asked about other users'
    // processes (system services included) while they run on. With nobody
    // to ask, the connection stays one that nobody answered.
    const Answerer who = uid ? view.WhoAnswers(*uid) : Answerer::Nobody;
    if (who == Answerer::Nobody) {
        pendingPrompts_.erase(path);
        return;
    }
    // Refused for protected processes and for a pid that no longer names the
    // process the connection was attributed to; the question is still put.
    const bool frozen =
        who == Answerer::Owner && suspender_.SuspendProcess(e.ProcessId, e.StartTime);
    const uint64_t id = ++lastId_;
    open_.push_back(Open{path, conn, frozen, id, {}});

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
        request.Text = QuestionText(description, path, e, incoming, label.interpreter);
        request.Path = path;
        request.Conn = conn;
        request.Index = index;
        request.Incoming = incoming;
        shown = view.ShowConsentPrompt(request);
    } catch (...) {
        shown = false;
    }
    // With no window there is nobody to thaw the program later.
    if (!shown) Release(path, conn);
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

void ConsentPrompt::Release(const std::string& path, const ConnectionIdentity& conn) {
    auto it = std::find_if(open_.begin(), open_.end(),
                           [&](const Open& o) { return o.path == path && o.conn == conn; });
    if (it != open_.end()) {
        Thaw(*it);
        open_.erase(it);
    }
    pendingPrompts_.erase(path);
}

void ConsentPrompt::Answer(const ConsentRequest& r, ConsentAnswer answer, bool save, bool cut) {
    if (save && answer != ConsentAnswer::Closed) {
        rules_.SetRule(r.Path, answer == ConsentAnswer::Yes ? rules::kTrust : rules::kBlock);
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
    Release(r.Path, r.Conn);
}

void ConsentPrompt::ThawAll() {
    for (const Open& o : open_) Thaw(o);
    open_.clear();
    pendingPrompts_.clear();
}

}  // namespace ov
