// When the service's loop runs the monitor cycle: polling on every tick, or
// driven by the gate's decisions and the kernel's notices of sockets gone;
// and when the loop's timer wakes it at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "service/CycleTrigger.h"
#include "service/LoopTimer.h"
#include "support/Clocks.h"

namespace ov {
namespace {

using Mode = CycleTrigger::Mode;

// A script of what happens between ticks and what each tick must run:
//   x  the rules or the level changed                          (Changed)
//   s  a socket is gone                                        (SocketGone)
//   g  the gate decided one more connection                    (GateCount + 1)
//   =  the gate's count read again, unchanged                  (GateCount)
//   p  the kernel's notices failed: back to polling            (SetMode)
//   r  the kernel reports connections made and closed          (SetReported)
//   v  a main window shows the list; h: none does any more     (ListShown)
//   u  a report could not be attributed                        (Unreported)
//   e  a connection reported made or closed                    (Reported)
//   q  the gate put one more flow to a question                (GateCount)
//   w  a main window shown, and the cycle runs at once         (ListWanted true)
//   W  a main window shown, and a later tick runs the cycle    (ListWanted false)
//   F  a tick that runs a full cycle
//   C  a tick that checks the table
//   .  a tick that runs nothing
// Ticks are 100 ms apart on a clock that moves only between them.
struct Script {
    const char* name;
    Mode mode;
    std::string steps;
};

std::string Times(int n, char c) { return std::string(static_cast<std::size_t>(n), c); }

// What the loop hears between ticks (x, s, g of the script); false for any other step.
bool Hear(CycleTrigger& trigger, char what, uint64_t& gateCount, uint64_t& questions) {
    switch (what) {
        case 'x':
            trigger.Changed();
            return true;
        case 's':
            trigger.SocketGone();
            return true;
        case 'g':
            trigger.GateCount(++gateCount, questions);
            return true;
        case 'q':
            trigger.GateCount(++gateCount, ++questions);
            return true;
        default:
            return false;
    }
}

char StepChar(CycleTrigger::Step s) {
    switch (s) {
        case CycleTrigger::Step::Nothing:
            return '.';
        case CycleTrigger::Step::Check:
            return 'C';
        case CycleTrigger::Step::Full:
            return 'F';
        case CycleTrigger::Step::Sweep:
            return 'S';
    }
    return '?';
}

TEST(CycleTrigger, RunsTheCycleOnlyWhenSomethingChanged) {
    const int spacing = CycleTrigger::kSpacingTicks;
    const int sweep = static_cast<int>(CycleTrigger::kSweep / CycleTrigger::kTick);
    const Script scripts[] = {
        {"polling checks on every tick, whatever is reported", Mode::Polling,
         "CCC"
         "x"
         "C"
         "s"
         "C"
         "g"
         "C"
         "="
         "CCC"},
        {"at rest only the first tick runs the cycle", Mode::Events, "F" + Times(100, '.')},
        {"a socket gone: one cycle, a second after the last one", Mode::Events,
         "F..."
         "s" +
             Times(spacing - 4, '.') + "F" + Times(30, '.')},
        {"several sockets gone between two ticks: one cycle", Mode::Events,
         "F" + Times(spacing - 1, '.') + "sss" + "F" + Times(30, '.')},
        {"a decision at rest: a cycle at once, and one more a second later", Mode::Events,
         "F" + Times(20, '.') + "g" + "F" + Times(spacing - 1, '.') + "F" + Times(30, '.')},
        {"the same count again is no new connection", Mode::Events,
         "F" + Times(20, '.') + "=" + "." + "=" + Times(20, '.')},
        {"a change of the rules or the level: a cycle at the next tick, however soon", Mode::Events,
         "F"
         "x"
         "F"
         "x"
         "F" +
             Times(30, '.')},
        {"new connections all the time: one cycle a second", Mode::Events,
         "F"
         "g..g..g..g..g.F"
         "g..g..g..g..g.F" +
             Times(spacing - 1, '.') + "F" + Times(30, '.')},
        {"notices failed: polling from then on", Mode::Events,
         "F.."
         "p"
         "CCC"
         "x"
         "C"
         "C"},
        {"a window shown at rest: a cycle at once, then nothing more", Mode::Events,
         "F" + Times(20, '.') + "w" + Times(30, '.')},
        {"a window shown while polling: a cycle at once, checks around it", Mode::Polling,
         "CC"
         "w"
         "CC"},
        {"a window shown over and over: one cycle a second", Mode::Events,
         "F" + Times(20, '.') + "w" + "..W..W" + Times(spacing - 5, '.') + "F" +
             Times(spacing, '.') + "w" + Times(30, '.')},
        {"shown over and over while polling: the later cycle at the spaced tick", Mode::Polling,
         "C"
         "w"
         "CW" +
             Times(spacing - 2, 'C') + "F" + Times(20, 'C')},
        {"a cycle due anyway serves a window waiting for one", Mode::Events,
         "F" + Times(20, '.') + "w" + "W" + "x" + "F" + Times(30, '.')},
        {"a window's cycle counts as the cycle the rules were waiting for", Mode::Events,
         "F" + Times(20, '.') + "x" + "w" + Times(30, '.')},
        {"connections reported: sockets gone, reports and decisions only call for a sweep, "
         "kSweep after the first of them",
         Mode::Events,
         "rF" + Times(20, '.') + "s.e.g" + Times(sweep - 3, '.') + "S" + Times(sweep + 10, '.')},
        {"reported, and a flow put to a question: a cycle at once and a second later", Mode::Events,
         "rF" + Times(20, '.') + "q" + "F" + Times(spacing - 1, '.') + "F" + Times(30, '.')},
        {"reported, while a window shows the list: cycles a second apart", Mode::Events,
         "rF" + Times(20, '.') + "v" + "e" + "F" + Times(spacing - 1, '.') + "s" + "F" +
             Times(20, '.') + "h" + "s" + Times(sweep - 1, '.') + "S" + Times(20, '.')},
        {"reported, and one could not be attributed: a cycle", Mode::Events,
         "rF" + Times(20, '.') + "u" + "F" + Times(30, '.')},
        {"reported: a sweep due with a listing's reason is a listing", Mode::Events,
         "rF" + Times(20, '.') + "e" + Times(sweep - 1, '.') + "u" + "F" + Times(sweep + 10, '.')},
        {"reported: a change of the rules still runs at the next tick", Mode::Events,
         "rFxF" + Times(20, '.')},
        {"reports mean nothing while polling", Mode::Polling,
         "rC"
         "e"
         "C"},
    };
    for (const Script& s : scripts) {
        SCOPED_TRACE(s.name);
        test::SteppedSteadyClock clock;
        CycleTrigger trigger(clock, s.mode);
        uint64_t gateCount = 0, questions = 0;
        std::string expected, ran;
        for (const char c : s.steps) {
            if (Hear(trigger, c, gateCount, questions)) continue;
            switch (c) {
                case '=':
                    trigger.GateCount(gateCount, questions);
                    break;
                case 'p':
                    trigger.SetMode(Mode::Polling);
                    break;
                case 'r':
                    trigger.SetReported(true);
                    break;
                case 'v':
                case 'h':
                    trigger.ListShown(c == 'v');
                    break;
                case 'u':
                    trigger.Unreported();
                    break;
                case 'e':
                    trigger.Reported();
                    break;
                case 'w':
                case 'W':
                    expected += c;
                    ran += trigger.ListWanted() ? 'w' : 'W';
                    break;
                default: {
                    expected += c;
                    clock.Step(CycleTrigger::kTick);
                    // The timer wakes the loop for exactly the ticks that
                    // run something: '!' a tick that ran without being
                    // due, '?' one due that ran nothing, '*' a tick after
                    // which the next is due at once (a loop that spins).
                    const std::optional<CycleTrigger::TimePoint> due = trigger.NextDue();
                    const bool wake = due && *due <= clock.Now();
                    const CycleTrigger::Step step = trigger.Tick();
                    ran += StepChar(step);
                    if (wake != (step != CycleTrigger::Step::Nothing)) ran += wake ? '?' : '!';
                    const std::optional<CycleTrigger::TimePoint> after = trigger.NextDue();
                    if (after && *after <= clock.Now()) ran += '*';
                    break;
                }
            }
        }
        EXPECT_EQ(ran, expected);
    }
}

// The loop as it runs: asleep until a report comes or the trigger's next due
// time, whichever is first, on a clock that jumps to that instant.
TEST(CycleTrigger, ASleepingLoopWakesOnlyWhenACycleIsDue) {
    using namespace std::chrono_literals;
    struct Report {
        std::chrono::milliseconds at;  // since the start
        char what;                     // as in the scripts: x s g w
    };
    struct Case {
        const char* name;
        std::vector<Report> reports;
        // The instants (since the start) of the cycles run, in order.
        std::vector<std::chrono::milliseconds> cycles;
    };
    const Case cases[] = {
        {"an hour at rest: the first cycle only", {}, {0ms}},
        {"a socket gone 300 ms after the first cycle: one more, a second after it",
         {{300ms, 's'}},
         {0ms, 1000ms}},
        {"a decision long after: at once, and the follow-up a second later",
         {{60s, 'g'}},
         {0ms, 60000ms, 61000ms}},
        {"a rule changed 5 ms after a cycle: at once",
         {{20s, 'g'}, {20005ms, 'x'}},
         {0ms, 20000ms, 20005ms, 21005ms}},
        {"a window shown twice in a second: the second one's cycle a second after the first",
         {{10s, 'w'}, {10400ms, 'w'}},
         {0ms, 10000ms, 11000ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SteppedSteadyClock clock;
        const CycleTrigger::TimePoint start = clock.Now();
        const CycleTrigger::TimePoint end = start + 1h;
        CycleTrigger trigger(clock, CycleTrigger::Mode::Events);
        uint64_t gateCount = 0, questions = 0;
        std::vector<std::chrono::milliseconds> cycles;
        const auto since = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start);
        };
        std::size_t next = 0;
        int wakes = 0;
        for (;;) {
            // The loop's wake: the work of the report, then the tick.
            if (trigger.Tick() != CycleTrigger::Step::Nothing) cycles.push_back(since());
            const std::optional<CycleTrigger::TimePoint> due = trigger.NextDue();
            std::optional<CycleTrigger::TimePoint> wake = due;
            if (next < c.reports.size()) {
                const CycleTrigger::TimePoint at = start + c.reports[next].at;
                if (!wake || at < *wake) wake = at;
            }
            if (!wake || *wake > end) break;
            ASSERT_LT(++wakes, 100) << "the loop keeps waking";
            clock.now = std::max(clock.now, *wake);
            if (next < c.reports.size() && clock.Now() == start + c.reports[next].at) {
                const char what = c.reports[next++].what;
                if (!Hear(trigger, what, gateCount, questions) && what == 'w' &&
                    trigger.ListWanted())
                    cycles.push_back(since());
            }
        }
        EXPECT_EQ(cycles, c.cycles);
    }
}

// The loop's own timer: armed for the tick, the second and the cycle only
// while each is wanted, counted from when its work last ran.
TEST(LoopTimer, WakesOnlyForTheWorkThatIsWanted) {
    using namespace std::chrono_literals;
    test::SteppedSteadyClock clock;
    LoopTimer timer(clock);
    const LoopTimer::TimePoint t0 = clock.Now();

    // The first wake does everything once.
    LoopTimer::Due due = timer.Take();
    EXPECT_TRUE(due.tick);
    EXPECT_TRUE(due.second);
    EXPECT_EQ(timer.Next({}), std::nullopt) << "at rest: no timer at all";

    struct Case {
        const char* name;
        LoopTimer::Wanted wanted;
        std::optional<std::chrono::milliseconds> next;  // since t0
    };
    const Case cases[] = {
        {"ticking", {true, false, std::nullopt}, 100ms},
        {"once a second", {false, true, std::nullopt}, 1000ms},
        {"both: the tick first", {true, true, std::nullopt}, 100ms},
        {"a cycle due before the tick", {true, false, t0 + 40ms}, 40ms},
        {"a cycle due later than a second", {false, true, t0 + 5s}, 1000ms},
        {"a cycle alone", {false, false, t0 + 5s}, 5000ms},
        {"a cycle overdue: now, never earlier", {false, false, LoopTimer::TimePoint::min()}, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<LoopTimer::TimePoint> next = timer.Next(c.wanted);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(*next - t0, *c.next);
    }

    // A descriptor wakes the loop 30 ms later: nothing of the timer's is due.
    clock.Step(30ms);
    due = timer.Take();
    EXPECT_FALSE(due.tick);
    EXPECT_FALSE(due.second);
    EXPECT_EQ(*timer.Next({true, true, std::nullopt}), t0 + 100ms);
    // A wake after a long sleep: both due at once, and counted from there.
    clock.Step(1h);
    const LoopTimer::TimePoint t1 = clock.Now();
    due = timer.Take();
    EXPECT_TRUE(due.tick);
    EXPECT_TRUE(due.second);
    EXPECT_EQ(*timer.Next({true, false, std::nullopt}), t1 + 100ms);
    EXPECT_EQ(*timer.Next({false, true, std::nullopt}), t1 + 1s);
    // A tick 100 ms on, the second not yet.
    clock.Step(100ms);
    due = timer.Take();
    EXPECT_TRUE(due.tick);
    EXPECT_FALSE(due.second);
}

}  // namespace
}  // namespace ov
