/*
 * Turns SIGTERM, SIGINT and SIGHUP into calls of onSignal_ made from the Qt event loop, where
 * ordinary code may run. The handler only writes the signal's number into a pipe; the notifier
 * wakes ReadPipe, which passes it on. The pipe's write end and the saved actions are shared by the
 * whole process, so only one ExitSignals may exist at a time.
 */
#include "ui/ExitSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <csignal>

namespace {

constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};

// The write end of the pipe, the only state the handler touches.
volatile sig_atomic_t gWriteFd = -1;

struct Previous {
    struct sigaction action {};
    // True only where our handler was installed; the destructor restores just those signals.
    bool caught = false;
};
std::array<Previous, kSignals.size()> gPrevious;

extern "C" void OnExitSignal(int sig) {
    // write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const int fd = gWriteFd;
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(sig);
        // A full pipe already holds a request to leave: dropping this one is fine.
        [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

ExitSignals::ExitSignals(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
    int fds[2];
    // Non-blocking, so that the handler cannot hang on a full pipe and ReadPipe's loop ends on an
    // empty one.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    readFd_ = fds[0];
    // Set before any handler is installed, so the first signal already finds the pipe.
    gWriteFd = fds[1];
    notifier_ = new QSocketNotifier(readFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &ExitSignals::ReadPipe);

    for (size_t i = 0; i < kSignals.size(); ++i) {
        struct sigaction current {};
        if (sigaction(kSignals[i], nullptr, &current) != 0) continue;
        // A signal the process was started to ignore stays ignored, as SIGHUP is under nohup.
        if (current.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = OnExitSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        gPrevious[i].caught = sigaction(kSignals[i], &sa, &gPrevious[i].action) == 0;
    }
}

ExitSignals::~ExitSignals() {
    // The old actions return before the pipe closes, so no handler writes to a closed or reused
    // descriptor.
    for (size_t i = 0; i < kSignals.size(); ++i) {
        if (gPrevious[i].caught) sigaction(kSignals[i], &gPrevious[i].action, nullptr);
        gPrevious[i].caught = false;
    }
    const int writeFd = gWriteFd;
    gWriteFd = -1;
    if (writeFd >= 0) close(writeFd);
    if (readFd_ >= 0) close(readFd_);
}

bool ExitSignals::Handles(int signal) const {
    for (size_t i = 0; i < kSignals.size(); ++i)
        if (kSignals[i] == signal) return gPrevious[i].caught;
    return false;
}

void ExitSignals::ReadPipe() {
    unsigned char buf[16];
    for (;;) {
        const ssize_t n = read(readFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i)
            if (onSignal_) onSignal_(buf[i]);
    }
}
