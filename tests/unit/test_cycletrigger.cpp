// When the service's loop runs the monitor cycle: polling on every tick, or
// driven by the gate's decisions and the kernel's notices of sockets gone.
#include <gtest/gtest.h>

#include <string>

#include "service/CycleTrigger.h"

namespace ov {
namespace {

using Mode = CycleTrigger::Mode;

// A script of what happens between ticks and what each tick must run:
//   x  the rules or the level changed                          (Changed)
//   s  a socket is gone                                        (SocketGone)
//   g  the gate decided one more connection                    (GateCount + 1)
//   =  the gate's count read again, unchanged                  (GateCount)
//   p  the kernel's notices failed: back to polling            (SetMode)
//   w  a main window shown, and the cycle runs at once         (ListWanted true)
//   W  a main window shown, and a later tick runs the cycle    (ListWanted false)
//   F  a tick that runs a full cycle
//   C  a tick that checks the table
//   .  a tick that runs nothing
struct Script {
    const char* name;
    Mode mode;
    std::string steps;
};

std::string Times(int n, char c) { return std::string(static_cast<std::size_t>(n), c); }

char StepChar(CycleTrigger::Step s) {
    switch (s) {
        case CycleTrigger::Step::Nothing:
            return '.';
        case CycleTrigger::Step::Check:
            return 'C';
        case CycleTrigger::Step::Full:
            return 'F';
    }
    return '?';
}

TEST(CycleTrigger, RunsTheCycleOnlyWhenSomethingChanged) {
    const int spacing = CycleTrigger::kSpacingTicks;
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
    };
    for (const Script& s : scripts) {
        SCOPED_TRACE(s.name);
        CycleTrigger trigger(s.mode);
        uint64_t gateCount = 0;
        std::string expected, ran;
        for (const char c : s.steps) {
            switch (c) {
                case 'x':
                    trigger.Changed();
                    break;
                case 's':
                    trigger.SocketGone();
                    break;
                case 'g':
                    trigger.GateCount(++gateCount);
                    break;
                case '=':
                    trigger.GateCount(gateCount);
                    break;
                case 'p':
                    trigger.SetMode(Mode::Polling);
                    break;
                case 'w':
                case 'W':
                    expected += c;
                    ran += trigger.ListWanted() ? 'w' : 'W';
                    break;
                default:
                    expected += c;
                    ran += StepChar(trigger.Tick());
                    break;
            }
        }
        EXPECT_EQ(ran, expected);
    }
}

}  // namespace
}  // namespace ov
