// Which processes listen on a unix socket path: the kernel's unix socket
// table (/proc/net/unix) gives the listening sockets bound to the path, the
// fd folders of the processes give who holds them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

// The inodes of the listening sockets bound to exactly `path`, from the text
// of /proc/net/unix, in table order. Abstract names ("@...") never match an
// absolute path.
std::vector<uint32_t> ListeningUnixInodes(std::string_view table, const std::string& path);

// Every process holding a listening socket bound to `path`, ascending, read
// from a folder laid out like /proc (its net/unix and PID/fd folders).
std::vector<int> UnixSocketListenersIn(const std::string& path, const std::string& procDir);

// The socket a Wayland client connects to: WAYLAND_DISPLAY itself when it is
// an absolute path, else "XDG_RUNTIME_DIR/name" (joined as the display
// library joins it). Empty when there is no display (unset or empty) or a
// relative name has no absolute runtime folder.
std::string WaylandSocketPath(const char* waylandDisplay, const char* runtimeDir);

}  // namespace ov
