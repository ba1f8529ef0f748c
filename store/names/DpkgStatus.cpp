/*
 * Reads a dpkg status file in one pass and keeps the name, version and architecture of its
 * installed packages. Lines fill the current paragraph until a blank line or the end of the text
 * closes it; only then do its status words decide whether it is kept. Closing also clears the
 * paragraph, so that no field carries over into the next.
 */
#include "store/names/DpkgStatus.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

#include "store/names/Text.h"

namespace ov {

namespace {

// A bound on what the status file may make this keep.
constexpr std::size_t kMaxPackages = 200000;

}  // namespace

std::vector<DpkgPackage> ParseDpkgStatus(std::string_view text) {
    std::vector<DpkgPackage> out;
    DpkgPackage cur;
    std::string status;
    auto finish = [&] {
        // "<want> ok installed"
        std::vector<std::string_view> words;
        std::string_view s = status;
        while (!s.empty()) {
            const auto sp = s.find(' ');
            const std::string_view w = s.substr(0, sp);
            if (!w.empty()) words.push_back(w);
            if (sp == std::string_view::npos) break;
            // Repeated blanks give empty pieces, which are not counted as words. Thus "install ok
            // installed" passes with three, while "deinstall ok config-files" fails on the last.
            s.remove_prefix(sp + 1);
        }
        if (!cur.name.empty() && words.size() == 3 && words[1] == "ok" && words[2] == "installed" &&
            out.size() < kMaxPackages)
            out.push_back(cur);
        cur = {};
        status.clear();
    };
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   // tolower is undefined for negative values other than EOF, hence the cast for
                   // bytes above 127.
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    };
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view raw = text.substr(pos, end - pos);
        const bool last = end == text.size();
        pos = end + 1;
        // The raw line is kept as well, because its leading blank marks a continuation and
        // trimming removes it.
        const std::string_view line = names::Trim(raw);
        if (line.empty()) {
            finish();
        } else if (raw[0] != ' ' && raw[0] != '\t') {  // not a continuation line
            // Only the first colon splits the line, so Version: 1:2.3 keeps the value 1:2.3.
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                const std::string_view field = names::Trim(line.substr(0, colon));
                const std::string value(names::Trim(line.substr(colon + 1)));
                if (same(field, "Package"))
                    cur.name = value;
                else if (same(field, "Version"))
                    cur.version = value;
                else if (same(field, "Architecture"))
                    cur.architecture = value;
                else if (same(field, "Status"))
                    status = value;
            }
        }
        if (last) break;
    }
    // After a paragraph that is already closed this adds nothing, as its name is empty by then.
    finish();
    return out;
}

}  // namespace ov
