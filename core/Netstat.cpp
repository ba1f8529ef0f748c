/*
 * Runs the listing tool and turns its text into connection entries. CaptureNetstat returns the
 * tool's output, cut back to complete lines when it was truncated, or an error text in its place.
 * ParseNetstat squeezes the blanks, cuts the text into lines and fields, and appends an entry for
 * each line with a usable process id in field 5. An error text passed to it yields no entries,
 * because it has too few fields.
 */
#include "core/Netstat.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ov {

std::string CaptureCutWarning(CaptureCut cut) {
    switch (cut) {
        case CaptureCut::Limit:
            return "Výpis spojení přesáhl " + std::to_string(kCaptureLimit / (1024 * 1024)) +
                   " MiB a byl zkrácen; spojení za touto hranicí nebyla při této kontrole "
                   "posouzena.";
        case CaptureCut::TimeOut:
            return "Výpis spojení nebyl hotov do " +
                   std::to_string(kCaptureTimeout.count() / 1000) +
                   " s a byl zkrácen; spojení, která v něm chybí, nebyla při této kontrole "
                   "posouzena.";
        case CaptureCut::None:
            break;
    }
    return std::string();
}

std::string CaptureNetstat(Platform& os, const std::string& programFolder, CaptureCut* cut,
                           const std::function<void()>& whileWaiting) {
    // Reset before anything can fail: the error returns below leave it at None, so a failed run
    // shows only in the returned text.
    if (cut) *cut = CaptureCut::None;
    CaptureResult r =
        os.Capture(programFolder + kListingTool, {}, kCaptureLimit, kCaptureTimeout, whileWaiting);
    switch (r.error) {
        case SpawnError::Pipe:
            return "Error: CreatePipe failed. " + std::to_string(r.errorNumber);
        case SpawnError::Spawn:
            return "Error: CreateProcess failed. " + std::to_string(r.errorNumber);
        case SpawnError::Read:
            return "Error: ReadFile failed. " + std::to_string(r.errorNumber);
        case SpawnError::None:
            break;
    }
    // Output of exactly the limit counts as cut, since it looks the same as output that lost
    // bytes. When both limits were hit, the time limit is the one reported.
    if (r.timedOut || r.output.size() >= kCaptureLimit) {
        if (cut) *cut = r.timedOut ? CaptureCut::TimeOut : CaptureCut::Limit;
        // The last line may stop in the middle of its process id, which
        // would name another process: keep complete lines only.
        const auto end = r.output.rfind("\r\n");
        // The end + 2 keeps the line's own CR LF; without a single complete line nothing is kept.
        r.output.resize(end == std::string::npos ? 0 : end + 2);
    }
    // A member is not moved implicitly on return; without the move up to 4 MiB would be copied.
    return std::move(r.output);
}

namespace {

// Replaces every "  " by " ", left to right without overlap. False when the
// text held no two blanks in a row.
bool CollapseOnePass(std::string& text) {
    // One pass only halves a run: five blanks become three, then two, then one, so the caller
    // repeats it until it returns false.
    std::size_t in = text.find("  ");
    if (in == std::string::npos) return false;
    std::size_t out = in;
    const std::size_t n = text.size();
    while (in < n) {
        // text[in] and text[in + 1] are a pair of blanks: one stays.
        text[out++] = ' ';
        in += 2;
        // Everything up to the next pair is moved down in one piece.
        std::size_t next = text.find("  ", in);
        if (next == std::string::npos) next = n;
        // The ranges may overlap, but out is always behind in, so a forward copy never overwrites
        // text still to be read.
        std::copy(text.begin() + static_cast<std::ptrdiff_t>(in),
                  text.begin() + static_cast<std::ptrdiff_t>(next),
                  text.begin() + static_cast<std::ptrdiff_t>(out));
        out += next - in;
        in = next;
    }
    text.resize(out);
    return true;
}

}  // namespace

int32_t ParseProcessId(const std::string& field) {
    if (field.empty()) return 0;
    int64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
        // Checked after each digit, so value cannot overflow however long the field is: 2147483647
        // passes, 2147483648 gives 0.
        if (value > INT32_MAX) return 0;
    }
    return static_cast<int32_t>(value);
}

void SplitEndpoint(const std::string& field, std::string& address, std::string& port) {
    if (!field.empty() && field.front() == '[') {
        // "[::1]:443" gives "::1" and "443". A field with "[" but no "]:" falls through to the
        // split at the first colon.
        const auto close = field.find("]:");
        if (close != std::string::npos) {
            address.assign(field, 1, close - 1);
            port.assign(field, close + 2);
            return;
        }
    }
    const auto colon = field.find(':');
    if (colon == std::string::npos) {
        address.clear();
        port = field;
    } else {
        address.assign(field, 0, colon);
        port.assign(field, colon + 1);
    }
}

void ParseNetstat(std::string text, std::vector<ConnectionEntry>& connections,
                  const std::function<void()>& yield, const ListeningPortCheck& check) {
    while (CollapseOnePass(text)) {
        if (yield) yield();
    }

    // The views point into text, the function's own copy, which must not change once the blanks
    // are collapsed.
    std::vector<std::string_view> fields;
    fields.reserve(8);
    const std::string_view all(text);
    std::size_t pos = 0;
    while (pos < all.size()) {
        auto lineEnd = all.find("\r\n", pos);
        const bool last = lineEnd == std::string_view::npos;
        if (last) lineEnd = all.size();
        const std::string_view line = all.substr(pos, lineEnd - pos);
        // A last line without CR LF is still parsed, and pos then ends the loop.
        pos = last ? all.size() : lineEnd + 2;

        fields.clear();
        if (!line.empty()) {
            std::size_t start = 0;
            for (;;) {
                // A blank at the start of a line makes field 0 empty, and that empty field counts
                // in the numbering used below.
                const auto blank = line.find(' ', start);
                if (blank == std::string_view::npos) {
                    fields.push_back(line.substr(start));
                    break;
                }
                fields.push_back(line.substr(start, blank - start));
                start = blank + 1;
            }
        }
        if (yield) yield();

        auto field = [&](std::size_t i) {
            return i < fields.size() ? std::string(fields[i]) : std::string();
        };
        ConnectionEntry e;
        e.ProcessId = ParseProcessId(field(5));
        // Drops lines whose field 5 is missing or not a number, and also process id 0 itself.
        if (e.ProcessId == 0) continue;
        SplitEndpoint(field(2), e.LocalAddress, e.LocalPort);
        SplitEndpoint(field(3), e.RemoteAddress, e.RemotePort);
        connections.push_back(std::move(e));
        // The position in the whole table, counting entries that were there before the call, not
        // the line number.
        const auto index = static_cast<int32_t>(connections.size() - 1);
        if (check) {
            // A copy: the guard may run window handlers that touch the table.
            const ConnectionEntry stored = connections.back();
            check(stored.LocalPort, stored, index);
        }
    }
}

}  // namespace ov
