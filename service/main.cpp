// ovfwd, the firewall service: runs as root from the program folder, owns
// the rules, the logs and everything that acts on programs and connections,
// and serves the windows of every desktop user over the control socket.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/HostNames.h"
#include "core/Resolvers.h"
#include "enforce/AnswerWatch.h"
#include "enforce/AttributionFailures.h"
#include "enforce/Gate.h"
#include "platform/linux/FastPath.h"
#include "platform/linux/FolderWatch.h"
#include "platform/linux/KernelRules.h"
#include "platform/linux/LinuxGateParts.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/NfLog.h"
#include "platform/linux/SocketEvents.h"
#include "service/ControlServer.h"
#include "service/CycleTrigger.h"
#include "service/FastPathFeeder.h"
#include "service/Firewall.h"
#include "service/GateFallback.h"
#include "service/GateKeeper.h"
#include "service/Journal.h"
#include "service/ListenerGeneration.h"
#include "service/LoopTimer.h"
#include "service/Privileges.h"
#include "service/ProcessRoster.h"
#include "service/ProcessSetup.h"
#include "service/ResolverFile.h"
#include "service/ServiceConfig.h"
#include "service/SiteWatcher.h"
#include "service/TrafficFeed.h"
#include "service/TrustedFolder.h"
#include "store/Clock.h"
#include "store/FileStamp.h"
#include "store/LogLine.h"

namespace {

static_assert(ov::kListenerGenerations == ov::kListenerGenerationBits);

// What the windows say while the kernel cannot decide by itself.
constexpr const char* kNoFastPathNotice =
    "Jádro nemůže samo rozhodovat o spojeních, a proto každé nové spojení čeká na bránu "
    "firewallu.";

void Say(const std::string& text) { std::fprintf(stderr, "ovfwd: %s\n", text.c_str()); }

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::setlocale(LC_ALL, "");
    ::umask(027);
    const uint64_t descriptorLimit = ov::RaiseDescriptorLimit();

    const ov::ServiceConfig config = ov::ReadServiceConfig();
    if (!config.error.empty()) {
        Say(config.error);
        return 78;
    }
    const std::string folder = ov::RunningProgramFolder();
    const std::string reason = ov::UntrustedReason(folder, [] {
        std::vector<std::string> names = {"ovfwd", "ovnetstat", "Guard.dat", "Firewall.dat",
                                          ".frozen"};
        for (std::string& log : ov::LogFolderNames()) names.push_back(std::move(log));
        return names;
    }());
    if (!reason.empty()) {
        Say("nespustí se, protože " + reason +
            ". Složka programu a její soubory musí patřit rootovi a nikdo jiný do nich nesmí "
            "zapisovat.");
        return 78;
    }
    // The log folders belong to root and the administrators' group, which may
    // read them; files made in them take the group.
    ov::MakeServiceLogFolders(folder, config.adminGid);

    // Signals that end the service arrive through the loop.
    const int sigFd = ov::EndSignalsDescriptor();

    ov::LinuxPlatform os;
    ov::SystemClock clock;
    ov::Firewall fw(folder, os, clock);
    fw.StartUp();
    fw.UseDesktopNames(ov::ProgramNames::Options{});
    // The site's rules, watched before they are first read so that no
    // change falls in between.
    ov::InotifyFolderWatch siteWatch(config.siteFolder);
    siteWatch.Arm();
    fw.UseSiteRules(config.siteFolder);
    // Every log line to the system journal too, from a thread of its own.
    ov::Journal journal(ov::SystemJournalWriter(), clock);
    fw.Log().AddListener(&journal);
    struct Unhook {
        ov::Logs& logs;
        ov::Journal& journal;
        ~Unhook() { logs.RemoveListener(&journal); }
    } unhook{fw.Log(), journal};

    // Host names of remote addresses, from the answers of the machine's
    // own resolvers.
    ov::ResolverSet resolvers;
    ov::ResolverFile resolverFile(resolvers);
    resolverFile.Reload();
    ov::SystemSteadyClock steady;
    ov::HostNames hostNames(steady);
    ov::NfLog answerLog;
    ov::AnswerWatch answers(hostNames, resolvers, answerLog);
    fw.UseHostNames(&answers, &resolvers);

    // The gate: every new connection decided before its first packet.
    ov::GateKeeper keeper(fw);
    keeper.SetResolvers(&resolvers);
    keeper.SetHoldLimits(ov::GateKeeper::HoldLimitsFor(config.queueLength));
    // The kernel's fast path: trusted and blocked programs decided in the
    // kernel, before the queue.
    const auto fastPath = ov::MakeLinuxFastPath();
    ov::FastPathFeeder feeder(fw, *fastPath);

