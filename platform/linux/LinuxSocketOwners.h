// The owners of a flow's socket on Linux: one exact sock_diag request for
// TCP and UDP, the tables under /proc/net for the other transports, and the
// holders of a socket from every process's descriptors (cached by inode).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/SocketOwners.h"
#include "platform/linux/OwnerCache.h"
#include "platform/linux/SockLookup.h"

namespace ov {

// FindSocket and HoldersFromRecord from any thread (the gate's readers, one
// per core, each find sockets at the same time); the other lookups from one
// thread at a time (the gate's worker).
class LinuxSocketOwners final : public SocketOwnerLookup {
  public:
    // `procDir`: where process information is read; another folder, and
    // `clock` (how long the holders found are kept), only in tests.
    explicit LinuxSocketOwners(std::string procDir = "/proc", SteadyClock* clock = nullptr);

    DiagAnswer FindSocket(uint8_t family, uint8_t proto, const std::array<uint8_t, 16>& localAddr,
                          uint16_t localPort, const std::array<uint8_t, 16>& remoteAddr,
                          uint16_t remotePort, SocketIdentity& out, int* error) override;
    bool FindOtherSockets(const Flow& flow, bool isEcho, std::vector<uint32_t>& inodes,
                          int* error) override;
    HoldersAnswer Holders(uint32_t inode, bool listening, SocketHolders& out, int* error) override;
    bool HoldersFromRecord(int pid, uint64_t startTime, SocketHolders& out) override;
    bool ProcessUser(int pid, uint32_t& uid) override;

  private:
    // A sock_diag socket with its own requests and answers: one per core,
    // each taken by one thread at a time.
    struct Lane {
        std::mutex lock;
        SockLookup lookup;
    };
    std::string procDir_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    OwnerCache owners_;
};

}  // namespace ov
