// The rule store Firewall.dat: sections RULES, ALREADY and CRC32.
#pragma once

#include <ctime>
#include <string>

#include "core/Types.h"

namespace ov {

class cINI;
class Clock;

namespace rules {
inline constexpr const char* kAsk = "0";
inline constexpr const char* kBlock = "1";
inline constexpr const char* kTrust = "2";
inline constexpr const char* kTerminate = "3";
}  // namespace rules

// The ALREADY key of a connection: its parts joined by a separator that no
// port or address can hold, the path last.
std::string AlreadyKey(const ConnectionEntry& e);

// Records the executable's modification stamp in CRC32 the first time.
void RecordFileDate(cINI& rulesIni, const std::string& path);

// Short date, a blank and the long time; the time left out at midnight.
std::string FileDateStamp(std::time_t mtime);

}  // namespace ov
