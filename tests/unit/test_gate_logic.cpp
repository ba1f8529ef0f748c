// The gate on the in-memory machine: packets pushed into a fake queue, their
// sockets and holders from tables, the clock stepped by the tests.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "enforce/AttributionFailures.h"
#include "enforce/Gate.h"
#include "platform/fake/FakeFastPath.h"
#include "platform/fake/FakeGateParts.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kRefuseMark = 0x4f560001;

// Polls until `done` holds; generous, for a loaded machine.
template <class F>
bool WaitUntil(F done) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::array<uint8_t, 16> V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// An IPv4 packet of `proto` with a transport header carrying the ports
// (TCP: a SYN).
std::vector<uint8_t> Packet(uint8_t proto, std::array<uint8_t, 16> src, uint16_t srcPort,
                            std::array<uint8_t, 16> dst, uint16_t dstPort) {
    const std::size_t transport = proto == IPPROTO_TCP ? 20 : 8;
    std::vector<uint8_t> p(20 + transport, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = proto;
    std::memcpy(&p[12], src.data(), 4);
    std::memcpy(&p[16], dst.data(), 4);
    p[20] = static_cast<uint8_t>(srcPort >> 8);
    p[21] = static_cast<uint8_t>(srcPort);
    p[22] = static_cast<uint8_t>(dstPort >> 8);
    p[23] = static_cast<uint8_t>(dstPort);
    if (proto == IPPROTO_TCP) {
        p[32] = 0x50;
        p[33] = 0x02;  // SYN
    } else {
        p[24] = 0;
        p[25] = 8;
    }
    return p;
}

// Decides every flow the same way and remembers what it was asked.
class RecordingPolicy final : public GatePolicy {
  public:
    struct Question {
        Flow flow;
        GateOwner owner;
        uint64_t holdId;
    };
    GateDecision Decide(const Flow& flow, const GateOwner& owner, uint64_t holdId) override {
        std::lock_guard lock(m_);
        asked_.push_back({flow, owner, holdId});
        return decision_;
    }
    void Set(GateDecision d) {
        std::lock_guard lock(m_);
        decision_ = d;
    }
    std::vector<Question> asked() {
        std::lock_guard lock(m_);
        return asked_;
    }

  private:
    std::mutex m_;
    GateDecision decision_ = GateDecision::Hold;
    std::vector<Question> asked_;
};

const auto kLocal = V4(10, 0, 0, 1);
const auto kRemote = V4(192, 0, 2, 7);
constexpr uint16_t kLocalPort = 40000, kRemotePort = 443;

class GateOnFake : public ::testing::Test {
  protected:
    GateOnFake() : failures_(clock_) {
        // An outbound TCP flow of one program, pid 100.
        SocketIdentity s;
        s.inode = 500;
        s.uid = 1000;
        s.family = AF_INET;
        s.state = 2;
        s.cookie = {77, 0};
        sockets_.SetSocket(IPPROTO_TCP, kLocalPort, kRemotePort, s);
        sockets_.SetProcess(100, 4242, 1000, "/usr/bin/app");
        sockets_.SetHolders(500, {100}, "/usr/bin/app");
    }
    ~GateOnFake() override {
        sockets_.UnblockHolders();
        if (gate_) gate_->Stop();
    }

    void Start(GateOptions o = {}) {
        o.installRules = true;
        o.refuseMark = kRefuseMark;
        o.failures = &failures_;
        gate_ = std::make_unique<Gate>(policy_, o, GateParts{queues_, rules_, sockets_, clock_});
        std::string error;
        ASSERT_TRUE(gate_->Start(&error)) << error;
    }
    uint32_t PushFlow(uint8_t proto = IPPROTO_TCP, uint16_t localPort = kLocalPort) {
        return queue_.Push(Packet(proto, kLocal, localPort, kRemote, kRemotePort));
    }
    // Another outbound TCP socket from `localPort`, held by process `pid`
    // of `uid`; with `recorded`, the kernel's records name its maker.
    void AddSocket(uint16_t localPort, uint32_t inode, uint64_t cookie, int pid, uint32_t uid,
                   bool recorded = false) {
        SocketIdentity s;
        s.inode = inode;
        s.uid = uid;
        s.family = AF_INET;
        s.state = 2;
        s.cookie = {static_cast<uint32_t>(cookie), 0};
        sockets_.SetSocket(IPPROTO_TCP, localPort, kRemotePort, s);
        sockets_.SetProcess(pid, static_cast<uint64_t>(pid) * 7, uid,
                            "/usr/bin/p" + std::to_string(pid));
        sockets_.SetHolders(inode, {pid}, "/usr/bin/p" + std::to_string(pid));
        if (recorded)
            records_.sockets[cookie] = SocketRecord{pid, static_cast<uint64_t>(pid) * 7, uid, {}};
    }
    // The verdict of packet `id`, waited for.
    FakeVerdict VerdictOf(uint32_t id) {
        std::optional<FakeVerdict> v;
        EXPECT_TRUE(WaitUntil([&] { return (v = queue_.VerdictOf(id)).has_value(); }))
            << "packet " << id << " got no verdict";
        return v.value_or(FakeVerdict{FakeVerdict::Accept, 0, 0});
    }
    // Waits until the gate has read `n` packets in all.
    void WaitRead(uint64_t n) {
        EXPECT_TRUE(WaitUntil([&] { return gate_->stats().packets >= n; }));
    }
    static bool Refused(const FakeVerdict& v) {
        return v.kind == FakeVerdict::Repeat && v.mark == kRefuseMark;
    }

    FakePacketQueue queue_;
    std::vector<PacketQueue*> queues_{&queue_};
    FakeKernelRules rules_;
    FakeSocketOwners sockets_;
    FakeSteadyClock clock_;
    AttributionFailures failures_;
    FakeFastPath records_;
    RecordingPolicy policy_;
    std::unique_ptr<Gate> gate_;
};

// A held flow waits; its resent packets join the hold without a second
// question; the release decides them all; a packet of the same socket soon
// after repeats the verdict, and once the clock has moved past the repeat
// time it is asked about again.
TEST_F(GateOnFake, HoldRepeatReleaseAndAskAgainLater) {
    GateOptions o;
    o.repeatVerdictFor = 2000ms;
    Start(o);
    EXPECT_EQ(rules_.installs, 1);
    EXPECT_TRUE(rules_.config.allowInstall);

    const uint32_t first = PushFlow();
    ASSERT_TRUE(WaitUntil([&] { return policy_.asked().size() == 1; }));
    const RecordingPolicy::Question q = policy_.asked()[0];
    EXPECT_EQ(q.owner.pids, std::vector<int>{100});
    EXPECT_EQ(q.owner.startTimes, std::vector<uint64_t>{4242});
    EXPECT_EQ(q.owner.uid, 1000u);
    EXPECT_EQ(q.owner.cookie, 77u);
    EXPECT_EQ(q.flow.localPort, kLocalPort);
    EXPECT_EQ(q.flow.remotePort, kRemotePort);
    EXPECT_FALSE(q.flow.inbound);

    const uint32_t resent = PushFlow();
    WaitRead(2);
    // Read, then joined to the hold: counted once it is.
    EXPECT_TRUE(WaitUntil([&] { return gate_->stats().repeated == 1u; }));
    EXPECT_TRUE(queue_.verdicts().empty()) << "a held flow was decided before its release";
    EXPECT_EQ(policy_.asked().size(), 1u);
    EXPECT_EQ(gate_->stats().heldNow, 1u);
    EXPECT_EQ(gate_->stats().repeated, 1u);

    gate_->Release(q.holdId, true);
    EXPECT_EQ(VerdictOf(first).kind, FakeVerdict::Accept);
    EXPECT_EQ(VerdictOf(resent).kind, FakeVerdict::Accept);
    EXPECT_EQ(gate_->stats().heldNow, 0u);
    // A second release of the same hold changes nothing.
    gate_->Release(q.holdId, false);

    clock_.Advance(1500ms);
    const uint32_t soon = PushFlow();
    EXPECT_EQ(VerdictOf(soon).kind, FakeVerdict::Accept);
    EXPECT_EQ(policy_.asked().size(), 1u) << "a flow decided a moment ago was asked again";

    clock_.Advance(1000ms);
    const uint32_t later = PushFlow();
    ASSERT_TRUE(WaitUntil([&] { return policy_.asked().size() == 2; }));
    EXPECT_FALSE(queue_.VerdictOf(later).has_value());
    EXPECT_NE(policy_.asked()[1].holdId, q.holdId);
    gate_->Release(policy_.asked()[1].holdId, false);
    EXPECT_TRUE(Refused(VerdictOf(later)));
    EXPECT_EQ(gate_->stats().accepted, 1u);
    EXPECT_EQ(gate_->stats().refused, 1u);
}

// A SYN held while its question was open has its resends backed off by the
// kernel: the next one may come long after the answer, and is the same
// socket answered for, not a new question.
TEST_F(GateOnFake, AnAnsweredSocketsLateResendGetsTheAnswer) {
    GateOptions o;
    o.repeatVerdictFor = 2000ms;
    Start(o);
    const uint32_t first = PushFlow();
    ASSERT_TRUE(WaitUntil([&] { return policy_.asked().size() == 1; }));
    clock_.Advance(4000ms);  // the question stays open
    gate_->Release(policy_.asked()[0].holdId, true);
    EXPECT_EQ(VerdictOf(first).kind, FakeVerdict::Accept);

    clock_.Advance(7000ms);
    const uint32_t resent = PushFlow();
    EXPECT_EQ(VerdictOf(resent).kind, FakeVerdict::Accept);
    EXPECT_EQ(policy_.asked().size(), 1u) << "an answered socket's resend was asked about again";

    // Not for ever: well past the resends the held time explains, the
    // socket's flow is a new question.
    clock_.Advance(60000ms);
    const uint32_t much = PushFlow();
    ASSERT_TRUE(WaitUntil([&] { return policy_.asked().size() == 2; }));
    EXPECT_FALSE(queue_.VerdictOf(much).has_value());
    gate_->Release(policy_.asked()[1].holdId, false);
    EXPECT_TRUE(Refused(VerdictOf(much)));
}

// The time a SYN waited while its process was looked for counts as held
// time too: a resend the kernel makes that long after the answer gets it.
TEST_F(GateOnFake, TheLookupsTimeCountsForTheLateResend) {
    GateOptions o;
    o.repeatVerdictFor = 2000ms;
    Start(o);
    sockets_.BlockHolders();
    const uint32_t first = PushFlow();
    ASSERT_TRUE(WaitUntil([&] { return sockets_.holdersWaiting.load() == 1; }));
    clock_.Advance(4000ms);  // a slow walk
    sockets_.UnblockHolders();
    ASSERT_TRUE(WaitUntil([&] { return policy_.asked().size() == 1; }));
    gate_->Release(policy_.asked()[0].holdId, true);  // answered at once
    EXPECT_EQ(VerdictOf(first).kind, FakeVerdict::Accept);
    clock_.Advance(7000ms);
    EXPECT_EQ(VerdictOf(PushFlow()).kind, FakeVerdict::Accept);
    EXPECT_EQ(policy_.asked().size(), 1u) << "the resend was asked about again";
}

// A hold keeps a bounded number of packets; beyond, they are dropped (the
// sender resends), never passed.
TEST_F(GateOnFake, HoldKeepsABoundedNumberOfPackets) {
    GateOptions o;
    o.maxPacketsPerHold = 2;
    Start(o);
    const uint32_t a = PushFlow(), b = PushFlow(), c = PushFlow();
    WaitRead(3);
    EXPECT_EQ(VerdictOf(c).kind, FakeVerdict::Drop);
    EXPECT_FALSE(queue_.VerdictOf(a).has_value());
    EXPECT_FALSE(queue_.VerdictOf(b).has_value());
    gate_->ReleaseAll(true);
    EXPECT_EQ(VerdictOf(a).kind, FakeVerdict::Accept);
    EXPECT_EQ(VerdictOf(b).kind, FakeVerdict::Accept);
}

// One queue per core: a flow's packets may come on different queues (a SYN
// resent from another core). They share one hold, one question and one
// verdict, and each verdict goes back on the queue its packet came from.
TEST_F(GateOnFake, PacketsOfOneFlowOnTwoQueuesShareOneDecision) {
    FakePacketQueue other;
    queues_.push_back(&other);
    GateOptions o;
    o.queueNum = 7;
    o.records = &records_;
    Start(o);
    EXPECT_EQ(queue_.opened.queueNum, 7);
    EXPECT_EQ(other.opened.queueNum, 8);
    EXPECT_EQ(rules_.config.queueNum, 7);
    EXPECT_EQ(rules_.config.queueCount, 2);
    auto push = [](FakePacketQueue& q, uint16_t localPort) {
        return q.Push(Packet(IPPROTO_TCP, kLocal, localPort, kRemote, kRemotePort));
    };

    // Held: the resent packet on the other queue joins the hold.
    const uint32_t first = push(queue_, kLocalPort);
    ASSERT_TRUE(WaitUntil([&] { return policy_.asked().size() == 1; }));
    const uint32_t resent = push(other, kLocalPort);
    WaitRead(2);
    EXPECT_TRUE(WaitUntil([&] { return gate_->stats().repeated == 1u; }));
    EXPECT_TRUE(queue_.verdicts().empty());
    EXPECT_TRUE(other.verdicts().empty());
    gate_->Release(policy_.asked()[0].holdId, true);
    EXPECT_EQ(VerdictOf(first).kind, FakeVerdict::Accept);
    ASSERT_TRUE(WaitUntil([&] { return other.VerdictOf(resent).has_value(); }));
    EXPECT_EQ(other.VerdictOf(resent)->kind, FakeVerdict::Accept);
    EXPECT_EQ(queue_.verdicts().size(), 1u);
    EXPECT_EQ(other.verdicts().size(), 1u);
    // Decided a moment ago: the verdict repeats on the other queue too.
    const uint32_t again = push(other, kLocalPort);
    ASSERT_TRUE(WaitUntil([&] { return other.VerdictOf(again).has_value(); }));
    EXPECT_EQ(other.VerdictOf(again)->kind, FakeVerdict::Accept);

    // Waiting for the descriptor walk: the same, and one walk for both.
    AddSocket(40005, 605, 95, 205, 1000);
    policy_.Set(GateDecision::Refuse);
    sockets_.BlockHolders();
    const uint32_t walked = push(other, 40005);
    ASSERT_TRUE(WaitUntil([&] { return sockets_.holdersWaiting.load() == 1; }));
    const uint32_t joined = push(queue_, 40005);
    WaitRead(5);
    sockets_.UnblockHolders();
    ASSERT_TRUE(WaitUntil([&] { return other.VerdictOf(walked).has_value(); }));
    EXPECT_TRUE(Refused(*other.VerdictOf(walked)));
    EXPECT_TRUE(Refused(VerdictOf(joined)));
    EXPECT_EQ(policy_.asked().size(), 2u);
    EXPECT_EQ(sockets_.holderReads.load(), 2);  // the first flow's, and this one's once
    EXPECT_EQ(queue_.verdicts().size(), 2u);
    EXPECT_EQ(other.verdicts().size(), 3u);
    gate_->Stop();
    EXPECT_FALSE(other.isOpen());
}

// The answer and the SYN the kernel resends a second later, in every order
// the threads allow: the resend read before the answer (it joins the hold),
// after it (it repeats the verdict), on the other core's queue, after the
// remembered verdicts were pruned, and all while the descriptor walk is busy
// with another flow. Each way the flow gets the answer's verdict, on the
// queue each packet came from, and is asked about once.
TEST_F(GateOnFake, TheAnswerAndTheResentSynMeetInAnyOrder) {
    FakePacketQueue other;
    queues_.push_back(&other);
    GateOptions o;
    o.records = &records_;
    o.repeatVerdictFor = 2000ms;
    Start(o);
    // The gate stops before the queue it reads goes, however the test ends.
    struct AtExit {
        std::function<void()> run;
        ~AtExit() { run(); }
    } stopFirst{[this] {
        sockets_.UnblockHolders();
        gate_->Stop();
    }};
    // A slow walk for a socket without a record, for the whole test.
    AddSocket(40099, 699, 199, 299, 2000, false);
    sockets_.BlockHolders();
    queue_.Push(Packet(IPPROTO_TCP, kLocal, 40099, kRemote, kRemotePort));
    ASSERT_TRUE(WaitUntil([&] { return sockets_.holdersWaiting.load() == 1; }));

    struct Case {
        const char* name;
        bool resendFirst;         // read before the answer is applied
        bool resendOnOther;       // on the other core's queue
        bool accept;              // "Ano" or "Ne"
        bool prunedBeforeResend;  // a second passed and the verdicts were pruned
    } cases[] = {
        {"resend joins, same queue", true, false, true, false},
        {"resend joins, other queue", true, true, true, false},
        {"resend repeats, other queue", false, true, true, false},
        {"resend repeats after a prune", false, true, true, true},
        {"refusal repeats after a prune", false, false, false, true},
        {"refusal joins, other queue", true, true, false, false},
    };
    uint16_t port = 40100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++port;
        AddSocket(port, 700 + port, port, 300 + port, 1000, true);
        const std::size_t asked = policy_.asked().size();
        const uint32_t first = queue_.Push(Packet(IPPROTO_TCP, kLocal, port, kRemote, kRemotePort));
        ASSERT_TRUE(WaitUntil([&] { return policy_.asked().size() == asked + 1; }));
        const uint64_t holdId = policy_.asked().back().holdId;
        FakePacketQueue& resendQueue = c.resendOnOther ? other : queue_;
        const auto resend = [&] {
            const uint64_t read = gate_->stats().packets;
            const uint32_t id =
                resendQueue.Push(Packet(IPPROTO_TCP, kLocal, port, kRemote, kRemotePort));
            EXPECT_TRUE(WaitUntil([&] { return gate_->stats().packets > read; }));
            return id;
        };
        uint32_t resent = 0;
        if (c.resendFirst) resent = resend();
        gate_->Release(holdId, c.accept);
        ASSERT_TRUE(WaitUntil([&] { return queue_.VerdictOf(first).has_value(); }));
        if (!c.resendFirst) {
            if (c.prunedBeforeResend) {
                clock_.Advance(1500ms);
                // A packet the resend's reader reads first, pruning as it goes.
                const uint64_t read = gate_->stats().packets;
                resendQueue.Push({0x45});
                ASSERT_TRUE(WaitUntil([&] { return gate_->stats().packets > read; }));
            }
            resent = resend();
        }
        ASSERT_TRUE(WaitUntil([&] { return resendQueue.VerdictOf(resent).has_value(); }));
        for (const FakeVerdict& v : {*queue_.VerdictOf(first), *resendQueue.VerdictOf(resent)}) {
            if (c.accept) {
                EXPECT_EQ(v.kind, FakeVerdict::Accept);
            } else {
                EXPECT_TRUE(Refused(v));
            }
        }
        EXPECT_EQ(policy_.asked().size(), asked + 1) << "the resent SYN was asked about again";
        EXPECT_EQ(gate_->stats().heldNow, 0u);
    }
    EXPECT_EQ(sockets_.holdersWaiting.load(), 1) << "the walk was busy all along";
}

