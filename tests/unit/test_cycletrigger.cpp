// When the service's loop runs the monitor cycle: polling on every tick, or
// driven by the gate's decisions and the kernel's notices of sockets gone.
#include <gtest/gtest.h>

#include <string>

#include "service/CycleTrigger.h"

namespace ov {
namespace {

using Mode = CycleTrigger::Mode;

// A script of what happens between ticks and what each tick must run:
//   x  a socket is gone, or the rules or the level changed  (Changed)
//   g  the gate decided one more connection                  (GateCount + 1)
//   =  the gate's count read again, unchanged                (GateCount)
//   p  the kernel's notices failed: back to polling          (SetMode)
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
    const int settle = CycleTrigger::kSettleTicks;
    const Script scripts[] = {
        {"polling checks on every tick, whatever is reported", Mode::Polling,
         "CCC"
         "x"
         "C"
         "g"
         "C"
         "="
         "CCC"},
        {"at rest only the first tick runs the cycle", Mode::Events, "F" + Times(100, '.')},
        {"a socket gone: one full cycle", Mode::Events,
         "F..."
         "x"
         "F"
         "...."},
        {"several changes between two ticks: one cycle", Mode::Events,
         "F."
         "xxx"
         "F"
         "..."},
        {"a decided connection: a full cycle, then the table is checked for a while", Mode::Events,
         "F.."
         "g"
         "F" +
             Times(settle, 'C') + "....."},
        {"the same count again is no new connection", Mode::Events,
         "F."
         "="
         "."
         "="
         ".."},
        {"a decision while the table is checked starts the checks again", Mode::Events,
         "F"
         "g"
         "F"
         "CCC"
         "g"
         "F" +
             Times(settle, 'C') + ".."},
        {"a socket gone while the table is checked: a full cycle, the checks go on", Mode::Events,
         "F"
         "g"
         "F"
         "CC"
         "x"
         "F" +
             Times(settle - 2, 'C') + ".."},
        {"notices failed: polling from then on", Mode::Events,
         "F.."
         "p"
         "CCC"
         "x"
         "C"
         "C"},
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
                case 'g':
                    trigger.GateCount(++gateCount);
                    break;
                case '=':
                    trigger.GateCount(gateCount);
                    break;
                case 'p':
                    trigger.SetMode(Mode::Polling);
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
