// The site's rules: which files of the site's folder are read and which are
// skipped, how they combine with the user's rules for every reader (the
// monitor cycle, the gate's copy, the windows' list), what the user may no
// longer change, and how a change of the folder reaches the firewall.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fake/FakePlatform.h"
#include "service/Firewall.h"
#include "service/GateKeeper.h"
#include "service/SiteWatcher.h"
#include "store/Ini.h"
#include "store/RuleStore.h"
#include "store/SiteRules.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

using test::LogEntries;
using test::TempFolder;
using test::WriteFile;

// A site folder of root's (or of the test's own user) that nobody else may write.
class SiteFolder {
  public:
    SiteFolder() {
        ::chmod(temp_.path().c_str(), 0755);
        path_ = temp_.path() + "/rules.d";
        ::mkdir(path_.c_str(), 0755);
    }
    const std::string& path() const { return path_; }
    std::string Put(const std::string& name, const std::string& content, mode_t mode = 0644) {
        const std::string file = path_ + "/" + name;
        WriteFile(file, content);
        ::chmod(file.c_str(), mode);
        return file;
    }

  private:
    TempFolder temp_;
    std::string path_;
};

std::string RulesFile(const std::vector<std::pair<std::string, std::string>>& rules) {
    std::string text = "[RULES]\n";
    for (const auto& [path, code] : rules) text += path + "=" + code + "\n";
    return text;
}

TEST(SiteRules, FilesInNameOrderTheLaterWinsOnlyRulesSectionAndOnlyCodes) {
    SiteFolder site;
    site.Put("20-late.conf", RulesFile({{"/usr/bin/a", "2"}, {"/usr/bin/c", "3"}}));
    site.Put("10-early.conf",
             "; comment\n[SETTINGS]\n/usr/bin/x=1\n" + RulesFile({{"/usr/bin/a", "1"},
                                                                  {"/usr/bin/b", "1"},
                                                                  {"/usr/bin/empty", ""},
                                                                  {"/usr/bin/odd", "9"},
                                                                  {"relative/path", "1"}}));
    site.Put("30-notes.txt", RulesFile({{"/usr/bin/d", "1"}}));   // not *.conf
    site.Put(".30-edit.conf", RulesFile({{"/usr/bin/e", "1"}}));  // an editor's file
    std::vector<std::string> problems;
    SiteRules rules(site.path(), ::geteuid());
    EXPECT_TRUE(rules.Load(&problems));
    const std::map<std::string, std::string> expected = {
        {"/usr/bin/a", "2"}, {"/usr/bin/b", "1"}, {"/usr/bin/c", "3"}};
    EXPECT_EQ(rules.All(), expected);
    // The two unusable lines are named once, for their file.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("10-early.conf"), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find(" 2 "), std::string::npos) << problems[0];
    // Read again unchanged: no change reported.
    EXPECT_FALSE(rules.Load());
}

TEST(SiteRules, WhatOthersMayChangeIsSkippedAndSaidWhy) {
    struct Case {
        const char* name;
        std::function<void(SiteFolder&)> spoil;
        const char* problem;  // a piece of the line; nullptr: none expected
        std::map<std::string, std::string> left;
    } cases[] = {
        {"a file others may write",
         [](SiteFolder& s) {
             s.Put("20-open.conf", RulesFile({{"/usr/bin/b", "2"}}), 0666);
         },
         "20-open.conf",
         {{"/usr/bin/a", "1"}}},
        {"a file the group may write",
         [](SiteFolder& s) {
             s.Put("20-group.conf", RulesFile({{"/usr/bin/b", "2"}}), 0664);
         },
         "20-group.conf",
         {{"/usr/bin/a", "1"}}},
        {"a link to a file",
         [](SiteFolder& s) {
             const std::string target = s.Put("target.txt", RulesFile({{"/usr/bin/b", "2"}}));
             std::filesystem::create_symlink(target, s.path() + "/20-link.conf");
         },
         "20-link.conf",
         {{"/usr/bin/a", "1"}}},
        {"a folder by that name",
         [](SiteFolder& s) { ::mkdir((s.path() + "/20-dir.conf").c_str(), 0755); },
         "20-dir.conf",
         {{"/usr/bin/a", "1"}}},
        {"a fifo that would never end",
         [](SiteFolder& s) { ::mkfifo((s.path() + "/20-fifo.conf").c_str(), 0644); },
         "20-fifo.conf",
         {{"/usr/bin/a", "1"}}},
        {"the folder others may write",
         [](SiteFolder& s) { ::chmod(s.path().c_str(), 0777); },
         "složka",
         {}},
        {"the folder above others may write",
         [](SiteFolder& s) {
             const std::string above = s.path().substr(0, s.path().rfind('/'));
             ::chmod(above.c_str(), 0777);
         },
         "smějí zapisovat",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SiteFolder site;
        site.Put("10-good.conf", RulesFile({{"/usr/bin/a", "1"}}));
        c.spoil(site);
        std::vector<std::string> problems;
        SiteRules rules(site.path(), ::geteuid());
        rules.Load(&problems);
        EXPECT_EQ(rules.All(), c.left);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
    }
}

TEST(SiteRules, AFolderOfAnotherOwnerIsNotReadAndAMissingOneIsNoProblem) {
    SiteFolder site;
    site.Put("10-good.conf", RulesFile({{"/usr/bin/a", "1"}}));
    std::vector<std::string> problems;
    // The folder of a user the reader does not trust: given away by root,
    // or, run as another user, one that is not the trusted owner.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(site.path().c_str(), 4999, 4999), 0);
    }
    SiteRules strangers(site.path(), ::geteuid() == 0 ? 0 : 4999);
    strangers.Load(&problems);
    EXPECT_TRUE(strangers.Empty());
    EXPECT_EQ(problems.size(), 1u);
    problems.clear();
    SiteRules missing(site.path() + "/nothing-here", ::geteuid());
    EXPECT_FALSE(missing.Load(&problems));
    EXPECT_TRUE(missing.Empty());
    EXPECT_TRUE(problems.empty());
}

