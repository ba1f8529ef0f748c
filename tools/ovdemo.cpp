// A small demonstration program that talks to the network: it connects to a
// server every few seconds, sends a line and prints the answer. Used by the
// sandboxed demonstration and by the end-to-end tests.
//
//   ovdemo HOST PORT [INTERVAL_MS] [COUNT]
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int ConnectTo(const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, port, &hints, &res) != 0) return -1;
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

// Holds the connection open for a while, so that it can be seen and judged,
// and tells when it is ended from outside in that time (the peer, or a cut).
void Hold(int fd, long ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, static_cast<int>(ms));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;  // held for the whole time
        char buf[256];
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0) continue;
        std::printf("connection ended: %s\n", got == 0 ? "closed" : std::strerror(errno));
        return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s HOST PORT [INTERVAL_MS] [COUNT]\n", argv[0]);
        return 2;
    }
    const long interval = argc > 3 ? std::atol(argv[3]) : 3000;
    const long count = argc > 4 ? std::atol(argv[4]) : -1;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (long n = 0; count < 0 || n < count; ++n) {
        int fd = ConnectTo(argv[1], argv[2]);
        if (fd < 0) {
            std::printf("connect: %s\n", std::strerror(errno));
        } else {
            const std::string line = "hello " + std::to_string(n) + "\n";
            ssize_t sent = write(fd, line.data(), line.size());
            char buf[256];
            ssize_t got = sent > 0 ? read(fd, buf, sizeof buf - 1) : -1;
            if (got > 0) {
                buf[got] = 0;
                std::printf("answer: %s", buf);
                Hold(fd, interval);
            } else {
                std::printf("connection ended: %s\n", got == 0 ? "closed" : std::strerror(errno));
            }
            close(fd);
        }
        usleep(static_cast<useconds_t>(interval) * 1000);
    }
    return 0;
}
