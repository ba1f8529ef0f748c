// Fuzzes the desktop entry reader, the Exec splitter and the reading of an
// interpreter's arguments. The input is an entry file; its Exec arguments, and
// the input cut at NULs, must come back unchanged from an Exec line that
// quotes each of them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/names/DesktopEntry.h"
#include "store/names/Interpreters.h"

namespace {

// An Exec line giving exactly these arguments: each one quoted, with the
// characters that need it escaped and percent signs doubled.
std::string Quote(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) {
        line += line.empty() ? "\"" : " \"";
        for (char c : a) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') line += '\\';
            line += c;
            if (c == '%') line += '%';
        }
        line += '"';
    }
    return line;
}

void RoundTrip(const std::vector<std::string>& args) {
    if (args.empty() || args[0].empty()) return;
    const auto back = ov::SplitExec(Quote(args));
    if (!back || *back != args) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const ov::DesktopEntry e = ov::ParseDesktopEntry(input);
    for (const char* locale : {"cs", "cs_CZ.UTF-8", "sr_RS@latin", ""}) {
        const std::string name = ov::LocalisedName(e, locale);
        bool known = name.empty();
        for (const auto& [loc, value] : e.names) known = known || value == name;
        if (!known) std::abort();
    }
    for (const std::string* exec : {&e.exec, &e.tryExec, &input}) {
        const auto args = ov::SplitExec(*exec);
        if (!args) continue;
        if (args->empty() || (*args)[0].empty()) std::abort();
        RoundTrip(*args);
    }

    std::vector<std::string> parts(1);
    for (char c : input) {
        if (c == '\0')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    RoundTrip(parts);
    for (const char* interpreter : {"python3", "sh", "perl", "java", "node", "php", "ruby"}) {
        const std::string script = ov::ScriptOf(interpreter, parts, "/home/u");
        if (script.size() > 4096) std::abort();
    }
    return 0;
}
