// What a window or tool asks of the service, and what comes of it: each
// request carried out when its sender may ask for it, or refused with a
// reason that names the request. Knows nothing of sockets: it is given who
// sent the request (as the connection's credentials say) and the request,
// so that the windows' tests meet the same refusals as the service.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/Types.h"
#include "protocol/Messages.h"
#include "service/ReachableBy.h"

namespace ov {

class Firewall;

// Who is at the other end of a control connection.
struct ControlPeer {
    uint32_t uid = 0;
    bool admin = false;  // root or a member of the administrators' group
    // The primary group and the supplementary ones when it connected.
    std::vector<uint32_t> groups;
};

// What is left to do for the sender once a request is allowed, by whoever
// keeps what each window is shown.
namespace control {
struct Nothing {};
// The sender's main window was shown or hidden.
struct MainWindow {
    bool visible = false;
};
// An answer to the question `id`, if that question was put to the sender:
// carried out as Firewall::AnswerConsent(question, answer, save, everyUser).
struct Answer {
    uint64_t id = 0;
    ConsentAnswer answer = ConsentAnswer::Closed;
    bool save = false;       // the rule is kept for every user of the program
    bool everyUser = false;  // decides for every user's processes of the program
};
// The service's state, as far as the sender may see it.
struct State {};
// From now on the sender is told of activity.
struct Subscribe {};
// The sender is the command-line tool, not a window.
struct Tool {};
}  // namespace control
using ControlAction = std::variant<control::Nothing, control::MainWindow, control::Answer,
                                   control::State, control::Subscribe, control::Tool>;

struct ControlOutcome {
    // Sent back to the sender, in order: what it asked for, or why not.
    std::vector<proto::Event> replies;
    ControlAction action;
    // Every window's status is out of date (the level or what happens to
    // unknown programs with nobody to ask changed).
    bool statusChanged = false;
    // The request may have changed the rules or the level: the gate and the
    // open connections are to be judged again.
    bool mayChangeRules = false;

    // The refusal among the replies, if the request was refused.
    const proto::Refused* Refusal() const;
};

class ControlRequests {
  public:
    struct Options {
        // The administrators' group by name, for the refusals.
        std::string adminGroup = "orvanta";
        // How folders are looked at for the rules a plain user may see
        // (the machine's when unset).
        FolderStat folderStat;
    };

    ControlRequests(Firewall& fw, Options options);

    // Carries out `request` of `peer` as far as it is the firewall's to do,
    // and says what is left and what the sender is told. May throw: what
    // failed half-way changes nothing more.
    ControlOutcome Handle(const ControlPeer& peer, const proto::Request& request);

    // The security level in force.
    SecurityLevel Level() const;

    // The refusal of a change only an administrator may make.
    std::string AdminOnly() const;

  private:
    Firewall& fw_;
    Options options_;
};

}  // namespace ov