TEST(SiteRules, EveryReaderSeesTheSiteRuleOverTheUsersAndGetsItsOwnBackAfter) {
    TempFolder folder;
    cINI ini;
    ini.setPath(folder.path() + "/Firewall.dat");
    RuleStore store(ini);
    store.SetRule("/usr/bin/a", rules::kTrust);
    store.SetRule("/usr/bin/b", rules::kBlock);
    SiteFolder site;
    SiteRules siteRules(site.path(), ::geteuid());
    store.SetSiteRules(&siteRules);
    site.Put("10.conf", RulesFile({{"/usr/bin/a", "1"}, {"/usr/bin/z", "2"}}));
    ASSERT_TRUE(siteRules.Load());

    EXPECT_EQ(store.Rule("/usr/bin/a"), "1");
    EXPECT_EQ(store.Rule("/usr/bin/b"), "1");
    EXPECT_EQ(store.Rule("/usr/bin/z"), "2");
    EXPECT_TRUE(store.IsSiteRule("/usr/bin/a"));
    EXPECT_FALSE(store.IsSiteRule("/usr/bin/b"));
    const std::vector<std::pair<std::string, std::string>> merged = {
        {"/usr/bin/a", "1"}, {"/usr/bin/b", "1"}, {"/usr/bin/z", "2"}};
    EXPECT_EQ(store.Rules(), merged);
    // The user's own rule is kept underneath, untouched.
    EXPECT_EQ(store.StoredRule("/usr/bin/a"), "2");

    site.Put("10.conf", RulesFile({{"/usr/bin/z", "2"}}));
    ASSERT_TRUE(siteRules.Load());
    EXPECT_EQ(store.Rule("/usr/bin/a"), "2");
    EXPECT_FALSE(store.IsSiteRule("/usr/bin/a"));
}

// A watch the test drives: it says the folder changed when told to.
class FakeFolderWatch final : public FolderWatch {
  public:
    int Fd() const override { return -1; }
    bool Arm() override {
        ++arms;
        armed = canArm;
        return armed;
    }
    bool Armed() const override { return armed; }
    bool Drain() override {
        const bool was = pending;
        pending = false;
        return was;
    }
    bool canArm = true;
    bool armed = false;
    bool pending = false;
    int arms = 0;
};

constexpr const char* kProgram = "/usr/bin/client";

Flow FlowOf() {
    Flow f;
    f.family = AF_INET;
    f.protocol = IPPROTO_TCP;
    f.localAddress = {127, 0, 0, 1};
    f.remoteAddress = {127, 0, 0, 1};
    f.localPort = 40000;
    f.remotePort = 8080;
    return f;
}

GateOwner Owner() {
    GateOwner o;
    o.inode = 77;
    o.uid = 1000;
    o.pids = {4242};
    o.startTimes = {11};
    o.exePath = kProgram;
    return o;
}

