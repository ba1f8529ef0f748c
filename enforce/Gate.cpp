#include "enforce/Gate.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/ProcessDirectory.h"
#include "platform/linux/KernelRules.h"
#include "platform/linux/NfQueue.h"
#include "platform/linux/OwnerCache.h"
#include "platform/linux/SockLookup.h"

namespace ov {

namespace {
using Steady = std::chrono::steady_clock;
constexpr std::size_t kMaxRecentVerdicts = 65536;
constexpr uint8_t kTcpListen = 10;

// A flow in one direction: on loopback the same packet passes the output
// hook for its sender and then the input hook for its receiver, two
// programs that are decided apart.
using DirectedFlow = std::pair<FlowKey, bool>;  // the flow, inbound

struct Hold {
    DirectedFlow key;
    std::vector<uint32_t> packetIds;
};

struct RecentVerdict {
    bool accept = false;
    Steady::time_point until;
};

struct Counter {
    std::atomic<uint64_t> v{0};
    void operator++() { v.fetch_add(1, std::memory_order_relaxed); }
    void add(uint64_t n) { v.fetch_add(n, std::memory_order_relaxed); }
    uint64_t get() const { return v.load(std::memory_order_relaxed); }
};
}  // namespace

struct Gate::Impl {
    Impl(GatePolicy& p, GateOptions o)
        : policy(p), options(std::move(o)), owners(options.procDir) {}

    GatePolicy& policy;
    GateOptions options;

    NfQueue queue;
    KernelRules rules;
    SockLookup lookup;
    OwnerCache owners;
    int wakeFd = -1;
    std::thread thread;
    std::thread counter;
    std::atomic<bool> stopping{false};
    std::atomic<RulesMode> mode{RulesMode::None};

    // Gate thread only.
    std::map<uint64_t, Hold> holds;
    std::map<DirectedFlow, uint64_t> holdByFlow;
    std::map<DirectedFlow, RecentVerdict> recent;
    uint64_t nextHoldId = 1;
    Steady::time_point nextPrune;

    // Releases asked for by other threads, applied by the gate thread.
    std::mutex releaseMutex;
    std::vector<std::pair<uint64_t, bool>> releases;  // id 0: every hold
    // Waking the counting thread early at stop.
    std::mutex counterMutex;
    std::condition_variable counterWake;

    Counter packets, accepted, refused, held, heldNow, unowned, malformed, repeated, failOpen,
        queueErrors, walks, recorded;
    std::atomic<uint64_t> overruns{0};

    void Wake() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    void Give(uint32_t id, bool accept) {
        const bool ok =
            accept ? queue.Verdict(id, true) : queue.RepeatWithMark(id, options.refuseMark);
        if (!ok) ++queueErrors;
    }

    void Remember(const DirectedFlow& key, bool accept) {
        if (options.repeatVerdictFor.count() <= 0) return;
        if (recent.size() >= kMaxRecentVerdicts) recent.clear();
        recent[key] = {accept, Steady::now() + options.repeatVerdictFor};
    }

    void Prune() {
        const auto now = Steady::now();
        if (now < nextPrune) return;
        nextPrune = now + std::chrono::seconds(1);
        for (auto it = recent.begin(); it != recent.end();)
            it = it->second.until <= now ? recent.erase(it) : std::next(it);
    }

    void Finish(uint64_t holdId, bool accept) {
        auto it = holds.find(holdId);
        if (it == holds.end()) return;
        // The books first: the verdict reaches the program at once, and what
        // it sees next must agree with the counts.
        Hold h = std::move(it->second);
        holdByFlow.erase(h.key);
        holds.erase(it);
        heldNow.v.store(holds.size(), std::memory_order_relaxed);
        ++(accept ? accepted : refused);
        Remember(h.key, accept);
        for (uint32_t id : h.packetIds) Give(id, accept);
    }

    void ApplyReleases() {
        std::vector<std::pair<uint64_t, bool>> todo;
        {
            std::lock_guard lock(releaseMutex);
            todo.swap(releases);
        }
        for (auto [id, accept] : todo) {
            if (id != 0) {
                Finish(id, accept);
                continue;
            }
            while (!holds.empty()) Finish(holds.begin()->first, accept);
        }
    }

    // The processes of a socket: the kernel's record of it when there is
    // one, else its holders from every process's descriptors.
    bool Attribute(const SocketIdentity& sock, SocketHolders& holders) {
        if (options.records) {
            const uint64_t cookie = uint64_t{sock.cookie[1]} << 32 | sock.cookie[0];
            if (const auto rec = options.records->FindSocket(cookie);
                rec && owners.FromRecord(rec->pid, rec->startTime, holders)) {
                ++recorded;
                return true;
            }
        }
        if (sock.inode == 0) return false;
        ++walks;
        return owners.Find(sock.inode, holders);
    }

