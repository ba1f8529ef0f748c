#include "enforce/Gate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "enforce/GateLogic.h"

namespace ov {

struct Gate::Impl {
    Impl(GatePolicy& p, GateOptions o, GateParts machine)
        : options(std::move(o)), parts(std::move(machine)), logic(p, options, parts, counts) {}

    GateOptions options;
    GateParts parts;
    GateCounters counts;
    GateLogic logic;

    int wakeFd = -1;                   // releases wait; read by whichever reader comes first
    int stopFd = -1;                   // written at stop and never read: wakes every reader
    std::vector<std::thread> readers;  // one per queue
    std::thread counter;
    std::thread worker;  // the owner lookups that read every process's descriptors
    std::atomic<bool> stopping{false};
    std::atomic<RulesMode> mode{RulesMode::None};

    // Releases asked for by other threads, applied by a reader.
    std::mutex releaseMutex;
    std::vector<std::pair<uint64_t, bool>> releases;  // id 0: every hold
    // Told when the held flows are all released (at stop).
    std::condition_variable released;
    // Waking the counting thread early at stop, and when packets come
    // while it sleeps (counterIdle).
    std::mutex counterMutex;
    std::condition_variable counterWake;
    std::atomic<uint64_t> activity{0};  // rounds of the readers that read packets
    std::atomic<bool> counterIdle{false};
    // Readers still reading (Stop waits for releases only while one is),
    // and those that ended because their queue could not be bound again.
    std::atomic<std::size_t> readersRunning{0};
    std::atomic<std::size_t> readersFailed{0};

    static void Signal(int fd) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
    void Wake() { Signal(wakeFd); }

    void ApplyReleases() {
        std::vector<std::pair<uint64_t, bool>> todo;
        {
            std::lock_guard lock(releaseMutex);
            todo.swap(releases);
        }
        for (auto [id, accept] : todo) {
            if (id != 0)
                logic.Finish(id, accept);
            else
                logic.FinishAll(accept);
        }
        if (!todo.empty() && counts.heldNow.get() == 0) {
            std::lock_guard lock(releaseMutex);
            released.notify_all();
        }
    }

    PacketQueue::Options QueueOptions(std::size_t index) const {
        PacketQueue::Options qo;
        qo.queueNum = static_cast<uint16_t>(options.queueNum + index);
        qo.copyBytes = options.copyBytes;
        qo.maxLength = options.maxQueueLength;
        return qo;
    }
    void Report(GateQueueTrouble::Kind kind, std::size_t index, int error, std::string reason = {},
                uint64_t lost = 0) {
        if (!options.onQueueTrouble) return;
        GateQueueTrouble t;
        t.kind = kind;
        t.queueNum = QueueOptions(index).queueNum;
        t.error = error;
        t.reason = std::move(reason);
        t.lostPackets = lost;
        options.onQueueTrouble(t);
    }
    // After a failed read: the queue bound again, each attempt after a
    // pause that Stop cuts short. `spent` counts the attempts since the last
    // read that worked: a queue that fails again at once uses them up. False
    // when it could not be bound again (reported) or the gate is stopping.
    bool Reopen(std::size_t index, int error, uint32_t& spent) {
        Report(GateQueueTrouble::Failed, index, error);
        std::string why;
        int lastError = error;
        while (spent < options.reopenAttempts) {
            ++spent;
            pollfd stop{stopFd, POLLIN, 0};
            if (stopping.load() ||
                ::poll(&stop, 1, static_cast<int>(options.reopenPause.count())) > 0)
                return false;
            uint64_t lost = 0;
            why.clear();
            errno = 0;
            if (logic.Rebind(index, QueueOptions(index), &why, lost)) {
                Report(GateQueueTrouble::Reopened, index, 0, {}, lost);
                return true;
            }
            lastError = errno;
        }
        ++readersFailed;
        Report(GateQueueTrouble::GaveUp, index, lastError, why);
        return false;
    }

