// What this machine lets us do, its boot and its point-to-point links.
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/Support.h"

namespace ov {

using namespace sys;

namespace {

// The effective capability set as a bit mask. A failed read or an absent line gives 0, so the
// caller sees no capability at all.
uint64_t EffectiveCapabilities() {
    char buf[4096];
    if (ReadSmallFile("/proc/self/status", buf, sizeof buf) <= 0) return 0;
    // The newline in the pattern ties the match to the start of a line. The pattern is 8
    // characters long, so p + 8 is where the hexadecimal digits begin, after blanks that strtoull
    // skips.
    const char* p = std::strstr(buf, "\nCapEff:");
    if (!p) return 0;
    return std::strtoull(p + 8, nullptr, 16);
}

// Base 0 lets the prefix decide: "512" is read as decimal and "0x1003" as hexadecimal, the two
// forms sysfs uses for type and flags. Text without digits or a value out of range gives false; a
// newline after the number is accepted.
bool ReadUnsigned(const std::string& path, unsigned long& value) {
    char buf[64];
    if (ReadSmallFile(path.c_str(), buf, sizeof buf) <= 0) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(buf, &end, 0);
    return end != buf && errno == 0;
}

}  // namespace

// Empty when the id cannot be read, so callers must not take two empty ids for the same boot.
std::string LinuxPlatform::BootId() {
    char buf[64];
    const ssize_t n = ReadSmallFile("/proc/sys/kernel/random/boot_id", buf, sizeof buf);
    if (n <= 0) return {};
    std::string id(buf, static_cast<std::size_t>(n));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

// --- machine ---------------------------------------------------------------------

Capabilities LinuxPlatform::ProbeCapabilities() {
    constexpr int kCapKill = 5, kCapNetAdmin = 12, kCapSysPtrace = 19;
    const uint64_t eff = EffectiveCapabilities();
    auto has = [eff](int bit) { return (eff >> bit) & 1u; };
    const bool root = ::geteuid() == 0;

    Capabilities caps;
    caps.canSignalOthers = root || has(kCapKill);
    caps.canReadOthers = root || has(kCapSysPtrace);
    // Being root is not enough here: a root process in a container may lack this capability.
    // canCut then keeps its default.
    if (!has(kCapNetAdmin)) return caps;

    // Kernel support: destroy a listening socket of our own on loopback. Its
    // cookie makes sure no other socket can be hit.
    for (int family : {AF_INET, AF_INET6}) {
        Fd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!s.ok()) continue;
        TcpRow row;
        row.family = static_cast<uint8_t>(family);
        row.state = TcpRow::kListen;
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(sockaddr_in);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(sockaddr_in6);
        }
        // The port is still 0, so the kernel picks a free one, and getsockname below reads back
        // which. A failure in any of these steps moves on to the other family.
        if (::bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) continue;
        if (::listen(s.get(), 1) != 0) continue;
        if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
        uint64_t cookie = 0;
        socklen_t clen = sizeof cookie;
        if (::getsockopt(s.get(), SOL_SOCKET, SO_COOKIE, &cookie, &clen) != 0) continue;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            std::memcpy(row.localAddr.data(), &a->sin_addr, 4);
            row.localPort = ntohs(a->sin_port);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            std::memcpy(row.localAddr.data(), &a->sin6_addr, 16);
            row.localPort = ntohs(a->sin6_port);
        }
        // The low half comes first, as sock_diag expects: 0x0000000500000007 becomes {7, 5}.
        row.cookie = {static_cast<uint32_t>(cookie), static_cast<uint32_t>(cookie >> 32)};
        // The first family whose socket could be set up decides for both; the other is not tried
        // after a refusal.
        caps.canCut = SendDestroy(row) == 0;
        return caps;
    }
    return caps;
}

// Names of the PPP interfaces that are up, sorted because readdir promises no order. A folder that
// cannot be opened gives an empty list, and an interface that vanishes during the walk is skipped,
// since its files no longer read.
std::vector<std::string> PointToPointLinksIn(const std::string& netClassDir) {
    constexpr unsigned long kArphrdPpp = 512;
    std::vector<std::string> out;
    DirHandle dir(netClassDir.c_str());
    if (!dir.get()) return out;
    while (dirent* e = ::readdir(dir.get())) {
        if (e->d_name[0] == '.') continue;
        const std::string base = netClassDir + "/" + e->d_name;
        unsigned long type = 0, flags = 0;
        if (!ReadUnsigned(base + "/type", type) || type != kArphrdPpp) continue;
        if (!ReadUnsigned(base + "/flags", flags) || !(flags & IFF_UP)) continue;
        out.emplace_back(e->d_name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> LinuxPlatform::PointToPointLinks() {
    return PointToPointLinksIn("/sys/class/net");
}

}  // namespace ov
