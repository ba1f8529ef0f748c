// ovfwd, the firewall service: runs as root from the program folder, owns
// the rules, the logs and everything that acts on programs and connections,
// and serves the windows of every desktop user over the control socket.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "enforce/Gate.h"
#include "platform/linux/FolderWatch.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/SocketEvents.h"
#include "service/ControlServer.h"
#include "service/CycleTrigger.h"
#include "service/Firewall.h"
#include "service/GateKeeper.h"
#include "service/Journal.h"
#include "service/Privileges.h"
#include "service/ServiceConfig.h"
#include "service/SiteWatcher.h"
#include "service/TrustedFolder.h"
#include "store/Clock.h"

namespace {

// What the windows say while the gate cannot run.
constexpr const char* kNoGateNotice =
    "Brána firewallu neběží, a proto firewall kontroluje nová spojení jen jednou za 100 ms a až "
    "po jejich navázání: program tak může odeslat první data dřív, než ho firewall zastaví.";

std::string ProgramFolder() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string exe(buf, static_cast<std::size_t>(n));
    const auto slash = exe.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : exe.substr(0, slash);
}

void Say(const std::string& text) { std::fprintf(stderr, "ovfwd: %s\n", text.c_str()); }

// The soft descriptor limit raised to the hard one: the gate, the monitor
// and every window's connection all need descriptors. Returns the limit now
// in force.
uint64_t RaiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

