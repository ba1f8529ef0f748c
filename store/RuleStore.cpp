// The rule store Firewall.dat.
#include "store/RuleStore.h"

#include <sys/stat.h>

#include "store/Ini.h"
#include "store/Log.h"
#include "store/SiteRules.h"

namespace ov {

// Ports are digits and addresses never hold "|"; the path, which may hold
// anything, comes last, so no two connections share a key.
std::string AlreadyKey(const std::string& localPort, const std::string& remotePort,
                       const std::string& remoteAddress, const std::string& exePath) {
    std::string key;
    // The 3 counts the separators, so the key is built without growing the buffer.
    key.reserve(localPort.size() + remotePort.size() + remoteAddress.size() + exePath.size() + 3);
    key += localPort;
    key += '|';
    key += remotePort;
    key += '|';
    key += remoteAddress;
    key += '|';
    key += exePath;
    return key;
}

// The comparison is exact: "1" is Block, while "01" or "7" is Unknown. Empty must be Ask because
// DeleteRule leaves an empty value behind.
ProgramRule ParseRule(const std::string& code) {
    if (code.empty() || code == rules::kAsk) return ProgramRule::Ask;
    if (code == rules::kBlock) return ProgramRule::Block;
    if (code == rules::kTrust) return ProgramRule::Trust;
    if (code == rules::kTerminate) return ProgramRule::Terminate;
    return ProgramRule::Unknown;
}

const char* RuleCode(ProgramRule rule) {
    switch (rule) {
        case ProgramRule::Ask:
            return rules::kAsk;
        case ProgramRule::Block:
            return rules::kBlock;
        case ProgramRule::Trust:
            return rules::kTrust;
        case ProgramRule::Terminate:
            return rules::kTerminate;
        case ProgramRule::Unknown:
            break;
    }
    return nullptr;
}

void UseExactPathKeys(cINI& rulesIni) {
    for (const char* section : {"RULES", "ALREADY", "CRC32"}) rulesIni.setExactKeys(section);
}

RuleStore::RuleStore(cINI& ini) : ini_(ini) { UseExactPathKeys(ini_); }

bool RuleStore::IsSiteRule(const std::string& exePath) const {
    return site_ != nullptr && site_->Code(exePath) != nullptr;
}

// The section, key and default stay set in ini_ between calls, so each reader sets all three
// before asking for a value.
std::string RuleStore::Rule(const std::string& exePath) {
    if (site_ != nullptr) {
        if (const std::string* code = site_->Code(exePath)) return *code;
    }
    ini_.setSection("RULES");
    ini_.setKey(exePath);
    ini_.setDefault(rules::kAsk);
    return ini_.Value();
}

// The site's rules are left out here. The empty default lets a caller tell a program without a
// rule from one stored as "0", which Rule cannot.
std::string RuleStore::StoredRule(const std::string& exePath) {
    ini_.setSection("RULES");
    ini_.setKey(exePath);
    ini_.setDefault("");
    return ini_.Value();
}

// Neither the code nor the site's rules are checked. A code stored for a program the site names is
// kept in the file, but Rule goes on returning the site's.
void RuleStore::SetRule(const std::string& exePath, const char* code) {
    ini_.setSection("RULES");
    ini_.setKey(exePath);
    ini_.setValue(code);
}

void RuleStore::SetRule(const std::string& exePath, ProgramRule rule) {
    if (const char* code = RuleCode(rule)) SetRule(exePath, code);
}

void RuleStore::DeleteRule(const std::string& exePath) {
    ini_.setSection("RULES");
    ini_.setKey(exePath);
    ini_.DeleteValue();
}

// With user rules a=1, b=2 and site rules b=3, c=1 the result is a=1, b=3, c=1. The set listed
// holds just the programs named by both, here b, so the second loop adds only c.
std::vector<std::pair<std::string, std::string>> RuleStore::Rules() {
    std::vector<std::pair<std::string, std::string>> out = UserRules();
    if (site_ == nullptr || site_->Empty()) return out;
    std::unordered_set<std::string> listed;
    for (auto& [path, code] : out) {
        if (const std::string* site = site_->Code(path)) {
            code = *site;
            listed.insert(path);
        }
    }
    for (const auto& [path, code] : site_->All()) {
        if (listed.count(path) == 0) out.emplace_back(path, code);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> RuleStore::UserRules() {
    std::vector<std::pair<std::string, std::string>> out;
    ini_.setSection("RULES");
    // A copy, so the StoredRule calls in the loop may move the key of ini_ without disturbing the
    // walk. "a", NUL, "b", NUL yields the names a and b.
    const std::string names = ini_.INISection();
    // Every name is followed by one NUL; the piece after the last one is not a name.
    std::size_t start = 0;
    for (std::size_t nul = names.find('\0'); nul != std::string::npos;
         start = nul + 1, nul = names.find('\0', start)) {
        std::string path = names.substr(start, nul - start);
        std::string code = StoredRule(path);
        if (code.empty()) continue;  // a removed rule
        out.emplace_back(std::move(path), std::move(code));
    }
    return out;
}

bool RuleStore::TestAndMark(const std::string& key) {
    // A program opening connection after connection must not grow the set
    // without end: past the bound the marks start over, which at worst asks
    // about a connection a second time.
    constexpr std::size_t kMaxMarks = 1 << 16;
    // A key already marked does not trigger the clearing, so a repeated connection is still
    // recognised when the set is full at 65536 marks.
    if (marks_.size() >= kMaxMarks && marks_.count(key) == 0) marks_.clear();
    // insert reports true for a new key, hence the negation: one call both tests and marks.
    return !marks_.insert(key).second;
}

void RuleStore::ClearMarks() {
    marks_.clear();
    ini_.setSection("ALREADY");
    ini_.DeleteSection();
}

std::uint64_t LogLimitSetting(cINI& rulesIni) {
    rulesIni.setSection("SETTINGS");
    rulesIni.setKey("LogLimitMB");
    rulesIni.setDefault("");
    const std::string text = rulesIni.Value();
    // Seven digits at most keep the arithmetic far from overflow: 9999999 MiB is about 10^13
    // bytes. "16" gives 16777216, while a sign, blank or unit anywhere makes the whole value count
    // as the default.
    if (text.empty() || text.size() > 7) return Logs::kDefaultLimit;
    std::uint64_t mb = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return Logs::kDefaultLimit;
        mb = mb * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return mb * 1024 * 1024;
}

std::uint64_t QuestionLimitSetting(cINI& rulesIni) {
    rulesIni.setSection("SETTINGS");
    rulesIni.setKey("QuestionLimitSeconds");
    rulesIni.setDefault("");
    const std::string text = rulesIni.Value();
    // Five digits can reach 99999, so the range is checked again at the end: "86400" is accepted,
    // "0" and "86401" give the default. The length is that of the text, so "000120" gives the
    // default even without regard to its value.
    if (text.empty() || text.size() > 5) return kDefaultQuestionLimit;
    std::uint64_t seconds = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return kDefaultQuestionLimit;
        seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return seconds >= 1 && seconds <= 86400 ? seconds : kDefaultQuestionLimit;
}

// Only the exact word counts; an absent key, "Refuse" or "refuse " all read as false.
bool RefuseUnaskedSetting(cINI& rulesIni) {
    rulesIni.setSection("SETTINGS");
    rulesIni.setKey("Unasked");
    rulesIni.setDefault("");
    return rulesIni.Value() == "refuse";
}

void SetRefuseUnaskedSetting(cINI& rulesIni, bool refuse) {
    rulesIni.setSection("SETTINGS");
    rulesIni.setKey("Unasked");
    // "allow" has no meaning of its own to the reader; it works because it differs from "refuse".
    rulesIni.setValue(refuse ? "refuse" : "allow");
}

// The text follows the process's time zone and locale, so the same mtime can give different stamps
// under different settings. An empty result means the time could not be converted.
std::string FileDateStamp(std::time_t mtime) {
    std::tm tm{};
    if (!::localtime_r(&mtime, &tm)) return std::string();
    char buf[256];
    // strftime fills buf before the string copies from it, and its return value is the length
    // copied; text that does not fit counts as 0 characters.
    std::string stamp(buf, std::strftime(buf, sizeof buf, "%x", &tm));
    if (tm.tm_hour != 0 || tm.tm_min != 0 || tm.tm_sec != 0) {
        stamp += ' ';
        stamp.append(buf, std::strftime(buf, sizeof buf, "%X", &tm));
    }
    return stamp;
}

// Called with a bare cINI that may not have passed through a RuleStore, so the exact keys are set
// here too; otherwise paths differing only in case could share a stamp.
void RecordFileDate(cINI& rulesIni, const std::string& path) {
    if (path.empty()) return;
    UseExactPathKeys(rulesIni);
    rulesIni.setSection("CRC32");
    rulesIni.setKey(path);
    // "-" stands for no entry yet, which is what lets the check below tell a first call from a
    // later one.
    rulesIni.setDefault("-");
    if (rulesIni.Value() != "-") return;  // the first stamp stays as it was written
    struct stat st {};
    // Without a modification time nothing is stored, so the next call tries again.
    if (::stat(path.c_str(), &st) != 0) return;
    const std::string stamp = FileDateStamp(st.st_mtime);
    if (stamp.empty()) return;
    rulesIni.setSection("CRC32");
    rulesIni.setKey(path);
    rulesIni.setValue(stamp);
}

}  // namespace ov
