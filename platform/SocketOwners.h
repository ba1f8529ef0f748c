// Who holds the socket of a flow: the kernel's exact socket lookup (TCP and
// UDP), the kernel's socket tables for the other transports, and the
// processes holding a socket. platform/linux reads sock_diag and /proc;
// platform/fake answers from tables the tests fill.
//
// A lookup tells "there is no such socket" (the program's doing: it closed
// it, it never had one) from "it could not be asked" (the service's own
// failure: no descriptor left, an unreadable /proc), so that the second is
// reported.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Flow.h"

namespace ov {

struct SocketIdentity {
    uint32_t inode = 0;  // 0 for a socket without a file (a request sock, a socket being closed)
    uint32_t uid = 0;
    uint8_t family = 0;
    uint8_t state = 0;  // kernel TCP state; UDP sockets report 7 (CLOSE) or 1 (connected)
    std::array<uint32_t, 2> cookie{};
};

// What the kernel's answer to one lookup held.
enum class DiagAnswer {
    Found,     // the socket is filled in
    NotFound,  // the kernel says there is no such socket
    Error,     // it could not be asked, or its answer held nothing usable
    Pending,   // nothing for this request yet (while reading answers)
};

struct SocketHolders {
    std::vector<int> pids;             // ascending
    std::vector<uint64_t> startTimes;  // of each pid, field 22 of /proc/PID/stat
    std::string exePath;               // of pids[0], as the kernel reports it
    // Whether pids[0] sees the service's mounts: in a mount namespace of its
    // own, exePath may name a file other than the one at that path here.
    bool sameMounts = true;
    // The same for every holder, in the order of pids.
    std::vector<std::string> exePaths;
    std::vector<bool> sameMountsEach;
};

enum class HoldersAnswer {
    Found,     // at least one process holds it
    NotFound,  // nobody holds it (being closed, or passed to no one)
    Error,     // the processes could not be read
};

class SocketOwnerLookup {
  public:
    virtual ~SocketOwnerLookup() = default;

    // The socket of a TCP or UDP flow seen from this machine, `local` being
    // this machine's end; for a flow without a connected socket of its own,
    // the socket that takes it (listening or bound). Error with the errno in
    // `*error` when the kernel could not be asked.
    virtual DiagAnswer FindSocket(uint8_t family, uint8_t proto,
                                  const std::array<uint8_t, 16>& localAddr, uint16_t localPort,
                                  const std::array<uint8_t, 16>& remoteAddr, uint16_t remotePort,
                                  SocketIdentity& out, int* error) = 0;

    // The candidate sockets (inodes) of a flow of another transport: for an
    // echo its ping sockets (the local port is the echo's identifier), else
    // the raw sockets of its protocol; for UDP-Lite and SCTP the sockets
    // bound to its port. False with the errno
    // when a table could not be read (a table the kernel does not have is
    // no failure: there is no such socket).
    virtual bool FindOtherSockets(const Flow& flow, bool isEcho, std::vector<uint32_t>& inodes,
                                  int* error) = 0;

    // The processes holding socket `inode`; `listening`: it is a TCP
    // listener, whose holders may be remembered for longer (it is asked
    // about for every connection it takes).
    virtual HoldersAnswer Holders(uint32_t inode, bool listening, SocketHolders& out,
                                  int* error) = 0;
    // The process named by the kernel's record of a socket, without reading
    // anyone's descriptors: false when it is gone or is another process now.
    virtual bool HoldersFromRecord(int pid, uint64_t startTime, SocketHolders& out) = 0;
    // The user a process runs as (the owner of its /proc folder); false when
    // it is gone.
    virtual bool ProcessUser(int pid, uint32_t& uid) = 0;
};

}  // namespace ov
