// The rule store Firewall.dat: sections RULES and CRC32, both keyed by
// program path. The connection marks live in memory only.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ov {

class cINI;
class Clock;
class SiteRules;

namespace rules {
inline constexpr const char* kAsk = "0";
inline constexpr const char* kBlock = "1";
inline constexpr const char* kTrust = "2";
inline constexpr const char* kTerminate = "3";
// One of the four codes above.
inline bool IsCode(const std::string& code) {
    return code == kAsk || code == kBlock || code == kTrust || code == kTerminate;
}
}  // namespace rules

// A program's rule. The file keeps it as one of the codes above; Unknown is
// a code this version does not know (written by hand or by a later version),
// which lets the program's connections go, as a rule it cannot read never
// stopped anything.
enum class ProgramRule { Ask, Block, Trust, Terminate, Unknown };

// The rule a code of the file names: "0" and an empty value (no rule) ask.
ProgramRule ParseRule(const std::string& code);
// The file's code of a rule; null for Unknown, which is never written.
const char* RuleCode(ProgramRule rule);

// The mark of a connection: its parts joined by a separator that no
// port or address can hold, the path last.
std::string AlreadyKey(const std::string& localPort, const std::string& remotePort,
                       const std::string& remoteAddress, const std::string& exePath);

// The one way in to the rules of Firewall.dat: every reader and writer of a
// program's rule and of the file stamps goes through here, so section names
// and defaults are set in one place. Program paths are keys compared byte for
// byte: on this system /usr/bin/Tool and /usr/bin/tool are two programs.
class RuleStore {
  public:
    // Makes the path-keyed sections of `ini` compare their keys exactly.
    explicit RuleStore(cINI& ini);

    // The rules the site sets (store/SiteRules.h), which win over the
    // user's own; null for none. Not owned.
    void SetSiteRules(const SiteRules* site) { site_ = site; }
    // True when the site sets the program's rule: the user cannot change it.
    bool IsSiteRule(const std::string& exePath) const;

    // The program's rule code in force (the site's, else the user's); "0"
    // (ask) when it has none. Every reader of a rule goes through here or
    // through Rules().
    std::string Rule(const std::string& exePath);
    // The same, read as a rule.
    ProgramRule RuleOf(const std::string& exePath) { return ParseRule(Rule(exePath)); }
    // The user's stored code, empty when the program has no rule (or a removed one).
    std::string StoredRule(const std::string& exePath);
    void SetRule(const std::string& exePath, const char* code);
    // Stores the rule's code; Unknown stores nothing.
    void SetRule(const std::string& exePath, ProgramRule rule);
    // Leaves the key with an empty value, which reads as no rule.
    void DeleteRule(const std::string& exePath);
    // Every program with a rule in force, with its code: the user's rules
    // in file order (the site's code in place of the user's where the site
    // sets one), then the programs only the site names, ordered by path.
    std::vector<std::pair<std::string, std::string>> Rules();
    // The user's own rules alone, in file order.
    std::vector<std::pair<std::string, std::string>> UserRules();

    // True when the connection was marked before; otherwise marks it. The
    // marks are held in memory (they only last one run of the service), so
    // a new connection never costs a write of the rule file.
    bool TestAndMark(const std::string& key);
    // Forgets every connection mark, and removes the ALREADY section that
    // earlier versions kept in the file.
    void ClearMarks();

    cINI& Ini() { return ini_; }

  private:
    cINI& ini_;
    const SiteRules* site_ = nullptr;
    std::unordered_set<std::string> marks_;
};

// Sets the sections of Firewall.dat keyed by program path to exact keys.
void UseExactPathKeys(cINI& rulesIni);

// The size limit of the logs (store/Log.h) in bytes, from the key LogLimitMB
// of section SETTINGS in Firewall.dat: whole MiB, 0 for no limit; the
// default of Logs when the key is absent or not a number.
std::uint64_t LogLimitSetting(cINI& rulesIni);

// How long a question may stay open, in seconds, from the key
// QuestionLimitSeconds of section SETTINGS in Firewall.dat (1 to 86400);
// kDefaultQuestionLimit when the key is absent or out of range. Past it the
// connection asked about is refused and its program thawed.
inline constexpr std::uint64_t kDefaultQuestionLimit = 120;
std::uint64_t QuestionLimitSetting(cINI& rulesIni);
// What happens to a program with rule Ask while no window that may answer is
// connected, from the key Unasked of section SETTINGS: "refuse" refuses its
// connections (and logs them); anything else lets them through (and logs them).
bool RefuseUnaskedSetting(cINI& rulesIni);
void SetRefuseUnaskedSetting(cINI& rulesIni, bool refuse);

// Records the executable's modification stamp in CRC32 the first time.
void RecordFileDate(cINI& rulesIni, const std::string& path);

// Short date, a blank and the long time; the time left out at midnight.
std::string FileDateStamp(std::time_t mtime);

}  // namespace ov