    // The reader of queue `index`.
    void Run(std::size_t index) {
        PacketQueue& queue = *parts.queues[index];
        const std::function<void(const QueuedPacket&)> onPacket =
            [this, index](const QueuedPacket& p) { logic.OnPacket(index, p); };
        uint64_t overruns = queue.overruns();
        pollfd fds[3] = {{queue.fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        bool readable = true;  // the queue is bound and read
        uint32_t spent = 0;    // attempts at binding it again since a read worked
        while (!stopping.load()) {
            int n = ::poll(fds, 3, 1000);
            if (n < 0 && errno != EINTR) {
                ++readersFailed;
                Report(GateQueueTrouble::GaveUp, index, errno, "poll");
                break;
            }
            if (fds[1].revents & POLLIN) {
                uint64_t v;
                [[maybe_unused]] ssize_t r = ::read(wakeFd, &v, sizeof v);
                ApplyReleases();
            }
            if (fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) {
                if (!queue.ReadPending(onPacket)) {
                    // Never left bound and unread, never given up silently.
                    if (!Reopen(index, errno, spent)) {
                        readable = false;
                        break;
                    }
                    fds[0].fd = queue.fd();
                    overruns = queue.overruns();
                    continue;
                }
                spent = 0;
                counts.overruns.add(queue.overruns() - overruns);
                overruns = queue.overruns();
                activity.fetch_add(1);
                if (counterIdle.load()) {
                    std::lock_guard lock(counterMutex);
                    counterWake.notify_one();
                }
            }
            logic.Prune();
        }
        ApplyReleases();
        // Packets still waiting unread would be dropped when the queue
        // closes, and their connections would stall until a resend.
        if (readable) {
            queue.ReadPending([this, &queue](const QueuedPacket& p) {
                ++counts.packets;
                if (!queue.Verdict(p.id, true)) ++counts.queueErrors;
            });
        }
        if (readersRunning.fetch_sub(1) == 1) {
            // Nobody is left to apply releases: Stop waits no longer.
            std::lock_guard lock(releaseMutex);
            released.notify_all();
        }
    }

    // The kernel counts the packets it dropped because a queue was full
    // or our end could not take them; its counts are sampled every second
    // (the service logs the drops once a second) and each new drop reported
    // once, together with the packets the gate dropped itself because too
    // many flows waited for the descriptor walk. The kernel's counts are
    // those of this binding of the queue, zero when it was opened. After
    // three quiet seconds the sampling sleeps until a reader reads packets
    // again: a full socket of ours means packets a reader is woken for, but
    // a queue full of held flows takes no new packet, and what the kernel
    // drops meanwhile is counted once a reader reads again (a held flow's
    // resent packet, or the next new one once a hold is answered). The
    // drops of the last second before the gate stops are not counted.
    void CountDrops() {
        constexpr auto kSample = std::chrono::seconds(1);
        constexpr int kQuietSamples = 3;
        std::vector<uint64_t> reported(parts.queues.size(), 0);
        uint64_t reportedLookups = 0;
        uint64_t seen = activity.load();
        int quiet = 0;
        while (!stopping.load()) {
            {
                std::unique_lock lock(counterMutex);
                if (quiet >= kQuietSamples) {
                    counterIdle.store(true);
                    counterWake.wait(lock,
                                     [&] { return stopping.load() || activity.load() != seen; });
                    counterIdle.store(false);
                    quiet = 0;
                }
                counterWake.wait_for(lock, kSample, [this] { return stopping.load(); });
            }
            if (stopping.load()) break;
            const uint64_t rounds = activity.load();
            quiet = rounds == seen ? quiet + 1 : 0;
            seen = rounds;
            uint64_t fresh = 0;
            for (std::size_t i = 0; i < parts.queues.size(); ++i) {
                const auto sample = parts.queues[i]->KernelStats();
                if (!sample) continue;
                const uint64_t total = sample->dropped + sample->userDropped;
                if (total < reported[i]) reported[i] = 0;  // bound again: counted from 0
                if (total > reported[i]) {
                    counts.queueDrops.add(total - reported[i]);
                    fresh += total - reported[i];
                    reported[i] = total;
                }
            }
            const uint64_t lookups = counts.lookupDrops.get();
            fresh += lookups - reportedLookups;
            reportedLookups = lookups;
            if (fresh > 0 && options.onQueueDrops) options.onQueueDrops(fresh);
        }
    }
};

Gate::Gate(GatePolicy& policy, GateOptions options, GateParts parts)
    : impl_(std::make_unique<Impl>(policy, std::move(options), std::move(parts))) {}

Gate::~Gate() { Stop(); }

bool Gate::running() const { return !impl_->readers.empty(); }

namespace {
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
}  // namespace

bool Gate::Start(std::string* error) {
    Impl& d = *impl_;
    if (running()) return true;
    const std::size_t count = d.parts.queues.size();
    if (count == 0 || d.options.queueNum + count - 1 > UINT16_MAX) {
        if (error) *error = "no queue numbers for " + std::to_string(count) + " queues";
        return false;
    }
    d.stopping = false;
    auto closeAll = [&d] {
        for (PacketQueue* q : d.parts.queues) q->Close();
        CloseFd(d.wakeFd);
        CloseFd(d.stopFd);
    };
    for (std::size_t i = 0; i < count; ++i) {
        if (!d.parts.queues[i]->Open(d.QueueOptions(i), error)) {
            closeAll();
            return false;
        }
    }
    d.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    d.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d.wakeFd < 0 || d.stopFd < 0) {
        if (error) *error = "eventfd failed";
        closeAll();
        return false;
    }
    if (d.options.installRules) {
        RulesConfig rc;
        rc.queueNum = d.options.queueNum;
        rc.queueCount = static_cast<uint16_t>(count);
        rc.refuseMark = d.options.refuseMark;
        rc.trustMark = d.options.trustMark;
        rc.listenerMark = d.options.listenerMark;
        rc.allowInstall = true;
        rc.answerLogGroup = d.options.answerLogGroup;
        const RulesMode m = d.parts.rules.Install(rc, error);
        if (m == RulesMode::None) {
            closeAll();
            return false;
        }
        d.mode = m;
    }
    d.logic.StartLookups();
    d.readersRunning = count;
    d.readersFailed = 0;
    for (std::size_t i = 0; i < count; ++i) d.readers.emplace_back([&d, i] { d.Run(i); });
    d.worker = std::thread([&d] { d.logic.RunLookups(); });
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
    {
        // Until the readers applied it, or none is left to apply it (then
        // it is applied here).
        std::unique_lock lock(d.releaseMutex);
        d.released.wait_for(lock, d.options.stopWait, [&d] {
            return d.readersRunning.load() == 0 ||
                   (d.releases.empty() && d.counts.heldNow.get() == 0);
        });
    }
    if (d.readersRunning.load() == 0) d.ApplyReleases();
    if (d.mode != RulesMode::None) d.parts.rules.Remove();
    d.mode = RulesMode::None;
    ReleaseAll(true);
    {
        std::lock_guard lock(d.counterMutex);
        d.stopping = true;
    }
    d.counterWake.notify_all();
    Impl::Signal(d.stopFd);
    for (std::thread& t : d.readers) t.join();
    d.readers.clear();
    d.logic.StopLookups();
    d.worker.join();
    // Flows whose owner was still being looked up go on, as everything
    // does without the rules.
    d.logic.FinishAll(true);
    if (d.counter.joinable()) d.counter.join();
    for (PacketQueue* q : d.parts.queues) q->Close();
    CloseFd(d.wakeFd);
    CloseFd(d.stopFd);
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

GateStats Gate::stats() const { return impl_->counts.Snapshot(); }

bool Gate::copiesAnswers(std::string* why) const {
    const KernelRuleSet& rules = impl_->parts.rules;
    if (!rules.copiesAnswers() && why) *why = rules.answerCopyError();
    return rules.copiesAnswers();
}

const char* Gate::rulesMode() const { return RulesModeName(impl_->mode.load()); }

std::size_t Gate::failedReaders() const { return impl_->readersFailed.load(); }

}  // namespace ov
