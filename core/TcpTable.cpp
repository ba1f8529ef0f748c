#include "core/TcpTable.h"

#include "core/Address.h"

namespace ov {

namespace {

uint64_t Mix(uint64_t x) {
    // splitmix64 finaliser: spreads every input bit over the whole word.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

uint64_t Load64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

uint64_t RowHash(const TcpRow& r) {
    uint64_t h =
        Mix(static_cast<uint64_t>(r.family) | static_cast<uint64_t>(r.state) << 8 |
            static_cast<uint64_t>(r.localPort) << 16 | static_cast<uint64_t>(r.remotePort) << 32);
    h = Mix(h ^ Load64(r.localAddr.data()));
    h = Mix(h ^ Load64(r.localAddr.data() + 8));
    h = Mix(h ^ Load64(r.remoteAddr.data()));
    h = Mix(h ^ Load64(r.remoteAddr.data() + 8));
    return h;
}

}  // namespace

TcpTable::TcpTable(Platform& os) : os_(os) {}

uint64_t TcpTable::Fingerprint(const std::vector<TcpRow>& rows) {
    // A sum of per-row hashes does not depend on the kernel's row order, and
    // unlike an exclusive or, two equal rows do not cancel out.
    uint64_t sum = 0;
    for (const TcpRow& r : rows) sum += RowHash(r);
    return sum;
}

bool TcpTable::TcpTableChanged(bool force) {
    if (!os_.ReadTcpTable(rows_)) {
        // The buffer keeps the last good table; only a forced call reports.
        return force;
    }
    const auto n = static_cast<int32_t>(rows_.size());
    const uint64_t fingerprint = Fingerprint(rows_);
    if (force || n != lastTcpEntryCount_ || fingerprint != lastFingerprint_) {
        lastTcpEntryCount_ = n;
        lastFingerprint_ = fingerprint;
        NoteListeningPorts();
        return true;
    }
    return false;
}

void TcpTable::NoteListeningPorts() {
    listening_.reset();
    for (const TcpRow& r : rows_) {
        if (r.state == TcpRow::kListen) listening_.set(r.localPort);
    }
}

bool TcpTable::IsListeningPort(const std::string& portText) const {
    const auto port = ParsePort(portText);
    return port && IsListeningPort(static_cast<uint16_t>(*port));
}

}  // namespace ov
