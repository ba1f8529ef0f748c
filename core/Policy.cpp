/*
 * Maps a security level and a program's rule to a verdict, and ranks rules by strictness, using
 * plain switches without state.
 */
#include "core/Policy.h"

namespace ov {

Verdict Judge(SecurityLevel level, ProgramRule rule) {
    switch (level) {
        case SecurityLevel::AllowAll:
            return Verdict::Accept;
        case SecurityLevel::BlockAll:
            return Verdict::Refuse;
        case SecurityLevel::Normal:
            break;
    }
    // Reached only when the level did not decide by itself.
    switch (rule) {
        case ProgramRule::Ask:
            return Verdict::Ask;
        case ProgramRule::Block:
            return Verdict::Refuse;
        case ProgramRule::Terminate:
            return Verdict::Terminate;
        case ProgramRule::Trust:
        case ProgramRule::Unknown:
            break;
    }
    return Verdict::Accept;
}

// Trust and unknown rules share 0, in line with Judge, which accepts both; only the order of the
// numbers matters.
int Strictness(ProgramRule rule) {
    switch (rule) {
        case ProgramRule::Terminate:
            return 3;
        case ProgramRule::Block:
            return 2;
        case ProgramRule::Ask:
            return 1;
        case ProgramRule::Trust:
        case ProgramRule::Unknown:
            break;
    }
    return 0;
}

}  // namespace ov
