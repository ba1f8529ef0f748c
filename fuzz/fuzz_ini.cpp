// Fuzzes the INI reader and writer: the input becomes the file; reads and
// key lists must not fail, and every write must round-trip and leave every
// other key of the file as it was.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "store/Ini.h"

namespace {

std::string TempPath() {
    static std::string path = [] {
        // A memory file system keeps the flush of every write cheap.
        char tmpl[] = "/dev/shm/ov_fuzz_ini_XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        return std::string(tmpl) + "/Firewall.dat";
    }();
    return path;
}

std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : list) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) std::abort();  // every name ends with a NUL
    return out;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Every key and its value in each of the given sections.
std::map<std::string, std::map<std::string, std::string>> Snapshot(
    ov::cINI& ini, const std::vector<std::string>& sections) {
    std::map<std::string, std::map<std::string, std::string>> snap;
    for (const auto& s : sections) {
        ini.setSection(s);
        auto& keys = snap[Lower(s)];
        for (const auto& k : Split(ini.INISection())) {
            ini.setSection(s);
            ini.setKey(k);
            ini.setDefault("\x01-absent");
            keys[Lower(k)] = ini.Value();
        }
    }
    return snap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The input: file content, then after the last 0xFF byte the section,
    // key and value to write, separated by 0xFE.
    std::string file = input, section = "RULES", key = "/usr/bin/x", value = "1";
    const size_t split = input.rfind('\xff');
    if (split != std::string::npos) {
        file = input.substr(0, split);
        std::string rest = input.substr(split + 1);
        const size_t a = rest.find('\xfe');
        const size_t b = a == std::string::npos ? a : rest.find('\xfe', a + 1);
        if (a != std::string::npos && b != std::string::npos) {
            section = rest.substr(0, a);
            key = rest.substr(a + 1, b - a - 1);
            value = rest.substr(b + 1);
        } else {
            key = rest;
        }
    }
    std::erase(key, '\0');  // the key list is split at NULs
    const std::string path = TempPath();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file;

    ov::cINI ini;
    ini.setPath(path);
    const std::vector<std::string> sections = {"RULES", "CRC32", "ALREADY", section};
    const auto before = Snapshot(ini, sections);

    ini.setSection(section);
    ini.setKey(key);
    ini.setValue(value);
    if (key.empty()) return 0;
    if (ini.LastReturnCode() == 0) std::abort();

    std::string clean;
    for (char c : value)
        if (c != '\0') clean += c;
    ov::cINI fresh;  // a new instance parses the file from scratch
    fresh.setPath(path);
    fresh.setSection(section);
    fresh.setKey(key);
    fresh.setDefault("\x01-absent");
    if (fresh.Value() != clean.substr(0, 1023)) std::abort();

    // Nothing but the written key changed.
    auto after = Snapshot(fresh, sections);
    auto expected = before;
    auto& keys = expected[Lower(section)];
    // A key the list did not know (absent or in a later duplicate section) is added.
    keys[Lower(key)] = clean.substr(0, 1023);
    for (auto& [s, k] : after) {
        for (auto& [name, v] : k) {
            if (s == Lower(section) && name == Lower(key)) continue;
            if (expected[s].count(name) == 0 || expected[s][name] != v) std::abort();
        }
    }
    for (auto& [s, k] : expected) {
        for (auto& [name, v] : k) {
            if (after[s].count(name) == 0) std::abort();
            if (s == Lower(section) && name == Lower(key) && after[s][name] != v) std::abort();
        }
    }

    // Deleting a section leaves the others.
    fresh.setSection(section);
    fresh.DeleteSection();
    fresh.setKey(key);
    if (fresh.Value() != "\x01-absent") std::abort();
    fresh.setSection(section);
    if (!fresh.INISection().empty()) std::abort();
    return 0;
}
