/*
 * Ties the parts of the firewall together and gives callers one object to drive them. Impl owns
 * the rule files, logs, blocker, suspender, guard, consent prompt and monitor, and is itself the
 * Enforcement through which the monitor's decisions reach the others. StartUp must run before the
 * first monitor cycle, as it sets the rule file paths, makes the log folders and recovers frozen
 * programs. AttachView may come later; until then alerts and consent questions are dropped.
 * ThawAll releases what is still frozen.
 */
#include "core/Firewall.h"

#include <filesystem>
#include <utility>

#include "core/Monitor.h"
#include "enforce/Blocker.h"
#include "enforce/Consent.h"
#include "enforce/Guard.h"
#include "enforce/Suspender.h"
#include "enforce/Terminator.h"

namespace ov {

namespace {

// What this machine does not let the program do, as Czech phrases.
std::vector<std::string> MissingAbilities(const Capabilities& caps) {
    // An empty result means nothing is missing, which StartUp takes as the sign to write no
    // notice.
    std::vector<std::string> missing;
    if (!caps.canCut) {
        missing.emplace_back(
            "přerušovat spojení (chybí oprávnění CAP_NET_ADMIN nebo podpora jádra)");
    }
    if (!caps.canSignalOthers) {
        missing.emplace_back(
            "pozastavovat a ukončovat programy jiných uživatelů (chybí oprávnění CAP_KILL)");
    }
    if (!caps.canReadOthers) {
        missing.emplace_back(
            "rozpoznat programy jiných uživatelů (chybí oprávnění CAP_SYS_PTRACE)");
    }
    return missing;
}

std::string Join(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const auto& p : parts) {
        // The separator goes in only once there is text before it, so an empty list gives an empty
        // string and "a", "b" with ", " gives "a, b".
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

}  // namespace

// Members are built in the order they are declared, not in that of the initializer list, and
// destroyed in reverse. Each must therefore stay declared after those it is handed: `logs` before
// `blocker`, `blocker` before `guard`, and `monitor` after all the parts its calls are passed on
// to. `programFolder` comes first, as `folder` is empty once moved from and the other parts read
// the member.
struct Firewall::Impl final : Enforcement {
    Impl(std::string folder, Platform& platform, Clock& clk)
        : programFolder(std::move(folder)),
          os(platform),
          clock(clk),
          logs(programFolder, clock),
          blocker(os, logs),
          suspender(os, programFolder + "/.frozen"),
          guard(guardIni, logs, blocker),
          consent(programFolder, os, rulesIni, logs, suspender, blocker, fileInfo),
          monitor(programFolder, os, rulesIni, logs, *this, fileInfo) {
        // The sink looks at `view` when an alert comes, not now, so a view attached or detached
        // later is respected. Capturing `this` works because Impl sits behind a unique_ptr and
        // does not move.
        guard.SetAlertSink([this](const std::string& text) {
            if (view) view->ShowServiceAlert(text);
        });
    }

    void CheckListeningPort(const std::string& localPort, const ConnectionEntry& e) override {
        guard.CheckListeningPort(localPort, e);
    }
    void BlockConnection(const ConnectionEntry& e) override { blocker.BlockConnection(e); }
    void PromptForConsent(const ConnectionEntry& e, int32_t index, bool incoming) override {
        // Without a window nobody could answer, so nobody is frozen.
        if (view) consent.PromptForConsent(e, index, incoming, *view);
    }
    void TerminateProgram(int32_t pid, uint64_t startTime) override {
        // The `ov::` is needed: inside the class the plain name would find this method. The result
        // is dropped, as the Enforcement call returns nothing.
        ov::TerminateProgram(os, pid, startTime);
    }

