// One line of the traffic or security log: how it is written and how it is
// read back, and where the log folders lie below the program folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

// The log folders, relative to the program folder, parent first.
inline constexpr std::string_view kLogsFolder = "Logs";
inline constexpr std::string_view kTrafficLogFolder = "Logs/Traffic";
inline constexpr std::string_view kSecurityLogFolder = "Logs/Security";

std::string LogsFolder(const std::string& programFolder);
std::string TrafficLogFolder(const std::string& programFolder);
std::string SecurityLogFolder(const std::string& programFolder);
// The three folders, relative, in the order they are made.
std::vector<std::string> LogFolderNames();

// Makes whichever of the three folders is missing (mode 0750), leaving
// those that exist as they are. Failures are passed over: the writers make
// their folder again before a line when it is missing.
void MakeLogFolders(const std::string& programFolder);
// The same for the service, which then takes every folder root owns in hand
// (never through a link): only root and `group` (when >= 0) may read it, and
// files made in it take that group (mode 02750, else 0750).
void MakeServiceLogFolders(const std::string& programFolder, std::int64_t group);

// "[" time "] " type " - " text CR LF. Control characters (C0, DEL, C1) and
// the Unicode line and paragraph separators in any field are
// written as escapes (\r \n \t \xHH \uHHHH), so that one entry is always one
// line whatever a program's path holds; everything else is written unchanged.
std::string FormatLogLine(std::string_view time, std::string_view type, std::string_view text);
// The same escaping, appended to `out`.
void AppendLogEscaped(std::string& out, std::string_view s);

// A line cut into its fields. Positions are those of the first "]" (r), the
// first " -" (d) and the first "- " (s); the line holds an entry only when
// r is not its first byte, d comes after r and s is found.
struct ParsedLogLine {
    std::string time;  // from the second byte up to r
    std::string type;  // from the second byte after r up to d, without d's blank
    std::string text;  // everything after s

    // The description as the viewers show it: the text without its last
    // character (a whole UTF-8 sequence; a byte that starts none counts as
    // one), normally the message's closing full stop. nullopt for an empty
    // text: such a line is no entry to the viewers.
    std::optional<std::string> Description() const;

    bool operator==(const ParsedLogLine&) const = default;
};

// The fields of one line given without its line end; nullopt for a line that
// is not an entry (an empty one included).
std::optional<ParsedLogLine> ParseLogLine(std::string_view line);

}  // namespace ov
