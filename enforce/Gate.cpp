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
        : options(std::move(o)), parts(machine), logic(p, options, machine, counts) {}

    GateOptions options;
    GateParts parts;
    GateCounters counts;
    GateLogic logic;

    int wakeFd = -1;
    std::thread thread;
    std::thread counter;
    std::thread worker;  // the owner lookups that read every process's descriptors
    std::atomic<bool> stopping{false};
    std::atomic<RulesMode> mode{RulesMode::None};

    // Releases asked for by other threads, applied by the gate thread.
    std::mutex releaseMutex;
    std::vector<std::pair<uint64_t, bool>> releases;  // id 0: every hold
    // Told when the held flows are all released (at stop).
    std::condition_variable released;
    // Waking the counting thread early at stop.
    std::mutex counterMutex;
    std::condition_variable counterWake;

    void Wake() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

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

    void Run() {
        const std::function<void(const QueuedPacket&)> onPacket = [this](const QueuedPacket& p) {
            logic.OnPacket(0, p);
        };
        pollfd fds[2] = {{parts.queue.fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        while (!stopping.load()) {
            int n = ::poll(fds, 2, 1000);
            if (n < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) {
                uint64_t v;
                [[maybe_unused]] ssize_t r = ::read(wakeFd, &v, sizeof v);
                ApplyReleases();
            }
            if (fds[0].revents & (POLLIN | POLLERR)) {
                if (!parts.queue.ReadPending(onPacket)) break;
                counts.overruns.set(parts.queue.overruns());
            }
            logic.Prune();
        }
        ApplyReleases();
        // Packets still waiting unread would be dropped when the queue
        // closes, and their connections would stall until a resend.
        parts.queue.ReadPending([this](const QueuedPacket& p) {
            ++counts.packets;
            if (!parts.queue.Verdict(p.id, true)) ++counts.queueErrors;
        });
    }

    // The kernel counts the packets it dropped because the queue was full
    // or our end could not take them; its counts are sampled every 100 ms
    // and each new drop reported once, together with the packets the gate
    // dropped itself because too many flows waited for the descriptor walk.
    // The kernel's counts are those of this binding of the queue, zero when
    // it was opened.
    void CountDrops() {
        constexpr auto kSample = std::chrono::milliseconds(100);
        uint64_t reported = 0, reportedLookups = 0;
        while (!stopping.load()) {
            {
                std::unique_lock lock(counterMutex);
                counterWake.wait_for(lock, kSample, [this] { return stopping.load(); });
            }
            if (stopping.load()) break;
            uint64_t fresh = 0;
            if (const auto sample = parts.queue.KernelStats()) {
                const uint64_t total = sample->dropped + sample->userDropped;
                if (total > reported) {
                    counts.queueDrops.add(total - reported);
                    fresh += total - reported;
                    reported = total;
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
    : impl_(std::make_unique<Impl>(policy, std::move(options), parts)) {}

Gate::~Gate() { Stop(); }

bool Gate::running() const { return impl_->thread.joinable(); }

bool Gate::Start(std::string* error) {
    Impl& d = *impl_;
    if (running()) return true;
    d.stopping = false;
    PacketQueue::Options qo;
    qo.queueNum = d.options.queueNum;
    qo.copyBytes = d.options.copyBytes;
    qo.maxLength = d.options.maxQueueLength;
    if (!d.parts.queue.Open(qo, error)) return false;
    d.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d.wakeFd < 0) {
        if (error) *error = "eventfd failed";
        d.parts.queue.Close();
        return false;
    }
    if (d.options.installRules) {
        RulesConfig rc;
        rc.queueNum = d.options.queueNum;
        rc.refuseMark = d.options.refuseMark;
        rc.trustMark = d.options.trustMark;
        rc.allowInstall = true;
        rc.answerLogGroup = d.options.answerLogGroup;
        const RulesMode m = d.parts.rules.Install(rc, error);
        if (m == RulesMode::None) {
            d.parts.queue.Close();
            ::close(d.wakeFd);
            d.wakeFd = -1;
            return false;
        }
        d.mode = m;
    }
    d.thread = std::thread([&d] { d.Run(); });
    d.logic.StartLookups();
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
        std::unique_lock lock(d.releaseMutex);
        d.released.wait_for(lock, std::chrono::seconds(2),
                            [&d] { return d.releases.empty() && d.counts.heldNow.get() == 0; });
    }
    if (d.mode != RulesMode::None) d.parts.rules.Remove();
    d.mode = RulesMode::None;
    ReleaseAll(true);
    {
        std::lock_guard lock(d.counterMutex);
        d.stopping = true;
    }
    d.counterWake.notify_all();
    d.Wake();
    d.thread.join();
    d.logic.StopLookups();
    d.worker.join();
    // Flows whose owner was still being looked up go on, as everything
    // does without the rules.
    d.logic.FinishAll(true);
    if (d.counter.joinable()) d.counter.join();
    d.parts.queue.Close();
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

GateStats Gate::stats() const { return impl_->counts.Snapshot(); }

bool Gate::copiesAnswers(std::string* why) const {
    const KernelRuleSet& rules = impl_->parts.rules;
    if (!rules.copiesAnswers() && why) *why = rules.answerCopyError();
    return rules.copiesAnswers();
}

const char* Gate::rulesMode() const { return RulesModeName(impl_->mode.load()); }

}  // namespace ov
