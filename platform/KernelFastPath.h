// The kernel's fast path: socket hooks that judge every connect() and
// unconnected UDP send by the caller's program file before any packet
// exists. Trusted programs' sockets get a mark that the queue rules let
// through; blocked ones fail at once (EPERM) and are reported as
// refusals; everything else takes the queue path. The hooks also record,
// for each socket, the process that made or last used it, so that the
// gate attributes a queued packet by the socket's cookie without reading
// every process's descriptors.
//
// platform/linux implements it with cgroup BPF programs; platform/fake in
// memory, for tests.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/Flow.h"

namespace ov {

// A program file: its device and inode, as stat reports them.
struct ExeId {
    uint64_t dev = 0;
    uint64_t ino = 0;
    auto operator<=>(const ExeId&) const = default;
};

enum class FastVerdict : uint8_t {
    Trust,      // let through without the queue
    Block,      // the call fails; a refusal is reported
    Terminate,  // as Block; the service ends the program
};

enum class FastLevel : uint8_t { Normal, AllowAll, BlockAll };

// The process that made a socket, or last connected or sent on it.
struct SocketRecord {
    int pid = 0;             // as this process's pid namespace sees it
    uint64_t startTime = 0;  // clock ticks since boot (field 22 of /proc/PID/stat)
    uint32_t uid = 0;
    ExeId exe;
};

// One connect() or send refused in the kernel.
struct FastRefusal {
    ExeId exe;
    int pid = 0;  // 0 when this process's pid namespace does not see it
    uint64_t startTime = 0;
    uint32_t uid = 0;
    bool terminate = false;                // the program's rule is Terminate
    uint8_t family = 0;                    // AF_INET, AF_INET6
    uint8_t proto = 0;                     // IPPROTO_TCP, IPPROTO_UDP
    std::array<uint8_t, 16> remoteAddr{};  // network order; IPv4 in the first four
    uint16_t remotePort = 0;
};

// A TCP connection established or closed, as the hooks saw it.
struct FastTraffic {
    enum class Kind : uint8_t {
        Opened,    // a connect() of this machine completed
        Accepted,  // a peer's connection to a listener here completed
        Closed,    // a connection reported before is gone (only the cookie is set)
    };
    Kind kind = Kind::Opened;
    uint64_t cookie = 0;
    // The process that connected, or that bound the listener; none when the
    // hooks did not see it (a socket made before they were attached).
    std::optional<SocketRecord> owner;
    Flow flow;  // TCP; the addresses and ports of both ends
};

struct FastPathCounters {
    uint64_t refused = 0;      // calls refused in the kernel
    uint64_t eventsLost = 0;   // refusals whose report did not fit (counted only)
    uint64_t trusted = 0;      // sockets given the trust mark
    uint64_t staleMarks = 0;   // trust marks taken back from sockets no longer trusted
    uint64_t listeners = 0;    // sockets given the listener mark at bind()
    uint64_t trafficLost = 0;  // connections made or closed whose report did not fit
};

struct FastPathOptions {
    // The cgroup v2 folder the hooks attach to; empty: the root of the
    // cgroup v2 hierarchy, found in the mount table.
    std::string cgroup;
    // The socket mark of trusted sockets; the queue rules let it through.
    uint32_t trustMark = 0x4f560002;
    // Sockets bound by trusted programs get listenerBase | generation (see
    // SetListenerMark); the generation takes the bits of listenerGenMask.
    // Every generation is the hooks' own mark, never a socket's own.
    uint32_t listenerBase = 0x4f570000;
    uint32_t listenerGenMask = 0xffff;
};

class KernelFastPath {
  public:
    virtual ~KernelFastPath() = default;

    // Loads and attaches the hooks. False with a reason when this machine
    // cannot (no BPF, no BTF, no cgroup v2, not allowed); nothing stays
    // attached then.
    virtual bool Start(const FastPathOptions& options, std::string* error) = 0;
    // Detaches the hooks: every call takes the queue path again.
    virtual void Stop() = 0;
    virtual bool running() const = 0;
    // The cgroup the hooks are attached to.
    virtual std::string cgroup() const = 0;

    // Replaces the verdicts by program file. A program not named takes the
    // queue path. False when the kernel did not take them all.
    virtual bool SetVerdicts(const std::map<ExeId, FastVerdict>& verdicts) = 0;
    virtual bool SetLevel(FastLevel level) = 0;
    // The mark that bind() gives a trusted program's socket from now on
    // (listenerBase | a generation); 0: none. Sockets bound earlier keep
    // theirs: the queue rules let through only the generation they were
    // told last, so they are told first.
    virtual bool SetListenerMark(uint32_t mark) = 0;
    // Local ports whose listeners, bound to them by number, never get the
    // mark: their flows are queued.
    virtual bool SetGuardedPorts(const std::set<uint16_t>& ports) = 0;

    // The process recorded for the socket with this cookie; nullopt when
    // the hooks have not seen it. Any thread.
    virtual std::optional<SocketRecord> FindSocket(uint64_t cookie) = 0;

    // Readable while refusals wait to be read.
    virtual int EventFd() const = 0;
    // Hands waiting refusals to `each`, at most a few hundred at a time
    // (the fd stays readable while more wait); returns how many.
    virtual std::size_t DrainRefusals(const std::function<void(const FastRefusal&)>& each) = 0;
    virtual FastPathCounters counters() = 0;

    // Readable while connections made or closed wait to be read.
    virtual int TrafficFd() const = 0;
    // Hands waiting ones to `each`, oldest first, at most a few hundred at
    // a time (the fd stays readable while more wait); returns how many.
    virtual std::size_t DrainTraffic(const std::function<void(const FastTraffic&)>& each) = 0;

    // --- program files -----------------------------------------------------
    // The regular file at `path` (a link is not followed); nullopt when
    // there is none.
    virtual std::optional<ExeId> FileIdentity(const std::string& path) = 0;
    // Watches these folders for files made, replaced, moved or removed;
    // folders no longer named stop being watched.
    virtual void WatchFolders(const std::set<std::string>& folders) = 0;
    // Readable when a watched folder changed.
    virtual int WatchFd() const = 0;
    // Reads what changed; true when anything did.
    virtual bool DrainWatch() = 0;
};

}  // namespace ov
