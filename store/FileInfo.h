// Naming a program by the version resource inside its executable.
#pragma once

#include <string>

namespace ov {

std::string MakeWidePattern(const std::string& text);
std::string GetFileDescription(const std::string& path);
std::string GetFileVersion(const std::string& path);

}  // namespace ov