// Both readers at once: the two packets of each of many flows arrive on two
// queues at the same moment. Every flow is asked about once, and every
// packet gets exactly one verdict, on its own queue.
TEST_F(GateOnFake, TwoReadersAskOnceAboutEachFlow) {
    constexpr int kFlows = 300;
    for (int i = 0; i < kFlows; ++i)
        AddSocket(static_cast<uint16_t>(41000 + i), 1000 + i, 2000 + i, 3000 + i, 1000, i % 2 == 0);
    FakePacketQueue other;
    queues_.push_back(&other);
    GateOptions o;
    o.records = &records_;
    o.maxWaitingForOwner = o.maxWaitingForOwnerPerUser = kFlows;  // half of them walk
    policy_.Set(GateDecision::Accept);
    Start(o);
    std::thread second([&] {
        for (int i = 0; i < kFlows; ++i)
            other.Push(Packet(IPPROTO_TCP, kLocal, static_cast<uint16_t>(41000 + i), kRemote,
                              kRemotePort));
    });
    for (int i = 0; i < kFlows; ++i)
        queue_.Push(
            Packet(IPPROTO_TCP, kLocal, static_cast<uint16_t>(41000 + i), kRemote, kRemotePort));
    second.join();
    ASSERT_TRUE(WaitUntil(
        [&] { return queue_.verdicts().size() == kFlows && other.verdicts().size() == kFlows; }));
    EXPECT_EQ(policy_.asked().size(), static_cast<std::size_t>(kFlows));
    std::set<uint64_t> cookies;
    for (const auto& q : policy_.asked()) cookies.insert(q.owner.cookie);
    EXPECT_EQ(cookies.size(), static_cast<std::size_t>(kFlows));
    for (const FakePacketQueue* q : {&queue_, &other}) {
        std::set<uint32_t> ids;
        for (const FakeVerdict& v : q->verdicts()) {
            EXPECT_EQ(v.kind, FakeVerdict::Accept);
            ids.insert(v.id);
        }
        EXPECT_EQ(ids.size(), static_cast<std::size_t>(kFlows));
    }
    gate_->Stop();
}

