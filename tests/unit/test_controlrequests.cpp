// The control requests without a socket: each request of an administrator,
// of the user whose program it names and of another user, with good and bad
// fields, carried out or refused, and what that left in the firewall.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "platform/fake/FakePlatform.h"
#include "protocol/Messages.h"
#include "service/ControlRequests.h"
#include "service/Firewall.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

// Calls ControlRequests::Handle directly with a peer and a request, over a Firewall built on a
// fake platform, a fixed clock and a temporary folder. What comes back is a ControlOutcome, and
// the tests read its refusal, replies, action and two flags. They then look into the firewall's
// rules, level and log, and into the fake platform's record of captures and killed processes, to
// see what the request really did. The processes, the site's rule and the folder owners that
// decide the outcomes come from the fixture, which gtest builds anew for each test.
constexpr uint32_t kUser = 1000;   // runs /usr/bin/a (pid 10)
constexpr uint32_t kOther = 1001;  // runs /usr/bin/b (pid 20)
// kAdmin and kOwner share uid 1000, so where their results differ the admin flag alone is the
// cause. kOwner and kStranger differ in uid alone.
const ControlPeer kAdmin{kUser, true};
const ControlPeer kOwner{kUser, false};
const ControlPeer kStranger{kOther, false};

// Compared in full with the text of a refusal, so the wording here and in the service must change
// together. The sentence ends in the group name that the fixture passes in its Options.
const std::string kAdminOnly =
    "Tuto změnu smí provést jen správce firewallu: váš účet není členem skupiny správci.";
const std::string kSiteRule =
    "Pravidlo tohoto programu nastavila správa počítače a zde ho nelze změnit.";
const std::string kNoPath = "Chybí cesta k programu.";
const std::string kUnknownRule = "Neznámé pravidlo.";
const std::string kGone = "Program už neběží; pravidlo nebylo změněno.";

// The last two fields, 10 and 5, match the fixture's entry for pid 10, whose second field is 5.
// kGoneConn names pid 11, which has no entry, and so stands for a program that has ended.
const ConnectionIdentity kRunning{"127.0.0.1", "40000", "127.0.0.1", "80", 10, 5};
const ConnectionIdentity kGoneConn{"127.0.0.1", "40001", "127.0.0.1", "80", 11, 6};

class ControlRequestsTest : public ::testing::Test {
  public:
    // Sets up three processes and one rule of the site before a test body runs. The site's process
    // 30 belongs to kUser, so its rule is refused for being the site's and not for a foreign
    // process.
    ControlRequestsTest() {
        os.processes[10] = {"/usr/bin/a", 5, {10}, false, kUser};
        os.processes[20] = {"/usr/bin/b", 7, {20}, false, kOther};
        os.processes[30] = {"/usr/bin/site", 9, {30}, false, kUser};
        fw.StartUp();
        // The rule file is written before UseSiteRules is told of the folder. The uid handed over
        // is the effective one, which is also the owner of the files this test creates.
        const std::string site = folder.path() + "/site";
        ::mkdir(site.c_str(), 0755);
        test::WriteFile(site + "/10.conf", "[RULES]\n/usr/bin/site=1\n");
        fw.UseSiteRules(site, ::geteuid());
    }

    // Reads the firewall's own stored rule, "" when there is none. A site rule does not show here:
    // /usr/bin/site has code 1 from the site, yet the cases below expect "".
    std::string Rule(const std::string& path) { return fw.Rules().StoredRule(path); }

    // Declaration order matters: fw is built from folder, os and clock, and requests from fw, so
    // each must stand after what it uses. Destruction then runs the other way round.
    test::TempFolder folder;
    test::FixedClock clock;
    FakePlatform os;
    Firewall fw{folder.path(), os, clock};
    // Folders as a plain user finds them: everything open to all but
    // /home/carol, which only its owner (1002) may enter.
    static std::optional<FolderMeta> Folders(const std::string& path) {
        // Answers from the path text alone and looks at no disk. Neither plain peer (1000, 1001)
        // is owner 1002, and mode 0700 leaves group and others nothing. Every other path counts as
        // an open folder, the temporary one included.
        if (path == "/home/carol") return FolderMeta{0700, 1002, 1002, true};
        return FolderMeta{0755, 0, 0, true};
    }
    ControlRequests requests{fw, ControlRequests::Options{"správci", Folders}};
};

