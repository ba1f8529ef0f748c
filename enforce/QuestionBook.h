// The open questions, one per program and user of its processes: what was
// asked (the request put to the windows, its id, the time it was put), which
// window it was put to, which processes were frozen for it, and which flows
// the gate holds until it is answered. An answer, the time limit or a window gone closes a question
// here exactly once; whoever closes it carries out what the record says.
//
// The firewall owns the one book and hands it to the question and to the
// gate keeper. Used on the service's thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Connection.h"
#include "core/MonitorView.h"

namespace ov {

// A flow the gate holds until a question is answered.
struct HeldFlow {
    uint64_t holdId = 0;
    // What was held. Its program and socket owner (Program(), uid) are
    // where it counts in the hold bounds.
    Connection conn;
};

// Gives held flows their verdict: the gate keeper.
class HeldFlowRelease {
  public:
    virtual ~HeldFlowRelease() = default;
    // The flow goes on (accept) or is refused, and frees its place in the
    // hold bounds.
    virtual void ReleaseHeld(const HeldFlow& flow, bool accept) = 0;
};

struct OpenQuestion {
    ConsentRequest request;  // as put to the windows: id, user, program, connection, text
    std::time_t opened = 0;  // when it was put
    // Its connection is a flow the gate holds (refused there, never cut);
    // otherwise one the monitor found open, which "Ne" cuts.
    bool atGate = false;
    Connection conn;  // the connection it was put for, by its bytes
    // The window it was put to (the windows' connection); none while it is
    // being put, or when it was taken back from a window.
    std::optional<uint64_t> window;
    bool frozen = false;         // request.Conn.ProcessId was frozen for it
    std::vector<int> joined;     // further processes of the program frozen for it
    std::vector<HeldFlow> held;  // flows waiting at the gate for its answer
};

class QuestionBook {
  public:
    QuestionBook() = default;
    QuestionBook(const QuestionBook&) = delete;
    QuestionBook& operator=(const QuestionBook&) = delete;

    // A new question's id; never one used before in this run.
    uint64_t NextId() { return ++lastId_; }
    // Enters a question; its program and user must have none open. The
    // reference stays valid until the question is closed.
    OpenQuestion& Put(OpenQuestion question);
    // The question open for the program's processes of `uid`, if any.
    OpenQuestion* Find(const std::string& path, uint32_t uid);
    bool IsOpen(const std::string& path, uint32_t uid) const;
    // ... for any user.
    bool IsOpen(const std::string& path) const;
    // The open questions about `path` (every user's), as put to the windows.
    std::vector<ConsentRequest> About(const std::string& path) const;
    // The open questions put `limitSeconds` or more before `now`, or after
    // it (a clock set back cannot keep a question open: its age is unknown).
    std::vector<ConsentRequest> Expired(std::time_t now, uint64_t limitSeconds) const;
    std::size_t Count() const { return open_.size(); }

    // The open question of that id, if any.
    const OpenQuestion* FindId(uint64_t id) const;
    // Notes the window the question was put to (none: taken back); false
    // when the question is not open.
    bool PutTo(uint64_t id, std::optional<uint64_t> window);
    // The open questions put to `window`, as put.
    std::vector<ConsentRequest> PutTo(uint64_t window) const;

    // The flow waits for the question open for the program's processes of
    // `uid`; false (nothing kept) when none is open.
    bool Hold(const std::string& path, uint32_t uid, HeldFlow flow);
    // True while flows wait for that question.
    bool Holds(const std::string& path, uint32_t uid) const;

    // Takes the question `request` names out of the book (its id, program
    // and user must match): nothing when it was closed before.
    std::optional<OpenQuestion> Close(const ConsentRequest& request);
    // Takes every question out of the book.
    std::vector<OpenQuestion> CloseAll();

    // Who releases held flows. A gate keeper sets itself while it lives;
    // going, it takes its held flows out of the book (their gate is gone).
    void SetRelease(HeldFlowRelease* release) { release_ = release; }
    void DropRelease(HeldFlowRelease* release);
    // Gives every flow held for the closed question its verdict.
    void ReleaseHeld(const OpenQuestion& closed, bool accept);

  private:
    std::map<uint64_t, OpenQuestion> open_;  // by id: in the order they were put
    uint64_t lastId_ = 0;
    HeldFlowRelease* release_ = nullptr;
};

}  // namespace ov