// A verdict belongs to the socket it was given for: another socket reusing
// the same ports is asked about on its own.
TEST_F(GateOnFake, AVerdictIsNeverSharedWithASocketReusingThePorts) {
    Start();
    policy_.Set(GateDecision::Accept);
    EXPECT_EQ(VerdictOf(PushFlow()).kind, FakeVerdict::Accept);
    SocketIdentity other;
    other.inode = 501;
    other.family = AF_INET;
    other.cookie = {78, 0};
    sockets_.SetSocket(IPPROTO_TCP, kLocalPort, kRemotePort, other);
    sockets_.SetHolders(501, {200}, "/usr/bin/other");
    policy_.Set(GateDecision::Refuse);
    EXPECT_TRUE(Refused(VerdictOf(PushFlow())));
    ASSERT_EQ(policy_.asked().size(), 2u);
    EXPECT_EQ(policy_.asked()[1].owner.pids, std::vector<int>{200});
}

// A socket the kernel has no record of (made before the records began) is
// attributed by reading every process's descriptors, on the worker: the
// flow waits meanwhile, its resent packet joins the wait without a second
// walk, and a flow whose socket has a record is decided in the meantime.
TEST_F(GateOnFake, TheDescriptorWalkNeverStallsFlowsWithARecord) {
    AddSocket(40001, 600, 88, 200, 1000, true);
    GateOptions o;
    o.records = &records_;
    policy_.Set(GateDecision::Accept);
    sockets_.BlockHolders();
    Start(o);
    const uint32_t walked = PushFlow();
    ASSERT_TRUE(WaitUntil([&] { return sockets_.holdersWaiting.load() == 1; }));
    const uint32_t resent = PushFlow();
    const uint32_t recorded = PushFlow(IPPROTO_TCP, 40001);
    EXPECT_EQ(VerdictOf(recorded).kind, FakeVerdict::Accept);
    WaitRead(3);
    EXPECT_FALSE(queue_.VerdictOf(walked).has_value());
    EXPECT_FALSE(queue_.VerdictOf(resent).has_value());
    ASSERT_EQ(policy_.asked().size(), 1u);
    EXPECT_EQ(policy_.asked()[0].owner.pids, std::vector<int>{200});
    GateStats st = gate_->stats();
    EXPECT_EQ(st.waitingForOwner, 1u);
    EXPECT_EQ(st.heldNow, 0u);
    EXPECT_EQ(st.fromRecords, 1u);

    sockets_.UnblockHolders();
    EXPECT_EQ(VerdictOf(walked).kind, FakeVerdict::Accept);
    EXPECT_EQ(VerdictOf(resent).kind, FakeVerdict::Accept);
    ASSERT_EQ(policy_.asked().size(), 2u);
    EXPECT_EQ(policy_.asked()[1].owner.pids, std::vector<int>{100});
    EXPECT_EQ(sockets_.holderReads.load(), 1);
    st = gate_->stats();
    EXPECT_EQ(st.waitingForOwner, 0u);
    EXPECT_EQ(st.descriptorWalks, 1u);
    EXPECT_EQ(st.accepted, 2u);
}

