// Attributing the parsed connections to the programs that own them.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"
#include "platform/Platform.h"

namespace ov {

// Marks on the path of a program that is not the file its path names now: its
// file was deleted, or it sees other mounts than the service (in its own
// mount namespace any file can be made to show as /usr/bin/curl). The marked
// path is the program's key, so it takes no rule made for the plain path.
inline constexpr const char* kDeletedMark = " (smazaný soubor)";
inline constexpr const char* kOtherNamespaceMark = " (jiný jmenný prostor)";

// The path the program is known by: the kernel's path, with the kernel's own
// " (deleted)" replaced by kDeletedMark, and kOtherNamespaceMark added for a
// process in another mount namespace.
std::string ProgramKey(std::string kernelPath, bool sameMounts);

// Walks every running process; every entry of a process gets the program's
// key (ProgramKey of the file the kernel reports) and the process's start
// time, so that each connection is judged by its program's rule.
void ResolveProcessPaths(Platform& os, std::vector<ConnectionEntry>& connections);

}  // namespace ov
