// The kernel's fast path in memory: tests set files, sockets and
// refusals, and read back the verdicts and the level the service gave it.
#pragma once

#include <deque>
#include <map>
#include <string>

#include "platform/KernelFastPath.h"

namespace ov {

// The descriptors are all -1, which poll() ignores, so nothing announces waiting records: the
// drains have to be called directly. The fields are not linked to each other: a Block verdict puts
// nothing in `refusals`, and updates and lookups work without a Start.
class FakeFastPath final : public KernelFastPath {
  public:
    bool Start(const FastPathOptions& options, std::string* error) override;
    // Only the flag falls; options, verdicts and queued records stay readable after a stop.
    void Stop() override { running_ = false; }
    bool running() const override { return running_; }
    std::string cgroup() const override { return options_.cgroup; }
    bool SetVerdicts(const std::map<ExeId, FastVerdict>& verdicts) override;
    bool SetLevel(FastLevel level) override;
    bool SetListenerMark(uint32_t mark) override;
    // The set is stored even while refuseUpdates turns the result false; SetVerdicts, SetLevel and
    // SetListenerMark keep their old value then.
    bool SetGuardedPorts(const std::set<uint16_t>& ports) override {
        guardedPorts = ports;
        return !refuseUpdates;
    }
    std::optional<SocketRecord> FindSocket(uint64_t cookie) override;
    int EventFd() const override { return -1; }
    std::size_t DrainRefusals(const std::function<void(const FastRefusal&)>& each) override;
    FastPathCounters counters() override { return counters_; }
    int TrafficFd() const override { return -1; }
    std::size_t DrainTraffic(const std::function<void(const FastTraffic&)>& each) override;
    std::optional<ExeId> FileIdentity(const std::string& path) override;
    void WatchFolders(const std::set<std::string>& folders) override { watched = folders; }
    int WatchFd() const override { return -1; }
    bool DrainWatch() override;

    // --- for tests -------------------------------------------------------
    std::string startError;  // Start fails with it when not empty
    std::map<std::string, ExeId> files;
    std::map<uint64_t, SocketRecord> sockets;
    std::deque<FastRefusal> refusals;
    std::deque<FastTraffic> traffic;
    std::set<std::string> watched;
    bool folderChanged = false;
    // SetListenerMark and SetGuardedPorts return false with it too.
    bool refuseUpdates = false;  // SetVerdicts and SetLevel fail
    std::map<ExeId, FastVerdict> verdicts;
    FastLevel level = FastLevel::Normal;
    uint32_t listenerMark = 0;
    std::set<uint16_t> guardedPorts;
    // Counts accepted updates only, and counts one even when the map is the same as before.
    int verdictUpdates = 0;
    // No method here changes these; counters() returns whatever the test put in.
    FastPathCounters counters_;

  private:
    bool running_ = false;
    FastPathOptions options_;
};

}  // namespace ov
