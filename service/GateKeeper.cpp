#include "service/GateKeeper.h"

#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/Policy.h"
#include "enforce/Blocker.h"
#include "service/Firewall.h"
#include "store/Ini.h"
#include "store/Log.h"
#include "store/RuleStore.h"

namespace ov {

GateKeeper::GateKeeper(Firewall& fw)
    : fw_(fw),
      eventFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      nudgeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      selfPid_(static_cast<int>(::getpid())) {
    RulesChanged();
    fw_.Book().SetRelease(this);
}

GateKeeper::~GateKeeper() {
    fw_.Book().DropRelease(this);
    if (eventFd_ >= 0) ::close(eventFd_);
    if (nudgeFd_ >= 0) ::close(nudgeFd_);
}

namespace {
// The program of each holder when known for every one, else the first's.
const std::string& ProgramOfHolder(const GateOwner& owner, std::size_t i) {
    return owner.programs.size() == owner.pids.size() ? owner.programs[i] : owner.exePath;
}
}  // namespace

Connection GateKeeper::ConnectionOf(const Flow& flow, const GateOwner& owner, std::size_t decider) {
    Connection c;
    c.flow = flow;
    c.cookie = owner.cookie;
    c.uid = owner.uid;
    c.holders.reserve(owner.pids.size());
    for (std::size_t i = 0; i < owner.pids.size(); ++i) {
        c.holders.push_back(ConnectionHolder{owner.pids[i],
                                             i < owner.startTimes.size() ? owner.startTimes[i] : 0,
                                             ProgramOfHolder(owner, i)});
    }
    c.decider = decider;
    return c;
}

GateKeeper::HoldLimits GateKeeper::HoldLimitsFor(uint32_t queueLength) {
    // Each held flow may keep a few packets waiting (the gate's bound per
    // hold); all held flows together stay within half the queue.
    HoldLimits l;
    l.total = std::max<uint32_t>(1, queueLength / 8);
    l.perUser = std::max<uint32_t>(1, queueLength / 16);
    l.perProgram = std::max<uint32_t>(1, queueLength / 64);
    return l;
}

GateDecision GateKeeper::Decide(const Flow& flow, const GateOwner& owner, uint64_t holdId) {
    // Whatever the verdict, a new TCP socket is in the table (a refused one
    // until its program closes it). The listing shows TCP only.
    if (flow.protocol == IPPROTO_TCP) TableChanged();
    auto programOf = [&](std::size_t i) -> const std::string& { return ProgramOfHolder(owner, i); };
    // The service's own connections are never held up by itself; a socket
    // it shares with others is judged by the others.
    std::vector<std::size_t> others;
    for (std::size_t i = 0; i < owner.pids.size(); ++i)
        if (owner.pids[i] != selfPid_) others.push_back(i);
    if (others.empty()) return GateDecision::Accept;

    Work w;
    w.holdId = holdId;
    ProgramRule rule = ProgramRule::Ask;
    std::size_t decider = others.front();
    {
        std::lock_guard<std::mutex> lock(rulesLock_);
        int strictest = -1;
        for (std::size_t i : others) {
            ProgramRule r = ProgramRule::Ask;
            if (rules_) {
                auto it = rules_->find(programOf(i));
                if (it != rules_->end()) r = it->second;
            }
            if (Strictness(r) > strictest) {
                strictest = Strictness(r);
                rule = r;
                decider = i;
            }
        }
    }
    for (std::size_t i : others)
        if (programOf(i) == programOf(decider)) w.members.push_back(i);
    const Verdict verdict = Judge(fw_.Level(), rule);
    if (verdict == Verdict::Accept) return GateDecision::Accept;
    // Built once, here, and carried as it is to the log, the kills and the
    // question's record.
    w.conn = ConnectionOf(flow, owner, decider);
    switch (verdict) {
        case Verdict::Accept:
            return GateDecision::Accept;
        case Verdict::Refuse:
            w.kind = Work::Blocked;
            Push(std::move(w));
            return GateDecision::Refuse;
        case Verdict::Terminate:
            w.kind = Work::Terminate;
            Push(std::move(w));
            return GateDecision::Refuse;
        case Verdict::Ask:
            break;
    }
    // A lookup through one of the machine's resolvers is the first step of
    // a connection, not one of its own: it passes, and the question comes
    // with the connection, named. A blocked program's lookups were refused above.
    if (resolvers_ && resolvers_->IsLookup(flow)) return GateDecision::Accept;
    // Held until answered, within the bounds: one program's or one user's
    // flood never fills the queue that every other program needs.
    const ProgramOf counted{programOf(decider), owner.uid};
    {
        std::lock_guard<std::mutex> lock(countLock_);
        uint32_t& mine = heldPerProgram_[counted];
        uint32_t& users = heldPerUser_[owner.uid];
        if (mine >= limits_.perProgram || users >= limits_.perUser || heldTotal_ >= limits_.total) {
            if (mine == 0) heldPerProgram_.erase(counted);
            if (users == 0) heldPerUser_.erase(owner.uid);
            ++drops_[counted];
            Nudge();
            return GateDecision::Drop;
        }
        ++mine;
        ++users;
        ++heldTotal_;
    }
    w.kind = Work::Ask;
    Push(std::move(w));
    return GateDecision::Hold;
}

void GateKeeper::ReleaseHeld(const HeldFlow& flow, bool accept) {
    Release(flow.holdId, accept, {flow.conn.Program(), flow.conn.uid});
}

void GateKeeper::Release(uint64_t holdId, bool accept, const ProgramOf& counted) {
    if (gate_) gate_->Release(holdId, accept);
    TableChanged();
    std::lock_guard<std::mutex> lock(countLock_);
    if (heldTotal_ > 0) --heldTotal_;
    if (auto it = heldPerProgram_.find(counted); it != heldPerProgram_.end() && --it->second == 0)
        heldPerProgram_.erase(it);
    if (auto it = heldPerUser_.find(counted.second); it != heldPerUser_.end() && --it->second == 0)
        heldPerUser_.erase(it);
}

void GateKeeper::QueueDropped(uint64_t packets) {
    queueDrops_.fetch_add(packets, std::memory_order_relaxed);
    Nudge();
}

void GateKeeper::QueueTrouble(const GateQueueTrouble& trouble) {
    {
        std::lock_guard<std::mutex> lock(countLock_);
        troubles_.push_back(QueueTroubleText(trouble));
        if (trouble.kind == GateQueueTrouble::GaveUp && gateFailure_.empty()) {
            gateFailure_ = "frontu " + std::to_string(trouble.queueNum) + " nelze číst";
        }
    }
    Nudge();
}

std::string GateKeeper::QueueTroubleText(const GateQueueTrouble& t) {
    const std::string queue = "Frontu " + std::to_string(t.queueNum) + " brány firewallu ";
    const std::string error = t.error != 0 ? std::strerror(t.error) : std::string("bez kódu chyby");
    switch (t.kind) {
        case GateQueueTrouble::Failed:
            return queue + "nelze číst (" + error + "); otevírá se znovu.";
        case GateQueueTrouble::Reopened:
            return queue + "se podařilo znovu otevřít; pakety, které v ní čekaly (" +
                   std::to_string(t.lostPackets) +
                   " z čekajících spojení), se ztratily a odesílatelé je mohou zkusit znovu.";
        case GateQueueTrouble::GaveUp:
            break;
    }
    return queue + "nelze znovu otevřít (" + (t.reason.empty() ? error : t.reason) + ").";
}

std::string GateKeeper::GateFailure() {
    std::lock_guard<std::mutex> lock(countLock_);
    return gateFailure_;
}

void GateKeeper::Nudge() {
    if (nudged_.exchange(true)) return;
    const uint64_t one = 1;
    (void)!::write(nudgeFd_, &one, sizeof one);
}

void GateKeeper::TakeNudge() {
    // Cleared before the read: a nudge after it wakes the loop again.
    nudged_.store(false);
    uint64_t count = 0;
    (void)!::read(nudgeFd_, &count, sizeof count);
}

void GateKeeper::FlushDrops() {
    std::map<ProgramOf, uint64_t> drops;
    {
        std::lock_guard<std::mutex> lock(countLock_);
        drops.swap(drops_);
    }
    for (const auto& [program, count] : drops) {
        fw_.Log().WriteSecurityLog(
            "Warning", "Aplikace \"" + program.first + "\" uživatele " +
                           std::to_string(program.second) +
                           " čeká na odpověď a další její nová spojení byla zahozena (" +
                           std::to_string(count) + "); odesílatel je může zkusit znovu.");
    }
    if (const uint64_t full = queueDrops_.exchange(0, std::memory_order_relaxed); full != 0) {
        fw_.Log().WriteSecurityLog("Warning", QueueDropsText(full));
    }
    std::vector<std::string> troubles;
    {
        std::lock_guard<std::mutex> lock(countLock_);
        troubles.swap(troubles_);
    }
    for (const std::string& line : troubles) fw_.Log().WriteSecurityLog("Warning", line);
}

void GateKeeper::Push(Work w) {
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        queue_.push_back(std::move(w));
    }
    const uint64_t one = 1;
    (void)!::write(eventFd_, &one, sizeof one);
}

