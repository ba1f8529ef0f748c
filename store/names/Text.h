// Text of the name sources: lines trimmed for reading, and values made fit
// for a window before anything shows them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ov::names {

// How many bytes of a name, version or script a window is given at most.
inline constexpr std::size_t kMaxShownBytes = 512;

// Without the blanks and tabs at both ends (and a carriage return at the end).
std::string_view Trim(std::string_view s);

// Text fit for a window: control characters become blanks, and it is cut
// (at a character boundary) to kMaxShownBytes.
std::string Shown(std::string_view text);

}  // namespace ov::names