// What the walk finds decides the waiting flow as it would have at once: the
// policy's hold keeps it under the same id, a socket nobody holds any more is
// refused, and a walk that fails is refused and named.
TEST_F(GateOnFake, TheWalkDecidesTheWaitingFlow) {
    GateOptions o;
    o.records = &records_;
    o.repeatVerdictFor = 0ms;
    Start(o);
    sockets_.BlockHolders();
    const uint32_t held = PushFlow();
    ASSERT_TRUE(WaitUntil([&] { return sockets_.holdersWaiting.load() == 1; }));
    sockets_.UnblockHolders();
    ASSERT_TRUE(WaitUntil([&] { return gate_->stats().heldNow == 1; }));
    gate_->Release(policy_.asked().at(0).holdId, false);
    EXPECT_TRUE(Refused(VerdictOf(held)));

    sockets_.SetHolders(500, {}, "");
    EXPECT_TRUE(Refused(VerdictOf(PushFlow())));
    EXPECT_EQ(gate_->stats().unowned, 1u);
    sockets_.holdersError = EMFILE;
    EXPECT_TRUE(Refused(VerdictOf(PushFlow())));
    sockets_.holdersError = 0;
    EXPECT_EQ(gate_->stats().attributionFailures, 1u);
    EXPECT_EQ(failures_.TakeLines().size(), 1u);
    EXPECT_EQ(policy_.asked().size(), 1u);
    EXPECT_EQ(gate_->stats().waitingForOwner, 0u);
}

