/*
 * Turns the bytes of a DNS message into the name that was asked and the addresses that belong to
 * it. ParseDnsAnswer checks the header, reads the one question, then gathers the usable answer
 * records into a list. Only then does it walk from the asked name along the CNAME links, so the
 * order of the records in the message does not matter. Reader does the bounds-checked reads, with
 * offsets counted from the start of the message, as compression pointers need. A parse that fails
 * hands out no addresses.
 */
#include "core/DnsAnswer.h"

#include <sys/socket.h>

#include <algorithm>
#include <limits>

namespace ov {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;
constexpr std::size_t kMaxNameWire = 255;
constexpr std::size_t kMaxLabel = 63;

struct Reader {
    const uint8_t* d;
    std::size_t size;

    bool U16(std::size_t at, uint16_t& v) const {
        // Testing `at > size` first keeps `size - at` from wrapping. On failure `v` keeps its old
        // value. Bytes are joined in network order: 0x01 0x2C gives 300.
        if (at > size || size - at < 2) return false;
        v = static_cast<uint16_t>(d[at] << 8 | d[at + 1]);
        return true;
    }
    bool U32(std::size_t at, uint32_t& v) const {
        if (at > size || size - at < 4) return false;
        v = uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 |
            uint32_t{d[at + 3]};
        return true;
    }

    // The name at `pos` in presentation form; `next` is where the record
    // goes on after it (after the first pointer, or after the root label).
    DnsError Name(std::size_t pos, std::string& name, std::size_t& next) const {
        name.clear();
        std::size_t wire = 1;  // the root label
        std::size_t pointers = 0;
        std::size_t floor = pos;  // every pointer must go below this
        bool jumped = false;
        for (;;) {
            if (pos >= size) return DnsError::Truncated;
            const uint8_t len = d[pos];
            if ((len & 0xC0) == 0xC0) {
                if (pos + 1 >= size) return DnsError::Truncated;
                // Six low bits and the next byte make a 14-bit offset: 0xC0 0x0C gives 12, where
                // the question's name starts.
                const std::size_t target = std::size_t{len & 0x3Fu} << 8 | d[pos + 1];
                if (!jumped) next = pos + 2;
                jumped = true;
                // Strictly backward, below every earlier jump: no loop.
                if (target >= floor || ++pointers > kDnsMaxPointers) return DnsError::BadName;
                floor = target;
                pos = target;
                continue;
            }
            if ((len & 0xC0) != 0) return DnsError::BadName;  // extended label types
            if (len == 0) {
                if (!jumped) next = pos + 1;
                return DnsError::None;
            }
            if (len > kMaxLabel) return DnsError::BadName;
            wire += 1 + std::size_t{len};
            if (wire > kMaxNameWire) return DnsError::BadName;
            // `pos` is below `size` here, so the subtraction cannot wrap; it gives the bytes left
            // after the length byte.
            if (size - pos - 1 < len) return DnsError::Truncated;
            if (!name.empty()) name += '.';
            for (std::size_t i = 1; i <= len; ++i) {
                uint8_t c = d[pos + i];
                // DNS names match regardless of ASCII case; folding here lets owners and targets
                // be compared as plain strings.
                if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
                if (c > 0x20 && c < 0x7F && c != '.' && c != '\\') {
                    name += static_cast<char>(c);
                } else {
                    // Escaping a dot inside a label keeps that label distinct from two labels. The
                    // code has three digits even when small: a space (32) becomes \032.
                    name += '\\';
                    name += static_cast<char>('0' + c / 100);
                    name += static_cast<char>('0' + c / 10 % 10);
                    name += static_cast<char>('0' + c % 10);
                }
            }
            pos += 1 + std::size_t{len};
        }
    }
};

// An answer record worth keeping. An `address.family` of zero marks a CNAME, which is how the
// chain walk skips it when collecting addresses.
struct Record {
    std::string owner;
    uint16_t type = 0;
    uint32_t ttl = 0;
    std::string target;  // CNAME
    DnsAddress address;  // A, AAAA
};

}  // namespace

