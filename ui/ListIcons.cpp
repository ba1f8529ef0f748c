#include "ui/ListIcons.h"

#include "store/RuleStore.h"

namespace ov::ui {

int ListIconOfRule(const std::string& code) {
    if (code == rules::kAsk) return kListIconAsk;
    if (code == rules::kBlock) return kListIconBlock;
    if (code == rules::kTrust) return kListIconTrust;
    return kNoListIcon;
}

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
