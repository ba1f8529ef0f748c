// The guard against connections on local ports used by remote-control intruders.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Connection.h"
#include "core/Types.h"

namespace ov {

class cINI;
class Logs;
class Blocker;

class ListeningPortGuard {
  public:
    ListeningPortGuard(cINI& guardIni, Logs& logs, Blocker& blocker);

    // The opener of the warning window, told the process that took the connection.
    using AlertSink = std::function<void(const std::string& text, int32_t pid)>;
    void SetAlertSink(AlertSink showAlert);

    // Trusted host first, empty port, pairs already examined, the HACKERS
    // lookup, the "Moderate" line, the cut, then the warning window.
    // A listing's row, named by its texts.
    void CheckListeningPort(const std::string& localPort, const ConnectionEntry& e);
    // A connection, named by its ends as the log lines write them, and cut
    // as the socket it is.
    void CheckListeningPort(const Connection& c);
    bool IsTrustedHost(const std::string& address);
    // The ports Guard.dat names as dangerous (HACKERS), as numbers; keys
    // that are no port are left out.
    static std::set<uint16_t> GuardedPorts(cINI& guardIni);

    static std::string SecurityText(const std::string& localPort, const std::string& remote,
                                    const std::string& description);
    static std::string AlertText(const std::string& localPort, const std::string& remote,
                                 const std::string& description);

    // A pair is remembered while a connection of it is open (dangerous or
    // not: Guard.dat is asked once). Once it is closed (a listing lacks it,
    // or one of its connections was reported closed), a harmless pair is
    // forgotten, and a dangerous one is kept until kClosedPairsKept other
    // dangerous pairs have closed since: an intruder retrying at once is not
    // warned about again, busy harmless ports cannot push it out, and what
    // is remembered stays bounded by what is open.
    static constexpr std::size_t kClosedPairsKept = 1024;
    // A whole listing: pairs it lacks are closed, pairs it has are open.
    void ForgetClosed(const std::vector<ConnectionEntry>& open);
    void ForgetClosed(const std::vector<Connection>& open);
    // One connection is closed: its pair counts as closed until a listing
    // or a new connection shows it open again.
    void ForgetConnection(const Connection& c);

    std::size_t CheckedPairCount() const { return checkedPortPeers_.size(); }

  private:
    cINI& ini_;
    Logs& logs_;
    Blocker& blocker_;
    AlertSink showAlert_;

    // The lookup shared by both forms of a connection: the warning's text
    // (after the "Moderate" line) when the pair is new and the port dangerous.
    std::optional<std::string> Examine(const std::string& localPort, const std::string& remote);
    using Pair = std::pair<std::string, std::string>;  // lowercased
    void MarkClosed(const Pair& pair);
    // The closed dangerous pairs, oldest close first.
    std::list<Pair> closedOrder_;
    struct Examined {
        bool dangerous = false;
        // Its place in closedOrder_ while it is closed and dangerous.
        std::optional<std::list<Pair>::iterator> closed;
    };
    // Every pair examined and remembered.
    std::map<Pair, Examined> checkedPortPeers_;
    // A pair seen open: it leaves the closed ones.
    void MarkOpen(Examined& examined);
};

}  // namespace ov
