// Fuzzes the log line: any line read back must not fail and its fields must
// be pieces of the line; three fields written must give exactly one line,
// read back as written wherever the fields leave the separators alone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/LogLine.h"

namespace {

bool Has(std::string_view s, std::string_view what) { return s.find(what) != s.npos; }

// Whether a type leaves the separator " - " after it to be found first.
bool PlainType(std::string_view type) {
    return !Has(type, " -") && !Has(type, "- ") && (type.empty() || type.front() != '-') &&
           (type.empty() || type.back() != '-');
}

void CheckRead(std::string_view line) {
    const auto parsed = ov::ParseLogLine(line);
    if (!parsed) return;
    if (!Has(line, parsed->time) || !Has(line, parsed->type) || !Has(line, parsed->text))
        std::abort();
    if (parsed->time.size() + parsed->type.size() > line.size()) std::abort();
    if (Has(parsed->time, "]")) std::abort();
    const auto description = parsed->Description();
    if (parsed->text.empty() != !description.has_value()) std::abort();
    if (description && (description->size() >= parsed->text.size() ||
                        parsed->text.compare(0, description->size(), *description) != 0))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    CheckRead(input);

    // The input as time, type and text, separated by 0xFF bytes.
    const size_t a = input.find('\xff');
    const size_t b = a == input.npos ? a : input.find('\xff', a + 1);
    if (b == input.npos) return 0;
    const std::string_view time = input.substr(0, a);
    const std::string_view type = input.substr(a + 1, b - a - 1);
    const std::string_view text = input.substr(b + 1);
    const std::string line = ov::FormatLogLine(time, type, text);
    // One entry is one line, whatever its fields hold.
    if (line.size() < 2 || line.find_first_of("\r\n") != line.size() - 2) std::abort();
    const std::string_view body = std::string_view(line).substr(0, line.size() - 2);
    CheckRead(body);
    std::string escapedTime, escapedType, escapedText;
    ov::AppendLogEscaped(escapedTime, time);
    ov::AppendLogEscaped(escapedType, type);
    ov::AppendLogEscaped(escapedText, text);
    const bool plainTime =
        !Has(escapedTime, "]") && !Has(escapedTime, " -") && !Has(escapedTime, "- ");
    if (plainTime && PlainType(escapedType)) {
        const auto parsed = ov::ParseLogLine(body);
        if (!parsed || parsed->time != escapedTime || parsed->type != escapedType ||
            parsed->text != escapedText)
            std::abort();
    }
    return 0;
}
