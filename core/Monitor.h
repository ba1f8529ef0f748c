// The monitor cycle: every 100 ms tick asks whether the TCP table changed;
// on a change (or when forced) the listing is captured, parsed and
// attributed, and every connection is counted and dealt with by the security
// level or its program's rule; a connection's traffic line is written once,
// when it is first seen. Where the kernel reports connections as they are
// made and closed, those reports keep the lines and the counters instead,
// and the listing is needed only when the rules change or a window shows
// the list.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/Connection.h"
#include "core/HostNames.h"
#include "core/MonitorView.h"
#include "core/ProgramNamer.h"
#include "core/TcpTable.h"
#include "core/Types.h"
#include "platform/Platform.h"
#include "store/RuleStore.h"

namespace ov {

class cINI;
class FileInfoCache;
class Logs;

// The actions the cycle takes on connections. The owner wires them to the
// real blocker, consent prompt, terminator and port guard; tests record them.
class Enforcement {
  public:
    virtual ~Enforcement() = default;
    // A connection reaching a port this machine listens on.
    virtual void CheckListeningPort(const Connection& c) = 0;
    virtual void BlockConnection(const Connection& c) = 0;
    virtual void PromptForConsent(const Connection& c, int32_t index, bool incoming) = 0;
    virtual void TerminateProgram(int32_t pid, uint64_t startTime) = 0;
    // After a whole listing: the guard learns what is no longer open.
    virtual void ForgetClosedPorts(const std::vector<Connection>& open) { (void)open; }
    // A connection reaching a listening port (checked before) is closed.
    virtual void ForgetClosedPort(const Connection& c) { (void)c; }
};

class Monitor {
  public:
    // The list names programs through fileInfo.
    Monitor(std::string programFolder, Platform& os, cINI& rulesIni, Logs& logs,
            Enforcement& enforcement, FileInfoCache& fileInfo);

    // Names programs in the list; the file's version resources when unset.
    void SetNamer(ProgramNamer* namer) { namer_ = namer; }
    // Names the remote ends in the list; none when unset.
    void SetHostNamer(HostNamer* hosts) { hosts_ = hosts; }

    // A null view counts as a hidden main window at the Normal level; a null
    // loop yields nothing.
    void AttachView(MonitorView* view, EventLoop* loop);

    // Never nests: a call made during a yield of the running cycle is
    // remembered, and one more cycle runs right after the running one ends
    // (forced when any of the remembered calls was forced).
    void RunMonitorCycle(bool force);

    // A TCP connection the kernel reported established, by the process that
    // connected (or that listens, for one accepted): its traffic line is
    // written and it is counted, once, as a cycle does on first listing it,
    // and one reaching a listening port goes by the port guard. The rules
    // were carried out before its first packet, by the kernel's hooks or
    // the gate. False when the process is gone or is another one now: only
    // a listing can name it.
    // `exeDev`/`exeIno`: the program file the kernel saw it run (0: not
    // known); a process met again with the same file is named without
    // reading its /proc folder again.
    bool Opened(const Flow& flow, uint64_t cookie, uint32_t uid, int pid, uint64_t startTime,
                uint64_t exeDev = 0, uint64_t exeIno = 0);
    // A connection accepted by a listener the kernel's hooks did not see
    // made (one opened before they ran): named by the process that took
    // the last connection into the same port, as listed or reported, while
    // that process runs. False when none is known.
    bool Accepted(const Flow& flow, uint64_t cookie);
    // A connection reported by Opened is closed: counted off and forgotten,
    // so that its ends met again are a new connection.
    void Closed(uint64_t cookie);

    // Incoming when the local port equals the remote port (of a transport
    // with ports), or when the machine listens on the local port.
    bool IsIncoming(const Connection& c) const;

    // The tray picture for how the three counters moved; 0 leaves it as it is.
    static int TrayImage(const Counters& c);

    // The last listing's connections, each with the one process its row named.
    const std::vector<Connection>& Connections() const { return connections_; }
    const Counters& Count() const { return counters_; }
    TcpTable& Table() { return table_; }
    // The rule store the cycle reads (through which the site's rules reach it).
    RuleStore& Rules() { return rules_; }
    bool Running() const { return running_; }
    // Whether the last listing saw everything: the listing tool ran and its
    // output was neither cut at its size nor at its time limit.
    bool LastListingWhole() const { return lastListingWhole_; }

  private:
    void RunOnce(bool force);
    void WriteTrafficLine(const ConnectionEntry& e, bool incoming);
    // Shows how the counters moved, and lets the picture rest after a while.
    void ShowCounters();
    void Dispatch(std::size_t n);
    void RefreshList(std::size_t n);
    SecurityLevel Level();
    void Yield();

    std::string programFolder_;
    Platform& os_;
    cINI& rulesIni_;
    RuleStore rules_;
    Logs& logs_;
    Enforcement& enforcement_;
    FileInfoCache& fileInfo_;
    ProgramNamer* namer_ = nullptr;
    HostNamer* hosts_ = nullptr;
    MonitorView* view_ = nullptr;
    EventLoop* loop_ = nullptr;

    TcpTable table_;
    std::vector<Connection> connections_;
    Counters counters_;
    // Connections whose traffic line is written: each gets one when it is
    // first seen, and leaves the set when it is no longer listed.
    std::unordered_set<std::string> logged_;
    // Connections reported by the kernel and not yet closed, by cookie.
    struct Reported {
        std::string key;
        Connection connection;
        bool incoming = false;
        int unlisted = 0;  // full listings in a row that left it out
    };
    static constexpr int kUnlistedLimit = 3;
    std::unordered_map<uint64_t, Reported> reported_;
    // Programs of the processes reports named, by pid: the same process
    // (its start time) running the same file has the same program.
    struct Named {
        uint64_t startTime = 0, exeDev = 0, exeIno = 0;
        std::string program;
    };
    std::unordered_map<int, Named> named_;
    static constexpr std::size_t kNamedLimit = 4096;
    // The process that took the last connection into each listening end
    // (address and port).
    std::unordered_map<std::string, ConnectionHolder> acceptedBy_;
    bool lastListingWhole_ = false;

    bool running_ = false;
    bool pending_ = false;
    bool pendingForce_ = false;
};

}  // namespace ov
