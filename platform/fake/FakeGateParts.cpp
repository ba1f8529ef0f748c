/*
 * Plays the kernel's side of the gate in memory: packets and log copies are pushed in, rules and
 * verdicts are recorded, and socket lookups are answered from tables. The queue and the log each
 * pair a list with an eventfd, so that a reader can wait in poll() as it would on a real socket; a
 * read empties both under the lock and runs the callbacks after releasing it. The socket owners
 * chain two steps, from ports to an inode and from an inode to processes, and each step can be
 * made to fail by an error number.
 */
#include "platform/fake/FakeGateParts.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace ov {

namespace {
int NewEventFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
// Adds one to the eventfd's counter, which makes it readable; a closed queue (-1) is skipped. The
// `(void)!` quiets the warning about an unused result.
void Signal(int fd) {
    const uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}
// One read sets the counter back to zero however many signals came before: three pushes need one
// Consume. The descriptor is non-blocking, so a counter already at zero does not hang the reader.
void Consume(int fd) {
    uint64_t v = 0;
    if (fd >= 0) (void)!::read(fd, &v, sizeof v);
}
}  // namespace

// --- the queue -----------------------------------------------------------------------

FakePacketQueue::~FakePacketQueue() { Close(); }

bool FakePacketQueue::Open(const Options& options, std::string* error) {
    std::lock_guard lock(lock_);
    if (!openError.empty()) {
        if (error) *error = openError;
        return false;
    }
    opened = options;
    ++opens;
    // Opening again without a Close keeps the descriptor and what waits, and only replaces the
    // options.
    if (fd_ < 0) fd_ = NewEventFd();
    // A broken socket polls readable, as does one with packets waiting.
    if (!waiting_.empty() || failReads.load() != 0) Signal(fd_);
    return fd_ >= 0;
}

void FakePacketQueue::Close() {
    std::lock_guard lock(lock_);
    // Packets pushed before the first Open survive a Close that had nothing to close, and Open
    // then signals them.
    if (fd_ >= 0) {
        ::close(fd_);
        // The binding is gone with what waited in it.
        waiting_.clear();
        nextId_ = 1;
    }
    fd_ = -1;
}

bool FakePacketQueue::ReadPending(const std::function<void(const QueuedPacket&)>& onPacket) {
    std::deque<Waiting> batch;
    {
        std::lock_guard lock(lock_);
        if (fd_ < 0) return false;
        if (const int f = failReads.load(); f != 0) {
            // A positive count runs down, a negative one fails every read. With 2, two reads fail
            // and the third delivers: the failing ones leave waiting_ and the eventfd untouched,
            // so no packet is lost.
            if (f > 0) --failReads;
            ++failedReads;
            errno = readErrno;
            return false;
        }
        Consume(fd_);
        // Taking the whole batch lets the callbacks run without lock_, which Verdict and Push take
        // themselves. A packet pushed meanwhile signals again and waits for the next read.
        batch.swap(waiting_);
    }
    for (const Waiting& w : batch) {
        QueuedPacket p;
        p.id = w.id;
        p.hook = w.hook;
        p.mark = w.mark;
        // Points into `batch`, so the bytes are gone once ReadPending returns. hasUid stays false:
        // these packets never report a uid.
        p.data = w.bytes.data();
        p.size = w.bytes.size();
        onPacket(p);
    }
    return true;
}

bool FakePacketQueue::Verdict(uint32_t id, bool accept) {
    std::lock_guard lock(lock_);
    // The id is not checked against the packets pushed; a second verdict for the same id is
    // recorded as well.
    verdicts_.push_back({accept ? FakeVerdict::Accept : FakeVerdict::Drop, id, 0});
    return true;
}

bool FakePacketQueue::RepeatWithMark(uint32_t id, uint32_t mark) {
    std::lock_guard lock(lock_);
    verdicts_.push_back({FakeVerdict::Repeat, id, mark});
    return true;
}

std::optional<QueueKernelStats> FakePacketQueue::KernelStats() const {
    std::lock_guard lock(lock_);
    QueueKernelStats s;
    s.queueNum = opened.queueNum;
    // Only the queue number and the drops are filled in; the other counts stay 0, even with
    // packets waiting.
    s.dropped = kernelDrops_;
    return s;
}

