/*
 * Keeps both indexes up to date on one background thread and hands out shared pointers to them
 * under a mutex. Current() merely flags that a check is due and wakes the worker, which compares
 * the stamps, rebuilds what changed without holding the mutex and then swaps the pointers. A
 * caller with an older index keeps it alive until it lets go.
 */
#include "store/names/IndexWorker.h"

#include <utility>

namespace ov::names {

IndexWorker::IndexWorker(NameOptions options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : systemClock_) {
    lastCheck_ = clock_.Now();
    worker_ = std::thread(&IndexWorker::Run, this);
}

IndexWorker::~IndexWorker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so that the worker cannot miss it between testing its condition and
        // falling asleep. A running build reads the same flag without the lock.
        stop_ = true;
    }
    wake_.notify_all();
    idle_.notify_all();
    worker_.join();
}

std::shared_ptr<DesktopIndex> IndexWorker::BuildDesktop() {
    auto index = BuildDesktopIndex(options_, stop_);
    if (index) {
        // Both kinds of index draw on one counter, so no two of them share a generation. A stopped
        // build uses up none.
        index->generation = ++generation_;
        ++desktopBuilds_;
    }
    return index;
}

std::shared_ptr<PackageIndex> IndexWorker::BuildPackages() {
    auto index = BuildPackageIndex(options_.dpkgRoot, stop_);
    if (index) {
        index->generation = ++generation_;
        ++packageBuilds_;
    }
    return index;
}

void IndexWorker::Run() {
    auto desktop = BuildDesktop();
    auto packages = BuildPackages();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = {desktop, packages};
        busy_ = false;
    }
    idle_.notify_all();
    for (;;) {
        Indexes old;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || checkRequested_; });
            if (stop_) return;
            checkRequested_ = false;
            // Raised in the same locked step that clears the request; otherwise WaitReady() could
            // return before the check was done.
            busy_ = true;
            old = current_;
        }
        std::shared_ptr<DesktopIndex> newDesktop;
        std::shared_ptr<PackageIndex> newPackages;
        if (!old.desktop || Changed(old.desktop->sources)) newDesktop = BuildDesktop();
        if (!old.packages || Changed(old.packages->sources)) newPackages = BuildPackages();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A null pointer means unchanged or stopped, and the index in use stays.
            if (newDesktop) current_.desktop = newDesktop;
            if (newPackages) current_.packages = newPackages;
            busy_ = false;
        }
        idle_.notify_all();
    }
}

IndexWorker::Indexes IndexWorker::Current() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = clock_.Now();
    if (current_.Ready() && !checkRequested_ && now - lastCheck_ >= options_.recheckInterval) {
        // The interval runs from the request, not from the end of the check.
        lastCheck_ = now;
        checkRequested_ = true;
        wake_.notify_one();
    }
    return current_;
}

void IndexWorker::WaitReady() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return stop_ || (!busy_ && !checkRequested_ && current_.Ready()); });
}

}  // namespace ov::names
