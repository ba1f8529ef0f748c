// The processes that serve our display, kept from ever being frozen: the X
// server at the other end of our connection, the X window manager (new
// windows appear only once it maps them), and the Wayland compositor when
// the session has one (it serves the display even to X clients through its
// X server). With any of them stopped the question window that thaws a
// frozen program could never be shown, and the desktop would hang.
#pragma once

#include <QTimer>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct xcb_connection_t;

namespace ov {
class Platform;
}

// The pid the running X window manager gives on its check window (the root
// window's _NET_SUPPORTING_WM_CHECK, that window's _NET_WM_PID); 0 when no
// window manager announces itself.
int WindowManagerPid(xcb_connection_t* connection, uint32_t root);

class DisplayGuard {
  public:
    using Protect = std::function<void(int pid)>;

    // Checks at once and then every kRecheckMs: the window manager can start
    // after us or be replaced. Protecting a pid twice is harmless.
    DisplayGuard(ov::Platform& os, Protect protect);
    DisplayGuard(const DisplayGuard&) = delete;
    DisplayGuard& operator=(const DisplayGuard&) = delete;

    void Check();

    static constexpr int kRecheckMs = 3000;

  private:
    void CheckWayland();

    ov::Platform& os_;
    Protect protect_;
    std::string waylandPath_;  // empty: no Wayland display
    // The compositor's processes found last, with their start times: the
    // process folders are searched again only once one of them has ended.
    std::vector<std::pair<int, uint64_t>> compositor_;
    QTimer timer_;
};
