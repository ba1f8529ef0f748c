// INI reader and writer.
//
// File format: "[Section]" header lines and "Key=Value" lines; lines whose
// first non-blank character is ";" or "#" are comments; other lines without
// "=" are kept but carry no key. Blanks around names and values are ignored
// on reading. Lines end in LF or CR LF; new lines take the ending of the
// file's first line.
//
// Section names and key names compare without regard to ASCII case, except
// the keys of sections set exact (program paths), which compare byte for byte.
//
// Names and values that would break that format are escaped with "%" and two
// hex digits: every control character, the "%" itself, "=" in a key, "]" in a
// section name, "[", ";" or "#" at the start of a key, and a blank at either
// end. Everything else, and so every ordinary path and value, is stored as
// plain text. A "%" that is not followed by two hex digits reads as itself.
//
// Every write replaces the whole file in one step (store/ReplaceFile.h), so
// the file is always either the old or the new version. Only the line written
// (or the section deleted) differs.
#include "store/Ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/FileStamp.h"
#include "store/ReplaceFile.h"

namespace ov {

namespace {

constexpr size_t kMaxValueLength = 1023;
constexpr char kEscape = '%';

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool IsExact(const std::vector<std::string>& exact, const std::string& sectionFolded) {
    for (const std::string& e : exact)
        if (e == sectionFolded) return true;
    return false;
}

char FoldChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void FoldInto(std::string& out, std::string_view s) {
    out.resize(s.size());
    for (size_t i = 0; i < s.size(); ++i) out[i] = FoldChar(s[i]);
}

std::string Fold(std::string_view s) {
    std::string out;
    FoldInto(out, s);
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Decode(std::string_view s) {
    if (s.find(kEscape) == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        int hi = -1, lo = -1;
        if (s[i] == kEscape && i + 2 < s.size()) {
            hi = HexDigit(s[i + 1]);
            lo = HexDigit(s[i + 2]);
        }
        if (hi >= 0 && lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

enum class Kind { Key, Section, Value };

bool NeedsEscape(Kind kind, std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f || c == kEscape) return true;
    if ((i == 0 || i + 1 == s.size()) && IsBlank(s[i])) return true;
    switch (kind) {
        case Kind::Key:
            return c == '=' || (i == 0 && (c == '[' || c == ';' || c == '#'));
        case Kind::Section:
            return c == ']';
        case Kind::Value:
            return false;
    }
    return false;
}

std::string Encode(Kind kind, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (NeedsEscape(kind, s, i)) {
            const auto c = static_cast<unsigned char>(s[i]);
            out += kEscape;
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += s[i];
        }
    }
    return out;
}

// A last line may end in a lone CR; it needs a real line end before another follows.
bool EndsLine(const std::string& end) { return !end.empty() && end.back() == '\n'; }

struct Line {
    enum Type { Other, Header, Entry } type = Other;
    std::string text;   // the line as stored, without its line end
    std::string end;    // "\n" or "\r\n"; "" or "\r" on a last line without one
    std::string name;   // decoded section or key name
    std::string value;  // decoded value of an entry
    size_t equals = 0;  // position of "=" in text for an entry
};

void Classify(Line& line, bool first) {
    std::string_view t = line.text;
    if (first && t.substr(0, 3) == "\xEF\xBB\xBF") t.remove_prefix(3);  // byte order mark
    std::string_view s = Trim(t);
    if (s.empty() || s.front() == ';' || s.front() == '#') return;
    if (s.front() == '[') {
        s.remove_prefix(1);
        const size_t close = s.find(']');
        line.type = Line::Header;
        line.name = Decode(Trim(s.substr(0, close)));
        return;
    }
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos) return;
    line.type = Line::Entry;
    line.equals = static_cast<size_t>(t.data() - line.text.data()) + eq;
    line.name = Decode(Trim(t.substr(0, eq)));
    line.value = Decode(Trim(t.substr(eq + 1)));
}

}  // namespace

struct cINI::Parsed {
    struct SectionIndex {
        size_t header = 0;
        size_t last = 0;           // the last entry of the section, or its header
        std::vector<size_t> keys;  // first line of every distinct key, in file order
        std::unordered_map<std::string, size_t> byName;  // folded key name -> line
    };

