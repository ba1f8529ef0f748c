#include "enforce/Gate.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "platform/linux/ProcSockets.h"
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
// ... from one socket, by its cookie: a verdict or a hold is never shared
// with another socket that uses the same addresses and ports.
using SocketFlow = std::pair<DirectedFlow, uint64_t>;

struct Hold {
    SocketFlow key;
    std::vector<uint32_t> packetIds;
};

struct RecentVerdict {
    bool accept = false;
    Steady::time_point until;
};

uint64_t CookieOf(const SocketIdentity& s) {
    return uint64_t{s.cookie[0]} | (uint64_t{s.cookie[1]} << 32);
}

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
    std::map<SocketFlow, uint64_t> holdByFlow;
    std::map<SocketFlow, RecentVerdict> recent;
    uint64_t nextHoldId = 1;
    Steady::time_point nextPrune;

    // Releases asked for by other threads, applied by the gate thread.
    std::mutex releaseMutex;
    std::vector<std::pair<uint64_t, bool>> releases;  // id 0: every hold
    // Waking the counting thread early at stop.
    std::mutex counterMutex;
    std::condition_variable counterWake;

    Counter packets, accepted, refused, held, heldNow, unowned, malformed, repeated, dropped,
        queueDrops, queueErrors, walks, recorded;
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

    void Remember(const SocketFlow& key, bool accept) {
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
        if (ParsePacket(p.data, p.size, info) != PacketError::None || info.laterFragment ||
            ((info.key.proto == IPPROTO_TCP || info.key.proto == IPPROTO_UDP) && !info.hasPorts)) {
            // Unreadable, a later fragment, or TCP or UDP without its ports:
            // nothing to attribute it to.
            ++malformed;
            if (!queue.Verdict(p.id, false)) ++queueErrors;
            return;
        }
        const bool inbound = p.hook == QueuedPacket::kHookLocalIn;
        GateFlow flow;
        const FlowKey& k = info.key;
        flow.family = k.family;
        flow.proto = k.proto;
        flow.inbound = inbound;
        flow.localAddr = inbound ? k.dst : k.src;
        flow.remoteAddr = inbound ? k.src : k.dst;
        flow.localPort = inbound ? k.dstPort : k.srcPort;
        flow.remotePort = inbound ? k.srcPort : k.dstPort;

        // The socket first, for every packet: what was decided for one
        // socket never decides another's packets.
        SocketIdentity sock;
        SocketHolders holders;
        // Ping and raw sockets, UDP-Lite, SCTP are found in the kernel's
        // tables (with their holders), known by their inode.
        const bool otherTransport = flow.proto != IPPROTO_TCP && flow.proto != IPPROTO_UDP;
        DiagAnswer a = DiagAnswer::NotFound;
        if (otherTransport) {
            if (FindOtherTransport(flow, info, sock, holders)) a = DiagAnswer::Found;
        } else {
            a = lookup.Find(flow.family, flow.proto, flow.localAddr, flow.localPort,
                            flow.remoteAddr, flow.remotePort, sock);
        }
        if (inbound && flow.proto == IPPROTO_TCP && a == DiagAnswer::Found &&
            sock.state != kTcpListen) {
            // The kernel's lookup prefers a connection of the same endpoints,
            // and a closed one in TIME_WAIT (no file, no owner) may still
            // hold them while a new SYN reuses them. The SYN is for the
            // listener: with no remote end, only the listener matches.
            a = lookup.Find(flow.family, flow.proto, flow.localAddr, flow.localPort, {}, 0, sock);
        }
        const uint64_t socketId = a != DiagAnswer::Found ? 0
                                  : otherTransport       ? (uint64_t{1} << 63 | sock.inode)
                                                         : CookieOf(sock);
        const SocketFlow key{{info.key, inbound}, socketId};
        if (a == DiagAnswer::Found) {
            if (auto h = holdByFlow.find(key); h != holdByFlow.end()) {
                ++repeated;
                std::vector<uint32_t>& ids = holds[h->second].packetIds;
                if (ids.size() >= options.maxPacketsPerHold) {
                    // Its first packet waits; the sender resends later.
                    ++dropped;
                    if (!queue.Verdict(p.id, false)) ++queueErrors;
                    return;
                }
                ids.push_back(p.id);
                return;
            }
            if (auto r = recent.find(key); r != recent.end() && r->second.until > Steady::now()) {
                ++repeated;
                Give(p.id, r->second.accept);
                return;
            }
        }

        if (a != DiagAnswer::Found || (!otherTransport && !Attribute(sock, holders))) {
            ++unowned;
            ++refused;
            if (a == DiagAnswer::Found) Remember(key, false);
            Give(p.id, false);
            return;
        }
        Decide(p, key, flow, sock, std::move(holders));
    }

    // The owner of a flow of another transport, from the kernel's tables:
    // the first candidate socket that some process holds.
    bool FindOtherTransport(const GateFlow& flow, const PacketInfo& info, SocketIdentity& sock,
                            SocketHolders& holders) {
        ProcSocketQuery q;
        q.family = flow.family;
        q.proto = flow.proto;
        q.localAddr = flow.localAddr;
        q.localPort = flow.localPort;
        q.remoteAddr = flow.remoteAddr;
        q.remotePort = flow.remotePort;
        const bool echo = !flow.inbound && info.hasPorts &&
                          (flow.proto == IPPROTO_ICMP || flow.proto == IPPROTO_ICMPV6);
        for (uint32_t inode : FindProcSockets(options.procDir, q, echo)) {
            if (!owners.Find(inode, holders) || holders.pids.empty()) continue;
            sock.inode = inode;
            // The socket's user: its first holder's.
            struct stat st {};
            const std::string dir = options.procDir + "/" + std::to_string(holders.pids.front());
            if (::stat(dir.c_str(), &st) == 0) sock.uid = st.st_uid;
            return true;
        }
        return false;
    }

    void Decide(const QueuedPacket& p, const SocketFlow& key, const GateFlow& flow,
                const SocketIdentity& sock, SocketHolders holders) {
        GateOwner owner;
        owner.inode = sock.inode;
        owner.cookie = key.second;
        owner.uid = sock.uid;
        owner.pids = std::move(holders.pids);
        owner.startTimes = std::move(holders.startTimes);
        // Known by the same key as in the monitor's list: a deleted file or
        // one seen through other mounts never takes another program's rule.
        owner.exePath = holders.exePath.empty()
                            ? std::string()
                            : ProgramKey(std::move(holders.exePath), holders.sameMounts);
        if (holders.exePaths.size() == owner.pids.size()) {
            owner.programs.reserve(owner.pids.size());
            for (std::size_t i = 0; i < owner.pids.size(); ++i) {
                std::string& exe = holders.exePaths[i];
                owner.programs.push_back(
                    exe.empty() ? std::string()
                                : ProgramKey(std::move(exe), i < holders.sameMountsEach.size()
                                                                 ? holders.sameMountsEach[i]
                                                                 : false));
            }
        }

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
            case GateDecision::Drop:
                ++dropped;
                if (!queue.Verdict(p.id, false)) ++queueErrors;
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

    // The kernel counts the packets it dropped because the queue was full
    // or our socket could not take them; its queue table is sampled every
    // 100 ms and each new drop reported once. The counts are those of this
    // binding of the queue, zero when it was opened.
    void CountDrops() {
        constexpr auto kSample = std::chrono::milliseconds(100);
        uint64_t reported = 0;
        while (!stopping.load()) {
            {
                std::unique_lock lock(counterMutex);
                counterWake.wait_for(lock, kSample, [this] { return stopping.load(); });
            }
            if (stopping.load()) break;
            const auto sample = ReadQueueStats(options.queueNum);
            if (!sample) continue;
            const uint64_t total = sample->dropped + sample->userDropped;
            if (total > reported) {
                queueDrops.add(total - reported);
                if (options.onQueueDrops) options.onQueueDrops(total - reported);
                reported = total;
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
        rc.answerLogGroup = d.options.answerLogGroup;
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
    d.counter = std::thread([&d] { d.CountDrops(); });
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
    s.dropped = d.dropped.get();
    s.queueDrops = d.queueDrops.get();
    s.overruns = d.overruns.load(std::memory_order_relaxed);
    s.queueErrors = d.queueErrors.get();
    s.descriptorWalks = d.walks.get();
    s.fromRecords = d.recorded.get();
    return s;
}

bool Gate::copiesAnswers(std::string* why) const {
    if (!impl_->rules.copiesAnswers() && why) *why = impl_->rules.answerCopyError();
    return impl_->rules.copiesAnswers();
}

const char* Gate::rulesMode() const { return RulesModeName(impl_->mode.load()); }

}  // namespace ov
