// When the service's monitor cycle runs, asked at the loop's wakes.
//
// Polling (the gate does not run, or the kernel's notices of sockets gone
// cannot be had): every tick (100 ms) asks the kernel's TCP table whether it
// changed, and a change runs the cycle.
//
// Driven by events (the gate decides every new connection, the kernel tells
// of every TCP socket gone): nothing is due unless something changed, and
// the loop sleeps until it does.
//   - The rules or the security level changed: the next tick runs the cycle,
//     so that open connections are judged by them at once.
//   - The gate decided new TCP connections (or let flows through unseen, or
//     released held ones), or a socket is gone: a cycle runs, at most one a
//     second, as these only bring the list, the counters and the traffic
//     lines up to date (the gate has already decided); after a decision one
//     more cycle follows a second later, so that what follows it is listed
//     too (the handshake with a far peer, the server's accept).
//
// Where the kernel also reports every TCP connection made and closed, with
// its process, those reports write the traffic lines and keep the counters:
// while no main window shows the list, sockets gone, reports and the gate's
// decisions call only for a sweep every kSweep (a socket passed to another
// program after its decision is judged by that program's rule then; the
// loop lists only when a process started or ran another program since its
// last listing, see ProcessRoster); a question put at the gate, a report
// that could not be attributed, or reports lost, call for a cycle as a
// socket gone does without reports.
//
// In both modes, a main window shown while the service's list is not current
// (no window was shown during the last cycles) runs a cycle at once, so that
// the window lists what is open now; a window shown and hidden over and over
// gets at most one such cycle a second, the later ones at the first tick
// that keeps that spacing.
//
// NextDue says when the next tick has something to do, so that the loop's
// timer is armed only then.
//
// Not thread-safe: the service's loop owns it. The gate's thread only counts
// (GateKeeper::TableEvents), and the loop hands the count over here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/SteadyClock.h"

namespace ov {

class CycleTrigger {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    enum class Mode { Polling, Events };
    enum class Step {
        Nothing,  // no cycle
        Check,    // RunMonitorCycle(false): a cycle only when the table changed
        Full,     // RunMonitorCycle(true)
        Sweep,    // due for the sweep alone: the loop lists only when
                  // ProcessRoster::Changed says a process started or ran
                  // another program since its last look
    };
    // The poll's interval, and the ticks between two cycles run for the
    // list's sake.
    static constexpr std::chrono::milliseconds kTick{100};
    static constexpr int kSpacingTicks = 10;
    static constexpr std::chrono::milliseconds kSpacing = kTick * kSpacingTicks;
    // The sweep's interval while connections are reported.
    static constexpr std::chrono::milliseconds kSweep = std::chrono::seconds(5);

    explicit CycleTrigger(SteadyClock& clock, Mode mode = Mode::Polling)
        : clock_(clock), mode_(mode) {}

    Mode mode() const { return mode_; }
    void SetMode(Mode mode) { mode_ = mode; }

    // The gate's count of decided connections (only ever grows); a new value
    // means new connections. Its count of flows put to a question: a new
    // value calls for a cycle even where connections are reported, as only
    // a listing finds every process holding the socket asked about (each
    // waits for the answer, frozen with the others).
    void GateCount(uint64_t count, uint64_t questions = 0);
    // New connections were decided at the gate.
    void NewConnections();
    // A socket is gone.
    void SocketGone() {
        if (Quiet())
            SweepWanted();
        else
            listDue_ = true;
    }
    // A connection was reported made or closed.
    void Reported() { SocketGone(); }
    // The kernel reports connections made and closed (see above).
    void SetReported(bool on) { reported_ = on; }
    // Whether a main window shows the list now.
    void ListShown(bool shown) { listShown_ = shown; }
    // A reported connection that could not be attributed, or reports lost:
    // only a listing brings the lines and the counters up to date.
    void Unreported() { listDue_ = true; }
    // What the cycle decides by changed: the rules, the level.
    void Changed() { due_ = true; }
    // A main window was shown and needs the list of what is open now. True:
    // run the full cycle now (it counts as run); false: a later tick runs it.
    bool ListWanted();

    // What this tick runs. The first tick runs the cycle, which lists what
    // was open before the service started.
    Step Tick();
    // When Tick has something to do next: a time already past means at
    // once; none means only after something is reported.
    std::optional<TimePoint> NextDue() const;

  private:
    // Nothing but a listing's own reasons call for one.
    bool Quiet() const { return reported_ && !listShown_; }
    // Something happened that a sweep looks at: it comes kSweep after the
    // first such thing since the last cycle, so that what follows it (a
    // child started with the socket, an exec) is there when it looks.
    void SweepWanted() {
        if (!sweepDue_) sweepSince_ = clock_.Now();
        sweepDue_ = true;
    }
    // A full cycle runs now: whatever waited for one is served by it.
    void Ran(TimePoint now);
    static bool Spaced(const std::optional<TimePoint>& since, TimePoint now) {
        return !since || now - *since >= kSpacing;
    }

    SteadyClock& clock_;
    Mode mode_;
    bool due_ = true;
    bool listDue_ = false;
    bool followUp_ = false;
    bool shownDue_ = false;
    std::optional<TimePoint> lastTick_;
    std::optional<TimePoint> lastCycle_;  // none: long enough ago
    std::optional<TimePoint> lastShown_;
    uint64_t gateCount_ = 0;
    uint64_t questions_ = 0;
    bool reported_ = false;
    bool listShown_ = false;
    bool sweepDue_ = false;
    TimePoint sweepSince_{};
};

}  // namespace ov
