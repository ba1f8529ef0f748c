// The last generation of the listener mark the service gave (see
// FastPathFeeder), kept in a file of root's folder of the control socket,
// which lasts until the machine stops (/run): sockets keep their marks when
// the service restarts, so a new run goes on past every generation an
// earlier one gave, and no listener of an earlier run passes as current.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ov {

inline constexpr const char* kListenerGenerationFile = "listener-generation";

// The generation written last; 0 when there is no file. None when there is
// one that cannot be taken: not a plain file of the service's own that
// nobody else may write, holding one decimal number up to 2^31 - 1 (a
// hand-edited file is not trusted, a link is not followed). Then no
// generation is safe to give: an earlier run's listeners may carry any.
std::optional<uint32_t> ReadListenerGeneration(const std::string& file);
// Replaces the file's number. False when it could not be written.
bool WriteListenerGeneration(const std::string& file, uint32_t generation);

}  // namespace ov
