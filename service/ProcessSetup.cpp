/*
 * Small steps on the process itself: finding the folder it runs from, raising its descriptor limit
 * and turning its ending signals into a readable descriptor.
 */
#include "service/ProcessSetup.h"

#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

namespace ov {

std::string RunningProgramFolder() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no terminating zero, so the length n marks the end of the text.
    std::string exe(buf, static_cast<std::size_t>(n));
    const auto slash = exe.rfind('/');
    // "/opt/ov/service" gives "/opt/ov", while "/service" has its only slash at 0 and gives "/".
    return slash == std::string::npos || slash == 0 ? std::string("/") : exe.substr(0, slash);
}

uint64_t RaiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

int EndSignalsDescriptor() {
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGHUP);
    // Blocked before signalfd: a signal left unblocked would take its default action and end the
    // process instead of waiting in the descriptor.
    sigprocmask(SIG_BLOCK, &endSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return ::signalfd(-1, &endSignals, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace ov
