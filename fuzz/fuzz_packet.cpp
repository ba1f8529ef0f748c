// Fuzzes the reader of queued packets: any bytes must read without a fault,
// and what it reports must hold together (ports only with a transport
// header inside the packet, never for a later fragment).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "enforce/Packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that a read one byte past the end is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(copy.get(), data, size);
    ov::PacketInfo info;
    const ov::PacketError e = ov::ParsePacket(size ? copy.get() : nullptr, size, info);
    if (e != ov::PacketError::None && info.hasPorts) std::abort();
    if (info.hasPorts) {
        if (info.laterFragment) std::abort();
        if (info.transportOffset + 8 > size) std::abort();
    }
    return 0;
}
