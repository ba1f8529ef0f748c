// The question put to the user when an unknown program uses the network.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/Connection.h"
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
class QuestionBook;
struct OpenQuestion;

class ConsentPrompt {
  public:
    // The open questions are kept in `book`, which the gate keeper shares.
    ConsentPrompt(std::string programFolder, Platform& os, cINI& rulesIni, Logs& logs,
                  Suspender& suspender, Blocker& blocker, FileInfoCache& fileInfo,
                  QuestionBook& book);

    // Empty path; the scanner programFolder + "/tolvisk"; a question already
    // open for the program and the process's user (the process joins it:
    // frozen too, when its own user answers, and thawed by the same
    // answer); AlreadyAsked; the question entered in the book; the "Low"
    // line; freeze (never our own process); the question's text;
    // view.ShowConsentPrompt. If anything fails after the freeze the
    // program is thawed and the question taken out of the book.
    //
    // One question per program and user: a process of one user never waits
    // on another user's question. The connection mark keeps a connection
    // that is open from being asked about twice; a `newFlow` (one the gate
    // holds before its first packet) is marked but always asked about, so
    // that a connection met again after "Ne" is never taken as decided; its
    // question is one the gate's verdict carries out, and "Ne" cuts nothing.
    //
    // The connection is judged by its deciding holder's program, and its
    // process is the one frozen. Returns the user of the open question the
    // connection now waits for, nothing when no question is open.
    std::optional<uint32_t> PromptForConsent(const Connection& c, int index, bool incoming,
                                             MonitorView& view, bool newFlow = false);
    // True when the connection was already met in this run (its ALREADY
    // key marked); otherwise marks it.
    bool AlreadyAsked(const Connection& c);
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

    // Every closing of the question window: closes the question in the
    // book once. Yes+save stores "2", No+save stores "1". "Ne" cuts the
    // carried connection the monitor found open (and no other; one already
    // gone is not logged, as nothing was blocked), refuses
    // the flows the gate holds for the question and logs each "Blocked";
    // "Ano" lets the held flows go on; the close box lets nothing through.
    // Always thaws the processes frozen for the question. An answer to a
    // question closed before stores the rule and, for "Ne", cuts the
    // connection the request names; it thaws and releases nothing.
    void Answer(const ConsentRequest& r, ConsentAnswer answer, bool save);
    // The time questions are put at, for their time limit.
    void SetClock(Clock* clock) { clock_ = clock; }
    // Closes every open question: resumes its processes and refuses its
    // held flows (at exit, after the gate let everything go).
    void ThawAll();
    // With nobody to ask: cut the connection (true) or let it be (false).
    void SetRefuseUnasked(bool refuse) { refuseUnasked_ = refuse; }
    bool RefusesUnasked() const { return refuseUnasked_; }

  private:
    void Join(OpenQuestion& open, const ConnectionEntry& e, MonitorView& view);
    void Thaw(const OpenQuestion& open);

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
    QuestionBook& book_;
};

}  // namespace ov
