// The pictures the lists show for a program's rule. A row keeps its icon as
// a number (0 none, 1 ask, 2 block, 3 trust), picked here from the rule the
// service sends with the row or from a rule the windows learn of themselves.
#pragma once

#include <QString>
#include <string>

#include "store/RuleStore.h"

namespace ov::ui {

inline constexpr int kNoListIcon = 0;
inline constexpr int kListIconAsk = 1;
inline constexpr int kListIconBlock = 2;
inline constexpr int kListIconTrust = 3;

// The list icon of a rule; 0 for a rule that has no row (Terminate) or one
// this version does not know.
int ListIconOf(ProgramRule rule);

// The list icon of a rule code ("0".."3"); 0 for a rule that has no row
// (Terminate) or a code that is no rule.
int ListIconOfRule(const std::string& code);

// The name of the picture (see Artwork.h) of a list icon number; empty for 0
// or an unknown number.
QString ListIconArt(int icon);

}  // namespace ov::ui