// A SYN to a listener with no record of its maker (opened before the
// service) has the listener's holders read as a listener's, which the
// machine's lookup keeps for longer; a connected socket's are not.
TEST_F(GateOnFake, AListenersHoldersAreReadAsAListeners) {
    constexpr uint16_t kServerPort = 8080;
    SocketIdentity listener;
    listener.inode = 900;
    listener.uid = 0;
    listener.family = AF_INET;
    listener.state = 10;  // listening
    listener.cookie = {99, 0};
    // The kernel's lookup by both ends finds the listener too.
    sockets_.SetSocket(IPPROTO_TCP, kServerPort, kRemotePort, listener);
    sockets_.SetProcess(300, 2100, 0, "/usr/sbin/server");
    sockets_.SetHolders(900, {300}, "/usr/sbin/server");
    policy_.Set(GateDecision::Accept);
    GateOptions o;
    o.records = &records_;
    o.repeatVerdictFor = 0ms;
    Start(o);

    const uint32_t syn = queue_.Push(Packet(IPPROTO_TCP, kRemote, kRemotePort, kLocal, kServerPort),
                                     QueuedPacket::kHookLocalIn);
    EXPECT_EQ(VerdictOf(syn).kind, FakeVerdict::Accept);
    ASSERT_EQ(policy_.asked().size(), 1u);
    EXPECT_TRUE(policy_.asked()[0].flow.inbound);
    EXPECT_EQ(policy_.asked()[0].owner.pids, std::vector<int>{300});
    EXPECT_EQ(sockets_.holderReads.load(), 1);
    EXPECT_EQ(sockets_.listenerHolderReads.load(), 1);

    EXPECT_EQ(VerdictOf(PushFlow()).kind, FakeVerdict::Accept);
    EXPECT_EQ(sockets_.holderReads.load(), 2);
    EXPECT_EQ(sockets_.listenerHolderReads.load(), 1);
}