// Runs one table through Handle. The check of a case runs after a refusal too, so a request that
// is refused but still changes something fails here.
TEST_F(ControlRequestsTest, EachRequestOfEachPeerIsCarriedOutOrRefused) {
    struct Case {
        const char* name;
        ControlPeer peer;
        proto::Request request;
        std::string refusal;  // empty: carried out
        // What the firewall holds afterwards.
        std::function<void(ControlRequestsTest&, const ControlOutcome&)> check;
    };
    // The values are captured by copy because the returned function is kept in the table and runs
    // long after storedAs has returned; references to its parameters would dangle.
    auto storedAs = [](std::string path, std::string code) {
        return [path, code](ControlRequestsTest& t, const ControlOutcome&) {
            EXPECT_EQ(t.Rule(path), code) << path;
        };
    };
    auto levelIs = [](SecurityLevel level) {
        return [level](ControlRequestsTest& t, const ControlOutcome&) {
            EXPECT_EQ(t.requests.Level(), level);
        };
    };
    auto unaskedRefused = [](bool refused) {
        return [refused](ControlRequestsTest& t, const ControlOutcome&) {
            EXPECT_EQ(t.fw.RefusesUnasked(), refused);
        };
    };
    // Counts captures since the loop cleared them. The loop sets the level after clearing, so the
    // expected 0 also relies on a level change capturing nothing.
    auto cycles = [](std::size_t n) {
        return [n](ControlRequestsTest& t, const ControlOutcome&) {
            EXPECT_EQ(t.os.captures.size(), n);
        };
    };
    // Compares emptiness with !left: logLeft(true) wants at least one file in the folder,
    // logLeft(false) wants none.
    auto logLeft = [](bool left) {
        return [left](ControlRequestsTest& t, const ControlOutcome&) {
            EXPECT_EQ(test::FileNames(t.fw.Log().SecurityFolder()).empty(), !left);
        };
    };
    auto nothing = [](ControlRequestsTest&, const ControlOutcome&) {};
    // Written unescaped into a rule file, this path would read as a section and a rule of its own,
    // in the form of the site's 10.conf above.
    const std::string newline = "/opt/x\n[RULES]\n/usr/bin/evil=2";
    // A rule command must name a process that still runs the given program: kRunning is pid 10
    // with /usr/bin/a, so the same connection with /usr/bin/b is refused as gone. The site's case
    // uses pid 30 and 9, which do match, so that the site's rule is the reason left. The code with
    // a NUL needs its length of 2 given, or the string would end at "1". Protect refuses kOwner
    // for pid 20, which runs as 1001, but accepts pids that the fake platform does not know, even
    // from kStranger.
    const Case cases[] = {
        {"level, administrator", kAdmin, proto::SetLevel{SecurityLevel::BlockAll}, "",
         levelIs(SecurityLevel::BlockAll)},
        {"level, owner", kOwner, proto::SetLevel{SecurityLevel::BlockAll}, kAdminOnly,
         levelIs(SecurityLevel::Normal)},
        {"level, another user", kStranger, proto::SetLevel{SecurityLevel::AllowAll}, kAdminOnly,
         levelIs(SecurityLevel::Normal)},
        {"unasked, administrator", kAdmin, proto::SetUnasked{true}, "", unaskedRefused(true)},
        {"unasked, owner", kOwner, proto::SetUnasked{true}, kAdminOnly, unaskedRefused(false)},
        {"cycle, administrator", kAdmin, proto::ForceCycle{}, "", cycles(1)},
        {"cycle, another user", kStranger, proto::ForceCycle{}, kAdminOnly, cycles(0)},
        {"rule command, administrator", kAdmin, proto::RuleCommand{"/usr/bin/a", "1", kRunning}, "",
         storedAs("/usr/bin/a", "1")},
        {"rule command, owner of the process", kOwner,
         proto::RuleCommand{"/usr/bin/a", "1", kRunning}, kAdminOnly, storedAs("/usr/bin/a", "")},
        {"rule command, another user", kStranger, proto::RuleCommand{"/usr/bin/a", "2", kRunning},
         kAdminOnly, storedAs("/usr/bin/a", "")},
        {"rule command, wrong code", kAdmin, proto::RuleCommand{"/usr/bin/a", "7", kRunning},
         kUnknownRule, storedAs("/usr/bin/a", "")},
        {"rule command, code with a blank", kAdmin,
         proto::RuleCommand{"/usr/bin/a", "1 ", kRunning}, kUnknownRule,
         storedAs("/usr/bin/a", "")},
        {"rule command, empty code", kAdmin, proto::RuleCommand{"/usr/bin/a", "", kRunning},
         kUnknownRule, storedAs("/usr/bin/a", "")},
        {"rule command, no path", kAdmin, proto::RuleCommand{"", "1", kRunning}, kNoPath, nothing},
        {"rule command, process gone", kAdmin, proto::RuleCommand{"/usr/bin/b", "1", kGoneConn},
         kGone, storedAs("/usr/bin/b", "")},
        {"rule command, another program's process", kAdmin,
         proto::RuleCommand{"/usr/bin/b", "1", kRunning}, kGone, storedAs("/usr/bin/b", "")},
        {"rule command, set by the site", kAdmin,
         proto::RuleCommand{"/usr/bin/site", "2",
                            ConnectionIdentity{"127.0.0.1", "1", "127.0.0.1", "2", 30, 9}},
         kSiteRule, storedAs("/usr/bin/site", "")},
        {"set rule, administrator", kAdmin, proto::SetRule{"/usr/bin/x", "2"}, "",
         storedAs("/usr/bin/x", "2")},
        {"set rule, owner", kOwner, proto::SetRule{"/usr/bin/a", "2"}, kAdminOnly,
         storedAs("/usr/bin/a", "")},
        {"set rule, another user", kStranger, proto::SetRule{"/usr/bin/x", "3"}, kAdminOnly,
         storedAs("/usr/bin/x", "")},
        {"set rule, wrong code", kAdmin, proto::SetRule{"/usr/bin/x", "4"}, kUnknownRule,
         storedAs("/usr/bin/x", "")},
        {"set rule, code with a leading zero", kAdmin, proto::SetRule{"/usr/bin/x", "01"},
         kUnknownRule, storedAs("/usr/bin/x", "")},
        {"set rule, code with a NUL", kAdmin, proto::SetRule{"/usr/bin/x", std::string("1\0", 2)},
         kUnknownRule, storedAs("/usr/bin/x", "")},
        {"set rule, no path", kAdmin, proto::SetRule{"", "1"}, kNoPath, nothing},
        {"set rule, set by the site", kAdmin, proto::SetRule{"/usr/bin/site", "2"}, kSiteRule,
         storedAs("/usr/bin/site", "")},
        {"set rule, removed by the site's name", kAdmin, proto::SetRule{"/usr/bin/site", ""},
         kSiteRule, storedAs("/usr/bin/site", "")},
        {"set rule, a path with line breaks stays one key", kAdmin, proto::SetRule{newline, "1"},
         "",
         [newline](ControlRequestsTest& t, const ControlOutcome&) {
             // The whole text is one key with code 1, and the line inside it has made no rule for
             // /usr/bin/evil.
             EXPECT_EQ(t.Rule(newline), "1");
             EXPECT_EQ(t.Rule("/usr/bin/evil"), "");
         }},
        {"clear log, administrator", kAdmin, proto::ClearLog{true}, "", logLeft(false)},
        {"clear log, another user", kStranger, proto::ClearLog{true}, kAdminOnly, logLeft(true)},
        {"protect, own process", kOwner, proto::Protect{10}, "", nothing},
        {"protect, another user's process", kOwner, proto::Protect{20}, kAdminOnly, nothing},
        {"protect, another user's process by an administrator", kAdmin, proto::Protect{20}, "",
         nothing},
        {"protect, init", kStranger, proto::Protect{1}, "", nothing},
        {"protect, no process", kStranger, proto::Protect{0}, "", nothing},
        {"protect, negative", kStranger, proto::Protect{-20}, "", nothing},
        {"protect, unknown", kStranger, proto::Protect{999}, "", nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a firewall as the fixture left it.
        fw.Rules().DeleteRule("/usr/bin/a");
        fw.Rules().DeleteRule("/usr/bin/b");
        // These are the paths that several cases share. A new case that stores a rule under
        // another path must have it deleted here if a later case reads it.
        fw.Rules().DeleteRule("/usr/bin/x");
        fw.SetRefuseUnasked(false);
        // Gives ClearLog something to remove. Without this line the administrator's case would
        // prove nothing, and the refused one would find no file left.
        fw.Log().WriteSecurityLog("Info", "a line of today");
        os.captures.clear();
        // Goes through Handle as kAdmin, since a plain peer's SetLevel is refused. Its outcome is
        // dropped; the one judged comes from the next call.
        requests.Handle(kAdmin, proto::SetLevel{SecurityLevel::Normal});

        const ControlOutcome out = requests.Handle(c.peer, c.request);
        const proto::Refused* refused = out.Refusal();
        if (c.refusal.empty()) {
            // The dereference is reached only when the check fails, that is, when refused is not
            // null: gtest evaluates what is streamed only on failure.
            EXPECT_EQ(refused, nullptr) << refused->what;
        } else {
            // ASSERT and not EXPECT, because the next lines dereference the pointer. A failure
            // here leaves the test, so the cases after it do not run.
            ASSERT_NE(refused, nullptr);
            EXPECT_EQ(refused->what, c.refusal);
            // Named, so that the window that asked shows it.
            EXPECT_EQ(refused->request, proto::RequestKind(c.request));
            // A refused request changes nothing to judge again.
            EXPECT_FALSE(out.mayChangeRules);
            EXPECT_FALSE(out.statusChanged);
        }
        // Holds for refused and accepted cases alike: none of the requests in the table leaves its
        // caller a further action.
        EXPECT_TRUE(std::holds_alternative<control::Nothing>(out.action));
        c.check(*this, out);
    }
}

TEST_F(ControlRequestsTest, ARuleCommandIsConfirmedAfterTheChange) {
    const ControlOutcome out =
        requests.Handle(kAdmin, proto::RuleCommand{"/usr/bin/a", "3", kRunning});
    ASSERT_EQ(out.replies.size(), 1u);
    const auto* done = std::get_if<proto::RuleDone>(&out.replies[0]);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->path, "/usr/bin/a");
    EXPECT_EQ(done->code, "3");
    EXPECT_TRUE(done->conn == kRunning);
    EXPECT_EQ(Rule("/usr/bin/a"), "3");
    // Code 3 does more than store a rule: the process named by the connection, pid 10, is killed
    // as well.
    EXPECT_EQ(os.killed, std::vector<int>{10});
    EXPECT_TRUE(out.mayChangeRules);
}

