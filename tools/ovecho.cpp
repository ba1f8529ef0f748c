// A tiny echo server for the sandboxed demonstration and the end-to-end
// tests: accepts on the given loopback port and answers every line.
//
//   ovecho PORT [ADDRESS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

// One thread serves every client through poll: the vector holds the listening socket first and
// then each accepted connection, and whatever bytes a read returns are written straight back, with
// no search for line ends. It runs until killed; a bad argument ends it with 2, a failed listen
// with 1.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [ADDRESS]\n", argv[0]);
        return 2;
    }
    const char* address = argc > 2 ? argv[2] : "127.0.0.1";
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) return 2;
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 64) != 0) {
        std::perror("listen");
        return 1;
    }
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        // Walks backwards, so that erasing entry i moves only entries already handled. The
        // listening socket at index 0 comes last, and a client it adds waits for the next poll.
        for (size_t i = fds.size(); i-- > 0;) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (fds[i].fd == lfd) {
                int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) fds.push_back({c, POLLIN, 0});
                continue;
            }
            char buf[512];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            // End of stream, a read error and a short write all drop the client.
            if (n <= 0 || write(fds[i].fd, buf, static_cast<size_t>(n)) != n) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
            }
        }
    }
}
