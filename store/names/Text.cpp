#include "store/names/Text.h"

#include <algorithm>

namespace ov::names {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::string Shown(std::string_view text) {
    std::size_t keep = std::min(text.size(), kMaxShownBytes);
    // A cut within a character of UTF-8 (up to four bytes) drops all of it.
    const auto continuation = [&text](std::size_t i) {
        return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    for (int back = 0; keep < text.size() && back < 3 && keep > 0 && continuation(keep); ++back)
        --keep;
    std::string out(text.substr(0, keep));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

}  // namespace ov::names
