// Runs the rule tools: posix_spawn with a fixed environment, no shell.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/linux/KernelRules.h"
#include "platform/linux/Support.h"

namespace ov {

namespace {
constexpr std::size_t kOutputLimit = 64 * 1024;
constexpr auto kCommandTimeout = std::chrono::seconds(20);
}  // namespace

CommandResult RunCommand(const RuleCommand& command) {
    CommandResult result;
    int in[2], out[2];
    // The input end is a socket so that a tool that exits without reading
    // gives EPIPE (MSG_NOSIGNAL), not SIGPIPE.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return result;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return result;
    }
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char locale[] = "LC_ALL=C";
    char* env[] = {path, locale, nullptr};
    pid_t pid = -1;
    const int rc = sys::Spawn(pid, command.program, command.args, in[0], out[1], out[1], env);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        result.output = std::string("cannot run ") + command.program + ": " + std::strerror(rc);
        return result;
    }
    // The input is a short rule text: written whole before reading.
    std::size_t written = 0;
    while (written < command.input.size()) {
        ssize_t n = ::send(in[1], command.input.data() + written, command.input.size() - written,
                           MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    // Read until the tool has exited and its output is drained. The end of
    // the output alone is not enough: a process forked elsewhere in this
    // program meanwhile holds a copy of the write end until it execs or
    // exits. A tool that hangs is killed.
    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + kCommandTimeout;
    char chunk[4096];
    int status = 0;
    bool exited = false, eof = false;
    while (!eof) {
        ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n > 0) {
            const std::size_t room = kOutputLimit - result.output.size();
            result.output.append(chunk, std::min(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0) {
            eof = true;
            break;
        }
        if (errno == EINTR) continue;
        if (exited) break;  // exited and nothing more to read
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            continue;  // one more read for what it wrote last
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        ::poll(&p, 1, 20);
    }
    ::close(out[0]);
    if (!exited) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace ov