    void OnPacket(const QueuedPacket& p) {
        ++packets;
        // A refused packet comes back only if the refusal rules missed it;
        // never ask about it twice.
        if (p.mark == options.refuseMark) {
            if (!queue.Verdict(p.id, false)) ++queueErrors;
            return;
        }
        PacketInfo info;
        if (ParsePacket(p.data, p.size, info) != PacketError::None || !info.hasPorts) {
            // Unreadable, or a later fragment: nothing to attribute it to.
            ++malformed;
            if (!queue.Verdict(p.id, false)) ++queueErrors;
            return;
        }
        const bool inbound = p.hook == QueuedPacket::kHookLocalIn;
        const DirectedFlow key{info.key, inbound};
        if (auto h = holdByFlow.find(key); h != holdByFlow.end()) {
            holds[h->second].packetIds.push_back(p.id);
            ++repeated;
            return;
        }
        if (auto r = recent.find(key); r != recent.end() && r->second.until > Steady::now()) {
            ++repeated;
            Give(p.id, r->second.accept);
            return;
        }

        GateFlow flow;
        const FlowKey& k = info.key;
        flow.family = k.family;
        flow.proto = k.proto;
        flow.inbound = inbound;
        flow.localAddr = inbound ? k.dst : k.src;
        flow.remoteAddr = inbound ? k.src : k.dst;
        flow.localPort = inbound ? k.dstPort : k.srcPort;
        flow.remotePort = inbound ? k.srcPort : k.dstPort;

        GateOwner owner;
        SocketIdentity sock;
        SocketHolders holders;
        DiagAnswer a = lookup.Find(flow.family, flow.proto, flow.localAddr, flow.localPort,
                                   flow.remoteAddr, flow.remotePort, sock);
        if (inbound && flow.proto == IPPROTO_TCP && a == DiagAnswer::Found &&
            sock.state != kTcpListen) {
            // The kernel's lookup prefers a connection of the same endpoints,
            // and a closed one in TIME_WAIT (no file, no owner) may still
            // hold them while a new SYN reuses them. The SYN is for the
            // listener: with no remote end, only the listener matches.
            a = lookup.Find(flow.family, flow.proto, flow.localAddr, flow.localPort, {}, 0, sock);
        }
        if (a != DiagAnswer::Found || !Attribute(sock, holders)) {
            ++unowned;
            ++refused;
            Remember(key, false);
            Give(p.id, false);
            return;
        }
        owner.inode = sock.inode;
        owner.uid = sock.uid;
        owner.pids = std::move(holders.pids);
        owner.startTimes = std::move(holders.startTimes);
        // Known by the same key as in the monitor's list: a deleted file or
        // one seen through other mounts never takes another program's rule.
        owner.exePath = holders.exePath.empty()
                            ? std::string()
                            : ProgramKey(std::move(holders.exePath), holders.sameMounts);

        const uint64_t holdId = nextHoldId++;
        switch (policy.Decide(flow, owner, holdId)) {
            case GateDecision::Accept:
                ++accepted;
                Remember(key, true);
                Give(p.id, true);
                break;
            case GateDecision::Refuse:
                ++refused;
                Remember(key, false);
                Give(p.id, false);
                break;
            case GateDecision::Hold:
                ++held;
                holds[holdId] = Hold{key, {p.id}};
                holdByFlow[key] = holdId;
                heldNow.v.store(holds.size(), std::memory_order_relaxed);
                break;
        }
    }

