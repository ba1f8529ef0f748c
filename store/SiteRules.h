// Rules set for the whole site by its administrators: the files *.conf in a
// folder (/etc/orvanta-firewall/rules.d), each in the rule file's format,
// of which only the section RULES is read. Files are read in name order; a
// later file wins for the same program. A site rule wins over the user's own
// rule for that program (RuleStore).
//
// Only what root alone may change is read: the folder and every folder above
// it belong to root and nobody else may write them (a folder with the sticky
// bit aside), and every file is a regular file of root's that nobody else may
// write, opened without following a link. Anything else is skipped, and the
// reason is handed back for the security log.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace ov {

inline constexpr const char* kDefaultSiteFolder = "/etc/orvanta-firewall/rules.d";

class SiteRules {
  public:
    // Files larger than this are skipped as a whole.
    static constexpr std::size_t kMaxFileSize = 4 * 1024 * 1024;
    // Files past this many (in name order) are skipped.
    static constexpr std::size_t kMaxFiles = 1024;

    SiteRules() = default;
    // `owner`: the only owner trusted besides nobody (root; a test's own user).
    explicit SiteRules(std::string folder, uid_t owner = 0)
        : folder_(std::move(folder)), owner_(owner) {}

    const std::string& Folder() const { return folder_; }

    // Reads the folder again. True when the rules differ from before. Every
    // file or folder skipped, and why, goes to `problems` as a Czech line
    // (nothing for a folder that does not exist: the site sets no rules).
    bool Load(std::vector<std::string>* problems = nullptr);

    // The site's code for the program; null when the site sets none.
    const std::string* Code(const std::string& exePath) const {
        auto it = rules_.find(exePath);
        return it == rules_.end() ? nullptr : &it->second;
    }
    // Every program the site sets a rule for, ordered by path.
    const std::map<std::string, std::string>& All() const { return rules_; }
    bool Empty() const { return rules_.empty(); }

  private:
    std::string folder_;
    uid_t owner_ = 0;
    std::map<std::string, std::string> rules_;
};

}  // namespace ov
