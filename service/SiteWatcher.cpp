#include "service/SiteWatcher.h"

#include "service/Firewall.h"

namespace ov {

SiteWatcher::SiteWatcher(Firewall& fw, FolderWatch& watch, std::function<void()> changed)
    : fw_(fw), watch_(watch), changed_(std::move(changed)) {
    // Watched before the first reading, so that no change falls between them.
    watch_.Arm();
}

void SiteWatcher::Readable() {
    if (watch_.Drain()) due_ = true;
}

void SiteWatcher::Tick() {
    if (!watch_.Armed() && ++sinceRetry_ >= kRetryTicks) {
        Retry();
        return;
    }
    if (due_) Reload();
}

void SiteWatcher::Retry() {
    sinceRetry_ = 0;
    // The folder may have appeared, or been put back: read it whether or
    // not it can be watched now.
    watch_.Arm();
    Reload();
}

void SiteWatcher::Reload() {
    due_ = false;
    if (fw_.ReloadSiteRules() && changed_) changed_();
}

}  // namespace ov