// Flows waiting for the walk are bounded in all and per user; beyond, a new
// flow's packet is dropped (its sender retries), counted and reported with
// the queue's drops. Once the walks are done there is room again.
TEST_F(GateOnFake, FlowsWaitingForTheWalkAreBounded) {
    AddSocket(40002, 602, 92, 202, 1000);  // the same user as the first flow
    AddSocket(40003, 603, 93, 203, 2000);
    AddSocket(40004, 604, 94, 204, 3000);
    std::atomic<uint64_t> reported{0};
    GateOptions o;
    o.maxWaitingForOwner = 2;
    o.maxWaitingForOwnerPerUser = 1;
    o.onQueueDrops = [&](uint64_t n) { reported += n; };
    policy_.Set(GateDecision::Accept);
    sockets_.BlockHolders();
    Start(o);
    const uint32_t first = PushFlow();
    ASSERT_TRUE(WaitUntil([&] { return sockets_.holdersWaiting.load() == 1; }));
    const uint32_t sameUser = PushFlow(IPPROTO_TCP, 40002);
    const uint32_t otherUser = PushFlow(IPPROTO_TCP, 40003);
    const uint32_t third = PushFlow(IPPROTO_TCP, 40004);
    EXPECT_EQ(VerdictOf(sameUser).kind, FakeVerdict::Drop);
    EXPECT_EQ(VerdictOf(third).kind, FakeVerdict::Drop);
    EXPECT_EQ(gate_->stats().waitingForOwner, 2u);
    EXPECT_EQ(gate_->stats().lookupDrops, 2u);
    EXPECT_TRUE(WaitUntil([&] { return reported.load() == 2; }));
    sockets_.UnblockHolders();
    EXPECT_EQ(VerdictOf(first).kind, FakeVerdict::Accept);
    EXPECT_EQ(VerdictOf(otherUser).kind, FakeVerdict::Accept);
    // The dropped SYN, resent, finds room.
    EXPECT_EQ(VerdictOf(PushFlow(IPPROTO_TCP, 40002)).kind, FakeVerdict::Accept);
    EXPECT_EQ(gate_->stats().waitingForOwner, 0u);
}

// The users take turns at the walk: a user with many flows waiting for it
// never keeps another user's flow behind all of them.
TEST_F(GateOnFake, OneUsersWalksNeverQueueAheadOfAnothers) {
    AddSocket(40002, 602, 92, 202, 1000);
    AddSocket(40005, 605, 95, 205, 1000);
    AddSocket(40003, 603, 93, 203, 2000);
    policy_.Set(GateDecision::Accept);
    sockets_.BlockHolders();
    Start();
    const uint32_t first = PushFlow();
    ASSERT_TRUE(WaitUntil([&] { return sockets_.holdersWaiting.load() == 1; }));
    const uint32_t flood1 = PushFlow(IPPROTO_TCP, 40002);
    const uint32_t flood2 = PushFlow(IPPROTO_TCP, 40005);
    const uint32_t other = PushFlow(IPPROTO_TCP, 40003);
    ASSERT_TRUE(WaitUntil([&] { return gate_->stats().waitingForOwner == 4; }));
    sockets_.UnblockHolders();
    for (uint32_t id : {first, flood1, flood2, other})
        EXPECT_EQ(VerdictOf(id).kind, FakeVerdict::Accept);
    std::vector<uint32_t> users;
    for (const auto& q : policy_.asked()) users.push_back(q.owner.uid);
    EXPECT_EQ(users, (std::vector<uint32_t>{1000, 2000, 1000, 1000}));
}

// A flow whose socket is gone, or held by no process, is refused without a
// question; it is no failure of the service's and nothing is noted.
TEST_F(GateOnFake, UnownedFlowsAreRefusedWithoutAQuestion) {
    Start();
    sockets_.RemoveSocket(IPPROTO_TCP, kLocalPort, kRemotePort);
    EXPECT_TRUE(Refused(VerdictOf(PushFlow())));
    // Found, but no process holds it any more.
    SocketIdentity closing;
    closing.inode = 900;
    closing.family = AF_INET;
    closing.cookie = {90, 0};
    sockets_.SetSocket(IPPROTO_TCP, kLocalPort, kRemotePort, closing);
    EXPECT_TRUE(Refused(VerdictOf(PushFlow())));
    // Another transport without a socket in the tables.
    EXPECT_TRUE(Refused(VerdictOf(PushFlow(IPPROTO_UDPLITE))));
    EXPECT_TRUE(policy_.asked().empty());
    EXPECT_EQ(gate_->stats().unowned, 3u);
    EXPECT_EQ(gate_->stats().attributionFailures, 0u);
    EXPECT_TRUE(failures_.TakeLines().empty());
}

// When the service itself cannot look a flow up, the flow is refused and a
// security log line names it and says why.
TEST_F(GateOnFake, OwnFailuresRefuseTheFlowAndNameIt) {
    struct Case {
        const char* name;
        std::atomic<int>* failing;
        uint8_t proto;
        const char* flowText;
        const char* reason;
    } cases[] = {
        {"socket lookup", &sockets_.socketLookupError, IPPROTO_TCP,
         "TCP, odchozí, 10.0.0.1:40000 -> 192.0.2.7:443", "sock_diag"},
        {"process walk", &sockets_.holdersError, IPPROTO_TCP,
         "TCP, odchozí, 10.0.0.1:40000 -> 192.0.2.7:443", "procesy v /proc"},
        {"socket tables", &sockets_.tableError, IPPROTO_UDPLITE,
         "UDP-Lite, odchozí, 10.0.0.1:40000 -> 192.0.2.7:443", "/proc/net"},
    };
    GateOptions o;
    o.repeatVerdictFor = 0ms;
    Start(o);
    uint64_t failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sockets_.SetOtherSockets(IPPROTO_UDPLITE, kLocalPort, {500});
        c.failing->store(EMFILE);
        EXPECT_TRUE(Refused(VerdictOf(PushFlow(c.proto))));
        c.failing->store(0);
        EXPECT_EQ(gate_->stats().attributionFailures, ++failures);
        const std::vector<std::string> lines = failures_.TakeLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.flowText), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(std::strerror(EMFILE)), std::string::npos) << lines[0];
        failures_.TakeLines();  // a quiet round ends the burst
    }
    EXPECT_TRUE(policy_.asked().empty());
    // Once the machine answers again, the flow is decided as ever.
    policy_.Set(GateDecision::Accept);
    EXPECT_EQ(VerdictOf(PushFlow()).kind, FakeVerdict::Accept);
}

