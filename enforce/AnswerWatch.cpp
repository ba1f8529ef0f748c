/*
 * Turns logged copies of packets from port 53 into host names. The watch thread and NameOf both
 * drain the log through ReadPendingLocked, one at a time under readLock; each copy goes to Take,
 * which unwraps it, checks its sender, parses it and hands the answer to the name cache. The
 * counters are atomics, so stats needs no lock. Start opens the log and the wake descriptor before
 * the thread that uses both, and Stop joins that thread before closing either.
 */
#include "enforce/AnswerWatch.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "enforce/Packet.h"

namespace ov {

// On success `message` points into `packet`, so it is valid only as long as the packet's bytes
// are. `family` and `source` may already be written when the result is false.
bool AnswerInPacket(const uint8_t* packet, std::size_t size, uint8_t& family,
                    std::array<uint8_t, 16>& source, const uint8_t*& message, std::size_t& length) {
    PacketInfo info;
    if (ParsePacket(packet, size, info) != PacketError::None || !info.hasPorts) return false;
    if (info.key.srcPort != kDnsPort) return false;
    family = info.key.family;
    source = info.key.src;
    const std::size_t t = info.transportOffset;
    if (info.key.proto == IPPROTO_UDP) {
        // The UDP length field bounds the payload; the copy may be shorter.
        if (size - t < 8) return false;
        // Big-endian, and it counts the 8 header bytes: 0x00 0x2D is 45, which leaves a message of
        // 37 bytes.
        const std::size_t udpLen = std::size_t{packet[t + 4]} << 8 | packet[t + 5];
        if (udpLen < 8 || udpLen > size - t) return false;
        message = packet + t + 8;
        length = udpLen - 8;
        return true;
    }
    if (info.key.proto != IPPROTO_TCP) return false;
    if (size - t < 20) return false;
    // The high four bits count 32-bit words: 0x50 / 16 * 4 gives 20, a header without options.
    const std::size_t dataOffset = std::size_t{packet[t + 12]} / 16 * 4;
    if (dataOffset < 20 || dataOffset > size - t) return false;
    const std::size_t payload = size - t - dataOffset;
    if (payload < 2) return false;
    const uint8_t* p = packet + t + dataOffset;
    const std::size_t msgLen = std::size_t{p[0]} << 8 | p[1];
    // One whole message, alone in its segment.
    if (msgLen == 0 || msgLen != payload - 2) return false;
    message = p + 2;
    length = msgLen;
    return true;
}

struct AnswerWatch::Impl {
    Impl(HostNames& n, const ResolverSet& r, PacketLog& l) : names(n), resolvers(r), log(l) {}
    HostNames& names;
    const ResolverSet& resolvers;
    PacketLog& log;
    std::mutex readLock;  // one reader of the log socket at a time
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> packets{0}, learned{0}, ignored{0}, overruns{0};

    bool Take(const uint8_t* packet, std::size_t size) {
        packets.fetch_add(1, std::memory_order_relaxed);
        uint8_t family = 0;
        std::array<uint8_t, 16> source{};
        const uint8_t* msg = nullptr;
        std::size_t len = 0;
        DnsAnswer answer;
        // The sender is checked before the parse, so a message from any other server is neither
        // parsed nor learned.
        if (!AnswerInPacket(packet, size, family, source, msg, len) ||
            !resolvers.Contains(family, source) ||
            ParseDnsAnswer(msg, len, answer) != DnsError::None) {
            ignored.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        names.Learn(answer);
        learned.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    // Every copy waiting now; the caller holds readLock.
    bool ReadPendingLocked() {
        const bool ok = log.ReadPending([this](const LoggedPacket& p) { Take(p.data, p.size); });
        overruns.store(log.overruns(), std::memory_order_relaxed);
        return ok;
    }

    void Run() {
        pollfd fds[2] = {{log.fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        while (!stopping.load()) {
            const int n = ::poll(fds, 2, -1);  // Stop writes wakeFd
            // Leaving the loop ends only this thread: it stays joinable, so Stop still closes the
            // log, and until then NameOf can still read it.
            if (n < 0 && errno != EINTR) break;
            if (fds[0].revents & (POLLIN | POLLERR)) {
                std::lock_guard lock(readLock);
                if (!ReadPendingLocked()) break;
            }
        }
    }
};

AnswerWatch::AnswerWatch(HostNames& names, const ResolverSet& resolvers, PacketLog& log)
    : impl_(std::make_unique<Impl>(names, resolvers, log)) {}

AnswerWatch::~AnswerWatch() { Stop(); }

bool AnswerWatch::Start(uint16_t group, std::string* error) {
    Impl& d = *impl_;
    if (d.thread.joinable()) return true;
    PacketLog::Options o;
    o.group = group;
    if (!d.log.Open(o, error)) return false;
    d.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d.wakeFd < 0) {
        if (error) *error = "eventfd failed";
        d.log.Close();
        return false;
    }
    d.stopping = false;
    d.thread = std::thread([&d] { d.Run(); });
    return true;
}

void AnswerWatch::Stop() {
    Impl& d = *impl_;
    if (!d.thread.joinable()) return;
    // The flag goes first, then the wake. The eventfd is never read, so it stays readable: even a
    // poll entered later returns at once, and the loop sees the flag.
    d.stopping = true;
    const uint64_t one = 1;
    (void)!::write(d.wakeFd, &one, sizeof one);
    // Joined without readLock, which the thread may need for its last read; holding it here could
    // deadlock. Taking it afterwards keeps NameOf out of the log while it closes.
    d.thread.join();
    std::lock_guard lock(d.readLock);
    d.log.Close();
    ::close(d.wakeFd);
    d.wakeFd = -1;
}

bool AnswerWatch::Take(const uint8_t* packet, std::size_t size) {
    return impl_->Take(packet, size);
}

std::string AnswerWatch::NameOf(const std::string& addressText) {
    Impl& d = *impl_;
    {
        std::lock_guard lock(d.readLock);
        if (d.log.isOpen()) d.ReadPendingLocked();
    }
    return d.names.NameOf(addressText);
}

AnswerWatchStats AnswerWatch::stats() const {
    const Impl& d = *impl_;
    return {d.packets.load(), d.learned.load(), d.ignored.load(), d.overruns.load()};
}

}  // namespace ov
