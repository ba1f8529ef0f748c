/*
 * Ties the connection monitor, rule store, user questions and means of enforcement together behind
 * one object that the rest of the service calls. A monitor cycle lists connections and calls back
 * through the Enforcement interface, where the private part sends each request on to the guard,
 * the blocker, the consent prompt or the process killer. Answers come back through AnswerConsent,
 * directly or when a question expires. All of these share one rules file object, one set of logs
 * and one book of open questions. StartUp has to run before settings and rules are relied on, as
 * it gives the files their paths.
 */
#include "service/Firewall.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <utility>

#include "core/Monitor.h"
#include "core/ProcessDirectory.h"
#include "enforce/Blocker.h"
#include "enforce/Consent.h"
#include "enforce/Guard.h"
#include "enforce/QuestionBook.h"
#include "enforce/Suspender.h"
#include "enforce/Terminator.h"
#include "store/LogLine.h"
#include "store/RuleStore.h"

namespace ov {

namespace {

// What this machine does not let the program do, as Czech phrases.
std::vector<std::string> MissingAbilities(const Capabilities& caps) {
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

// The separator goes in only once something has been written, so "a" and "b" with ", " give "a,
// b", one part stands alone and an empty list gives an empty string.
std::string Join(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

}  // namespace

struct Firewall::Impl final : Enforcement {
    Impl(std::string folder, Platform& platform, Clock& clk)
        : programFolder(std::move(folder)),
          os(platform),
          clock(clk),
          logs(programFolder, clock),
          blocker(os, logs),
          suspender(os, programFolder + "/.frozen"),
          guard(guardIni, logs, blocker),
          consent(programFolder, os, rulesIni, logs, suspender, blocker, fileInfo, book),
          monitor(programFolder, os, rulesIni, logs, *this, fileInfo) {
        // The monitor reaches its rules through its own accessor, so both stores must be given the
        // site rules, or a rule could count in one and not in the other. Both keep the address of
        // the member, which is why UseSiteRules assigns into it and does not make another.
        rules.SetSiteRules(&site);
        monitor.Rules().SetSiteRules(&site);
        // Questions are put at this clock's time, and expire by it.
        consent.SetClock(&clock);
        // The view is looked up when a warning comes, not now, so the sink can be set before any
        // window is attached. Without a view the warning is shown nowhere. A pid of 0 or less
        // gives no user, and then only administrators are told.
        guard.SetAlertSink([this](const std::string& text, int32_t pid) {
            // The warning is about the program that took the connection: its
            // user is told as well as the administrators.
            if (view) view->ShowPortWarning(text, pid > 0 ? os.ProcessUid(pid) : std::nullopt);
        });
    }

    void CheckListeningPort(const Connection& c) override { guard.CheckListeningPort(c); }
    void ForgetClosedPorts(const std::vector<Connection>& open) override {
        guard.ForgetClosed(open);
    }
    void ForgetClosedPort(const Connection& c) override { guard.ForgetConnection(c); }
    void BlockConnection(const Connection& c) override { blocker.BlockConnection(c); }
    // Works on a copy, because the listed connection is const and both the resolver check and
    // Prompt read the direction from the flow.
    void PromptForConsent(const Connection& listed, int32_t index, bool incoming) override {
        Connection c = listed;
        c.flow.inbound = incoming;
        // A lookup through the machine's resolver is no question of its own.
        if (resolvers && resolvers->IsLookup(c.flow)) return;
        Prompt(c, index, false);
    }
    // Serves both the monitor's questions and AskAbout. The direction is taken from
    // c.flow.inbound, so the caller must have set it.
    std::optional<uint32_t> Prompt(const Connection& c, int32_t index, bool newFlow) {
        // Without a window nobody can answer, so nobody is frozen.
        return consent.PromptForConsent(
            c, index, c.flow.inbound, view ? *view : static_cast<MonitorView&>(noWindow), newFlow);
    }
    void TerminateProgram(int32_t pid, uint64_t startTime) override {
        // The ov:: is needed: inside this struct the plain name finds the member itself. The start
        // time goes with the pid because the kernel gives pids out again.
        ov::TerminateProgram(os, pid, startTime);
    }

    // Stands in for the windows while none is attached: nobody may answer.
    struct NoWindow final : MonitorView {
        Answerer WhoAnswers(uint32_t) override { return Answerer::Nobody; }
        SecurityLevel Level() override { return SecurityLevel::Normal; }
        bool MainWindowVisible() override { return false; }
        void SetTrayImage(int) override {}
        void RefreshList(const std::vector<ListItem>&, const Counters&) override {}
        void StartIdleTimer() override {}
        bool ShowConsentPrompt(const ConsentRequest&) override { return false; }
        void ShowServiceAlert(const std::string&) override {}
    } noWindow;

    // Names through the desktop's own sources, scripts by their path.
    struct DesktopNamer final : ProgramNamer {
        DesktopNamer(Platform& platform, ProgramNames::Options options, FileInfoCache& resources)
            : os(platform), names(std::move(options), &resources) {}
        ProgramLabel Describe(const std::string& exePath, int pid) override {
            std::vector<std::string> args;
            std::string cwd;
            // Only an interpreter needs its arguments and working directory, to find which script
            // it runs; for other programs both stay empty and the process is not read.
            if (IsInterpreter(exePath)) {
                args = os.ProcessArgs(pid);
                cwd = os.ProcessCwd(pid);
            }
            const ProgramName n = names.Lookup(exePath, args, cwd);
            return {n.name, n.version, n.interpreter};
        }
        Platform& os;
        ProgramNames names;
    };
    // The monitor and the consent prompt hold this as a raw pointer. It is declared before them
    // and so destroyed after them, and whoever replaces it must hand both the new pointer.
    std::unique_ptr<DesktopNamer> namer;
    // Not owned. While null, no connection is exempt as a resolver lookup.
    const ResolverSet* resolvers = nullptr;

    // Members are built in the order declared here, whatever the order in the constructor's list.
    // The logs take the folder and the clock, the guard takes its settings, the logs and the
    // blocker, and the monitor takes nearly everything, so a member must stay below those it is
    // built from.
    std::string programFolder;
    Platform& os;
    Clock& clock;
    cINI rulesIni;
    SiteRules site;
    std::vector<std::string> siteProblems;  // the last ones logged
    RuleStore rules{rulesIni};
    cINI guardIni;
    Logs logs;
    FileInfoCache fileInfo;
    Blocker blocker;
    Suspender suspender;
    ListeningPortGuard guard;
    QuestionBook book;
    ConsentPrompt consent;
    Monitor monitor;
    MonitorView* view = nullptr;
    // In seconds. The default stands if the setting cannot be read.
    uint64_t questionLimit = kDefaultQuestionLimit;
    std::atomic<SecurityLevel> level{SecurityLevel::Normal};
    Capabilities caps;
    std::string capabilityNotice;
};

Firewall::Firewall(std::string programFolder, Platform& platform, Clock& clock)
    : d(std::make_unique<Impl>(std::move(programFolder), platform, clock)) {}

Firewall::~Firewall() = default;

// Each step has its own try block, so one that fails does not keep the later ones from running;
// what it would have set keeps its earlier value. The path of the rules file comes first because
// the marks, the log limit and the question settings are all read through it.
void Firewall::StartUp() {
    const std::string& folder = d->programFolder;
    try {
        // A link in place of the rule store is replaced, never written through.
        d->rulesIni.setFollowLinks(false);
        d->rulesIni.setPath(folder + "/Firewall.dat");
    } catch (...) {
    }
    try {
        d->rules.ClearMarks();
    } catch (...) {
    }
    try {
        // The logs of all days together stay within the limit set in Firewall.dat.
        d->logs.setLimit(LogLimitSetting(d->rulesIni));
    } catch (...) {
    }
    try {
        d->questionLimit = QuestionLimitSetting(d->rulesIni);
        d->consent.SetRefuseUnasked(RefuseUnaskedSetting(d->rulesIni));
    } catch (...) {
    }
    try {
        d->guardIni.setPath(folder + "/Guard.dat");
    } catch (...) {
    }
    MakeLogFolders(folder);
    try {
        // Programs a killed predecessor left frozen run again.
        d->suspender.RecoverFromDisk();
    } catch (...) {
    }
    try {
        d->caps = d->os.ProbeCapabilities();
        const std::vector<std::string> missing = MissingAbilities(d->caps);
        // The same list is told twice: the long text is kept for CapabilityNotice, the short one
        // goes to the security log. If nothing is missing, the notice stays empty and no line is
        // written.
        if (!missing.empty()) {
            d->capabilityNotice = "Orvanta Firewall na tomto počítači nemůže " +
                                  Join(missing, ", ") +
                                  ". Pravidla, která to vyžadují, se neuplatní. Chybí to službě "
                                  "orvanta-firewall.service, ne tomuto oknu: uvedená oprávnění "
                                  "jí musí dát její jednotka systemd a jádro musí umět, co je "
                                  "uvedeno.";
            d->logs.WriteSecurityLog(
                "Warning", "Firewall na tomto počítači nemůže " + Join(missing, ", ") + ".");
        }
    } catch (...) {
    }
}

void Firewall::AttachView(MonitorView* view, EventLoop* loop) {
    d->view = view;
    d->monitor.AttachView(view, loop);
}

void Firewall::UseHostNames(HostNamer* hosts, const ResolverSet* resolvers) {
    d->monitor.SetHostNamer(hosts);
    d->consent.SetHostNamer(hosts);
    d->resolvers = resolvers;
}

void Firewall::UseDesktopNames(ProgramNames::Options options) {
    d->namer = std::make_unique<Impl::DesktopNamer>(d->os, std::move(options), d->fileInfo);
    d->monitor.SetNamer(d->namer.get());
    d->consent.SetNamer(d->namer.get());
}

void Firewall::UseSiteRules(std::string folder, uid_t owner) {
    d->site = SiteRules(std::move(folder), owner);
    // Forgotten, so that the problems of the new folder are logged even where a line reads the
    // same as before.
    d->siteProblems.clear();
    ReloadSiteRules();
}

bool Firewall::ReloadSiteRules() {
    std::vector<std::string> problems;
    bool changed = false;
    try {
        changed = d->site.Load(&problems);
    } catch (...) {
        // Out of memory half-way: the rules read so far stand.
        return false;
    }
    // What stays wrong is said once, not at every change of the folder.
    if (problems != d->siteProblems) {
        // Only lines that were not there last time are logged. If the last load found A and B and
        // this one finds B and C, only C is written; A is then forgotten and would be logged again
        // if it came back.
        for (const std::string& line : problems) {
            if (std::find(d->siteProblems.begin(), d->siteProblems.end(), line) ==
                d->siteProblems.end())
                d->logs.WriteSecurityLog("Warning", line);
        }
        d->siteProblems = std::move(problems);
    }
    return changed;
}

const SiteRules& Firewall::Site() const { return d->site; }

void Firewall::RunMonitorCycle(bool force) { d->monitor.RunMonitorCycle(force); }

bool Firewall::LastListingWhole() const { return d->monitor.LastListingWhole(); }

bool Firewall::ConnectionOpened(const Flow& flow, uint64_t cookie, uint32_t uid, int pid,
                                uint64_t startTime, uint64_t exeDev, uint64_t exeIno) {
    return d->monitor.Opened(flow, cookie, uid, pid, startTime, exeDev, exeIno);
}

bool Firewall::ConnectionAccepted(const Flow& flow, uint64_t cookie) {
    return d->monitor.Accepted(flow, cookie);
}

void Firewall::ConnectionClosed(uint64_t cookie) { d->monitor.Closed(cookie); }

void Firewall::AnswerConsent(const ConsentRequest& request, ConsentAnswer answer, bool save,
                             bool byAdministrator) {
    // Only this first answer may save a rule. The loop below answers with save off, since one rule
    // for the path is enough. When an ordinary user answers, questions other users have open about
    // the same program stay open.
    d->consent.Answer(request, answer, save);
    if (byAdministrator) {
        // The other users' questions about the program are decided with it.
        for (const ConsentRequest& other : d->book.About(request.Path)) {
            if (d->view) d->view->CloseConsentPrompt(other.Id);
            d->consent.Answer(other, answer, false);
        }
    }
}

QuestionBook& Firewall::Book() { return d->book; }

std::optional<uint32_t> Firewall::AskAbout(const Connection& c, bool newFlow) {
    // Goes straight to Prompt, so the resolver exemption that the monitor's questions get does not
    // apply here.
    return d->Prompt(c, -1, newFlow);
}

bool Firewall::QuestionOpen(const std::string& path, uint32_t uid) const {
    return d->book.IsOpen(path, uid);
}

void Firewall::ExpireQuestions() {
    for (const ConsentRequest& r : d->book.Expired(d->clock.Now(), d->questionLimit)) {
        if (d->view) d->view->CloseConsentPrompt(r.Id);
        // The log line has its own try block so that a failure to write it cannot keep the
        // question from being refused below.
        try {
            d->logs.WriteSecurityLog("Warning", "Na otázku o aplikaci \"" + r.Path +
                                                    "\" uživatele " + std::to_string(r.Uid) +
                                                    " nikdo neodpověděl do " +
                                                    std::to_string(d->questionLimit) +
                                                    " s; její spojení bylo odmítnuto.");
        } catch (...) {
        }
        // Nothing is saved, so silence never becomes a lasting rule. It does not count as an
        // administrator's answer either, so other users' questions about the program keep their
        // own time.
        AnswerConsent(r, ConsentAnswer::No, false);
    }
}

bool Firewall::RefusesUnasked() const { return d->consent.RefusesUnasked(); }

void Firewall::SetRefuseUnasked(bool refuse) {
    // Stored before it takes effect: if storing throws, the running value is left as it was.
    SetRefuseUnaskedSetting(d->rulesIni, refuse);
    d->consent.SetRefuseUnasked(refuse);
}

SecurityLevel Firewall::Level() const { return d->level.load(); }

// Only keeps the value. No cycle is run and the kernel's fast path is not told here; that is left
// to the caller.
void Firewall::SetLevel(SecurityLevel level) { d->level.store(level); }

bool Firewall::TerminateProgram(const ConnectionIdentity& conn) {
    return ov::TerminateProgram(d->os, conn.ProcessId, conn.StartTime) == KillResult::Killed;
}

bool Firewall::RuleCommand(const std::string& path, const std::string& code,
                           const ConnectionIdentity& conn) {
    if (!rules::IsCode(code) || path.empty()) return false;
    if (d->rules.IsSiteRule(path)) return false;  // not the user's to change
    // The program the row showed must still run: the process the row named,
    // not taken by another process since, and still running that program.
    // Asked of the system, not of the list, which may be between two cycles
    // or no longer show a process whose connection closed.
    if (conn.ProcessId <= 0 || conn.StartTime == 0) return false;
    Platform& os = d->os;
    // The start time is read before and after the path, as the pid may change hands in between.
    // Say the row shows pid 4321 started at 900: if that process ends after this check and the pid
    // goes to one started at 950, the path read may be the newcomer's, but the second check sees
    // 950 and refuses.
    const auto before = os.StartTime(conn.ProcessId);
    if (!before || *before != conn.StartTime) return false;
    const std::optional<std::string> exe = os.ExePath(conn.ProcessId);
    if (!exe || exe->empty()) return false;
    const bool sameMounts = os.SharesMountNamespace(conn.ProcessId);
    const auto after = os.StartTime(conn.ProcessId);
    if (!after || *after != conn.StartTime) return false;
    // Compared as a key, not as a bare path, so that a program in another mount namespace is not
    // taken for the file of the same path here.
    if (ProgramKey(*exe, sameMounts) != path) return false;
    const ProgramRule rule = ParseRule(code);
    d->rules.SetRule(path, rule);
    // Terminate ends the row's process directly, while a rule that asks or blocks needs a forced
    // cycle to reach connections already open. Trust has nothing to cut. The result is true once
    // the rule is set, even if the kill did not succeed.
    if (rule == ProgramRule::Terminate) {
        TerminateProgram(conn);
    } else if (rule != ProgramRule::Trust) {
        RunMonitorCycle(true);
    }
    return true;
}

bool Firewall::ClearTodaysLog(bool security) {
    const std::string file = (security ? d->logs.SecurityFolder() : d->logs.TrafficFolder()) + "/" +
                             d->logs.LogFileDate() + ".txt";
    std::error_code ec;
    std::filesystem::remove(file, ec);  // a missing file is no failure here
    return !ec;
}

std::vector<Firewall::RuleInfo> Firewall::RuleList(
    const std::function<bool(const std::string&)>& shown, bool describeLinks) {
    std::vector<RuleInfo> out;
    for (auto& [path, code] : d->rules.Rules()) {
        // Filtered before the file is touched, so a path the caller hides is neither examined nor
        // named.
        if (shown && !shown(path)) continue;
        RuleInfo r;
        struct stat st {};
        // Without describeLinks only a regular file is opened for its name; a link or a missing
        // program still gets its row, with name and version empty. lstat does not follow a link at
        // the end of the path, but links among its folders are followed. With describeLinks the
        // file is not checked at all.
        if (describeLinks || (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))) {
            ResourceNamer resources(d->fileInfo);
            const ProgramLabel label =
                (d->namer ? static_cast<ProgramNamer&>(*d->namer) : resources).Describe(path, 0);
            r.name = label.name;
            r.version = label.version;
        }
        // Must come before the path is moved into the row below, which may leave it empty.
        r.site = d->rules.IsSiteRule(path);
        r.path = std::move(path);
        r.code = std::move(code);
        out.push_back(std::move(r));
    }
    return out;
}

void Firewall::ThawAll() {
    try {
        d->consent.ThawAll();
    } catch (...) {
    }
    // A try block of its own, so that programs are still thawed here when the consent prompt's
    // thaw fails.
    try {
        d->suspender.ThawAll();
    } catch (...) {
    }
}

void Firewall::ProtectPid(int pid) { d->suspender.AddProtectedPid(pid); }

const std::string& Firewall::ProgramFolder() const { return d->programFolder; }
// This and the accessors below hand out the live objects. A change made through the rules skips
// the checks in RuleCommand and starts no cycle, so the caller must see to both.
cINI& Firewall::RulesIni() { return d->rulesIni; }
RuleStore& Firewall::Rules() { return d->rules; }
cINI& Firewall::GuardIni() { return d->guardIni; }
Logs& Firewall::Log() { return d->logs; }
FileInfoCache& Firewall::FileInfo() { return d->fileInfo; }
Platform& Firewall::Os() { return d->os; }
const std::vector<Connection>& Firewall::Connections() const { return d->monitor.Connections(); }
const Counters& Firewall::Count() const { return d->monitor.Count(); }
const Capabilities& Firewall::Caps() const { return d->caps; }
std::string Firewall::CapabilityNotice() const { return d->capabilityNotice; }

}  // namespace ov