class SiteFirewallTest : public test::FakeMachineTest {
  protected:
    SiteFirewallTest() {
        fw.StartUp();
        fw.Rules().SetRule(kProgram, rules::kTrust);
        os.processes[4242] = {kProgram, 11, {}, false};
    }
    // The program's open connection, as the monitor's listing shows it.
    void OpenConnection() {
        os.captureResult.output = "  TCP  127.0.0.1:40000  127.0.0.1:8080  ESTABLISHED  4242\r\n";
        os.AddRow("127.0.0.1", 40000, "127.0.0.1", 8080);
    }
    SiteFolder site;
    Firewall fw{folder.path(), os, clock};
};

TEST_F(SiteFirewallTest, AChangedSiteFileReachesTheGateAndOpenConnectionsThroughTheWatch) {
    fw.UseSiteRules(site.path(), ::geteuid());
    GateKeeper keeper(fw);
    FakeFolderWatch watch;
    int changes = 0;
    SiteWatcher watcher(fw, watch, [&] {
        ++changes;
        keeper.RulesChanged();
    });
    EXPECT_TRUE(watch.armed);
    EXPECT_EQ(keeper.Decide(FlowOf(), Owner(), 1), GateDecision::Accept);

    // Written without a notice yet: nothing changes, ticks read nothing.
    site.Put("10.conf", RulesFile({{kProgram, "1"}}));
    for (int i = 0; i < 3 * SiteWatcher::kRetryTicks; ++i) watcher.Tick();
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(keeper.Decide(FlowOf(), Owner(), 2), GateDecision::Accept);

    // The notice: the next tick reads the folder, once for many notices.
    watch.pending = true;
    watcher.Readable();
    EXPECT_EQ(changes, 0) << "read on the tick, not on every notice";
    watcher.Tick();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(keeper.Decide(FlowOf(), Owner(), 3), GateDecision::Refuse);
    // The open connection is cut by the next forced cycle, as after a rule change.
    OpenConnection();
    fw.RunMonitorCycle(true);
    EXPECT_EQ(os.destroyed.size(), 1u);

    // The program taken out of the site's files gets its own rule back.
    site.Put("10.conf", RulesFile({}));
    watch.pending = true;
    watcher.Readable();
    watcher.Tick();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(keeper.Decide(FlowOf(), Owner(), 4), GateDecision::Accept);
}

TEST_F(SiteFirewallTest, AFolderThatCannotBeWatchedIsTriedAgainEverySecondAndRead) {
    const std::string later = site.path() + "/later";
    fw.UseSiteRules(later, ::geteuid());
    FakeFolderWatch watch;
    watch.canArm = false;
    int changes = 0;
    SiteWatcher watcher(fw, watch, [&] { ++changes; });
    ::mkdir(later.c_str(), 0755);
    WriteFile(later + "/10.conf", RulesFile({{kProgram, "1"}}));
    watch.canArm = true;
    for (int i = 0; i < SiteWatcher::kRetryTicks - 1; ++i) watcher.Tick();
    EXPECT_EQ(changes, 0);
    watcher.Tick();
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(watch.armed);
    EXPECT_EQ(fw.Rules().Rule(kProgram), "1");
}

TEST_F(SiteFirewallTest, SiteRulesAreListedMarkedAndTheUserCannotChangeThem) {
    site.Put("10.conf", RulesFile({{kProgram, "1"}, {"/usr/bin/only-site", "2"}}));
    fw.Rules().SetRule("/usr/bin/own", rules::kBlock);
    fw.UseSiteRules(site.path(), ::geteuid());
    std::vector<std::pair<std::string, bool>> listed;
    for (const auto& r : fw.RuleList()) listed.emplace_back(r.path + "=" + r.code, r.site);
    const std::vector<std::pair<std::string, bool>> expected = {
        {std::string(kProgram) + "=1", true},
        {"/usr/bin/own=1", false},
        {"/usr/bin/only-site=2", true},
    };
    EXPECT_EQ(listed, expected);

    // The main window's rule menu changes nothing for it.
    ConnectionIdentity conn;
    conn.ProcessId = 4242;
    conn.StartTime = 11;
    EXPECT_FALSE(fw.RuleCommand(kProgram, rules::kTrust, conn));
    EXPECT_EQ(fw.Rules().StoredRule(kProgram), "2");

    // A file the service skips is said once in the security log, not at
    // every reading.
    site.Put("20.conf", RulesFile({{"/usr/bin/x", "1"}}), 0666);
    fw.ReloadSiteRules();
    fw.ReloadSiteRules();
    const auto lines = LogEntries(fw.Log().SecurityFolder());
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("20.conf") != std::string::npos; }),
        1);
}

}  // namespace
}  // namespace ov
