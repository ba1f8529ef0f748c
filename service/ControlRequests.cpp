// What a window or tool asks of the service over the control socket: each
// request carried out when its sender may ask for it, or refused with a
// reason that names the request.
#include <string>
#include <variant>

#include "platform/Platform.h"
#include "service/ControlServer.h"
#include "service/Firewall.h"
#include "store/RuleStore.h"

namespace ov {

bool ControlServer::Refuse(Peer& p, const std::string& request, const std::string& what) {
    Send(p, proto::Refused{what, request});
    return false;
}

void ControlServer::Handle(Peer& p, const proto::Request& r) {
    const std::string kind = proto::RequestKind(r);
    const std::string kAdminOnly =
        "Tuto změnu smí provést jen správce firewallu: váš účet není členem skupiny " +
        options_.adminGroup + ".";
    // A refusal names the request, so that the window that made it shows it.
    auto refuse = [&](Peer& to, const std::string& what) { return Refuse(to, kind, what); };
    constexpr const char* kSiteRule =
        "Pravidlo tohoto programu nastavila správa počítače a zde ho nelze změnit.";
    std::visit(proto::Overloaded{
                   [&](const proto::MainWindowShown& m) {
                       const bool was = p.mainVisible;
                       p.mainVisible = m.visible;
                       if (!m.visible || was) return;
                       // The window lists what is open now: the last list
                       // when it still is, else that of a cycle run for it.
                       if (listCurrent_) {
                           SendList(p);
                       } else if (options_.onListWanted) {
                           options_.onListWanted();
                       } else {
                           fw_.RunMonitorCycle(true);
                       }
                   },
                   [&](const proto::ForceCycle&) {
                       if (!p.admin) return void(refuse(p, kAdminOnly));
                       fw_.RunMonitorCycle(true);
                   },
                   [&](const proto::SetLevel& m) {
                       if (!p.admin) return void(refuse(p, kAdminOnly));
                       fw_.SetLevel(m.level);
                       for (Peer& q : peers_) SendStatus(q);
                   },
                   [&](const proto::SetUnasked& m) {
                       if (!p.admin) return void(refuse(p, kAdminOnly));
                       fw_.SetRefuseUnasked(m.refuse);
                       for (Peer& q : peers_) SendStatus(q);
                   },
                   [&](const proto::RuleCommand& m) {
                       if (!p.admin) return void(refuse(p, kAdminOnly));
                       if (fw_.Rules().IsSiteRule(m.path)) return void(refuse(p, kSiteRule));
                       if (!fw_.RuleCommand(m.path, m.code, m.conn))
                           return void(refuse(p, "Program už neběží; pravidlo nebylo změněno."));
                       // The window shows the change only now that it is made.
                       Send(p, proto::RuleDone{m.path, m.code, m.conn});
                   },
                   [&](const proto::SetRule& m) {
                       if (!p.admin) return void(refuse(p, kAdminOnly));
                       if (m.path.empty()) return void(refuse(p, "Chybí cesta k programu."));
                       if (fw_.Rules().IsSiteRule(m.path)) return void(refuse(p, kSiteRule));
                       if (m.code.empty()) {
                           fw_.Rules().DeleteRule(m.path);
                       } else if (rules::IsCode(m.code)) {
                           fw_.Rules().SetRule(m.path, m.code.c_str());
                       } else {
                           refuse(p, "Neznámé pravidlo.");
                       }
                   },
                   [&](const proto::GetRules&) {
                       if (!p.admin) {
                           Send(p, proto::Rules{});
                           return void(refuse(p, kAdminOnly));
                       }
                       proto::Rules rows;
                       for (auto& info : fw_.RuleList())
                           rows.rows.push_back(proto::RuleRow{info.path, info.code, info.name,
                                                              info.version, info.site});
                       Send(p, rows);
                   },
                   [&](const proto::Answer& m) {
                       // Only a question put to this window can be answered through it.
                       auto it = p.questions.find(m.id);
                       if (it == p.questions.end()) return;
                       const ConsentRequest request = it->second;
                       p.questions.erase(it);
                       // The box "remember" stores a rule for every user of the
                       // program, which only an administrator may do.
                       fw_.AnswerConsent(request, m.answer, m.save && p.admin, p.admin);
                       AnnounceAnswer(request, m.answer);
                   },
                   [&](const proto::ClearLog& m) {
                       if (!p.admin) return void(refuse(p, kAdminOnly));
                       fw_.ClearTodaysLog(m.security);
                   },
                   [&](const proto::GetState&) { Send(p, StateFor(p)); },
                   [&](const proto::Subscribe&) { p.subscribed = true; },
                   [&](const proto::Tool&) {
                       if (p.tool) return;
                       p.tool = true;
                       // A question put to it before it said so goes to a
                       // window, or counts as closed when there is none.
                       const std::map<uint64_t, ConsentRequest> open = std::move(p.questions);
                       p.questions.clear();
                       for (const auto& [id, request] : open) {
                           if (!ShowConsentPrompt(request)) {
                               fw_.AnswerConsent(request, ConsentAnswer::Closed, false);
                               AnnounceAnswer(request, ConsentAnswer::Closed);
                           }
                       }
                   },
                   [&](const proto::Protect& m) {
                       // A window may keep the processes that show it from being
                       // frozen; another user's process only an administrator names.
                       if (m.pid <= 1) return;
                       const auto uid = fw_.Os().ProcessUid(m.pid);
                       if (!uid) return;
                       if (*uid != p.uid && !p.admin) return void(refuse(p, kAdminOnly));
                       fw_.ProtectPid(m.pid);
                   },
               },
               r);
}

}  // namespace ov
