/*
 * Turns the text of a desktop entry into a struct, picks the name that fits a locale best, and
 * cuts an Exec value into arguments. The three functions share no state: the parser fills the
 * entry, and the other two work on its names and its exec string. The escapes of string values are
 * decoded once, while parsing, so the Exec splitter has only the quoting rules left to apply.
 * Malformed input shows up as skipped lines, an empty name or no arguments at all.
 */
#include "store/names/DesktopEntry.h"

#include <algorithm>
#include <cstddef>
#include <unordered_set>

#include "store/names/Text.h"

namespace ov {

namespace {

// Bounds on what one entry file may make this keep.
constexpr std::size_t kMaxNamesPerEntry = 1000;

// String values of desktop entries: \s \n \t \r and \\ stand for a blank, the
// control characters and a backslash; any other backslash stays as it is.
std::string DecodeEscapes(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        // A backslash at the very end has no partner and is copied as it stands; testing for that
        // here keeps v[i + 1] within the text.
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        switch (v[i + 1]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            // Both characters are kept, so the \" or \$ of a quoted Exec argument is still there
            // for SplitExec to undo.
            default:
                out += v[i];
                out += v[i + 1];
                break;
        }
        // Steps over the second character too. Otherwise the second backslash of \\s would start
        // an escape of its own, and the result would end in a blank instead of an s.
        ++i;
    }
    return out;
}

bool ValidKey(std::string_view key) {
    if (key.empty()) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-';
    });
}

// The characters a backslash keeps literal within quotes of an Exec line.
bool QuotedEscape(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

}  // namespace

DesktopEntry ParseDesktopEntry(std::string_view text) {
    using names::Trim;
    DesktopEntry e;
    bool inGroup = false;
    std::unordered_set<std::string> seen;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // The last line may lack a newline; pos then becomes text.size() + 1, which ends the loop.
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Only the first [Desktop Entry] header opens the group. A repeated one closes it like
            // any other header, because valid is already set by then.
            const bool first = line == "[Desktop Entry]" && !e.valid;
            inGroup = first;
            e.valid = e.valid || first;
            continue;
        }
        if (!inGroup) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = Trim(line.substr(0, eq));
        const std::string_view value = Trim(line.substr(eq + 1));
        std::string_view base = key, locale;
        if (const auto lb = key.find('['); lb != std::string_view::npos) {
            if (key.back() != ']' || lb + 2 > key.size()) continue;
            base = key.substr(0, lb);
            // For Name[cs], lb is 4 and the size 8, so the locale takes 8 - 4 - 2 = 2 characters.
            // Name[] gives an empty locale and is skipped, so it cannot pass for the plain Name.
            locale = key.substr(lb + 1, key.size() - lb - 2);
            if (locale.empty() || locale.find_first_of("[]") != std::string_view::npos) continue;
        }
        // The whole key is remembered, locale included, so Name and Name[cs] do not shut each
        // other out. This happens before the value is looked at: a first key with an empty value
        // still blocks a second one.
        if (!ValidKey(base) || !seen.insert(std::string(key)).second) continue;
        if (base == "Name") {
            if (e.names.size() < kMaxNamesPerEntry)
                e.names.emplace_back(std::string(locale), DecodeEscapes(value));
        } else if (!locale.empty()) {
            // Only Name is kept per locale. Without this branch, Exec[cs] would go on with the
            // base Exec and overwrite the plain value.
            continue;
        } else if (base == "Type") {
            e.type = DecodeEscapes(value);
        } else if (base == "Exec") {
            e.exec = DecodeEscapes(value);
        } else if (base == "TryExec") {
            e.tryExec = DecodeEscapes(value);
        } else if (base == "Hidden") {
            // Only the exact word true sets the flag; True or 1 leave it false.
            e.hidden = value == "true";
        } else if (base == "NoDisplay") {
            e.noDisplay = value == "true";
        }
    }
    return e;
}

std::string LocalisedName(const DesktopEntry& entry, std::string_view locale) {
    // lang_COUNTRY.ENCODING@MODIFIER; the encoding plays no part.
    std::string_view modifier;
    // The modifier must come off before the encoding, as it stands behind it: cutting
    // sr_RS.UTF-8@latin at the dot first would lose latin.
    if (const auto at = locale.find('@'); at != std::string_view::npos) {
        modifier = locale.substr(at + 1);
        locale = locale.substr(0, at);
    }
    if (const auto dot = locale.find('.'); dot != std::string_view::npos)
        locale = locale.substr(0, dot);
    std::string_view lang = locale, country;
    if (const auto us = locale.find('_'); us != std::string_view::npos) {
        lang = locale.substr(0, us);
        country = locale.substr(us + 1);
    }
    // The keys to try, best first: sr_RS@latin gives sr_RS@latin, sr_RS, sr@latin, sr and the
    // empty key, while cs gives just cs and the empty key.
    std::vector<std::string> keys;
    if (!lang.empty()) {
        const std::string l(lang), c(country), m(modifier);
        if (!c.empty() && !m.empty()) keys.push_back(l + "_" + c + "@" + m);
        if (!c.empty()) keys.push_back(l + "_" + c);
        if (!m.empty()) keys.push_back(l + "@" + m);
        keys.push_back(l);
    }
    keys.emplace_back();
    // The order of the keys decides, not that of the file. Empty values are passed over, so an
    // empty Name[cs] falls back to Name.
    for (const auto& k : keys)
        for (const auto& [loc, value] : entry.names)
            if (loc == k && !value.empty()) return value;
    return {};
}

std::optional<std::vector<std::string>> SplitExec(std::string_view exec) {
    std::vector<std::string> args;
    std::string cur;
    bool inArg = false;       // an argument has begun (even an empty quoted one)
    bool hasContent = false;  // it has text or quotes, not only field codes
    bool quoted = false;
    // Ends the current argument. A lone %U sets inArg but not hasContent, so it is dropped,
    // whereas "" sets both and is kept as an empty argument.
    auto finish = [&] {
        if (inArg && hasContent) args.push_back(cur);
        cur.clear();
        inArg = hasContent = false;
    };
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        const char next = i + 1 < exec.size() ? exec[i + 1] : '\0';
        // Tested before the quoted state, so %% becomes % within quotes as well.
        if (c == '%' && next == '%') {
            cur += '%';
            inArg = hasContent = true;
            ++i;
        } else if (quoted) {
            if (c == '\\' && next != '\0' && QuotedEscape(next)) {
                cur += next;
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cur += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            finish();
        } else if (c == '"') {
            quoted = true;
            // Quotes may open in the middle of an argument: a"b c"d becomes the single argument ab
            // cd.
            inArg = hasContent = true;
        } else if (c == '%' && next != '\0') {
            ++i;  // a field code: what a launcher puts there is no fixed argument
            inArg = true;
        } else {
            cur += c;
            inArg = hasContent = true;
        }
    }
    if (quoted) return std::nullopt;
    // No blank need follow the last argument, so it is closed here.
    finish();
    if (args.empty() || args[0].empty()) return std::nullopt;
    return args;
}

}  // namespace ov
