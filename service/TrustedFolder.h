// The program folder of a privileged service must be root's alone: a file
// that anybody else could write would be run, read or written with the
// service's privileges.
#pragma once

#include <string>
#include <vector>

namespace ov {

// Why `folder` cannot be trusted, empty when it can: the folder and each
// folder above it must be owned by root and writable by nobody else (a
// folder writable by all with the sticky bit, like /tmp, only above it), and
// each of `entries` inside it that exists must be owned by root, writable by
// nobody else and no symbolic link.
std::string UntrustedReason(const std::string& folder, const std::vector<std::string>& entries);

}  // namespace ov