uint32_t FakePacketQueue::Push(std::vector<uint8_t> bytes, uint8_t hook, uint32_t mark) {
    std::lock_guard lock(lock_);
    const uint32_t id = nextId_++;
    waiting_.push_back({id, hook, mark, std::move(bytes)});
    Signal(fd_);
    return id;
}

std::vector<FakeVerdict> FakePacketQueue::verdicts() const {
    std::lock_guard lock(lock_);
    return verdicts_;
}

std::optional<FakeVerdict> FakePacketQueue::VerdictOf(uint32_t id) const {
    std::lock_guard lock(lock_);
    // The oldest verdict for the id wins; later ones show only in verdicts().
    for (const FakeVerdict& v : verdicts_)
        if (v.id == id) return v;
    return std::nullopt;
}

void FakePacketQueue::SetKernelDrops(uint64_t dropped) {
    std::lock_guard lock(lock_);
    kernelDrops_ = dropped;
}

// --- the rules -----------------------------------------------------------------------

RulesMode FakeKernelRules::Install(const RulesConfig& c, std::string* error) {
    ++installs;
    // Recorded before the decision, so a refused install still shows what was asked.
    config = c;
    if (!c.allowInstall || offer == RulesMode::None) {
        if (error) *error = "the rules were not installed";
        mode_ = RulesMode::None;
        return mode_;
    }
    mode_ = offer;
    return mode_;
}

bool FakeKernelRules::SetListenerMark(uint32_t mark, std::string* error) {
    // A mark can only replace one that the rules were installed with: a config whose listenerMark
    // is 0 is refused, as is a call after Remove().
    if (refuseListenerMarks || mode_ == RulesMode::None || config.listenerMark == 0) {
        if (error) *error = "the listener mark was not changed";
        return false;
    }
    listenerMarks.push_back(mark);
    return true;
}

void FakeKernelRules::Remove() {
    ++removals;
    mode_ = RulesMode::None;
}

// --- the socket owners ---------------------------------------------------------------

DiagAnswer FakeSocketOwners::FindSocket(uint8_t, uint8_t proto, const std::array<uint8_t, 16>&,
                                        uint16_t localPort, const std::array<uint8_t, 16>&,
                                        uint16_t remotePort, SocketIdentity& out, int* error) {
    ++socketLookups;
    if (const int e = socketLookupError.load(); e != 0) {
        if (error) *error = e;
        return DiagAnswer::Error;
    }
    std::lock_guard lock(lock_);
    // Family and addresses are not part of the key: two flows with the same protocol and ports, to
    // different hosts, find the same socket.
    const auto it = sockets_.find({proto, localPort, remotePort});
    if (it == sockets_.end()) {
        if (error) *error = ENOENT;
        return DiagAnswer::NotFound;
    }
    out = it->second;
    return DiagAnswer::Found;
}

bool FakeSocketOwners::FindOtherSockets(const Flow& q, bool, std::vector<uint32_t>& inodes,
                                        int* error) {
    if (const int e = tableError.load(); e != 0) {
        if (error) *error = e;
        return false;
    }
    std::lock_guard lock(lock_);
    const auto it = others_.find({q.protocol, q.localPort});
    // No entry gives an empty list and true, since a missing socket is an answer and not a
    // failure.
    inodes = it == others_.end() ? std::vector<uint32_t>{} : it->second;
    return true;
}

// The caller holds lock_. Pids without a process entry are skipped, and the vectors grow together
// so that index i means the same process in each. The order is that of `pids`; nothing sorts it.
void FakeSocketOwners::Fill(const std::vector<int>& pids, SocketHolders& out) {
    out = {};
    for (int pid : pids) {
        const auto p = processes_.find(pid);
        if (p == processes_.end()) continue;
        out.pids.push_back(pid);
        out.startTimes.push_back(p->second.startTime);
        out.exePaths.push_back(p->second.exePath);
        out.sameMountsEach.push_back(true);
    }
    if (!out.pids.empty()) out.exePath = out.exePaths.front();
}

