#include "service/FastPathFeeder.h"

#include "core/Connection.h"
#include "core/ProcessDirectory.h"
#include "enforce/Blocker.h"
#include "enforce/Guard.h"
#include "service/Firewall.h"
#include "store/RuleStore.h"

namespace ov {

namespace {
std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}
}  // namespace

FastPathFeeder::FastPathFeeder(Firewall& fw, KernelFastPath& fastPath) : fw_(fw), fp_(fastPath) {}

bool FastPathFeeder::Refresh() {
    std::map<ExeId, FastVerdict> verdicts;
    std::map<ExeId, std::string> pathOf;
    std::map<std::string, FastVerdict> byPath;
    std::set<std::string> folders;
    for (const auto& [path, code] : fw_.Rules().Rules()) {
        FastVerdict v;
        switch (ParseRule(code)) {
            case ProgramRule::Trust:
                v = FastVerdict::Trust;
                break;
            case ProgramRule::Block:
                v = FastVerdict::Block;
                break;
            case ProgramRule::Terminate:
                v = FastVerdict::Terminate;
                break;
            case ProgramRule::Ask:
            case ProgramRule::Unknown:
                continue;  // the queue path
        }
        // Only a real path: the keys of deleted programs and of programs in
        // other mount namespaces name no file here.
        if (path.empty() || path[0] != '/') continue;
        const std::string folder = FolderOf(path);
        if (!folder.empty()) folders.insert(folder);
        const auto id = fp_.FileIdentity(path);
        if (!id) continue;
        // Two paths of one file (hard links) with different rules: the
        // stricter one.
        auto [it, fresh] = verdicts.emplace(*id, v);
        if (!fresh && v > it->second) it->second = v;
        pathOf.emplace(*id, path);
        byPath[path] = v;
    }
    fp_.WatchFolders(folders);
    // The dangerous ports: their listeners stay on the queue path, where
    // the guard sees their connections.
    bool ok = fp_.SetGuardedPorts(ListeningPortGuard::GuardedPorts(fw_.GuardIni()));
    pathOf_ = std::move(pathOf);
    byPath_ = std::move(byPath);
    // The new verdicts first: a program no longer trusted binds unmarked
    // from now on; then its listeners bound before lose their pass.
    ok = fp_.SetVerdicts(verdicts) && ok;
    std::set<ExeId> trusted;
    for (const auto& [exe, v] : verdicts)
        if (v == FastVerdict::Trust) trusted.insert(exe);
    bool taken = false;
    for (const ExeId& exe : trusted_) taken = taken || trusted.count(exe) == 0;
    trusted_ = std::move(trusted);
    if (taken && level_ == SecurityLevel::Normal) TrustTaken();
    return ok;
}

bool FastPathFeeder::SetLevel(SecurityLevel level) {
    bool ok = false;
    switch (level) {
        case SecurityLevel::AllowAll:
            ok = fp_.SetLevel(FastLevel::AllowAll);
            break;
        case SecurityLevel::BlockAll:
            ok = fp_.SetLevel(FastLevel::BlockAll);
            break;
        case SecurityLevel::Normal:
            ok = fp_.SetLevel(FastLevel::Normal);
            break;
    }
    // Allow-all trusted every program; Block-all trusts none.
    const bool taken =
        (level_ == SecurityLevel::AllowAll && level != SecurityLevel::AllowAll) ||
        (level_ == SecurityLevel::Normal && level == SecurityLevel::BlockAll && !trusted_.empty());
    level_ = level;
    if (taken) TrustTaken();
    return ok;
}

bool FastPathFeeder::UseListenerRules(KernelRuleSet& rules, uint32_t base, uint32_t genMask,
                                      uint32_t first, std::function<bool(uint32_t)> remember) {
    rules_ = &rules;
    base_ = base & ~genMask;
    genMask_ = genMask;
    remember_ = std::move(remember);
    generation_ = 0;
    if (first == 0 || first > genMask || !fp_.SetListenerMark(base_ | first)) {
        fp_.SetListenerMark(0);
        return false;
    }
    generation_ = first;
    return true;
}

void FastPathFeeder::TrustTaken() {
    if (generation_ == 0 || !rules_) return;
    const uint32_t next = generation_ + 1;
    if (next > genMask_) {
        StopListeners("vyčerpány generace značky");
        return;
    }
    // Remembered, for a restart; then the rules: from here on only the new
    // generation passes, which no socket bears yet; then the hooks give it.
    if (remember_ && !remember_(next)) {
        StopListeners("nelze uložit novou značku");
        return;
    }
    std::string error;
    if (!rules_->SetListenerMark(base_ | next, &error)) {
        StopListeners(error);
        return;
    }
    generation_ = next;
    if (!fp_.SetListenerMark(base_ | next)) StopListeners("jádro nepřijalo novou značku");
}

