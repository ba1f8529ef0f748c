// The last generation of the listener mark the service gave (see
// FastPathFeeder), kept in a file of root's folder of the control socket,
// which lasts until the machine stops (/run): sockets keep their marks when
// the service restarts, so a new run goes on past every generation an
// earlier one gave, and no listener of an earlier run passes as current.
#pragma once

#include <cstdint>
#include <string>

namespace ov {

inline constexpr const char* kListenerGenerationFile = "listener-generation";

// The generation written last; 0 when there is none (or the file is not a
// plain file holding one decimal number up to 2^31 - 1: hand-edited files
// are not trusted, a link is not followed).
uint32_t ReadListenerGeneration(const std::string& file);
// Replaces the file's number. False when it could not be written.
bool WriteListenerGeneration(const std::string& file, uint32_t generation);

}  // namespace ov