TEST_F(ControlRequestsTest, TheLevelAndUnaskedChangeEveryWindowsStatus) {
    // The first element spells out proto::Request because the list's type is deduced from it; the
    // second, in bare braces, is then converted to that type.
    for (const proto::Request& r :
         {proto::Request{proto::SetLevel{SecurityLevel::AllowAll}}, {proto::SetUnasked{true}}}) {
        const ControlOutcome out = requests.Handle(kAdmin, r);
        EXPECT_TRUE(out.statusChanged);
        EXPECT_TRUE(out.mayChangeRules);
        // The new status is no reply to the sender. The flag statusChanged tells the caller of it
        // instead.
        EXPECT_TRUE(out.replies.empty());
    }
}

TEST_F(ControlRequestsTest, AnAdministratorGetsEveryRuleAPlainUserThoseHeCouldFind) {
    fw.Rules().SetRule("/usr/bin/a", "2");
    fw.Rules().SetRule("/home/carol/tool", "3");
    const ControlOutcome admin = requests.Handle(kAdmin, proto::GetRules{});
    ASSERT_EQ(admin.replies.size(), 1u);
    const auto& rows = std::get<proto::Rules>(admin.replies[0]).rows;
    std::vector<std::string> paths;
    for (const proto::RuleRow& r : rows) paths.push_back(r.path + "=" + r.code);
    // Order is part of the check: the firewall's own rules as they were set, so /usr/bin/a before
    // /home/carol/tool, then the site's.
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/usr/bin/a=2", "/home/carol/tool=3", "/usr/bin/site=1"}));
    EXPECT_TRUE(rows.back().site);
    EXPECT_FALSE(admin.mayChangeRules);

    // Anybody else: the rules of programs he could list himself, shown and
    // not refused; a change from him is refused all the same.
    for (const ControlPeer& peer : {kOwner, kStranger}) {
        const ControlOutcome out = requests.Handle(peer, proto::GetRules{});
        ASSERT_EQ(out.replies.size(), 1u);
        EXPECT_EQ(out.Refusal(), nullptr);
        std::vector<std::string> seen;
        for (const proto::RuleRow& r : std::get<proto::Rules>(out.replies[0]).rows)
            seen.push_back(r.path + "=" + r.code);
        // The rule under /home/carol is left out without a word, while the site's rule is shown to
        // plain users too.
        EXPECT_EQ(seen, (std::vector<std::string>{"/usr/bin/a=2", "/usr/bin/site=1"}));
        const ControlOutcome change = requests.Handle(peer, proto::SetRule{"/usr/bin/a", "0"});
        ASSERT_NE(change.Refusal(), nullptr);
        EXPECT_EQ(change.Refusal()->what, kAdminOnly);
        EXPECT_EQ(Rule("/usr/bin/a"), "2");
    }
}

