/*
 * Maps a rule to an icon number and that number to a picture name, so rows need to keep only the
 * number.
 */
#include "ui/ListIcons.h"

namespace ov::ui {

int ListIconOf(ProgramRule rule) {
    switch (rule) {
        case ProgramRule::Ask:
            return kListIconAsk;
        case ProgramRule::Block:
            return kListIconBlock;
        case ProgramRule::Trust:
            return kListIconTrust;
        case ProgramRule::Terminate:
        case ProgramRule::Unknown:
            break;
    }
    // Also reached by a value outside the enum, since the switch has no default.
    return kNoListIcon;
}

int ListIconOfRule(const std::string& code) {
    // No code is no rule here, unlike in the rule file.
    return rules::IsCode(code) ? ListIconOf(ParseRule(code)) : kNoListIcon;
}

// Icon 2 gives "list_block"; 0 gives a null string.
QString ListIconArt(int icon) {
    switch (icon) {
        case kListIconAsk:
            return QStringLiteral("list_ask");
        case kListIconBlock:
            return QStringLiteral("list_block");
        case kListIconTrust:
            return QStringLiteral("list_trust");
        default:
            return QString();
    }
}

}  // namespace ov::ui