HoldersAnswer FakeSocketOwners::Holders(uint32_t inode, bool listening, SocketHolders& out,
                                        int* error) {
    ++holderReads;
    if (listening) ++listenerHolderReads;
    if (const int e = holdersError.load(); e != 0) {
        if (error) *error = e;
        return HoldersAnswer::Error;
    }
    std::unique_lock lock(lock_);
    if (holdersBlocked_) {
        ++holdersWaiting;
        // The wait gives up lock_, so UnblockHolders and the other lookups can run meanwhile.
        // After 30 seconds the lookup goes on anyway, so a forgotten unblock cannot hang a test
        // for good.
        unblocked_.wait_for(lock, std::chrono::seconds(30), [this] { return !holdersBlocked_; });
        --holdersWaiting;
    }
    const auto it = holders_.find(inode);
    if (it == holders_.end()) return HoldersAnswer::NotFound;
    Fill(it->second, out);
    // An inode registered with an empty pid list counts as held by nobody.
    return out.pids.empty() ? HoldersAnswer::NotFound : HoldersAnswer::Found;
}

void FakeSocketOwners::BlockHolders() {
    std::lock_guard lock(lock_);
    holdersBlocked_ = true;
}

void FakeSocketOwners::UnblockHolders() {
    {
        std::lock_guard lock(lock_);
        holdersBlocked_ = false;
    }
    // Notified after the lock is released, so that a woken thread does not run straight into it.
    unblocked_.notify_all();
}

bool FakeSocketOwners::HoldersFromRecord(int pid, uint64_t startTime, SocketHolders& out) {
    std::lock_guard lock(lock_);
    const auto p = processes_.find(pid);
    // The start time tells a reused pid apart: a record of pid 42 started at 420 does not match a
    // process 42 started at 900.
    if (p == processes_.end() || p->second.startTime != startTime) return false;
    Fill({pid}, out);
    return true;
}

bool FakeSocketOwners::ProcessUser(int pid, uint32_t& uid) {
    std::lock_guard lock(lock_);
    const auto p = processes_.find(pid);
    if (p == processes_.end()) return false;
    uid = p->second.uid;
    return true;
}

void FakeSocketOwners::SetSocket(uint8_t proto, uint16_t localPort, uint16_t remotePort,
                                 SocketIdentity s) {
    std::lock_guard lock(lock_);
    sockets_[{proto, localPort, remotePort}] = s;
}

void FakeSocketOwners::RemoveSocket(uint8_t proto, uint16_t localPort, uint16_t remotePort) {
    std::lock_guard lock(lock_);
    sockets_.erase({proto, localPort, remotePort});
}

void FakeSocketOwners::SetOtherSockets(uint8_t proto, uint16_t localPort,
                                       std::vector<uint32_t> inodes) {
    std::lock_guard lock(lock_);
    others_[{proto, localPort}] = std::move(inodes);
}

void FakeSocketOwners::SetHolders(uint32_t inode, std::vector<int> pids,
                                  const std::string& exePath) {
    std::lock_guard lock(lock_);
    // Processes already known keep their data, and `exePath` is then ignored for them. A new pid
    // 42 gets start time 420 and uid 1000; SetProcess can replace these before or after.
    for (int pid : pids)
        if (!processes_.count(pid))
            processes_[pid] = {static_cast<uint64_t>(pid) * 10, 1000, exePath};
    holders_[inode] = std::move(pids);
}

void FakeSocketOwners::SetProcess(int pid, uint64_t startTime, uint32_t uid,
                                  const std::string& exePath) {
    std::lock_guard lock(lock_);
    processes_[pid] = {startTime, uid, exePath};
}

// --- the log group -------------------------------------------------------------------

FakePacketLog::~FakePacketLog() { Close(); }

bool FakePacketLog::Open(const Options&, std::string*) {
    std::lock_guard lock(lock_);
    if (fd_ < 0) fd_ = NewEventFd();
    return fd_ >= 0;
}

void FakePacketLog::Close() {
    std::lock_guard lock(lock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool FakePacketLog::ReadPending(const std::function<void(const LoggedPacket&)>& onPacket) {
    std::deque<std::vector<uint8_t>> batch;
    {
        std::lock_guard lock(lock_);
        if (fd_ < 0) return false;
        Consume(fd_);
        batch.swap(waiting_);
    }
    // Every copy is reported with hook 1, local input. The bytes belong to `batch` and last only
    // for the call.
    for (const auto& b : batch) onPacket({1, b.data(), b.size()});
    return true;
}

void FakePacketLog::Push(std::vector<uint8_t> bytes) {
    std::lock_guard lock(lock_);
    waiting_.push_back(std::move(bytes));
    Signal(fd_);
}

}  // namespace ov