// The log folders belong to root and the administrators' group, which may
// read them; files made in them take the group.
void PrepareLogFolders(const std::string& folder, int64_t adminGid) {
    for (const char* sub : {"/Logs", "/Logs/Traffic", "/Logs/Security"}) {
        const std::string path = folder + sub;
        ::mkdir(path.c_str(), 0750);
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0) {
            if (adminGid >= 0) (void)::fchown(fd, 0, static_cast<gid_t>(adminGid));
            (void)::fchmod(fd, adminGid >= 0 ? 02750 : 0750);
        }
        ::close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::setlocale(LC_ALL, "");
    ::umask(027);
    const uint64_t descriptorLimit = RaiseDescriptorLimit();

    const ov::ServiceConfig config = ov::ReadServiceConfig();
    if (!config.error.empty()) {
        Say(config.error);
        return 78;
    }
    const std::string folder = ProgramFolder();
    const std::string reason =
        ov::UntrustedReason(folder, {"ovfwd", "ovnetstat", "Guard.dat", "Firewall.dat", ".frozen",
                                     "Logs", "Logs/Traffic", "Logs/Security"});
    if (!reason.empty()) {
        Say("nespustí se, protože " + reason +
            ". Složka programu a její soubory musí patřit rootovi a nikdo jiný do nich nesmí "
            "zapisovat.");
        return 78;
    }
    PrepareLogFolders(folder, config.adminGid);

    // Signals that end the service arrive through the loop, never in the
    // middle of a cycle.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &endSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const int sigFd = ::signalfd(-1, &endSignals, SFD_CLOEXEC | SFD_NONBLOCK);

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

    // The gate: every new connection decided before its first packet.
    ov::GateKeeper keeper(fw);
    ov::GateOptions gateOptions;
    gateOptions.queueNum = ov::kGateQueue;
    gateOptions.installRules = true;
    gateOptions.onFailOpen = [&keeper](uint64_t passes) { keeper.FailOpen(passes); };
    ov::Gate gate(keeper, gateOptions);
    keeper.SetGate(&gate);
    fw.SetHeldAtGate([&keeper](const std::string& path) { return keeper.Holds(path); });
    fw.SetAnswerListener(
        [&keeper](const std::string& path, ov::ConsentAnswer a) { keeper.Answered(path, a); });

    // When the monitor cycle runs: on events while the gate runs and the
    // kernel tells of sockets gone, else on the 100 ms poll.
    ov::CycleTrigger trigger(ov::CycleTrigger::Mode::Polling);
    ov::SocketEvents socketEvents;

    ov::ControlServer::Options serverOptions;
    serverOptions.socketPath = config.socketPath;
    serverOptions.adminGid = config.adminGid;
    serverOptions.limits = ov::PeerLimits::ForDescriptorLimit(descriptorLimit);
    serverOptions.clock = &clock;
    serverOptions.onChange = [&keeper, &trigger, &journal,
                              was = ov::SecurityLevel::Normal](ov::SecurityLevel level) mutable {
        keeper.SetLevel(level);
        journal.SetLevel(level);
        // Connections already listed are judged again by the new rules or level.
        const bool rulesChanged = keeper.RulesChanged();
        if (rulesChanged || level != was) trigger.Changed();
        was = level;
    };
    // A cycle kept waiting (a slow listing child) still puts the gate's
    // questions as they come.
    serverOptions.onYield = [&keeper] { keeper.Drain(); };
    ov::ControlServer server(fw, serverOptions);
    // A changed site file reaches the gate and the open connections like a
    // rule changed through the windows.
    ov::SiteWatcher siteWatcher(fw, siteWatch, [&keeper, &trigger] {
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

    std::string gateError;
    if (gate.Start(&gateError)) {
        server.SetKernelMode(gate.rulesMode());
        // With every new connection decided at the gate, the kernel's notices
        // of sockets gone are all the list needs to stay right while the
        // machine is at rest, without polling the table.
        std::string eventsError;
        const bool events = socketEvents.Open(&eventsError);
        trigger.SetMode(events ? ov::CycleTrigger::Mode::Events : ov::CycleTrigger::Mode::Polling);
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
    } else {
        fw.Log().WriteSecurityLog(
            "Warning", "Bránu firewallu nelze spustit (" + gateError +
                           "); nová spojení se kontrolují jen každých 100 ms po navázání.");
        server.SetModeNotice(kNoGateNotice);
        Say("brána neběží: " + gateError);
    }
    // Windows are served once the gate decides.
    if (!server.Accepting(&error)) {
        Say("řídicí soket nelze otevřít: " + error);
        gate.Stop(true);
        fw.ThawAll();
        return 71;
    }

    const int timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    itimerspec tick{};
    tick.it_interval.tv_nsec = 100 * 1000 * 1000;
    tick.it_value.tv_nsec = 100 * 1000 * 1000;
    ::timerfd_settime(timerFd, 0, &tick, nullptr);
    Say("běží ve složce " + folder + ", řídicí soket " + config.socketPath);

    std::vector<pollfd> fds;
    unsigned ticks = 0;
    for (;;) {
        fds.clear();
        fds.push_back(pollfd{sigFd, POLLIN, 0});
        fds.push_back(pollfd{timerFd, POLLIN, 0});
        fds.push_back(pollfd{keeper.EventFd(), POLLIN, 0});
        fds.push_back(pollfd{socketEvents.fd(), POLLIN, 0});  // -1 (ignored) while polling
        fds.push_back(pollfd{siteWatcher.Fd(), POLLIN, 0});
        server.AddPollFds(fds);
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) {
            signalfd_siginfo info{};
            if (::read(sigFd, &info, sizeof info) > 0) break;
        }
        if (fds[2].revents != 0) keeper.Drain();
        if (fds[4].revents != 0) siteWatcher.Readable();
        if (fds[3].revents != 0) {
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
        if (fds[1].revents != 0) {
            uint64_t expirations = 0;
            (void)::read(timerFd, &expirations, sizeof expirations);
            server.Tick();
            siteWatcher.Tick();
            journal.Tick();
            // Rules changed by hand reach the gate within a second, and the
            // connections listed are judged by them.
            if (++ticks % 10 == 0 && keeper.RulesChangedOnDisk()) trigger.Changed();
            trigger.GateCount(keeper.TableEvents());
            switch (trigger.Tick()) {
                case ov::CycleTrigger::Step::Nothing:
                    break;
                case ov::CycleTrigger::Step::Check:
                    fw.RunMonitorCycle(false);
                    break;
                case ov::CycleTrigger::Step::Full:
                    fw.RunMonitorCycle(true);
                    break;
            }
        }
        server.Serve(fds, 5);
    }
    // Leaving: the kernel rules go (traffic flows while no service runs),
    // held flows go on, every program frozen for a question runs again.
    gate.Stop(true);
    fw.AttachView(nullptr, nullptr);
    server.Shutdown();
    fw.ThawAll();
    Say("ukončena");
    return 0;
}
