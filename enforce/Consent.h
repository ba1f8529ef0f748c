// The question put to the user when an unknown program uses the network.
#pragma once

#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/HostNames.h"
#include "core/MonitorView.h"
#include "core/ProgramNamer.h"
#include "core/Types.h"
#include "store/RuleStore.h"

namespace ov {

class Platform;
class cINI;
class FileInfoCache;
class Logs;
class Suspender;
class Blocker;
class Clock;

class ConsentPrompt {
  public:
    ConsentPrompt(std::string programFolder, Platform& os, cINI& rulesIni, Logs& logs,
                  Suspender& suspender, Blocker& blocker, FileInfoCache& fileInfo);

    // Empty path; the scanner programFolder + "/tolvisk"; a question already
    // open for the program and the process's user (the process joins it:
    // frozen too, when its own user answers, and thawed by the same
    // answer); AlreadyAsked; mark pending; the "Low" line; freeze (never our
    // own process); the question; view.ShowConsentPrompt. If anything fails
    // after the freeze the program is thawed and the pending mark cleared.
    //
    // One question per program and user: a process of one user never waits
    // on another user's question. The connection mark keeps a connection
    // that is open from being asked about twice; a `newFlow` (one the gate
    // holds before its first packet) is marked but always asked about, so
    // that a connection met again after "Ne" is never taken as decided.
    //
    // Returns the user of the open question the connection now waits for,
    // nothing when no question is open.
    std::optional<uint32_t> PromptForConsent(const ConnectionEntry& e, int index, bool incoming,
                                             MonitorView& view, bool newFlow = false);
    // True when the connection was already met in this run; otherwise marks it.
    bool AlreadyAsked(const ConnectionEntry& e);
    // The program is named by its full path, so that no program's own file
    // can pass it off as another; for a script interpreter the text says
    // that the rule covers every script it runs. The remote address is
    // shown as "name (address)" when its host name is known.
    static std::string QuestionText(const std::string& description, const std::string& exePath,
                                    const ConnectionEntry& e, bool incoming,
                                    bool interpreter = false, const std::string& remoteName = {});
    // Names programs in the questions; the file's version resources when unset.
    void SetNamer(ProgramNamer* namer) { namer_ = namer; }
    // Names remote addresses in the questions; addresses alone when unset.
    void SetHostNamer(HostNamer* hosts) { hosts_ = hosts; }
    // The file name after the last "/" (or "\"), the whole path when there is none.
    static std::string FileName(const std::string& path);

    // Every closing of the question window. Yes+save stores "2", No+save
    // stores "1"; No cuts the carried connection and no other. Always thaws
    // the carried process and clears the pending mark.
    // With cut false, "Ne" leaves the connection to whoever holds it.
    void Answer(const ConsentRequest& r, ConsentAnswer answer, bool save, bool cut = true);
    // A question about the program is open for the processes of `uid`.
    bool IsPending(const std::string& path, uint32_t uid) const;
    // ... for any user.
    bool IsPending(const std::string& path) const;
    // The open questions about `path` (every user's), as put to the windows.
    std::vector<ConsentRequest> OpenQuestions(const std::string& path) const;
    // The open questions put `limitSeconds` or more ago, or at a time the
    // clock has since gone back past (never without a clock).
    std::vector<ConsentRequest> Expired(uint64_t limitSeconds) const;
    // The time questions are put at, for their time limit.
    void SetClock(Clock* clock) { clock_ = clock; }
    // Resumes every program whose question is still open.
    void ThawAll();
    // With nobody to ask: cut the connection (true) or let it be (false).
    void SetRefuseUnasked(bool refuse) { refuseUnasked_ = refuse; }
    bool RefusesUnasked() const { return refuseUnasked_; }

  private:
    struct Open {
        std::string path;
        uint32_t uid = 0;  // of the processes the question is about
        ConnectionIdentity conn;
        bool frozen = false;
        uint64_t id = 0;
        // Further processes of the program met while the question is open,
        // each frozen until the answer.
        std::vector<int> joined;
        std::time_t opened = 0;
    };
    static ConsentRequest RequestOf(const Open& open);
    void Join(Open& open, const ConnectionEntry& e, MonitorView& view);
    void Release(const std::string& path, uint32_t uid, const ConnectionIdentity& conn);
    void Thaw(const Open& open);

    std::string programFolder_;
    Platform& os_;
    RuleStore rules_;
    Logs& logs_;
    Suspender& suspender_;
    Blocker& blocker_;
    bool refuseUnasked_ = false;
    FileInfoCache& fileInfo_;
    ProgramNamer* namer_ = nullptr;
    HostNamer* hosts_ = nullptr;
    Clock* clock_ = nullptr;
    std::set<std::pair<std::string, uint32_t>> pendingPrompts_;
    std::vector<Open> open_;  // questions shown and not yet answered
    uint64_t lastId_ = 0;
};

}  // namespace ov