DnsError ParseDnsAnswer(const uint8_t* data, std::size_t size, DnsAnswer& out) {
    // Cleared before the first check, so that a reused `out` keeps nothing of an earlier message
    // when this one fails.
    out.name.clear();
    out.addresses.clear();
    if (data == nullptr || size < 12) return DnsError::Truncated;
    const Reader r{data, size};
    uint16_t flags = 0, qd = 0, an = 0;
    // These results need no test: the size check above covers all three offsets.
    r.U16(2, flags);
    r.U16(4, qd);
    r.U16(6, an);
    const bool response = (flags & 0x8000) != 0;
    const unsigned opcode = (flags >> 11) & 0xF;
    const unsigned rcode = flags & 0xF;
    if (!response || opcode != 0 || rcode != 0 || qd != 1) return DnsError::NotAnAnswer;

    std::size_t pos = 12;
    std::string asked;
    // Name takes the start by value and writes the end through the reference, so `pos` can serve
    // as both.
    if (DnsError e = r.Name(pos, asked, pos); e != DnsError::None) return e;
    uint16_t qtype = 0, qclass = 0;
    if (!r.U16(pos, qtype) || !r.U16(pos + 2, qclass)) return DnsError::Truncated;
    if (qclass != kClassIn) return DnsError::NotAnAnswer;
    pos += 4;

    std::vector<Record> records;
    // The count is the sender's claim; capping it also bounds the memory reserved below.
    const std::size_t count = std::min<std::size_t>(an, kDnsMaxRecords);
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Record rec;
        if (DnsError e = r.Name(pos, rec.owner, pos); e != DnsError::None) return e;
        uint16_t cls = 0, rdlen = 0;
        if (!r.U16(pos, rec.type) || !r.U16(pos + 2, cls) || !r.U32(pos + 4, rec.ttl) ||
            !r.U16(pos + 8, rdlen))
            return DnsError::Truncated;
        pos += 10;
        // The read at pos + 8 succeeded, so `pos` is at most `size` even after the ten fixed
        // bytes.
        if (size - pos < rdlen) return DnsError::Truncated;
        const std::size_t rdata = pos;
        // Moved on before the record is judged, so that each `continue` below lands on the next
        // record.
        pos += rdlen;
        // A TTL with the top bit set counts as zero.
        if (rec.ttl > uint32_t{std::numeric_limits<int32_t>::max()}) rec.ttl = 0;
        if (cls != kClassIn) continue;
        if (rec.type == kTypeA && rdlen == 4) {
            rec.address.family = AF_INET;
            std::copy(data + rdata, data + rdata + 4, rec.address.bytes.begin());
        } else if (rec.type == kTypeAaaa && rdlen == 16) {
            rec.address.family = AF_INET6;
            std::copy(data + rdata, data + rdata + 16, rec.address.bytes.begin());
        } else if (rec.type == kTypeCname) {
            // The target may use pointers to earlier parts of the message, so it is read from the
            // whole message and its end is then checked against the record's.
            std::size_t end = 0;
            if (DnsError e = r.Name(rdata, rec.target, end); e != DnsError::None) return e;
            if (end > pos) return DnsError::BadName;  // ran out of its record
        } else {
            continue;  // other types, or an address of the wrong length
        }
        records.push_back(std::move(rec));
    }

    // From the name asked along the CNAME links; a name met twice ends it.
    std::vector<std::string> chain{asked};
    // The largest value leaves the TTLs of the asked name's own addresses unchanged. After a CNAME
    // with 60, an address with 300 gets 60.
    uint32_t chainTtl = std::numeric_limits<uint32_t>::max();
    for (std::size_t link = 0;; ++link) {
        // Refers into `chain`, so the push_back at the end of the round may invalidate it; each
        // round binds it anew.
        const std::string& cur = chain.back();
        for (const Record& rec : records) {
            if (rec.owner != cur || rec.address.family == 0) continue;
            DnsAddress a = rec.address;
            a.ttl = std::min(chainTtl, rec.ttl);
            if (std::find(out.addresses.begin(), out.addresses.end(), a) == out.addresses.end())
                out.addresses.push_back(a);
        }
        // Tested after the addresses are collected, so the name reached by the last permitted link
        // still contributes its own.
        if (link >= kDnsMaxChain) break;
        auto cname = std::find_if(records.begin(), records.end(), [&](const Record& rec) {
            return rec.type == kTypeCname && rec.owner == cur;
        });
        if (cname == records.end()) break;
        if (std::find(chain.begin(), chain.end(), cname->target) != chain.end()) break;
        chainTtl = std::min(chainTtl, cname->ttl);
        chain.push_back(cname->target);
    }
    // Set for NoAddress too; the earlier error returns leave the name empty.
    out.name = std::move(asked);
    return out.addresses.empty() ? DnsError::NoAddress : DnsError::None;
}

}  // namespace ov