// A plain user's view describes no program through a link: he may have
// planted one at a rule's path, to have the service read a file he cannot.
TEST_F(ControlRequestsTest, APlainUsersViewReadsNothingThroughALink) {
    const std::string file = folder.path() + "/tool";
    const std::string link = folder.path() + "/planted";
    // A program whose version resource names it "Nástroj".
    std::string img = "MZ program code ";
    // Appends one entry: padding to a multiple of 4, two bytes for the length, two for the value's
    // size with its NUL, then key and value, each ended by a NUL. The length is known only at the
    // end and is patched in at the entry's start. Just its low byte is written, so an entry must
    // stay under 256 bytes. The first starts at 16 and takes 4 + 14 + 1 + 0 + 1 = 20 bytes, so
    // byte 16 becomes 20.
    auto entry = [&img](const std::string& key, const std::string& value) {
        while (img.size() % 4) img += '\0';
        const std::size_t at = img.size();
        img += std::string(2, '\0');
        img += static_cast<char>(value.size() + 1);
        img += '\0';
        img += key + '\0' + value + '\0';
        img[at] = static_cast<char>((img.size() - at) & 0xff);
    };
    entry("StringFileInfo", "");
    entry("040904E4", "");
    entry("FileDescription", "Nástroj");
    entry("FileVersion", "1.0");
    test::WriteFile(file, img);
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    // File and link get the same code, so the rows differ in path and, for a plain user, in name.
    fw.Rules().SetRule(file, "2");
    fw.Rules().SetRule(link, "2");
    auto names = [&](const ControlPeer& peer) {
        std::map<std::string, std::string> out;
        // The outcome is kept in a variable because the loop below walks a reference into it; a
        // temporary inside the loop's header could be gone before the first row is read.
        const ControlOutcome o = requests.Handle(peer, proto::GetRules{});
        for (const proto::RuleRow& r : std::get<proto::Rules>(o.replies.at(0)).rows)
            out[r.path] = r.name;
        return out;
    };
    const auto admin = names(kAdmin);
    const auto owner = names(kOwner);
    // Both views must hold the link's row: a plain user still sees the rule, just without a name.
    // ASSERT also keeps at() below from throwing on a missing key.
    ASSERT_EQ(admin.count(link), 1u);
    ASSERT_EQ(owner.count(link), 1u);
    EXPECT_EQ(admin.at(file), "Nástroj");
    EXPECT_EQ(admin.at(link), "Nástroj");
    EXPECT_EQ(owner.at(file), "Nástroj");
    EXPECT_EQ(owner.at(link), "");
}

