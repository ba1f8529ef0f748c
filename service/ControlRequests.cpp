#include "service/ControlRequests.h"

#include <functional>
#include <optional>
#include <utility>

#include "platform/Platform.h"
#include "service/Firewall.h"
#include "store/RuleStore.h"

namespace ov {

namespace {

constexpr const char* kSiteRule =
    "Pravidlo tohoto programu nastavila správa počítače a zde ho nelze změnit.";
constexpr const char* kNoPath = "Chybí cesta k programu.";
constexpr const char* kUnknownRule = "Neznámé pravidlo.";
constexpr const char* kGone = "Program už neběží; pravidlo nebylo změněno.";

// Requests that only show or tell something: they change no rule and no level.
bool OnlyShows(const proto::Request& r) {
    return std::holds_alternative<proto::MainWindowShown>(r) ||
           std::holds_alternative<proto::GetRules>(r) ||
           std::holds_alternative<proto::GetState>(r) ||
           std::holds_alternative<proto::Subscribe>(r) || std::holds_alternative<proto::Tool>(r);
}

}  // namespace

SecurityLevel ControlRequests::Level() const { return fw_.Level(); }

const proto::Refused* ControlOutcome::Refusal() const {
    for (const proto::Event& e : replies)
        if (const auto* r = std::get_if<proto::Refused>(&e)) return r;
    return nullptr;
}

ControlRequests::ControlRequests(Firewall& fw, Options options)
    : fw_(fw), options_(std::move(options)) {}

std::string ControlRequests::AdminOnly() const {
    return "Tuto změnu smí provést jen správce firewallu: váš účet není členem skupiny " +
           options_.adminGroup + ".";
}

ControlOutcome ControlRequests::Handle(const ControlPeer& peer, const proto::Request& r) {
    ControlOutcome out;
    // A refusal names the request, so that the window that made it shows it.
    const std::string kind = proto::RequestKind(r);
    auto refuse = [&](const std::string& what) {
        out.replies.emplace_back(proto::Refused{what, kind});
    };
    auto allowed = [&] {
        if (!peer.admin) refuse(AdminOnly());
        return peer.admin;
    };
    std::visit(
        proto::Overloaded{
            [&](const proto::MainWindowShown& m) { out.action = control::MainWindow{m.visible}; },
            [&](const proto::ForceCycle&) {
                if (allowed()) fw_.RunMonitorCycle(true);
            },
            [&](const proto::SetLevel& m) {
                if (!allowed()) return;
                fw_.SetLevel(m.level);
                out.statusChanged = true;
            },
            [&](const proto::SetUnasked& m) {
                if (!allowed()) return;
                fw_.SetRefuseUnasked(m.refuse);
                out.statusChanged = true;
            },
            [&](const proto::RuleCommand& m) {
                if (!allowed()) return;
                if (m.path.empty()) return refuse(kNoPath);
                if (!rules::IsCode(m.code)) return refuse(kUnknownRule);
                if (fw_.Rules().IsSiteRule(m.path)) return refuse(kSiteRule);
                if (!fw_.RuleCommand(m.path, m.code, m.conn)) return refuse(kGone);
                // The window shows the change only now that it is made.
                out.replies.emplace_back(proto::RuleDone{m.path, m.code, m.conn});
            },
            [&](const proto::SetRule& m) {
                if (!allowed()) return;
                if (m.path.empty()) return refuse(kNoPath);
                if (fw_.Rules().IsSiteRule(m.path)) return refuse(kSiteRule);
                if (m.code.empty()) {
                    fw_.Rules().DeleteRule(m.path);
                } else if (rules::IsCode(m.code)) {
                    fw_.Rules().SetRule(m.path, m.code.c_str());
                } else {
                    refuse(kUnknownRule);
                }
            },
            [&](const proto::GetRules&) {
                // A plain user's window is shown the rules, never changes them
                // (every change is refused above); a rule names a program
                // anywhere on the machine, another user's private folders
                // included, so it is shown only where he could list it himself.
                std::optional<ReachableBy> user;
                if (!peer.admin)
                    user.emplace(
                        peer.uid, peer.groups,
                        options_.folderStat ? options_.folderStat : FolderStat(LocalFolderStat));
                proto::Rules rows;
                // Only the rules he may see are described, and none through a
                // link: he may have planted one at a rule's path.
                std::function<bool(const std::string&)> shown;
                if (user) shown = [&user](const std::string& path) { return user->Listed(path); };
                for (auto& info : fw_.RuleList(shown, !user)) {
                    rows.rows.push_back(
                        proto::RuleRow{info.path, info.code, info.name, info.version, info.site});
                }
                out.replies.emplace_back(std::move(rows));
            },
            [&](const proto::Answer& m) {
                // The box "remember" stores a rule for every user of the
                // program, which only an administrator may do.
                out.action = control::Answer{m.id, m.answer, m.save && peer.admin, peer.admin};
            },
            [&](const proto::ClearLog& m) {
                if (allowed()) fw_.ClearTodaysLog(m.security);
            },
            [&](const proto::GetState&) { out.action = control::State{}; },
            [&](const proto::Subscribe&) { out.action = control::Subscribe{}; },
            [&](const proto::Tool&) { out.action = control::Tool{}; },
            [&](const proto::Protect& m) {
                // A window may keep the processes that show it from being
                // frozen; another user's process only an administrator names.
                if (m.pid <= 1) return;
                const auto uid = fw_.Os().ProcessUid(m.pid);
                if (!uid) return;
                if (*uid != peer.uid && !allowed()) return;
                fw_.ProtectPid(m.pid);
            },
        },
        r);
    out.mayChangeRules = !OnlyShows(r) && out.Refusal() == nullptr;
    return out;
}

}  // namespace ov
