/*
 * Joins the socket, the requests and the views: a request the socket decodes is carried out by the
 * requests, its replies go back through the socket, and the views take the action left over. Log
 * lines reach the views from construction until destruction begins.
 */
#include "service/ControlServer.h"

#include <utility>

#include "service/Firewall.h"

namespace ov {

namespace {

ControlSocket::Options SocketOptions(const ControlServer::Options& o) {
    ControlSocket::Options s;
    s.socketPath = o.socketPath;
    s.adminGid = o.adminGid;
    s.maxPending = o.maxPending;
    s.limits = o.limits;
    s.clock = o.clock;
    return s;
}

}  // namespace

// Members are built in declaration order, so options_ is filled before the others read it; the
// parameter is already moved from.
ControlServer::ControlServer(Firewall& fw, Options options)
    : fw_(fw),
      options_(std::move(options)),
      requests_(fw, ControlRequests::Options{options_.adminGroup, options_.folderStat}),
      views_(fw, *this,
             WindowViews::Options{options_.onListWanted, [this] { return requests_.Level(); },
                                  options_.adminGroup}),
      socket_(SocketOptions(options_), *this, fw.Log()) {
    fw_.Log().AddListener(this);
}

// Unhooked first, so that nothing logged while connections close reaches the views.
ControlServer::~ControlServer() {
    fw_.Log().RemoveListener(this);
    socket_.Shutdown();
}

// In a cycle started by a request the socket is already serving, so ServeNow returns at once and
// no request nests inside another.
void ControlServer::Yield() {
    if (options_.onYield) options_.onYield();
    socket_.ServeNow();
}

void ControlServer::Opened(ControlSocket::Id id, const ControlPeer& peer) {
    views_.Opened(id, peer);
}

void ControlServer::Received(ControlSocket::Id id, const ControlPeer& peer,
                             const proto::Request& request) {
    try {
        const ControlOutcome outcome = requests_.Handle(peer, request);
        for (const proto::Event& e : outcome.replies) socket_.Send(id, e);
        views_.Carry(id, outcome.action);
        if (outcome.statusChanged) views_.StatusChanged();
        // Comes last, after the sender has its replies; a refused request never gets here.
        if (outcome.mayChangeRules && options_.onChange) options_.onChange(requests_.Level());
    } catch (...) {
        // A request that failed half-way changes nothing more; the
        // connection stays.
    }
}

void ControlServer::Closed(ControlSocket::Id id) { views_.Closed(id); }

}  // namespace ov