// The kernel's drops of a full queue are reported once each.
TEST_F(GateOnFake, QueueDropsAreReportedOnce) {
    std::atomic<uint64_t> reported{0};
    GateOptions o;
    o.onQueueDrops = [&](uint64_t n) { reported += n; };
    Start(o);
    queue_.SetKernelDrops(5);
    EXPECT_TRUE(WaitUntil([&] { return reported.load() == 5; }));
    queue_.SetKernelDrops(7);
    // Drops come with packets: one read wakes the sampling should it have
    // gone to sleep meanwhile.
    PushFlow();
    EXPECT_TRUE(WaitUntil([&] { return reported.load() == 7; }));
    EXPECT_EQ(gate_->stats().queueDrops, 7u);
}

// Stop gives held flows their verdict and removes the rules.
TEST_F(GateOnFake, StopReleasesHeldFlowsAndRemovesTheRules) {
    Start();
    const uint32_t held = PushFlow();
    ASSERT_TRUE(WaitUntil([&] { return gate_->stats().heldNow == 1; }));
    gate_->Stop(false);
    EXPECT_TRUE(Refused(VerdictOf(held)));
    EXPECT_EQ(rules_.removals, 1);
    EXPECT_STREQ(gate_->rulesMode(), "none");
}

// What the gate reported about its queues, in order.
class TroubleLog {
  public:
    void operator()(const GateQueueTrouble& t) {
        std::lock_guard lock(m_);
        kinds_.push_back(t.kind);
        all_.push_back(t);
    }
    std::vector<GateQueueTrouble::Kind> kinds() {
        std::lock_guard lock(m_);
        return kinds_;
    }
    std::vector<GateQueueTrouble> all() {
        std::lock_guard lock(m_);
        return all_;
    }

  private:
    std::mutex m_;
    std::vector<GateQueueTrouble::Kind> kinds_;
    std::vector<GateQueueTrouble> all_;
};

// A read that fails once: said so, and the queue is bound again. The packets
// held from the old binding are lost with it (their resend joins the same
// hold), and their ids, which the new binding gives to other packets, never
// get a verdict: releasing the old flow never lets another flow's packet through.
TEST_F(GateOnFake, AQueueThatFailsOnceIsBoundAgainAndSaysSo) {
    TroubleLog troubles;
    GateOptions o;
    o.queueNum = 3;
    o.reopenPause = 1ms;
    o.onQueueTrouble = [&troubles](const GateQueueTrouble& t) { troubles(t); };
    Start(o);
    const uint32_t held = PushFlow();
    ASSERT_TRUE(WaitUntil([&] { return policy_.asked().size() == 1; }));
    const uint64_t oldHold = policy_.asked()[0].holdId;

    queue_.readErrno = ENOTSOCK;
    queue_.failReads = 1;
    PushFlow();  // wakes the reader, whose read fails; lost with the binding
    ASSERT_TRUE(WaitUntil([&] { return troubles.kinds().size() == 2; }));
    EXPECT_EQ(troubles.kinds(), (std::vector<GateQueueTrouble::Kind>{GateQueueTrouble::Failed,
                                                                     GateQueueTrouble::Reopened}));
    EXPECT_EQ(troubles.all()[0].error, ENOTSOCK);
    EXPECT_EQ(troubles.all()[0].queueNum, 3);
    EXPECT_EQ(troubles.all()[1].lostPackets, 1u);
    EXPECT_EQ(queue_.opens.load(), 2);
    EXPECT_EQ(gate_->failedReaders(), 0u);

    // The new binding numbers its packets from 1 again: another program's
    // flow now has the id the held packet had.
    AddSocket(40001, 601, 91, 201, 1000, false);
    const uint32_t other = queue_.Push(Packet(IPPROTO_TCP, kLocal, 40001, kRemote, kRemotePort));
    ASSERT_EQ(other, held);
    ASSERT_TRUE(WaitUntil([&] { return policy_.asked().size() == 2; }));
    const uint32_t resent = PushFlow();
    WaitRead(3);  // the packet lost with the binding was never read
    EXPECT_EQ(policy_.asked().size(), 2u) << "the resend joins the old hold";
    gate_->Release(oldHold, true);
    EXPECT_EQ(VerdictOf(resent).kind, FakeVerdict::Accept);
    EXPECT_FALSE(queue_.VerdictOf(other).has_value())
        << "the old binding's verdict reached another program's packet";
    gate_->Release(policy_.asked()[1].holdId, false);
    EXPECT_TRUE(Refused(VerdictOf(other)));
    EXPECT_EQ(queue_.verdicts().size(), 2u);
}

// The same for a packet of another transport whose owner the worker is still
// looking up when its queue is bound again: decided afterwards, its verdict
// never reaches the packet of the new binding that has its id.
TEST_F(GateOnFake, ALookupOutlivingItsQueuesBindingGivesNoVerdict) {
    TroubleLog troubles;
    GateOptions o;
    o.reopenPause = 1ms;
    o.records = &records_;
    o.onQueueTrouble = [&troubles](const GateQueueTrouble& t) { troubles(t); };
    Start(o);
    sockets_.SetOtherSockets(IPPROTO_UDPLITE, kLocalPort, {500});
    sockets_.BlockHolders();
    const uint32_t looked = PushFlow(IPPROTO_UDPLITE);
    ASSERT_TRUE(WaitUntil([&] { return sockets_.holdersWaiting.load() == 1; }));
    queue_.failReads = 1;
    PushFlow();
    ASSERT_TRUE(WaitUntil([&] { return troubles.kinds().size() == 2; }));
    // Held flows of the new binding, up to the id the looked-up packet had.
    uint32_t id = 0;
    for (uint16_t port = 40010; id < looked; ++port) {
        AddSocket(port, 700 + port, port, 300, 1000, true);
        id = queue_.Push(Packet(IPPROTO_TCP, kLocal, port, kRemote, kRemotePort));
    }
    ASSERT_TRUE(WaitUntil([&] { return gate_->stats().heldNow == looked; }));
    policy_.Set(GateDecision::Accept);
    sockets_.UnblockHolders();
    ASSERT_TRUE(WaitUntil([&] { return gate_->stats().accepted == 1; }));
    EXPECT_TRUE(queue_.verdicts().empty())
        << "the old binding's verdict reached packet " << queue_.verdicts()[0].id;
}