    std::string programFolder;
    Platform& os;
    Clock& clock;
    cINI rulesIni;
    cINI guardIni;
    Logs logs;
    FileInfoCache fileInfo;
    Blocker blocker;
    Suspender suspender;
    ListeningPortGuard guard;
    ConsentPrompt consent;
    Monitor monitor;
    MonitorView* view = nullptr;
    Capabilities caps;
    std::string capabilityNotice;
};

Firewall::Firewall(std::string programFolder, Platform& platform, Clock& clock)
    : d(std::make_unique<Impl>(std::move(programFolder), platform, clock)) {}

// Defined here, where Impl is complete; unique_ptr needs the full type to delete it.
Firewall::~Firewall() = default;

// Each step has its own try block, so that one that fails does not keep the later ones from
// running. A damaged rule file, for example, must not leave programs frozen.
void Firewall::StartUp() {
    const std::string& folder = d->programFolder;
    try {
        d->rulesIni.setPath(folder + "/Firewall.dat");
    } catch (...) {
    }
    try {
        // The section is emptied at each start, so its entries do not outlast one run of the
        // program.
        d->rulesIni.setSection("ALREADY");
        d->rulesIni.DeleteSection();
    } catch (...) {
    }
    try {
        d->guardIni.setPath(folder + "/Guard.dat");
    } catch (...) {
    }
    // Parents come first, since create_directory makes one level only. The error_code form keeps a
    // failure from throwing and skipping the remaining folders.
    for (const char* sub : {"/Logs", "/Logs/Traffic", "/Logs/Security"}) {
        std::error_code ec;
        std::filesystem::create_directory(folder + sub, ec);
    }
    try {
        // Programs a killed predecessor left frozen run again.
        d->suspender.RecoverFromDisk();
    } catch (...) {
    }
    try {
        // If probing throws, `caps` keeps its initial state and the notice stays empty.
        d->caps = d->os.ProbeCapabilities();
        const std::vector<std::string> missing = MissingAbilities(d->caps);
        if (!missing.empty()) {
            // Stored before the log is written, so the notice survives a failing log.
            d->capabilityNotice = "Orvanta Firewall na tomto počítači nemůže " +
                                  Join(missing, ", ") +
                                  ". Pravidla, která to vyžadují, se neuplatní. Spusťte program "
                                  "s oprávněními správce, aby chránil všechny programy.";
            d->logs.WriteSecurityLog(
                "Warning", "Firewall na tomto počítači nemůže " + Join(missing, ", ") + ".");
        }
    } catch (...) {
    }
}

void Firewall::AttachView(MonitorView* view, EventLoop* loop) {
    // The view is kept in two places: here for alerts and consent questions, in the monitor for
    // its own display. Both must change together; null detaches it.
    d->view = view;
    d->monitor.AttachView(view, loop);
}

// A call made while a cycle runs, as from a window handler during a yield, is remembered by the
// monitor and served when that cycle ends.
void Firewall::RunMonitorCycle(bool force) { d->monitor.RunMonitorCycle(force); }

void Firewall::AnswerConsent(const ConsentRequest& request, ConsentAnswer answer, bool save) {
    d->consent.Answer(request, answer, save);
}

bool Firewall::TerminateProgram(const ConnectionIdentity& conn) {
    // The start time goes with the pid because the kernel reuses pids. Any result other than
    // Killed is reported as false.
    return ov::TerminateProgram(d->os, conn.ProcessId, conn.StartTime) == KillResult::Killed;
}

// Two separate tries: should the consent prompt fail to release its programs, the suspender still
// gets its turn.
void Firewall::ThawAll() {
    try {
        d->consent.ThawAll();
    } catch (...) {
    }
    try {
        d->suspender.ThawAll();
    } catch (...) {
    }
}

void Firewall::ProtectPid(int pid) { d->suspender.AddProtectedPid(pid); }

// The folder, ini files, logs and file cache are handed out by reference into Impl, so callers
// must not keep them beyond the Firewall's life.
const std::string& Firewall::ProgramFolder() const { return d->programFolder; }
cINI& Firewall::RulesIni() { return d->rulesIni; }
cINI& Firewall::GuardIni() { return d->guardIni; }
Logs& Firewall::Log() { return d->logs; }
FileInfoCache& Firewall::FileInfo() { return d->fileInfo; }
Platform& Firewall::Os() { return d->os; }
const std::vector<ConnectionEntry>& Firewall::Connections() const {
    return d->monitor.Connections();
}
const Counters& Firewall::Count() const { return d->monitor.Count(); }
const Capabilities& Firewall::Caps() const { return d->caps; }
std::string Firewall::CapabilityNotice() const { return d->capabilityNotice; }

}  // namespace ov
