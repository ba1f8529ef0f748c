// The dpkg status file: which packages are installed, in which version.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ov {

// An installed package of the dpkg status file.
struct DpkgPackage {
    std::string name;
    std::string version;
    std::string architecture;
};

// The packages of a dpkg status file whose Status says they are installed
// ("<want> ok installed"); every other paragraph is left out.
std::vector<DpkgPackage> ParseDpkgStatus(std::string_view text);

}  // namespace ov
