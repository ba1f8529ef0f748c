// Cutting the byte stream of the control socket into frames: a 4-byte
// length, then that many bytes of body. A length over the limit ends the
// stream at once, before its body is buffered.
#include <cstddef>
#include <optional>
#include <string>

#include "protocol/Messages.h"

namespace ov::proto {

namespace {

// The length a frame announces in its first four bytes.
std::size_t Announced(const std::string& buffer, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + at);
    return (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) |
           std::size_t{p[3]};
}

}  // namespace

bool FrameReader::Feed(const char* data, std::size_t size) {
    if (broken_) return false;
    if (offset_ > 0 && offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    }
    buffer_.append(data, size);
    // Check the announced length as soon as it is known, before the body is buffered.
    if (buffer_.size() - offset_ >= 4 && Announced(buffer_, offset_) > maxBody_) broken_ = true;
    return !broken_;
}

std::optional<std::string> FrameReader::Next() {
    if (broken_) return std::nullopt;
    const std::size_t avail = buffer_.size() - offset_;
    if (avail < 4) return std::nullopt;
    const std::size_t n = Announced(buffer_, offset_);
    if (n > maxBody_) {
        broken_ = true;
        return std::nullopt;
    }
    if (avail - 4 < n) return std::nullopt;
    std::string body = buffer_.substr(offset_ + 4, n);
    offset_ += 4 + n;
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    } else if (offset_ > 64 * 1024 && offset_ * 2 > buffer_.size()) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    // The next frame's announced length is checked as soon as it is complete.
    if (buffer_.size() - offset_ >= 4 && Announced(buffer_, offset_) > maxBody_) broken_ = true;
    return body;
}

}  // namespace ov::proto
