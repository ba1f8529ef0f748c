// A DNS responder made by a test: UDP on an address and port of the
// sandbox's loopback (127.0.0.53:53 by default), answering A queries from a
// table of names (an address with its TTL, or a CNAME to another name of the
// table), every other query with no records. Counts the queries it got.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ov::test {

class DnsResponder {
  public:
    struct Record {
        std::string cname;    // a CNAME to this name, or
        std::string address;  // an IPv4 address
        uint32_t ttl = 300;
    };

    // False from ok() when the address could not be bound. Without `serve`,
    // only the table and Answer() (no socket, no thread).
    explicit DnsResponder(const char* address = "127.0.0.53", uint16_t port = 53,
                          bool serve = true) {
        if (!serve) return;
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~DnsResponder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;

    bool ok() const { return fd_ >= 0; }
    void Set(const std::string& name, Record r) {
        std::lock_guard lock(lock_);
        table_[name] = std::move(r);
    }
    // Queries received for `name` (any type).
    int Queries(const std::string& name) {
        std::lock_guard lock(lock_);
        return queries_[name];
    }

    // The answer to a query, as a server writes it (names compressed).
    std::vector<uint8_t> Answer(const uint8_t* q, std::size_t n) {
        if (n < 12) return {};
        std::size_t pos = 12;
        std::string name;
        while (pos < n && q[pos] != 0) {
            const std::size_t len = q[pos];
            if (len > 63 || pos + 1 + len > n) return {};
            if (!name.empty()) name += '.';
            for (std::size_t i = 1; i <= len; ++i)
                name += static_cast<char>(std::tolower(q[pos + i]));
            pos += 1 + len;
        }
        if (pos + 5 > n) return {};
        const uint16_t qtype = static_cast<uint16_t>(q[pos + 1] << 8 | q[pos + 2]);
        const std::size_t qend = pos + 5;
        std::vector<uint8_t> out(q, q + qend);
        out[2] = 0x81;
        out[3] = 0x80;
        out[6] = out[7] = out[8] = out[9] = out[10] = out[11] = 0;
        std::lock_guard lock(lock_);
        ++queries_[name];
        if (qtype != 1) return out;
        auto put16 = [&](uint16_t v) {
            out.push_back(static_cast<uint8_t>(v >> 8));
            out.push_back(static_cast<uint8_t>(v));
        };
        uint16_t count = 0;
        std::size_t owner = 12;  // where the owner's name is written
        std::string cur = name;
        for (int link = 0; link < 8; ++link) {
            auto it = table_.find(cur);
            if (it == table_.end()) break;
            put16(static_cast<uint16_t>(0xC000 | owner));
            put16(it->second.cname.empty() ? 1 : 5);
            put16(1);
            put16(static_cast<uint16_t>(it->second.ttl >> 16));
            put16(static_cast<uint16_t>(it->second.ttl));
            ++count;
            if (it->second.cname.empty()) {
                put16(4);
                uint8_t a[4] = {};
                ::inet_pton(AF_INET, it->second.address.c_str(), a);
                out.insert(out.end(), a, a + 4);
                break;
            }
            const std::size_t lenAt = out.size();
            put16(0);
            owner = out.size();
            const std::string& t = it->second.cname;
            std::size_t start = 0;
            while (start < t.size()) {
                std::size_t dot = t.find('.', start);
                if (dot == std::string::npos) dot = t.size();
                out.push_back(static_cast<uint8_t>(dot - start));
                out.insert(out.end(), t.begin() + static_cast<long>(start),
                           t.begin() + static_cast<long>(dot));
                start = dot + 1;
            }
            out.push_back(0);
            const std::size_t rdlen = out.size() - owner;
            out[lenAt] = static_cast<uint8_t>(rdlen >> 8);
            out[lenAt + 1] = static_cast<uint8_t>(rdlen);
            cur = t;
        }
        out[6] = static_cast<uint8_t>(count >> 8);
        out[7] = static_cast<uint8_t>(count);
        return out;
    }

  private:
    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[1500];
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            const std::vector<uint8_t> a = Answer(buf, static_cast<std::size_t>(n));
            if (!a.empty())
                ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::map<std::string, Record> table_;
    std::map<std::string, int> queries_;
};

}  // namespace ov::test