    std::string path;
    FileStamp stamp;
    std::vector<Line> lines;
    std::string lineEnd = "\n";
    // Only the first section of a name counts, as in every INI reader.
    std::unordered_map<std::string, SectionIndex> sections;

    static std::shared_ptr<Parsed> From(std::string path, FileStamp stamp,
                                        const std::string& content,
                                        const std::vector<std::string>& exact) {
        auto p = std::make_shared<Parsed>();
        p->path = std::move(path);
        p->stamp = stamp;
        size_t pos = 0;
        while (pos < content.size()) {
            Line line;
            size_t nl = content.find('\n', pos);
            size_t stop = nl == std::string::npos ? content.size() : nl;
            size_t textEnd = stop;
            if (textEnd > pos && content[textEnd - 1] == '\r') --textEnd;
            line.text.assign(content, pos, textEnd - pos);
            line.end.assign(content, textEnd, (nl == std::string::npos ? stop : nl + 1) - textEnd);
            Classify(line, p->lines.empty());
            p->lines.push_back(std::move(line));
            pos = nl == std::string::npos ? content.size() : nl + 1;
        }
        if (!p->lines.empty() && p->lines.front().end == "\r\n") p->lineEnd = "\r\n";
        p->Index(exact);
        return p;
    }

    void Index(const std::vector<std::string>& exact) {
        sections.clear();
        SectionIndex* current = nullptr;
        bool exactKeys = false;
        for (size_t i = 0; i < lines.size(); ++i) {
            const Line& line = lines[i];
            if (line.type == Line::Header) {
                std::string name = Fold(line.name);
                exactKeys = IsExact(exact, name);
                auto [it, inserted] = sections.try_emplace(std::move(name));
                current = inserted ? &it->second : nullptr;
                if (current) current->header = current->last = i;
            } else if (line.type == Line::Entry && current) {
                current->last = i;
                if (line.name.empty()) continue;
                if (current->byName.try_emplace(exactKeys ? line.name : Fold(line.name), i).second)
                    current->keys.push_back(i);
            }
        }
    }