void GateKeeper::Drain() {
    if (draining_) return;
    draining_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{draining_};
    uint64_t count = 0;
    (void)!::read(eventFd_, &count, sizeof count);
    std::deque<Work> work;
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        work.swap(queue_);
    }
    for (const Work& w : work) {
        try {
            switch (w.kind) {
                case Work::Blocked: {
                    // Named after the program whose rule refused the flow.
                    const ConnectionEntry e = EntryOf(w.conn);
                    fw_.Log().WriteTrafficLog("Blocked", Blocker::BlockedText(e, true),
                                              FieldsOf(e, w.conn.flow.inbound ? "in" : "out"));
                    break;
                }
                case Work::Terminate:
                    // Only the processes of the program under rule Terminate:
                    // a socket passed to another program never gets that
                    // program killed.
                    for (std::size_t i : w.members) {
                        ConnectionIdentity id;
                        id.ProcessId = w.conn.holders[i].pid;
                        id.StartTime = w.conn.holders[i].startTime;
                        fw_.TerminateProgram(id);
                    }
                    break;
                case Work::Ask:
                    Ask(w);
                    break;
            }
        } catch (...) {
            // A held flow whose question could not be put goes on, as one
            // that nobody answered.
            if (w.kind == Work::Ask) Release(w.holdId, true, {w.conn.Program(), w.conn.uid});
        }
    }
}

