// Fuzzes the connection listing: the capture's cut to whole lines and the
// parser of what the listing tool printed. The first byte picks how the
// capture ended (bits 0-1: none, pipe, spawn or read error; bit 2: killed at
// the time limit); the rest is what the child printed.
//
// The parser is checked against a plain reading of the documented layout:
// lines end in CR LF, runs of blanks separate the fields, field 5 is the
// owner's process id, fields 2 and 3 are "address:port" or "[address]:port".
// A row whose ends are numeric names a connection by its bytes, which its
// texts name again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/Connection.h"
#include "core/Netstat.h"
#include "platform/fake/FakePlatform.h"

namespace {

bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The fields of one line: runs of blanks count as one separator, and a line
// that starts with blanks has an empty field 0.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    if (line.empty()) return fields;
    std::string current;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != ' ') {
            current += line[i];
            continue;
        }
        fields.push_back(current);
        current.clear();
        while (i + 1 < line.size() && line[i + 1] == ' ') ++i;
    }
    fields.push_back(current);
    return fields;
}

int32_t ProcessIdOf(const std::string& field) {
    if (field.empty()) return 0;
    for (char c : field)
        if (c < '0' || c > '9') return 0;
    const std::size_t first = field.find_first_not_of('0');
    if (first == std::string::npos) return 0;
    const std::string digits = field.substr(first);
    if (digits.size() > 10) return 0;
    const long long value = std::stoll(digits);
    return value > INT32_MAX ? 0 : static_cast<int32_t>(value);
}

void EndpointOf(const std::string& field, std::string& address, std::string& port) {
    if (!field.empty() && field[0] == '[') {
        const auto close = field.find("]:");
        if (close != std::string::npos) {
            address = field.substr(1, close - 1);
            port = field.substr(close + 2);
            return;
        }
    }
    const auto colon = field.find(':');
    address = colon == std::string::npos ? std::string() : field.substr(0, colon);
    port = colon == std::string::npos ? field : field.substr(colon + 1);
}

// The entries and the number of lines of a listing, read line by line.
std::vector<ov::ConnectionEntry> Expected(const std::string& text, std::size_t& lines) {
    std::vector<ov::ConnectionEntry> entries;
    lines = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        const std::vector<std::string> f = Fields(text.substr(pos, end - pos));
        pos = end == text.size() ? end : end + 2;
        ++lines;
        ov::ConnectionEntry e;
        e.ProcessId = f.size() > 5 ? ProcessIdOf(f[5]) : 0;
        if (e.ProcessId == 0) continue;
        EndpointOf(f.size() > 2 ? f[2] : std::string(), e.LocalAddress, e.LocalPort);
        EndpointOf(f.size() > 3 ? f[3] : std::string(), e.RemoteAddress, e.RemotePort);
        entries.push_back(e);
    }
    return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const uint8_t how = data[0];
    const std::string printed(reinterpret_cast<const char*>(data) + 1, size - 1);

    ov::FakePlatform os;
    ov::CaptureResult& child = os.captureResult;
    child.error = static_cast<ov::SpawnError>(how & 3);
    child.errorNumber = how >> 3;
    child.output = printed;
    child.timedOut = (how & 4) != 0;
    const std::string text = ov::CaptureNetstat(os, "/opt/ov");
    if (os.captures.size() != 1 || os.captures[0].first != "/opt/ov/ovnetstat") std::abort();

    if (child.error != ov::SpawnError::None) {
        // A failed capture gives only its error text, which holds no entry.
        if (!StartsWith(text, "Error: ") || text.find("\r\n") != std::string::npos) std::abort();
    } else if (child.timedOut) {
        // Cut to whole lines: a prefix of what was printed, ending in CR LF
        // (or nothing), missing only the unfinished last line.
        if (!StartsWith(printed, text)) std::abort();
        if (!text.empty() && text.compare(text.size() - 2, 2, "\r\n") != 0) std::abort();
        if (printed.find("\r\n", text.size()) != std::string::npos) std::abort();
    } else if (text != printed) {
        std::abort();
    }

    std::size_t lines = 0;
    const std::vector<ov::ConnectionEntry> expected = Expected(text, lines);

    std::vector<ov::ConnectionEntry> got;
    std::size_t yields = 0;
    std::size_t checks = 0;
    ov::ParseNetstat(
        text, got, [&] { ++yields; },
        [&](const std::string& localPort, const ov::ConnectionEntry& e, int32_t index) {
            // Called once per stored entry, in order, with the stored fields.
            if (index < 0 || static_cast<std::size_t>(index) != checks) std::abort();
            if (static_cast<std::size_t>(index) >= got.size() || !(got[index] == e)) std::abort();
            if (localPort != e.LocalPort) std::abort();
            ++checks;
        });
    if (got != expected || checks != got.size()) std::abort();
    if (yields < lines) std::abort();
    if (child.error != ov::SpawnError::None && !got.empty()) std::abort();
    for (const auto& e : got) {
        if (e.ProcessId <= 0 || !e.ExePath.empty() || e.StartTime != 0) std::abort();
        for (const std::string* s :
             {&e.LocalAddress, &e.LocalPort, &e.RemoteAddress, &e.RemotePort})
            if (s->find(' ') != std::string::npos || s->find("\r\n") != std::string::npos)
                std::abort();
        const std::optional<ov::Connection> c = ov::ConnectionOf(e);
        if (!c) continue;
        if (c->holders.size() != 1 || c->holders[0].pid != e.ProcessId) std::abort();
        if (ov::ConnectionOf(ov::EntryOf(*c)) != c) std::abort();
    }
    return 0;
}
