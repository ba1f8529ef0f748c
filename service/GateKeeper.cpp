#include "service/GateKeeper.h"

#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/Netstat.h"
#include "enforce/Blocker.h"
#include "platform/linux/Listing.h"
#include "service/Firewall.h"
#include "store/Ini.h"
#include "store/Log.h"
#include "store/RuleStore.h"

namespace ov {

GateKeeper::GateKeeper(Firewall& fw)
    : fw_(fw),
      eventFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      selfPid_(static_cast<int>(::getpid())) {
    RulesChanged();
}

GateKeeper::~GateKeeper() {
    if (eventFd_ >= 0) ::close(eventFd_);
}

ConnectionEntry GateKeeper::EntryOf(const GateFlow& flow, const GateOwner& owner) {
    ConnectionEntry e;
    e.ExePath = owner.exePath;
    if (!owner.pids.empty()) e.ProcessId = owner.pids.front();
    if (!owner.startTimes.empty()) e.StartTime = owner.startTimes.front();
    SplitEndpoint(FormatEndpoint(flow.family, flow.localAddr, flow.localPort), e.LocalAddress,
                  e.LocalPort);
    SplitEndpoint(FormatEndpoint(flow.family, flow.remoteAddr, flow.remotePort), e.RemoteAddress,
                  e.RemotePort);
    return e;
}

GateDecision GateKeeper::Decide(const GateFlow& flow, const GateOwner& owner, uint64_t holdId) {
    // Whatever the verdict, a new TCP socket is in the table (a refused one
    // until its program closes it). The listing shows TCP only.
    if (flow.proto == IPPROTO_TCP) TableChanged();
    // The service's own connections are never held up by itself.
    if (std::find(owner.pids.begin(), owner.pids.end(), selfPid_) != owner.pids.end())
        return GateDecision::Accept;
    Work w;
    w.flow = flow;
    w.owner = owner;
    w.holdId = holdId;
    switch (level_.load()) {
        case SecurityLevel::AllowAll:
            return GateDecision::Accept;
        case SecurityLevel::BlockAll:
            w.kind = Work::Blocked;
            Push(std::move(w));
            return GateDecision::Refuse;
        case SecurityLevel::Normal:
            break;
    }
    std::string rule = rules::kAsk;
    {
        std::lock_guard<std::mutex> lock(rulesLock_);
        if (rules_) {
            auto it = rules_->find(owner.exePath);
            if (it != rules_->end()) rule = it->second;
        }
    }
    if (rule == rules::kTrust) return GateDecision::Accept;
    if (rule == rules::kBlock) {
        w.kind = Work::Blocked;
        Push(std::move(w));
        return GateDecision::Refuse;
    }
    if (rule == rules::kTerminate) {
        w.kind = Work::Terminate;
        Push(std::move(w));
        return GateDecision::Refuse;
    }
    if (rule != rules::kAsk && !rule.empty()) return GateDecision::Accept;  // unknown codes
    w.kind = Work::Ask;
    Push(std::move(w));
    return GateDecision::Hold;
}

void GateKeeper::FailOpen(uint64_t passes) {
    // Unseen flows may be connections the gate never judged: the monitor
    // must look at them.
    TableChanged();
    Work w;
    w.kind = Work::PassedUnseen;
    w.passes = passes;
    Push(std::move(w));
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
                case Work::Blocked:
                    fw_.Log().WriteTrafficLog(
                        "Blocked", Blocker::BlockedText(EntryOf(w.flow, w.owner), true),
                        FieldsOf(EntryOf(w.flow, w.owner), w.flow.inbound ? "in" : "out"));
                    break;
                case Work::Terminate:
                    for (std::size_t i = 0; i < w.owner.pids.size(); ++i) {
                        ConnectionIdentity id;
                        id.ProcessId = w.owner.pids[i];
                        id.StartTime = i < w.owner.startTimes.size() ? w.owner.startTimes[i] : 0;
                        fw_.TerminateProgram(id);
                    }
                    break;
                case Work::Ask:
                    Ask(w);
                    break;
                case Work::PassedUnseen:
                    fw_.Log().WriteSecurityLog(
                        "Warning", "Fronta brány firewallu byla plná: " + std::to_string(w.passes) +
                                       " nových spojení prošlo bez kontroly.");
                    break;
            }
        } catch (...) {
            // A held flow whose question could not be put goes on, as one
            // that nobody answered.
            if (w.kind == Work::Ask && gate_) {
                gate_->Release(w.holdId, true);
                TableChanged();
            }
        }
    }
}

void GateKeeper::Ask(const Work& w) {
    const std::string& path = w.owner.exePath;
    const ConnectionEntry entry = EntryOf(w.flow, w.owner);
    // Every other process holding the socket waits for the same answer: once
    // the question is open, asking about them joins them to it.
    const auto joinOthers = [&](std::size_t from) {
        for (std::size_t i = from; i < w.owner.pids.size(); ++i) {
            ConnectionEntry other = entry;
            other.ProcessId = w.owner.pids[i];
            other.StartTime = i < w.owner.startTimes.size() ? w.owner.startTimes[i] : 0;
            fw_.AskAbout(other, w.flow.inbound);
        }
    };
    auto open = holds_.find(path);
    if (open != holds_.end() && fw_.QuestionOpen(path)) {
        // One question per program: this flow waits for the same answer.
        open->second.push_back({w.holdId, entry});
        joinOthers(0);
        return;
    }
    if (!fw_.AskAbout(entry, w.flow.inbound)) {
        // Nobody who may answer, or met before in this run: the flow goes
        // on as one that nobody answered.
        if (gate_) {
            gate_->Release(w.holdId, true);
            TableChanged();
        }
        return;
    }
    holds_[path].push_back({w.holdId, entry});
    joinOthers(1);
}

void GateKeeper::Answered(const std::string& path, ConsentAnswer answer) {
    auto it = holds_.find(path);
    if (it == holds_.end()) return;
    const std::vector<Held> held = std::move(it->second);
    holds_.erase(it);
    if (!gate_) return;
    TableChanged();
    for (const Held& h : held) {
        gate_->Release(h.holdId, answer == ConsentAnswer::Yes);
        // "Ne" blocks what it refuses; the close box only lets nothing through.
        if (answer == ConsentAnswer::No)
            fw_.Log().WriteTrafficLog("Blocked", Blocker::BlockedText(h.entry, true),
                                      FieldsOf(h.entry, ""));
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
    auto fresh = std::make_shared<std::unordered_map<std::string, std::string>>();
    for (auto& [path, code] : fw_.Rules().Rules()) fresh->emplace(std::move(path), std::move(code));
    // Only this thread replaces the copy, so it may read it unlocked; the
    // gate waits for the lock no longer than a pointer's swap.
    const bool changed = !rules_ || *rules_ != *fresh;
    std::lock_guard<std::mutex> lock(rulesLock_);
    rules_ = std::move(fresh);
    return changed;
}

}  // namespace ov