// A queue that cannot be read for good: a bounded number of attempts, each
// after a pause, every failure said, then the reader ends and says that it
// gave up; it never spins on the broken queue. Stop then returns at once,
// without waiting for readers that are gone (the wait would be ten minutes).
TEST_F(GateOnFake, AQueueThatKeepsFailingEndsItsReaderAndStopDoesNotWaitForIt) {
    struct Case {
        const char* name;
        bool bindingFails;  // binding it again fails too
        std::vector<GateQueueTrouble::Kind> said;
        int reads;  // reads tried in all
    };
    using K = GateQueueTrouble::Kind;
    const Case cases[] = {
        {"reads fail, binding works",
         false,
         {K::Failed, K::Reopened, K::Failed, K::Reopened, K::Failed, K::Reopened, K::Failed,
          K::GaveUp},
         4},
        {"binding fails too", true, {K::Failed, K::GaveUp}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePacketQueue queue;
        std::vector<PacketQueue*> queues{&queue};
        TroubleLog troubles;
        GateOptions o;
        o.installRules = true;
        o.reopenAttempts = 3;
        o.reopenPause = 1ms;
        o.stopWait = 10min;
        o.onQueueTrouble = [&troubles](const GateQueueTrouble& t) { troubles(t); };
        Gate gate(policy_, o, GateParts{queues, rules_, sockets_, clock_});
        std::string error;
        ASSERT_TRUE(gate.Start(&error)) << error;
        // A flow waits for its answer when the queue breaks.
        queue.Push(Packet(IPPROTO_TCP, kLocal, kLocalPort, kRemote, kRemotePort));
        ASSERT_TRUE(WaitUntil([&] { return gate.stats().heldNow == 1; }));
        if (c.bindingFails) queue.openError = "bound by another program";
        queue.failReads = -1;
        queue.Push(Packet(IPPROTO_TCP, kLocal, kLocalPort, kRemote, kRemotePort));
        ASSERT_TRUE(WaitUntil([&] { return gate.failedReaders() == 1; }));
        EXPECT_EQ(troubles.kinds(), c.said);
        if (c.bindingFails) {
            EXPECT_EQ(troubles.all().back().reason, "bound by another program");
        }
        // Ended: no more reads however readable the broken queue stays.
        EXPECT_EQ(queue.failedReads.load(), c.reads);

        auto stopped = std::async(std::launch::async, [&gate] { gate.Stop(false); });
        EXPECT_TRUE(WaitUntil([&] { return stopped.wait_for(0s) == std::future_status::ready; }))
            << "Stop waited for readers that had ended";
        stopped.wait();
        EXPECT_FALSE(gate.running());
        EXPECT_EQ(gate.stats().heldNow, 0u);
        EXPECT_EQ(troubles.kinds().size(), c.said.size()) << "nothing more after the end";
    }
}

// A burst of failures is named for its first flows and summed up for the
// rest, at most once a minute while it lasts and once when it ends. Its
// beginning wakes the service's loop, which takes the lines while it lasts.
TEST(AttributionFailures, BurstsAreSummedUpNotWrittenLineByLine) {
    FakeSteadyClock clock;
    AttributionFailures failures(clock, 3, 60s);
    int begun = 0;
    failures.SetBurstBegins([&begun] { ++begun; });
    EXPECT_FALSE(failures.Busy());
    Flow flow;
    flow.family = AF_INET;
    flow.protocol = IPPROTO_TCP;
    for (int i = 0; i < 50; ++i) failures.Note(flow, AttributionStep::SocketLookup, EMFILE);
    EXPECT_EQ(begun, 1) << "one wake for the burst";
    EXPECT_EQ(failures.TakeLines().size(), 3u);  // the first three named
    EXPECT_TRUE(failures.Busy());
    for (int round = 0; round < 30; ++round) {
        clock.Advance(1s);
        for (int i = 0; i < 100; ++i) failures.Note(flow, AttributionStep::Processes, ENFILE);
        EXPECT_TRUE(failures.TakeLines().empty()) << "round " << round;
    }
    clock.Advance(31s);
    failures.Note(flow, AttributionStep::Processes, ENFILE);
    std::vector<std::string> lines = failures.TakeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Dalších 3048 spojení"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("procesy v /proc"), std::string::npos) << lines[0];
    failures.Note(flow, AttributionStep::Processes, ENFILE);
    clock.Advance(1s);
    EXPECT_TRUE(failures.TakeLines().empty());
    // A quiet round ends the burst with the rest summed up.
    lines = failures.TakeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Dalších 1 spojení"), std::string::npos) << lines[0];
    EXPECT_TRUE(failures.TakeLines().empty());
    EXPECT_FALSE(failures.Busy()) << "the burst is over: nothing more to take";
    EXPECT_EQ(begun, 1);
    // The next failure begins a new burst and is named.
    failures.Note(flow, AttributionStep::SocketLookup, EMFILE);
    EXPECT_EQ(begun, 2);
    EXPECT_TRUE(failures.Busy());
    EXPECT_EQ(failures.TakeLines().size(), 1u);
    EXPECT_EQ(failures.total(), 50u + 3000u + 3u);
}

}  // namespace
}  // namespace ov
