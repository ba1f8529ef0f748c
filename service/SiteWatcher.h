// Keeps the site's rules in force as the site's folder changes, without a
// restart: a notice from the folder's watch has the rules read again on the
// next tick (many notices, one reading), and a change of the rules in force
// is handed on like a rule changed through the windows. While the folder
// cannot be watched (it does not exist yet, or was replaced), every second
// tries to watch it again and reads it: every kRetryTicks ticks, or Retry
// called once a second by a loop that does not tick while at rest.
#pragma once

#include <functional>

#include "platform/Platform.h"

namespace ov {

class Firewall;

class SiteWatcher {
  public:
    // Ticks between two tries to watch a folder that cannot be watched.
    static constexpr int kRetryTicks = 10;

    // `changed` runs after the rules in force changed.
    SiteWatcher(Firewall& fw, FolderWatch& watch, std::function<void()> changed);

    // Added to the loop's poll; -1 when there is nothing to wait on.
    int Fd() const { return watch_.Fd(); }
    // The watch's descriptor was readable.
    void Readable();
    // The service's tick (100 ms).
    void Tick();
    // A reading is due: the next tick does it.
    bool Due() const { return due_; }
    // False while the folder cannot be watched.
    bool Watching() const { return watch_.Armed(); }
    // Tries to watch the folder again, and reads it.
    void Retry();

  private:
    void Reload();

    Firewall& fw_;
    FolderWatch& watch_;
    std::function<void()> changed_;
    bool due_ = false;
    int sinceRetry_ = 0;
};

}  // namespace ov
