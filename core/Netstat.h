// Capturing the connection listing and parsing it into the connection table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Types.h"
#include "platform/Platform.h"

namespace ov {

// Name of the listing tool inside the program folder.
inline constexpr const char* kListingTool = "/ovnetstat";
// Bytes of the listing kept; the rest is read and dropped.
inline constexpr std::size_t kCaptureLimit = 4 * 1024 * 1024;
// A listing child still running after this is killed and its output used.
inline constexpr std::chrono::milliseconds kCaptureTimeout{10000};

// Why a listing was cut short.
enum class CaptureCut { None, Limit, TimeOut };

// Runs the listing tool of the program folder and returns what it printed,
// or one of the texts "Error: CreatePipe failed. ", "Error: CreateProcess
// failed. ", "Error: ReadFile failed. " followed by the error number. When
// the output was cut (at the limit, or by the time limit) the unfinished last
// line is left out, so that no shortened process id reaches the parser, and
// `cut` (when given) says why. While the child keeps it waiting, `whileWaiting`
// (when set) runs every few milliseconds: a hung listing never holds up the
// caller's other work.
std::string CaptureNetstat(Platform& os, const std::string& programFolder,
                           CaptureCut* cut = nullptr,
                           const std::function<void()>& whileWaiting = {});

// The security log's Czech warning about a listing cut for `cut`; empty for None.
std::string CaptureCutWarning(CaptureCut cut);

// Called once per stored entry, after its fields are in place and before the
// next line is read: the listening-port guard.
using ListeningPortCheck =
    std::function<void(const std::string& localPort, const ConnectionEntry& e, int32_t index)>;

// Splits the listing into `connections` (appended; the caller clears it).
// Collapses runs of blanks with one yield per pass, splits at CR LF, yields
// once per line and keeps every line whose field 5 is a process id.
void ParseNetstat(std::string text, std::vector<ConnectionEntry>& connections,
                  const std::function<void()>& yield, const ListeningPortCheck& check);

// Field 5 of a listing line as a process id: plain decimal digits that fit a
// signed 32-bit number; anything else is 0.
int32_t ParseProcessId(const std::string& field);

// Splits an "address:port" field. "[addr]:port" gives the address without
// its brackets; otherwise the split is at the first ":" and a field without
// one is all port.
void SplitEndpoint(const std::string& field, std::string& address, std::string& port);

}  // namespace ov
