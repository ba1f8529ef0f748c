#include "enforce/Consent.h"

#include <algorithm>
#include <optional>

#include "enforce/Blocker.h"
#include "enforce/QuestionBook.h"
#include "enforce/Suspender.h"
#include "platform/Platform.h"
#include "store/Clock.h"
#include "store/FileInfoCache.h"
#include "store/Ini.h"
#include "store/Log.h"
#include "store/RuleStore.h"

namespace ov {

ConsentPrompt::ConsentPrompt(std::string programFolder, Platform& os, cINI& rulesIni, Logs& logs,
                             Suspender& suspender, Blocker& blocker, FileInfoCache& fileInfo,
                             QuestionBook& book)
    : programFolder_(std::move(programFolder)),
      os_(os),
      rules_(rulesIni),
      logs_(logs),
      suspender_(suspender),
      blocker_(blocker),
      fileInfo_(fileInfo),
      book_(book) {}

bool ConsentPrompt::AlreadyAsked(const Connection& c) { return rules_.TestAndMark(AlreadyKey(c)); }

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

std::optional<uint32_t> ConsentPrompt::PromptForConsent(const Connection& c, int index,
                                                        bool incoming, MonitorView& view,
                                                        bool newFlow) {
    // Its texts, for the question, the log line and the windows.
    const ConnectionEntry e = EntryOf(c);
    const std::string& path = e.ExePath;
    if (path.empty()) return std::nullopt;
    // The scanner we start ourselves is never asked about, and neither is this
    // program: its own window would have to answer a question about itself.
    if (path == programFolder_ + "/tolvisk") return std::nullopt;
    if (e.ProcessId == os_.SelfPid()) return std::nullopt;
    const std::optional<uint32_t> uid = os_.ProcessUid(e.ProcessId);
    if (OpenQuestion* open = uid ? book_.Find(path, *uid) : nullptr) {
        // One question per program and user, whose answer covers this
        // connection too; every such process of the program waits for it.
        AlreadyAsked(c);
        Join(*open, e, view);
        return uid;
    }
    if (AlreadyAsked(c) && !newFlow) return std::nullopt;
    // Only a window that may answer is asked. A process is frozen only for a
    // window of its own user; an administrator is asked about other users'
    // processes (system services included) while they run on. With nobody
    // to ask, the connection stays one that nobody answered.
    logs_.WriteSecurityLog("Low", "Neznámá aplikace \"" + path + "\" se pokusila připojit k síti.",
                           FieldsOf(e, incoming ? "in" : "out"));
    const Answerer who = uid ? view.WhoAnswers(*uid) : Answerer::Nobody;
    if (who == Answerer::Nobody) {
        // Cut (and logged) when the administrators chose so.
        if (refuseUnasked_) blocker_.BlockConnection(c);
        return std::nullopt;
    }

    OpenQuestion question;
    question.request.Id = book_.NextId();
    question.request.Uid = *uid;
    question.request.Path = path;
    question.request.Conn = ConnectionIdentity::Of(e);
    question.request.Index = index;
    question.request.Incoming = incoming;
    question.opened = clock_ ? clock_->Now() : 0;
    question.atGate = newFlow;
    question.conn = c;
    OpenQuestion& open = book_.Put(std::move(question));
    // Refused for protected processes and for a pid that no longer names the
    // process the connection was attributed to; the question is still put.
    open.frozen = who == Answerer::Owner && suspender_.SuspendProcess(e.ProcessId, e.StartTime);

    ConsentRequest request = open.request;
    bool shown = false;
    try {
        ResourceNamer resources(fileInfo_);
        const ProgramLabel label =
            (namer_ ? *namer_ : static_cast<ProgramNamer&>(resources)).Describe(path, e.ProcessId);
        // The program's name with its version, as the desktop knows them.
        std::string description = label.name;
        if (!description.empty() && !label.version.empty()) description += " " + label.version;
        const std::string host = hosts_ ? hosts_->NameOf(e.RemoteAddress) : std::string();
        request.Text = QuestionText(description, path, e, incoming, label.interpreter, host);
        open.request.Text = request.Text;
        // A copy: the window may answer before this returns, closing the record.
        shown = view.ShowConsentPrompt(request);
    } catch (...) {
        shown = false;
    }
    // With no window there is nobody to thaw the program later.
    if (!shown) {
        if (const std::optional<OpenQuestion> closed = book_.Close(request)) {
            Thaw(*closed);
            book_.ReleaseHeld(*closed, false);
        }
        return std::nullopt;
    }
    return uid;
}

void ConsentPrompt::Join(OpenQuestion& open, const ConnectionEntry& e, MonitorView& view) {
    if (e.ProcessId <= 0) return;
    if (open.frozen && e.ProcessId == open.request.Conn.ProcessId) return;
    if (std::find(open.joined.begin(), open.joined.end(), e.ProcessId) != open.joined.end()) return;
    // Frozen on the same terms as the first: only for a window of its own user.
    const std::optional<uint32_t> uid = os_.ProcessUid(e.ProcessId);
    if (!uid || view.WhoAnswers(*uid) != Answerer::Owner) return;
    if (suspender_.SuspendProcess(e.ProcessId, e.StartTime)) open.joined.push_back(e.ProcessId);
}

void ConsentPrompt::Thaw(const OpenQuestion& open) {
    if (open.frozen) suspender_.ResumeProcess(open.request.Conn.ProcessId);
    for (const int pid : open.joined) suspender_.ResumeProcess(pid);
}

void ConsentPrompt::Answer(const ConsentRequest& r, ConsentAnswer answer, bool save) {
    if (save && answer != ConsentAnswer::Closed) {
        rules_.SetRule(r.Path,
                       answer == ConsentAnswer::Yes ? ProgramRule::Trust : ProgramRule::Block);
    }
    // Closed once: a second answer (a window's after the time limit) finds
    // nothing to thaw or release; its "Ne" still cuts what the request names.
    const std::optional<OpenQuestion> closed = book_.Close(r);
    if (answer == ConsentAnswer::No && !(closed && closed->atGate)) {
        // The connection the question was about, named by its endpoints: the
        // table of connections may have been rebuilt since the window opened.
        // An open question's by the bytes it was put for; an answer to one
        // closed before names its connection by the request's texts. A
        // connection gone before the answer was not blocked by it.
        if (closed) {
            blocker_.BlockConnection(closed->conn, true);
        } else {
            blocker_.BlockConnection(EntryOf(r.Conn, r.Path), true);
        }
    }
    if (!closed) return;
    Thaw(*closed);
    book_.ReleaseHeld(*closed, answer == ConsentAnswer::Yes);
    // "Ne" blocks what it refuses; the close box only lets nothing through.
    if (answer == ConsentAnswer::No) {
        for (const HeldFlow& h : closed->held) {
            const ConnectionEntry e = EntryOf(h.conn);
            logs_.WriteTrafficLog("Blocked", Blocker::BlockedText(e, true), FieldsOf(e, ""));
        }
    }
}

void ConsentPrompt::ThawAll() {
    for (const OpenQuestion& q : book_.CloseAll()) {
        Thaw(q);
        book_.ReleaseHeld(q, false);
    }
}

}  // namespace ov
