// The two indexes of names (desktop entries by file, packaged files by path),
// built on a thread of their own and built again when their sources change,
// so that a lookup never waits for them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "store/names/DesktopIndex.h"
#include "store/names/NameOptions.h"
#include "store/names/PackageIndex.h"

namespace ov::names {

class IndexWorker {
  public:
    struct Indexes {
        std::shared_ptr<const DesktopIndex> desktop;   // none until first built
        std::shared_ptr<const PackageIndex> packages;  // none until first built
        bool Ready() const { return desktop && packages; }
    };

    // Starts building both indexes from the sources options name.
    explicit IndexWorker(NameOptions options);
    ~IndexWorker();
    IndexWorker(const IndexWorker&) = delete;
    IndexWorker& operator=(const IndexWorker&) = delete;

    // The indexes as they are now. Once both are built, the sources are
    // checked (and changed ones built again, in the background) when
    // options.recheckInterval has passed since the last check.
    Indexes Current();

    // Waits until the indexes are built and any check asked for has been done
    // (and its rebuild finished).
    void WaitReady();

    // How many times each index has been built.
    unsigned DesktopBuilds() const { return desktopBuilds_; }
    unsigned PackageBuilds() const { return packageBuilds_; }

  private:
    void Run();
    // Builds the desktop index (the package index) and counts it.
    std::shared_ptr<DesktopIndex> BuildDesktop();
    std::shared_ptr<PackageIndex> BuildPackages();

    const NameOptions options_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;  // to the worker: a check is asked for, or stop
    std::condition_variable idle_;  // from the worker: built, checked
    Indexes current_;
    bool checkRequested_ = false;
    bool busy_ = true;
    SystemSteadyClock systemClock_;
    SteadyClock& clock_;
    std::chrono::steady_clock::time_point lastCheck_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> desktopBuilds_{0};
    std::atomic<unsigned> packageBuilds_{0};
    std::uint64_t generation_ = 0;  // the last one given to an index; the worker's own

    std::thread worker_;  // last: started once everything above exists
};

}  // namespace ov::names
