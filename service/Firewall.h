// The owner of all program-wide state of one running firewall. The program
// creates exactly one; every test builds its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Connection.h"
#include "core/HostNames.h"
#include "core/MonitorView.h"
#include "core/Resolvers.h"
#include "core/Types.h"
#include "platform/Platform.h"
#include "store/Clock.h"
#include "store/FileInfoCache.h"
#include "store/Ini.h"
#include "store/Log.h"
#include "store/RuleStore.h"
#include "store/SiteRules.h"
#include "store/names/ProgramNames.h"

namespace ov {

class QuestionBook;

class Firewall {
  public:
    Firewall(std::string programFolder, Platform& platform, Clock& clock);
    ~Firewall();
    Firewall(const Firewall&) = delete;
    Firewall& operator=(const Firewall&) = delete;

    // The start-up steps that need no window, each on its own: RulesIni on
    // Firewall.dat with ALREADY cleared, GuardIni on Guard.dat, the log
    // folders, thawing what a killed predecessor left frozen, and the check
    // of what this machine lets us do (logged when something is missing).
    void StartUp();
    void AttachView(MonitorView* view, EventLoop* loop);
    // Programs are named as the desktop names them (desktop entries, the
    // package database, the script an interpreter runs), the version
    // resources of the file after that. Without this call only the latter.
    void UseDesktopNames(ProgramNames::Options options);

    // Remote addresses named in the questions and the list by `hosts`; and
    // lookups to the machine's `resolvers` never asked about (the question
    // comes with the connection that follows). Both outlive the firewall.
    void UseHostNames(HostNamer* hosts, const ResolverSet* resolvers);
    // Reads the site's rules from `folder` (store/SiteRules.h), trusting
    // files of `owner` besides root's; what is skipped goes to the security log.
    void UseSiteRules(std::string folder, uid_t owner = 0);
    // Reads the site's folder again; true when the rules in force changed.
    // A problem is written to the security log when it is new.
    bool ReloadSiteRules();
    const SiteRules& Site() const;

    // The monitor. Never nests: a call during a running cycle's yield is
    // served once right after that cycle ends.
    void RunMonitorCycle(bool force);
    // Whether the last cycle's listing saw everything (Monitor::LastListingWhole).
    bool LastListingWhole() const;
    // The kernel's reports of connections made and closed (Monitor::Opened,
    // Monitor::Closed).
    bool ConnectionOpened(const Flow& flow, uint64_t cookie, uint32_t uid, int pid,
                          uint64_t startTime, uint64_t exeDev = 0, uint64_t exeIno = 0);
    bool ConnectionAccepted(const Flow& flow, uint64_t cookie);
    void ConnectionClosed(uint64_t cookie);

    // The user's answer to an open question (every closing of the window).
    // An answer covers the processes of the user the question is about; an
    // administrator's answer (`byAdministrator`) covers every user's: the
    // other users' open questions about the program are closed with it.
    void AnswerConsent(const ConsentRequest& request, ConsentAnswer answer, bool save,
                       bool byAdministrator = false);
    // The open questions: what was asked, who was frozen for it, which
    // flows the gate holds for it. An answer closes the question there once
    // and gives its held flows their verdict.
    QuestionBook& Book();

    // Asks about a connection the gate holds, as the monitor asks about one
    // it sees (`newFlow`: never taken as asked before): the user of the
    // question about its program that is open now, if any.
    std::optional<uint32_t> AskAbout(const Connection& c, bool newFlow = false);
    bool QuestionOpen(const std::string& path, uint32_t uid) const;
    // Closes the questions open longer than the time limit (QuestionLimitSeconds
    // in Firewall.dat): their connections are refused (held flows at the
    // gate), their processes thawed, and the security log says so. Called by
    // the service's loop.
    void ExpireQuestions();
    // What happens to a program with rule Ask while nobody may answer: its
    // connections refused (true) or let through (false); both are logged.
    // Kept in Firewall.dat.
    bool RefusesUnasked() const;
    void SetRefuseUnasked(bool refuse);

    // The security level, read by the gate's thread as well as the service's.
    SecurityLevel Level() const;
    void SetLevel(SecurityLevel level);

    // Kills the process of a connection, if it is still the same process.
    bool TerminateProgram(const ConnectionIdentity& conn);

    // A command of the main window's rule menu for the program of one row:
    // stores `code` as the rule of `path` only while the process of `conn`
    // still runs as listed (false, nothing changed, otherwise). Ask and
    // Block apply at once through a forced cycle; Terminate ends the process.
    bool RuleCommand(const std::string& path, const std::string& code,
                     const ConnectionIdentity& conn);
    // Today's traffic or security log removed.
    bool ClearTodaysLog(bool security);
    // Every stored rule, in file order, with the program's name and version.
    struct RuleInfo {
        std::string path, code, name, version;
        bool site = false;  // set by the site
    };
    // `shown`: the rules the asker may see (every rule when unset).
    // `describeLinks` false: a rule whose path is not a plain file (a link
    // the asker may have planted there) is listed without name or version,
    // so that nothing is read through it on his behalf.
    std::vector<RuleInfo> RuleList(const std::function<bool(const std::string&)>& shown = {},
                                   bool describeLinks = true);

    // Thaws every program the firewall froze (exit through "Ukončit").
    void ThawAll();
    // Never freezes this process (the display server the windows live on).
    void ProtectPid(int pid);

    const std::string& ProgramFolder() const;
    cINI& RulesIni();
    RuleStore& Rules();
    cINI& GuardIni();
    Logs& Log();
    // Names and versions of programs, each executable scanned once while unchanged.
    FileInfoCache& FileInfo();
    Platform& Os();
    const std::vector<Connection>& Connections() const;
    const Counters& Count() const;
    const Capabilities& Caps() const;
    // Czech notice of what does not work on this machine; empty when all works.
    std::string CapabilityNotice() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> d;
};

}  // namespace ov
