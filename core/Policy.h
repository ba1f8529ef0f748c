// What the firewall does with a connection: the one place that says what a
// security level and a program's rule mean, for the gate and the monitor alike.
#pragma once

#include "core/Types.h"
#include "store/RuleStore.h"

namespace ov {

enum class Verdict {
    Accept,     // the connection goes on
    Refuse,     // the connection is refused (at the gate) or cut (when open)
    Ask,        // the user is asked
    Terminate,  // refused or cut, and the program's processes are killed
};

// AllowAll accepts and BlockAll refuses whatever the rule. At the Normal
// level the rule decides: Trust accepts, Block refuses, Ask asks, Terminate
// terminates, and a rule this version does not know accepts.
Verdict Judge(SecurityLevel level, ProgramRule rule);

// How strict a rule is: a socket held by processes of several programs takes
// the strictest of their rules (Terminate, Block, Ask, then Trust and a rule
// this version does not know, which are equal).
int Strictness(ProgramRule rule);

}  // namespace ov