    // When the monitor cycle runs: on events while the gate runs and the
    // kernel tells of sockets gone, else on the 100 ms poll.
    ov::CycleTrigger trigger(steady, ov::CycleTrigger::Mode::Polling);
    ov::TrafficFeed traffic(*fastPath, fw, trigger, steady);
    ov::SocketEvents socketEvents;

    ov::ControlServer::Options serverOptions;
    serverOptions.socketPath = config.socketPath;
    serverOptions.adminGid = config.adminGid;
    serverOptions.limits = ov::PeerLimits::ForDescriptorLimit(descriptorLimit);
    serverOptions.clock = &clock;
    serverOptions.adminGroup = config.adminGroupName;
    serverOptions.onChange = [&keeper, &trigger, &feeder, &fastPath, &journal,
                              was = ov::SecurityLevel::Normal](ov::SecurityLevel level) mutable {
        journal.SetLevel(level);
        if (fastPath->running()) {
            feeder.SetLevel(level);
            feeder.Refresh();
        }
        // Connections already listed are judged again by the new rules or level.
        const bool rulesChanged = keeper.RulesChanged();
        if (rulesChanged || level != was) trigger.Changed();
        was = level;
    };
    // A cycle kept waiting (a slow listing child) still puts the gate's
    // questions as they come.
    serverOptions.onYield = [&keeper] { keeper.Drain(); };
    // A main window shown while the last list is old: a cycle at once (at
    // most one a second for a window shown over and over, the rest later).
    serverOptions.onListWanted = [&trigger, &fw] {
        if (trigger.ListWanted()) fw.RunMonitorCycle(true);
    };
    ov::ControlServer server(fw, serverOptions);
    // A changed site file reaches the gate and the open connections like a
    // rule changed through the windows.
    ov::SiteWatcher siteWatcher(fw, siteWatch, [&keeper, &trigger, &feeder, &fastPath] {
        // The kernel's verdicts follow the site's rules as they do the user's.
        if (fastPath->running()) feeder.Refresh();
        if (keeper.RulesChanged()) trigger.Changed();
    });
    if (config.defaultSocket) ::mkdir(ov::proto::kDefaultSocketFolder, 0755);
    std::string error;
    if (!server.Listen(&error, false)) {
        Say("řídicí soket nelze otevřít: " + error);
        fw.ThawAll();
        return 71;
    }
    if (::geteuid() == 0 && !ov::KeepOnlyCapabilities(ov::ServiceCapabilities(), &error)) {
        Say("oprávnění nelze omezit: " + error);
        server.Shutdown();
        return 71;
    }
    fw.AttachView(&server, &server);

    // Started with the capabilities kept, so that a missing one shows here.
    std::string fastError = "vypnuto (OV_FW_FASTPATH=0)";
    bool fast = false;
    if (config.fastPath) {
        ov::FastPathOptions fo;
        fo.cgroup = config.cgroup;
        fo.trustMark = ov::kTrustMark;
        fo.listenerBase = ov::kListenerMarkBase;
        fo.listenerGenMask = ov::kListenerGenerations;
        fast = fastPath->Start(fo, &fastError);
        if (fast) {
            feeder.SetLevel(fw.Level());
            if (!feeder.Refresh()) {
                fastPath->Stop();
                fast = false;
                fastError = "jádro nepřijalo pravidla";
            }
        }
    }

