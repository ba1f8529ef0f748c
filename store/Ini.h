// INI file access: the one class through which the firewall reads and
// writes its INI files (the rule store and the port database).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov {

// The entries of the first section named `section` in INI text, in the order
// of the text, each key once (its first line counts); keys compare byte for
// byte. For files that are read and never written (the site's rules).
std::vector<std::pair<std::string, std::string>> IniSectionEntries(const std::string& content,
                                                                   const std::string& section);

class cINI {
  public:
    int32_t LastReturnCode() const { return lastReturnCode_; }

    const std::string& Default() const { return default_; }
    void setDefault(std::string sDefault) { default_ = std::move(sDefault); }
    const std::string& Path() const { return path_; }
    void setPath(std::string sPath);
    const std::string& Key() const { return key_; }
    void setKey(std::string sKey) { key_ = std::move(sKey); }
    const std::string& Section() const { return section_; }
    void setSection(std::string sSection) { section_ = std::move(sSection); }

    // False: a link at the path is replaced by the file rather than written
    // through (a privileged writer follows no link it did not expect).
    void setFollowLinks(bool follow) { followLinks_ = follow; }

    // Key names of `section` compare byte for byte (program paths); every
    // other key and every section name ignores ASCII case.
    void setExactKeys(const std::string& section);

    // The current value of Key in Section, or Default when the key is absent.
    std::string Value();
    void setValue(const std::string& sValue);
    // Stores an empty value: the line stays as "Key=".
    void DeleteValue();
    // Removes Section and all its keys.
    void DeleteSection();
    // Every key name of Section in file order, each followed by one NUL.
    std::string INISection();

  private:
    friend std::vector<std::pair<std::string, std::string>> IniSectionEntries(
        const std::string& content, const std::string& section);
    struct Parsed;
    // The parsed file, reused only while the file on disk is unchanged.
    const Parsed& Load();
    bool Store(const std::string& content);
    void Assign(const std::string& value);
    // The lookup form of a key of `section`: folded unless the section is exact.
    void KeyForm(std::string& out, const std::string& sectionFolded, std::string_view key) const;

    std::string path_, key_, section_, default_;
    int32_t lastReturnCode_ = 0;
    bool followLinks_ = true;
    std::shared_ptr<const Parsed> parsed_;
    std::vector<std::string> exactSections_;  // folded names of the sections set exact
    std::string sectionFold_, keyFold_;       // lookup buffers, kept to avoid allocations
};

}  // namespace ov