// An answer is left to whoever knows which questions were put to the
// sender; the box "remember" and the answer for every user count only from
// an administrator.
TEST_F(ControlRequestsTest, AnAnswerKeepsARuleAndDecidesForAllOnlyFromAnAdministrator) {
    struct Case {
        ControlPeer peer;
        // save is what the peer sends; saved and everyUser are what must come out. An
        // administrator without the box still decides for every user, but keeps no rule.
        bool save, saved, everyUser;
    } cases[] = {
        {kAdmin, true, true, true},
        {kAdmin, false, false, true},
        {kOwner, true, false, false},
        {kStranger, true, false, false},
    };
    for (const Case& c : cases) {
        const ControlOutcome out =
            requests.Handle(c.peer, proto::Answer{42, ConsentAnswer::No, c.save});
        // A plain user's box is dropped, not refused: his answer goes on with save false.
        EXPECT_EQ(out.Refusal(), nullptr);
        const auto* a = std::get_if<control::Answer>(&out.action);
        ASSERT_NE(a, nullptr);
        // No question 42 was put in this test, yet the id passes through unchanged, so Handle does
        // not check it; whoever takes the action must.
        EXPECT_EQ(a->id, 42u);
        EXPECT_EQ(a->answer, ConsentAnswer::No);
        EXPECT_EQ(a->save, c.saved);
        EXPECT_EQ(a->everyUser, c.everyUser);
    }
}