    ov::GateOptions gateOptions;
    gateOptions.queueNum = ov::kGateQueue;
    gateOptions.installRules = true;
    gateOptions.answerLogGroup = ov::kAnswerLogGroup;
    gateOptions.maxQueueLength = config.queueLength;
    // Flows waiting for the descriptor walk keep a quarter of the queue at
    // most, next to the half that flows waiting for answers may keep.
    gateOptions.maxWaitingForOwner = config.queueLength / 16 + 1;
    gateOptions.maxWaitingForOwnerPerUser = config.queueLength / 32 + 1;
    gateOptions.onQueueDrops = [&keeper](uint64_t packets) { keeper.QueueDropped(packets); };
    gateOptions.onQueueTrouble = [&keeper](const auto& t) { keeper.QueueTrouble(t); };
    const std::string generationFile =
        config.socketPath.substr(0, config.socketPath.rfind('/') + 1) + ov::kListenerGenerationFile;
    uint32_t listenerGeneration = 0;
    if (fast) {
        gateOptions.trustMark = ov::kTrustMark;
        // Past every generation an earlier run gave: sockets keep their marks.
        const std::optional<uint32_t> last = ov::ReadListenerGeneration(generationFile);
        listenerGeneration = last ? *last + 1 : 0;
        if (listenerGeneration != 0 && listenerGeneration <= ov::kListenerGenerations &&
            ov::WriteListenerGeneration(generationFile, listenerGeneration))
            gateOptions.listenerMark = ov::kListenerMarkBase | listenerGeneration;
        gateOptions.records = fastPath.get();
    }
    // Flows refused because the service could not find their program go to
    // the security log, summed up.
    ov::AttributionFailures attributionFailures(steady);
    attributionFailures.SetBurstBegins([&keeper] { keeper.Nudge(); });
    gateOptions.failures = &attributionFailures;
    ov::LinuxGateParts gateParts;
    ov::Gate gate(keeper, gateOptions, gateParts.parts());
    keeper.SetGate(&gate);

    if (fast) {
        fw.Log().WriteSecurityLog("Info",
                                  "Jádro samo rozhoduje o spojeních důvěryhodných a blokovaných "
                                  "programů (BPF, cgroup " +
                                      fastPath->cgroup() + ").");
        Say("jádro rozhoduje (BPF, cgroup " + fastPath->cgroup() + ")");
    } else {
        fw.Log().WriteSecurityLog("Warning", "Jádro nemůže samo rozhodovat o spojeních (" +
                                                 fastError +
                                                 "); každé nové spojení čeká na bránu firewallu.");
        server.SetModeNotice(kNoFastPathNotice);
        Say("jádro nerozhoduje: " + fastError);
    }

    std::string gateError;
    if (gate.Start(&gateError)) {
        server.SetKernelMode(gate.rulesMode());
        // The rules let trusted listeners through: the hooks may mark them.
        if (fast && !feeder.UseListenerRules(
                        gateParts.parts().rules, ov::kListenerMarkBase, ov::kListenerGenerations,
                        gateOptions.listenerMark != 0 ? listenerGeneration : 0,
                        [generationFile](uint32_t g) {
                            return ov::WriteListenerGeneration(generationFile, g);
                        }))
            fw.Log().WriteSecurityLog("Warning",
                                      "Jádro nepřijalo značku naslouchajících programů; o "
                                      "příchozích spojeních rozhoduje brána.");
        // With every new connection decided at the gate, the kernel's notices
        // of sockets gone are all the list needs to stay right while the
        // machine is at rest, without polling the table.
        std::string eventsError;
        const bool events = socketEvents.Open(&eventsError);
        trigger.SetMode(events ? ov::CycleTrigger::Mode::Events : ov::CycleTrigger::Mode::Polling);
        // The hooks report connections made and closed: no listing for them.
        trigger.SetReported(fast);
        keeper.SetReported(fast);
        const std::string gateText =
            "Brána firewallu rozhoduje o každém novém spojení před jeho "
            "prvním paketem (" +
            std::string(gate.rulesMode()) + ")";
        if (events) {
            fw.Log().WriteSecurityLog(
                "Info", gateText + "; seznam spojení se obnovuje podle událostí jádra.");
        } else {
            fw.Log().WriteSecurityLog(
                "Warning", gateText +
                               "; seznam spojení se kontroluje každých 100 ms, protože události "
                               "jádra o zavřených spojeních nelze odebírat (" +
                               eventsError + ").");
        }
        Say(std::string("brána běží (") + gate.rulesMode() + "), seznam spojení " +
            (events ? "podle událostí jádra" : "každých 100 ms: " + eventsError));
        std::string copyError;
        if (!gate.copiesAnswers(&copyError) || !answers.Start(ov::kAnswerLogGroup, &copyError)) {
            // A tool's output on one line of the log.
            for (char& c : copyError)
                if (c == '\n' || c == '\r') c = ' ';
            fw.Log().WriteSecurityLog("Warning",
                                      "Jména vzdálených počítačů nelze zjišťovat z odpovědí "
                                      "jmenných serverů (" +
                                          copyError + "); okna ukazují jen adresy.");
            Say("jména počítačů se nezjišťují: " + copyError);
        }
    } else {
        ov::RunWithoutGate(fw.Log(), server, trigger,
                           "Bránu firewallu nelze spustit (" + gateError + ")");
        Say("brána neběží: " + gateError);
    }
    fw.Log().WriteSecurityLog("Info", ov::ResolverFile::Line(resolvers));
    // Windows are served once the gate decides.
    if (!server.Accepting(&error)) {
        Say("řídicí soket nelze otevřít: " + error);
        gate.Stop(true);
        fw.ThawAll();
        return 71;
    }