    void Run() {
        const std::function<void(const QueuedPacket&)> onPacket = [this](const QueuedPacket& p) {
            OnPacket(p);
        };
        pollfd fds[2] = {{queue.fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        while (!stopping.load()) {
            int n = ::poll(fds, 2, 1000);
            if (n < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) {
                uint64_t v;
                [[maybe_unused]] ssize_t r = ::read(wakeFd, &v, sizeof v);
                ApplyReleases();
            }
            if (fds[0].revents & (POLLIN | POLLERR)) {
                if (!queue.ReadPending(onPacket)) break;
                overruns.store(queue.overruns(), std::memory_order_relaxed);
            }
            Prune();
        }
        ApplyReleases();
        // Packets still waiting unread would be dropped when the queue
        // closes, and their connections would stall until a resend.
        queue.ReadPending([this](const QueuedPacket& p) {
            ++packets;
            if (!queue.Verdict(p.id, true)) ++queueErrors;
        });
    }

    // The queue rules count every packet they send to the queue or let
    // through; the kernel's queue table counts the packets queued. The
    // difference went through unseen. Reading the rule counters runs the
    // rule tools, so it happens when the queue was seen filling up or our
    // socket overflowed (both sampled cheaply every 100 ms), and otherwise
    // every passCheckEvery; the counts are totals, so a pass is never lost,
    // only reported later.
    void CountPasses() {
        constexpr auto kSample = std::chrono::milliseconds(100);
        constexpr auto kMinBetweenCounts = std::chrono::seconds(1);
        uint64_t reported = 0;
        uint64_t queued = 0;  // the kernel's 32-bit id sequence, unwrapped
        uint32_t lastId = 0;
        uint64_t lastOverruns = 0;
        bool suspect = false;
        auto lastCount = Steady::now();
        while (!stopping.load()) {
            {
                std::unique_lock lock(counterMutex);
                counterWake.wait_for(lock, kSample, [this] { return stopping.load(); });
            }
            if (stopping.load()) break;
            const auto sample = ReadQueueStats(options.queueNum);
            if (sample) {
                const auto id = static_cast<uint32_t>(sample->idSequence);
                queued += static_cast<uint32_t>(id - lastId);
                lastId = id;
                if (uint64_t{sample->waiting} * 4 >= uint64_t{options.maxQueueLength} * 3)
                    suspect = true;
            }
            const uint64_t o = overruns.load(std::memory_order_relaxed);
            if (o != lastOverruns) suspect = true;
            lastOverruns = o;
            const auto now = Steady::now();
            const bool due = now - lastCount >= options.passCheckEvery;
            if (!due && !(suspect && now - lastCount >= kMinBetweenCounts)) continue;
            lastCount = now;
            suspect = false;
            // The rule counters first: a packet counted there is queued (or
            // passed) a moment later, never before.
            const auto ruled = rules.QueueRulePackets();
            const auto after = ReadQueueStats(options.queueNum);
            if (!ruled || !after) continue;
            const auto id = static_cast<uint32_t>(after->idSequence);
            queued += static_cast<uint32_t>(id - lastId);
            lastId = id;
            const uint64_t passes = *ruled > queued ? *ruled - queued : 0;
            if (passes > reported) {
                failOpen.add(passes - reported);
                if (options.onFailOpen) options.onFailOpen(passes - reported);
                reported = passes;
            }
        }
    }
};

Gate::Gate(GatePolicy& policy, GateOptions options)
    : impl_(std::make_unique<Impl>(policy, std::move(options))) {}

Gate::~Gate() { Stop(); }

bool Gate::running() const { return impl_->thread.joinable(); }

bool Gate::Start(std::string* error) {
    Impl& d = *impl_;
    if (running()) return true;
    d.stopping = false;
    NfQueue::Options qo;
    qo.queueNum = d.options.queueNum;
    qo.copyBytes = d.options.copyBytes;
    qo.maxLength = d.options.maxQueueLength;
    if (!d.queue.Open(qo, error)) return false;
    d.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d.wakeFd < 0) {
        if (error) *error = "eventfd failed";
        d.queue.Close();
        return false;
    }
    if (d.options.installRules) {
        RulesConfig rc;
        rc.queueNum = d.options.queueNum;
        rc.refuseMark = d.options.refuseMark;
        rc.trustMark = d.options.trustMark;
        rc.allowInstall = true;
        const RulesMode m = d.rules.Install(rc, error);
        if (m == RulesMode::None) {
            d.queue.Close();
            ::close(d.wakeFd);
            d.wakeFd = -1;
            return false;
        }
        d.mode = m;
    }
    d.thread = std::thread([&d] { d.Run(); });
    if (d.options.installRules) d.counter = std::thread([&d] { d.CountPasses(); });
    return true;
}

void Gate::Stop(bool acceptHeld) {
    Impl& d = *impl_;
    if (!running()) return;
    // Held packets get their verdict while the refusal rules still stand;
    // then the rules go, so that nothing new is queued; whatever was held
    // meanwhile passes, as everything does without the rules.
    ReleaseAll(acceptHeld);
    const auto limit = Steady::now() + std::chrono::seconds(2);
    while (d.heldNow.get() != 0 && Steady::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (d.mode != RulesMode::None) d.rules.Remove();
    d.mode = RulesMode::None;
    ReleaseAll(true);
    {
        std::lock_guard lock(d.counterMutex);
        d.stopping = true;
    }
    d.counterWake.notify_all();
    d.Wake();
    d.thread.join();
    if (d.counter.joinable()) d.counter.join();
    d.queue.Close();
    ::close(d.wakeFd);
    d.wakeFd = -1;
}

void Gate::Release(uint64_t holdId, bool accept) {
    if (holdId == 0) return;
    {
        std::lock_guard lock(impl_->releaseMutex);
        impl_->releases.emplace_back(holdId, accept);
    }
    if (impl_->wakeFd >= 0) impl_->Wake();
}

void Gate::ReleaseAll(bool accept) {
    {
        std::lock_guard lock(impl_->releaseMutex);
        impl_->releases.emplace_back(0, accept);
    }
    if (impl_->wakeFd >= 0) impl_->Wake();
}

GateStats Gate::stats() const {
    const Impl& d = *impl_;
    GateStats s;
    s.packets = d.packets.get();
    s.accepted = d.accepted.get();
    s.refused = d.refused.get();
    s.held = d.held.get();
    s.heldNow = d.heldNow.get();
    s.unowned = d.unowned.get();
    s.malformed = d.malformed.get();
    s.repeated = d.repeated.get();
    s.failOpenPasses = d.failOpen.get();
    s.overruns = d.overruns.load(std::memory_order_relaxed);
    s.queueErrors = d.queueErrors.get();
    s.descriptorWalks = d.walks.get();
    s.fromRecords = d.recorded.get();
    return s;
}

const char* Gate::rulesMode() const { return RulesModeName(impl_->mode.load()); }

}  // namespace ov
