// The control socket's decoder against any bytes a window could send, and
// the windows' decoder against any bytes from the socket.
#include <cstddef>
#include <cstdint>

#include "protocol/Messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (auto r = ov::proto::DecodeRequest(data, size)) {
        // What decodes encodes again and decodes to the same kind of message.
        const std::string frame = ov::proto::EncodeRequest(*r);
        auto again = ov::proto::DecodeRequest(reinterpret_cast<const uint8_t*>(frame.data()) + 4,
                                              frame.size() - 4);
        if (!again || again->index() != r->index()) __builtin_trap();
    }
    if (auto e = ov::proto::DecodeEvent(data, size)) {
        // The same for the service's messages (the tool's state and activity too).
        const std::string frame = ov::proto::EncodeEvent(*e);
        auto again = ov::proto::DecodeEvent(reinterpret_cast<const uint8_t*>(frame.data()) + 4,
                                            frame.size() - 4);
        if (!again || again->index() != e->index()) __builtin_trap();
    }
    ov::proto::FrameReader reader(1024);
    if (reader.Feed(reinterpret_cast<const char*>(data), size)) {
        while (auto body = reader.Next()) {
            if (body->size() > 1024) __builtin_trap();
        }
    }
    return 0;
}