    // The loop wakes by itself only for work that is due (LoopTimer); at
    // rest it sleeps until a descriptor wakes it.
    const int timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    ov::LoopTimer loopTimer(steady);
    // What the timer is set for (a one-shot), to set it only when that changes.
    bool timerSet = false;
    ov::LoopTimer::TimePoint timerAt{};
    ov::ProcessRoster roster(os);
    // The rule file edited by hand (rewritten, or renamed over): its folder
    // is watched, and a change reaches the gate, the kernel's map and the
    // open connections at once. While the folder cannot be watched, it is
    // looked at once a second.
    ov::InotifyFolderWatch rulesWatch(folder);
    const auto rulesChangedOnDisk = [&keeper, &trigger, &feeder, fast] {
        if (!keeper.RulesChangedOnDisk()) return;
        trigger.Changed();
        if (fast) feeder.Refresh();
    };
    rulesWatch.Arm();
    rulesChangedOnDisk();
    // The gate thread woke the loop: what it counted (drops, failures) is
    // summed up on the next second.
    bool gateStirred = false;
    Say("běží ve složce " + folder + ", řídicí soket " + config.socketPath);

    // The loop's own descriptors, in their slots; the control socket's follow them.
    // clang-format off
    enum Slot : std::size_t { kSignal, kTimer, kGateWork, kSocketsGone, kRefusals, kProgramFiles,
                              kSiteFolder, kRuleFile, kResolvEtc, kResolvTarget, kGateNudge,
                              kResolvFile, kTraffic, kSlots };
    // clang-format on
    std::vector<pollfd> fds;
    for (;;) {
        ov::LoopTimer::Wanted wanted;
        wanted.ticks = siteWatcher.Due() || (fast && feeder.Busy());
        // Questions can only be open while windows are connected.
        wanted.seconds = server.Connections() > 0 || server.Reporting() || journal.Pending() ||
                         attributionFailures.Busy() || gateStirred || !rulesWatch.Armed() ||
                         !siteWatcher.Watching() || resolverFile.Polled();
        wanted.cycle = trigger.NextDue();
        const std::optional<ov::LoopTimer::TimePoint> next = loopTimer.Next(wanted);
        if (next.has_value() != timerSet || (next && *next != timerAt)) {
            itimerspec when{};  // all zero: disarmed
            if (next) {
                const auto ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(next->time_since_epoch())
                        .count();
                when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
                when.it_value.tv_nsec = static_cast<long>(std::max<int64_t>(ns % 1000000000, 1));
            }
            ::timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &when, nullptr);
            timerSet = next.has_value();
            timerAt = next.value_or(ov::LoopTimer::TimePoint{});
        }
        // One slot per source, in the order of Slot; -1 is ignored by poll.
        fds.assign(kSlots, pollfd{-1, POLLIN, 0});
        fds[kSignal].fd = sigFd;
        fds[kTimer].fd = timerFd;
        fds[kGateWork].fd = keeper.EventFd();
        fds[kSocketsGone].fd = socketEvents.fd();  // -1 while polling
        fds[kRefusals].fd = fast ? fastPath->EventFd() : -1;
        fds[kProgramFiles].fd = fast ? fastPath->WatchFd() : -1;
        fds[kSiteFolder].fd = siteWatcher.Fd();
        fds[kRuleFile].fd = rulesWatch.Armed() ? rulesWatch.Fd() : -1;
        fds[kResolvEtc].fd = resolverFile.EtcFd();
        fds[kResolvTarget].fd = resolverFile.TargetFd();
        fds[kGateNudge].fd = keeper.NudgeFd();
        fds[kResolvFile].fd = resolverFile.FileFd();
        fds[kTraffic].fd = traffic.Fd();
        server.AddPollFds(fds);
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[kSignal].revents != 0) {
            signalfd_siginfo info{};
            if (::read(sigFd, &info, sizeof info) > 0) break;
        }
        if (fds[kTimer].revents != 0) {
            uint64_t expirations = 0;
            (void)::read(timerFd, &expirations, sizeof expirations);
            timerSet = false;  // a one-shot: spent
        }
        const ov::LoopTimer::Due due = loopTimer.Take();
        if (fds[kGateWork].revents != 0) keeper.Drain();
        if (fds[kGateNudge].revents != 0) {
            keeper.TakeNudge();
            gateStirred = true;
            // A queue nobody can read any more: the gate goes, as one that cannot start.
            if (const std::string why = keeper.GateFailure(); !why.empty() && gate.running()) {
                gate.Stop(true);
                keeper.SetGate(nullptr);
                keeper.FlushDrops();
                socketEvents.Close();
                ov::RunWithoutGate(fw.Log(), server, trigger,
                                   "Brána firewallu přestala pracovat (" + why + ")");
                Say("brána neběží: " + why);
            }
        }
        if (fds[kRefusals].revents != 0) feeder.OnRefusals();
        if (fds[kTraffic].revents != 0) traffic.Drain();
        if (fds[kProgramFiles].revents != 0 && fastPath->DrainWatch()) {
            // A program file replaced under a ruled path: the kernel's map at once.
            feeder.Refresh();
        }
        if (fds[kRuleFile].revents != 0 && rulesWatch.Drain()) rulesChangedOnDisk();
        if (fds[kSiteFolder].revents != 0) siteWatcher.Readable();
        if ((fds[kResolvEtc].revents != 0 || fds[kResolvTarget].revents != 0 ||
             fds[kResolvFile].revents != 0) &&
            resolverFile.Drain() && resolverFile.Reload())
            fw.Log().WriteSecurityLog("Info", ov::ResolverFile::Line(resolvers));
        if (fds[kSocketsGone].revents != 0) {
            switch (socketEvents.Drain()) {
                case ov::SocketEvents::Drained::Nothing:
                    break;
                case ov::SocketEvents::Drained::Changed:
                    trigger.SocketGone();
                    break;
                case ov::SocketEvents::Drained::Failed:
                    socketEvents.Close();
                    trigger.SetMode(ov::CycleTrigger::Mode::Polling);
                    fw.Log().WriteSecurityLog(
                        "Warning",
                        "Události jádra o zavřených spojeních přestaly přicházet; seznam spojení "
                        "se od teď kontroluje každých 100 ms.");
                    break;
            }
        }
        if (due.tick) {
            siteWatcher.Tick();
            if (fast && feeder.Busy()) feeder.Tick();
        }
        if (due.second) {
            if (!rulesWatch.Armed()) {
                rulesWatch.Arm();
                rulesChangedOnDisk();
            }
            if (!siteWatcher.Watching()) siteWatcher.Retry();
            server.Tick();
            journal.Tick();
            // Questions past their time limit are refused, and what the
            // gate dropped is logged, once a second.
            fw.ExpireQuestions();
            keeper.FlushDrops();
            for (const std::string& line : attributionFailures.TakeLines())
                fw.Log().WriteSecurityLog("Warning", line);
            gateStirred = false;
            if (resolverFile.Polled() && resolverFile.Reload())
                fw.Log().WriteSecurityLog("Info", ov::ResolverFile::Line(resolvers));
        }
        trigger.ListShown(server.MainWindowVisible());
        trigger.GateCount(keeper.TableEvents(), keeper.Questions());
        if (const auto cycleDue = trigger.NextDue(); cycleDue && *cycleDue <= steady.Now()) {
            switch (trigger.Tick()) {
                case ov::CycleTrigger::Step::Nothing:
                    break;
                case ov::CycleTrigger::Step::Check:
                    fw.RunMonitorCycle(false);
                    break;
                case ov::CycleTrigger::Step::Full:
                    roster.Changed();  // what the listing starts from
                    fw.RunMonitorCycle(true);
                    if (!fw.LastListingWhole()) roster.Forget();
                    break;
                case ov::CycleTrigger::Step::Sweep:
                    // Only a process started, or running another program,
                    // since the last listing can hold a socket decided for
                    // another. A listing that did not see everything leaves
                    // the next sweep to list again.
                    if (roster.Changed()) {
                        fw.RunMonitorCycle(true);
                        if (!fw.LastListingWhole()) roster.Forget();
                    }
                    break;
            }
        }
        server.Serve(fds, kSlots);
    }
    // Leaving: the kernel rules go (traffic flows while no service runs),
    // held flows go on, every program frozen for a question runs again.
    gate.Stop(true);
    answers.Stop();
    fw.AttachView(nullptr, nullptr);
    server.Shutdown();
    fw.ThawAll();
    Say("ukončena");
    return 0;
}