    std::string Serialize() const {
        std::string out;
        size_t n = 0;
        for (const Line& l : lines) n += l.text.size() + l.end.size();
        out.reserve(n);
        for (const Line& l : lines) {
            out += l.text;
            out += l.end;
        }
        return out;
    }
};

namespace {

bool ReadAll(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> IniSectionEntries(const std::string& content,
                                                                   const std::string& section) {
    const std::string folded = Fold(section);
    const auto parsed = cINI::Parsed::From(std::string(), FileStamp{}, content, {folded});
    std::vector<std::pair<std::string, std::string>> out;
    auto s = parsed->sections.find(folded);
    if (s == parsed->sections.end()) return out;
    out.reserve(s->second.keys.size());
    for (size_t i : s->second.keys) {
        const Line& line = parsed->lines[i];
        out.emplace_back(line.name, line.value);
    }
    return out;
}

void cINI::setExactKeys(const std::string& section) {
    std::string name = Fold(section);
    if (IsExact(exactSections_, name)) return;
    exactSections_.push_back(std::move(name));
    parsed_.reset();
}

void cINI::KeyForm(std::string& out, const std::string& sectionFolded, std::string_view key) const {
    if (IsExact(exactSections_, sectionFolded))
        out.assign(key);
    else
        FoldInto(out, key);
}

void cINI::setPath(std::string sPath) {
    if (sPath != path_) parsed_.reset();
    path_ = std::move(sPath);
}

const cINI::Parsed& cINI::Load() {
    FileStamp now;
    struct stat st {};
    if (!path_.empty() && ::stat(path_.c_str(), &st) == 0) now = FileStamp::Of(st);
    if (parsed_ && parsed_->path == path_ && parsed_->stamp == now) return *parsed_;

    std::string content;
    if (now.exists && S_ISREG(st.st_mode)) {
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            // Describe what was actually read: should the file change meanwhile,
            // the next read sees a different stamp and parses it again.
            if (::fstat(fd, &st) == 0) now = FileStamp::Of(st);
            if (!ReadAll(fd, content)) content.clear();
            ::close(fd);
        }
    }
    parsed_ = Parsed::From(path_, now, content, exactSections_);
    return *parsed_;
}

std::string cINI::Value() {
    const Parsed& p = Load();
    if (key_.empty()) return default_;
    FoldInto(sectionFold_, section_);
    auto s = p.sections.find(sectionFold_);
    if (s == p.sections.end()) return default_;
    KeyForm(keyFold_, sectionFold_, key_);
    auto k = s->second.byName.find(keyFold_);
    if (k == s->second.byName.end()) return default_;
    const std::string& v = p.lines[k->second].value;
    return v.size() > kMaxValueLength ? v.substr(0, kMaxValueLength) : v;
}

bool cINI::Store(const std::string& content) {
    FileStamp stamp;
    if (path_.empty() || !ReplaceFile(path_, content, &stamp, followLinks_)) return false;
    parsed_ = Parsed::From(path_, stamp, content, exactSections_);
    return true;
}

void cINI::Assign(const std::string& value) {
    if (key_.empty() || path_.empty()) {
        lastReturnCode_ = 0;
        return;
    }
    const Parsed& current = Load();
    const std::string sectionName = Fold(section_);
    std::string keyName;
    KeyForm(keyName, sectionName, key_);
    auto s = current.sections.find(sectionName);
    if (s != current.sections.end()) {
        auto k = s->second.byName.find(keyName);
        if (k != s->second.byName.end() && current.lines[k->second].value == value) {
            lastReturnCode_ = 1;  // already stored as asked
            return;
        }
    }

    Parsed next = current;
    auto& lines = next.lines;
    const std::string encValue = Encode(Kind::Value, value);
    if (s != current.sections.end()) {
        auto k = s->second.byName.find(keyName);
        if (k != s->second.byName.end()) {
            // Keep the key as it is spelled in the file; only the value changes.
            Line& line = lines[k->second];
            std::string_view keyPart(line.text.data(), line.equals);
            while (!keyPart.empty() && IsBlank(keyPart.back())) keyPart.remove_suffix(1);
            line.text = std::string(keyPart) + "=" + encValue;
        } else {
            Line line;
            line.text = Encode(Kind::Key, key_) + "=" + encValue;
            line.end = next.lineEnd;
            const size_t after = s->second.last;
            if (!EndsLine(lines[after].end)) lines[after].end = next.lineEnd;
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(after + 1), std::move(line));
        }
    } else {
        if (!lines.empty() && !EndsLine(lines.back().end)) lines.back().end = next.lineEnd;
        Line header;
        header.text = "[" + Encode(Kind::Section, section_) + "]";
        header.end = next.lineEnd;
        lines.push_back(std::move(header));
        Line line;
        line.text = Encode(Kind::Key, key_) + "=" + encValue;
        line.end = next.lineEnd;
        lines.push_back(std::move(line));
    }
    lastReturnCode_ = Store(next.Serialize()) ? 1 : 0;
}

void cINI::setValue(const std::string& sValue) {
    std::string clean;
    clean.reserve(sValue.size());
    for (char c : sValue)
        if (c != '\0') clean += c;
    Assign(clean);
}

void cINI::DeleteValue() { Assign(std::string()); }

void cINI::DeleteSection() {
    if (path_.empty()) {
        lastReturnCode_ = 0;
        return;
    }
    const Parsed& current = Load();
    const std::string name = Fold(section_);
    if (current.sections.find(name) == current.sections.end()) {
        lastReturnCode_ = 1;  // nothing to remove; the file stays as it is
        return;
    }
    // Every section of this name goes, so that no later duplicate takes its place.
    Parsed next = current;
    std::vector<Line> kept;
    kept.reserve(current.lines.size());
    bool dropping = false;
    for (const Line& line : current.lines) {
        if (line.type == Line::Header) dropping = Fold(line.name) == name;
        if (!dropping) kept.push_back(line);
    }
    next.lines = std::move(kept);
    lastReturnCode_ = Store(next.Serialize()) ? 1 : 0;
}

std::string cINI::INISection() {
    const Parsed& p = Load();
    FoldInto(sectionFold_, section_);
    auto s = p.sections.find(sectionFold_);
    if (s == p.sections.end()) return std::string();
    std::string out;
    for (size_t i : s->second.keys) {
        out += p.lines[i].name;
        out += '\0';
    }
    return out;
}

}  // namespace ov
