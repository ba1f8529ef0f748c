/*
 * Extracts name server addresses from resolver configuration text and tells whether a flow is a
 * DNS lookup sent to one of them. Set builds a complete new snapshot and swaps it in under the
 * lock, so readers see either the old list or the new one, never a mixture.
 */
#include "core/Resolvers.h"

#include <sys/socket.h>

#include <algorithm>

namespace ov {

std::vector<std::string> ParseResolvConf(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // Takes the next word off the front of line; an empty result means none is left.
        auto word = [&line]() {
            const std::size_t start = line.find_first_not_of(" \t\r");
            if (start == std::string_view::npos) return std::string_view();
            line.remove_prefix(start);
            const std::size_t end = std::min(line.find_first_of(" \t\r"), line.size());
            std::string_view w = line.substr(0, end);
            line.remove_prefix(end);
            return w;
        };
        if (word() != "nameserver") continue;
        std::string_view addr = word();
        // Cuts off a zone: "fe80::1%eth0" becomes "fe80::1".
        addr = addr.substr(0, addr.find('%'));
        const std::string a(addr);
        if (a.empty() || !ParseAddress(a) || a.front() == '[') continue;
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
}

// Gives now_ a snapshot from the start, as the readers use it without a null check.
ResolverSet::ResolverSet() { Set({}); }

void ResolverSet::Set(const std::vector<std::string>& nameservers) {
    auto s = std::make_shared<Snapshot>();
    s->texts.push_back(kLocalStubResolver);
    for (const std::string& n : nameservers)
        if (std::find(s->texts.begin(), s->texts.end(), n) == s->texts.end()) s->texts.push_back(n);
    // A text that does not parse stays in texts but can never match in Contains.
    for (const std::string& t : s->texts)
        if (auto a = ParseAddress(t)) s->addresses.push_back(*a);
    std::lock_guard lock(lock_);
    now_ = std::move(s);
}

bool ResolverSet::Contains(uint8_t family, const std::array<uint8_t, 16>& bytes) const {
    std::shared_ptr<const Snapshot> s;
    {
        std::lock_guard lock(lock_);
        // The copied pointer keeps this snapshot alive while it is searched, even if Set replaces
        // it meanwhile.
        s = now_;
    }
    // For IPv4 only the first four bytes are compared; the rest of the array is ignored.
    const std::size_t n = family == AF_INET ? 4 : 16;
    for (const ParsedAddress& a : s->addresses) {
        if (a.family != family) continue;
        if (std::equal(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(n),
                       bytes.begin()))
            return true;
    }
    return false;
}

std::vector<std::string> ResolverSet::Texts() const {
    std::lock_guard lock(lock_);
    return now_->texts;
}

bool ResolverSet::IsLookup(const Flow& flow) const {
    return !flow.inbound && flow.remotePort == kDnsPort &&
           Contains(flow.family, flow.remoteAddress);
}

}  // namespace ov