// What only shows or tells something is anybody's, and changes nothing to
// judge again.
TEST_F(ControlRequestsTest, ShowingAndTellingIsAnybodysAndChangesNoRule) {
    for (const ControlPeer& peer : {kAdmin, kOwner, kStranger}) {
        // Returns the action by value, since the outcome it belongs to ends with the lambda. The
        // checks inside run for each of the four requests of a peer.
        auto handled = [&](const proto::Request& r) {
            ControlOutcome out = requests.Handle(peer, r);
            EXPECT_TRUE(out.replies.empty());
            EXPECT_FALSE(out.mayChangeRules);
            EXPECT_FALSE(out.statusChanged);
            return out.action;
        };
        const auto shown = handled(proto::MainWindowShown{true});
        ASSERT_TRUE(std::holds_alternative<control::MainWindow>(shown));
        EXPECT_TRUE(std::get<control::MainWindow>(shown).visible);
        EXPECT_TRUE(std::holds_alternative<control::State>(handled(proto::GetState{})));
        EXPECT_TRUE(std::holds_alternative<control::Subscribe>(handled(proto::Subscribe{})));
        EXPECT_TRUE(std::holds_alternative<control::Tool>(handled(proto::Tool{})));
    }
    // Read after all three peers: even a main window reported as shown starts no cycle from here,
    // but is passed on as an action.
    EXPECT_TRUE(os.captures.empty());
}

}  // namespace
}  // namespace ov
