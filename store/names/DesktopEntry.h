// The desktop entry files of applications: their [Desktop Entry] group, the
// name in a locale, and the arguments of an Exec line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov {

// The keys of a desktop entry's [Desktop Entry] group that naming needs, with
// the escapes of string values (\s \n \t \r \\) already decoded.
struct DesktopEntry {
    bool valid = false;  // the text has a [Desktop Entry] group
    std::string type;
    std::vector<std::pair<std::string, std::string>> names;  // locale ("" for Name), value
    std::string exec;
    std::string tryExec;
    bool hidden = false;
    bool noDisplay = false;
};

// Reads the text of a desktop entry file. Malformed lines are skipped; of a key
// given twice, the first counts.
DesktopEntry ParseDesktopEntry(std::string_view text);

// The Name value for a locale such as "cs", "cs_CZ" or "sr_RS.UTF-8@latin":
// Name[lang_COUNTRY@MODIFIER], Name[lang_COUNTRY], Name[lang@MODIFIER],
// Name[lang] (those the locale has), then Name. Empty when there is none.
std::string LocalisedName(const DesktopEntry& entry, std::string_view locale);

// The arguments of an Exec value after its quoting rules: blanks separate
// arguments, double quotes group them and within quotes a backslash keeps the
// next of " ` $ \ literal. Field codes are taken out (an argument that is only
// %f %F %u %U %i %c %k or a deprecated code is dropped, a code within an
// argument is removed) and %% becomes %. Nothing when a quote is not closed
// or no program remains.
std::optional<std::vector<std::string>> SplitExec(std::string_view exec);

}  // namespace ov