std::string GateKeeper::QueueDropsText(uint64_t packets) {
    // Czech counts: 1 takes the singular, 2 to 4 the plural, the rest the genitive plural.
    const char* words = packets == 1                   ? " paket nového spojení byl zahozen"
                        : packets >= 2 && packets <= 4 ? " pakety nových spojení byly zahozeny"
                                                       : " paketů nových spojení bylo zahozeno";
    return "Fronta brány firewallu byla plná: " + std::to_string(packets) + words +
           "; odesílatelé je mohou zkusit znovu.";
}

void GateKeeper::Ask(const Work& w) {
    ++questions_;
    const ProgramOf counted{w.conn.Program(), w.conn.uid};
    // A new flow is asked about even when a connection of the same ports
    // and program was met before: a question about this program and user
    // that is open now takes it in; otherwise a new one is put.
    const std::optional<uint32_t> question = fw_.AskAbout(w.conn, true);
    if (!question) {
        // Nobody who may answer: the flow goes on as one that nobody
        // answered, or is refused when the administrators chose so.
        Release(w.holdId, !fw_.RefusesUnasked(), counted);
        return;
    }
    // It waits in the record of the question; one closed already (its
    // window answered before this returned) lets nothing through.
    if (!fw_.Book().Hold(counted.first, *question, HeldFlow{w.holdId, w.conn})) {
        Release(w.holdId, false, counted);
        return;
    }
    // The other processes of the program holding the socket wait for the
    // same answer (each with the question of its own user).
    // Past this point the flow belongs to its question, whatever fails.
    try {
        for (std::size_t i : w.members) {
            if (i == w.conn.decider) continue;
            Connection member = w.conn;
            member.decider = i;
            fw_.AskAbout(member, true);
        }
    } catch (...) {
    }
}

namespace {
FileStamp StampOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? FileStamp::Of(st) : FileStamp{};
}
}  // namespace

bool GateKeeper::RulesChangedOnDisk() {
    if (StampOf(fw_.RulesIni().Path()) == rulesStamp_) return false;
    return RulesChanged();
}

bool GateKeeper::RulesChanged() {
    rulesStamp_ = StampOf(fw_.RulesIni().Path());
    auto fresh = std::make_shared<std::unordered_map<std::string, ProgramRule>>();
    for (auto& [path, code] : fw_.Rules().Rules()) fresh->emplace(std::move(path), ParseRule(code));
    // Only this thread replaces the copy, so it may read it unlocked; the
    // gate waits for the lock no longer than a pointer's swap.
    const bool changed = !rules_ || *rules_ != *fresh;
    std::lock_guard<std::mutex> lock(rulesLock_);
    rules_ = std::move(fresh);
    return changed;
}

}  // namespace ov
