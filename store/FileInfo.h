// Naming a program by the version resource inside its executable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ov {

// The most bytes scanned of a Windows executable's resource section, and of
// the start of any other file.
inline constexpr std::size_t kMaxResourceScan = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxPlainScan = 1024 * 1024;

// Every byte the readers below have read, in all threads (for measurements).
extern std::atomic<std::uint64_t> g_fileInfoBytesRead;

std::string MakeWidePattern(const std::string& text);
std::string GetFileDescription(const std::string& path);
std::string GetFileVersion(const std::string& path);

}  // namespace ov
