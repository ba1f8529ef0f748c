// Replacing a file's whole content in one step.
#pragma once

#include <string>

#include "store/FileStamp.h"

namespace ov {

// Writes content to a new file in the target's folder, flushes it to disk and
// renames it over the target, so that a crash leaves either the old file or
// the new one, never part of one. A symbolic link stays in place and the file
// it points to is replaced; an existing file's permission bits are kept. On
// success, when stamp is given, it describes the new file (an empty stamp when
// the path is a link, whose own stat differs). With followLinks false a link
// at the path is replaced itself, and nothing outside the folder is written.
bool ReplaceFile(const std::string& path, const std::string& content, FileStamp* stamp = nullptr,
                 bool followLinks = true);

}  // namespace ov