void FastPathFeeder::StopListeners(const std::string& why) {
    // Generation 0, which no socket is given, is the rules' "none".
    std::string error;
    const bool removed = rules_->SetListenerMark(base_, &error);
    fp_.SetListenerMark(0);
    generation_ = 0;
    std::string text = "Příchozí spojení důvěryhodných programů už nemohou obejít bránu (" + why +
                       "); o každém rozhoduje brána.";
    if (!removed)
        text += " Pravidlo, které je propouštělo, však nelze odstranit (" + error +
                "): programy, které začaly naslouchat jako důvěryhodné, je přijímají bez brány.";
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    fw_.Log().WriteSecurityLog("Warning", text);
}

ConnectionEntry FastPathFeeder::EntryOf(const FastRefusal& r) {
    ConnectionEntry e;
    if (auto it = pathOf_.find(r.exe); it != pathOf_.end()) {
        e.ExePath = it->second;
    } else if (r.pid > 0) {
        // Refused for the socket's creator, or under the level: the
        // caller's own file, as the list names it.
        if (auto path = fw_.Os().ExePath(r.pid))
            e.ExePath = ProgramKey(std::move(*path), fw_.Os().SharesMountNamespace(r.pid));
    }
    e.ProcessId = r.pid;
    e.StartTime = r.startTime;
    e.RemoteAddress = AddressText(r.family, r.remoteAddr);
    e.RemotePort = std::to_string(r.remotePort);
    return e;
}

void FastPathFeeder::OnRefusals() {
    // Programs under rule Terminate that tried: every process of each ends,
    // not only the caller (a fork shares the socket, or makes its own).
    std::set<std::string> terminate;
    fp_.DrainRefusals([this, &terminate](const FastRefusal& r) {
        ++refusals_;
        const ConnectionEntry e = EntryOf(r);
        if (r.terminate && r.pid > 0) {
            ConnectionIdentity id;
            id.ProcessId = r.pid;
            id.StartTime = r.startTime;
            fw_.TerminateProgram(id);
            if (!e.ExePath.empty()) terminate.insert(e.ExePath);
        }
        auto [it, first] = recent_.try_emplace(e.ExePath);
        if (first) {
            fw_.Log().WriteTrafficLog("Blocked", Blocker::BlockedText(e, true), FieldsOf(e, "out"));
            return;
        }
        ++it->second.more;
        it->second.last = e;
    });
    if (terminate.empty()) return;
    Platform& os = fw_.Os();
    for (int pid : os.ListProcesses()) {
        const auto path = os.ExePath(pid);
        if (!path) continue;
        if (terminate.count(ProgramKey(*path, os.SharesMountNamespace(pid))) == 0) continue;
        const auto start = os.StartTime(pid);
        if (!start) continue;
        ConnectionIdentity id;
        id.ProcessId = pid;
        id.StartTime = *start;
        fw_.TerminateProgram(id);
    }
}

void FastPathFeeder::Tick() {
    for (auto it = recent_.begin(); it != recent_.end();) {
        Recent& r = it->second;
        if (--r.ticksLeft > 0) {
            ++it;
            continue;
        }
        if (r.more == 0) {
            it = recent_.erase(it);
            continue;
        }
        fw_.Log().WriteTrafficLog(
            "Blocked",
            it->first + " Dalších " + std::to_string(r.more) +
                " pokusů o spojení bylo zablokováno. Naposledy byl vzdálený počítač " +
                r.last.RemoteAddress + " na portu " + r.last.RemotePort + ".",
            FieldsOf(r.last, "out"));
        r.more = 0;
        r.ticksLeft = kSummaryTicks;
        ++it;
    }
    // Once a second, and when the last summary is done: the loop stops
    // ticking then, and what the kernel could only count is not left unsaid.
    if (++ticks_ % kSummaryTicks != 0 && !recent_.empty()) return;
    const uint64_t lost = fp_.counters().eventsLost;
    if (lost > lostReported_) {
        fw_.Log().WriteSecurityLog(
            "Warning", "Jádro zablokovalo dalších " + std::to_string(lost - lostReported_) +
                           " pokusů o spojení, které nebylo možné zapsat jednotlivě.");
        lostReported_ = lost;
    }
}

}  // namespace ov
