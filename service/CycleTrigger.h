// When the service's monitor cycle runs, asked on every 100 ms tick.
//
// Polling (the gate does not run, or the kernel's notices of sockets gone
// cannot be had): every tick asks the kernel's TCP table whether it changed,
// and a change runs the cycle.
//
// Driven by events (the gate decides every new connection, the kernel tells
// of every TCP socket gone): a tick costs nothing unless something changed.
//   - The rules or the security level changed: the next tick runs the cycle,
//     so that open connections are judged by them at once.
//   - The gate decided new TCP connections (or let flows through unseen, or
//     released held ones), or a socket is gone: a cycle runs, at most one a
//     second, as these only bring the list, the counters and the traffic
//     lines up to date (the gate has already decided); after a decision one
//     more cycle follows a second later, so that what follows it is listed
//     too (the handshake with a far peer, the server's accept).
//
// In both modes, a main window shown while the service's list is not current
// (no window was shown during the last cycles) runs a cycle at once, so that
// the window lists what is open now; a window shown and hidden over and over
// gets at most one such cycle a second, the later ones at the next tick that
// keeps that spacing.
//
// Not thread-safe: the service's loop owns it. The gate's thread only counts
// (GateKeeper::TableEvents), and the loop hands the count over here.
#pragma once

#include <cstdint>

namespace ov {

class CycleTrigger {
  public:
    enum class Mode { Polling, Events };
    enum class Step {
        Nothing,  // no cycle
        Check,    // RunMonitorCycle(false): a cycle only when the table changed
        Full,     // RunMonitorCycle(true)
    };
    // Ticks between two cycles run for the list's sake.
    static constexpr int kSpacingTicks = 10;

    explicit CycleTrigger(Mode mode = Mode::Polling) : mode_(mode) {}

    Mode mode() const { return mode_; }
    void SetMode(Mode mode) { mode_ = mode; }

    // The gate's count of decided connections (only ever grows); a new value
    // means new connections.
    void GateCount(uint64_t count);
    // New connections were decided at the gate.
    void NewConnections();
    // A socket is gone.
    void SocketGone() { listDue_ = true; }
    // What the cycle decides by changed: the rules, the level.
    void Changed() { due_ = true; }
    // A main window was shown and needs the list of what is open now. True:
    // run the full cycle now (it counts as run); false: a later tick runs it.
    bool ListWanted();

    // What this tick runs. The first tick runs the cycle, which lists what
    // was open before the service started.
    Step Tick();

  private:
    // A full cycle runs now: whatever waited for one is served by it.
    void Ran();

    Mode mode_;
    bool due_ = true;
    bool listDue_ = false;
    bool followUp_ = false;
    int sinceCycle_ = kSpacingTicks;
    bool shownDue_ = false;
    int sinceShown_ = kSpacingTicks;
    uint64_t gateCount_ = 0;
};

}  // namespace ov
