/*
 * Finds the processes our display depends on and hands their pids to the protect_ callback. The X
 * server is looked up once, in the constructor, while Check looks for window managers and the
 * Wayland compositor at the start and on every timer run. The X part is skipped when Qt has no X11
 * connection, the Wayland part when there is no socket path.
 */
#include "ui/DisplayGuard.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/Platform.h"
#include "platform/linux/UnixSockets.h"

namespace {

// Waits for the server's answer. xcb leaves the reply to the caller to free, hence the unique_ptr
// with std::free. A failed request gives XCB_ATOM_NONE, as an unknown name does.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    const auto cookie = xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The first 32-bit value of a window's property of `type`; 0 when it is
// missing, of another kind, or the window is gone.
uint32_t Property32(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                    xcb_atom_t type) {
    if (property == XCB_ATOM_NONE) return 0;
    // The length is counted in 32-bit units, so 1 asks for four bytes; the 0 after the connection
    // keeps the property from being deleted.
    const auto cookie = xcb_get_property(c, 0, window, property, type, 0, 1);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(c, cookie, nullptr), &std::free);
    if (!reply || reply->type != type || reply->format != 32 ||
        xcb_get_property_value_length(reply.get()) < 4) {
        return 0;
    }
    return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
}

}  // namespace

int WindowManagerPid(xcb_connection_t* connection, uint32_t root) {
    if (connection == nullptr || xcb_connection_has_error(connection)) return 0;
    // Atoms that do not exist yet (only_if_exists) mean no one set them.
    const xcb_window_t check =
        Property32(connection, root, Atom(connection, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW);
    if (check == XCB_WINDOW_NONE) return 0;
    const uint32_t pid =
        Property32(connection, check, Atom(connection, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
    // Another client wrote this number, so it is checked before the cast: 0x80000000 would not fit
    // a positive int and gives 0.
    return pid > 0 && pid <= 0x7fffffff ? static_cast<int>(pid) : 0;
}

DisplayGuard::DisplayGuard(ov::Platform& os, Protect protect)
    : os_(os),
      protect_(std::move(protect)),
      waylandPath_(
          ov::WaylandSocketPath(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_RUNTIME_DIR"))) {
    if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        x11 != nullptr && x11->connection() != nullptr) {
        // The peer of our display connection: the X server itself.
        const int fd = xcb_get_file_descriptor(x11->connection());
        // Once is enough for the server: our connection cannot outlive it.
        if (const int pid = fd >= 0 ? os_.PeerPid(fd) : 0; pid > 0) protect_(pid);
    }
    // The timer first fires after kRecheckMs, so without this call nothing but the X server would
    // be protected until then.
    Check();
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { Check(); });
    timer_.start(kRecheckMs);
}

void DisplayGuard::Check() {
    if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        x11 != nullptr && x11->connection() != nullptr) {
        xcb_connection_t* c = x11->connection();
        // Every screen's root: each may have a window manager of its own.
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem > 0;
             xcb_screen_next(&it)) {
            if (const int pid = WindowManagerPid(c, it.data->root); pid > 0) protect_(pid);
        }
    }
    CheckWayland();
}

void DisplayGuard::CheckWayland() {
    if (waylandPath_.empty()) return;
    // An empty list starts as false, so the search is repeated on each check until a compositor is
    // found.
    bool allRunning = !compositor_.empty();
    for (const auto& [pid, start] : compositor_) {
        const auto now = os_.StartTime(pid);
        // A different start time means the pid now belongs to another process.
        if (!now || *now != start) allRunning = false;
    }
    if (allRunning) return;
    compositor_.clear();
    for (const int pid : os_.UnixSocketListeners(waylandPath_)) {
        const auto start = os_.StartTime(pid);
        // The process ended since it was listed; without a start time it could not be recognised
        // later.
        if (!start) continue;
        compositor_.emplace_back(pid, *start);
        protect_(pid);
    }
}
