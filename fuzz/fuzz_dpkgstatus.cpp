// Fuzzes the dpkg status reader: every package it gives has a name and says it
// is installed, and writing the packages out again as a status file reads
// back as the same packages.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/names/DpkgStatus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::vector<ov::DpkgPackage> packages = ov::ParseDpkgStatus(input);
    std::string again;
    for (const auto& p : packages) {
        if (p.name.empty()) std::abort();
        for (const std::string* v : {&p.name, &p.version, &p.architecture})
            if (v->find('\n') != std::string::npos) std::abort();
        again += "Package: " + p.name + "\nStatus: install ok installed\nVersion: " + p.version +
                 "\nArchitecture: " + p.architecture + "\n\n";
    }
    const std::vector<ov::DpkgPackage> back = ov::ParseDpkgStatus(again);
    if (back.size() != packages.size()) std::abort();
    for (size_t i = 0; i < back.size(); ++i)
        if (back[i].name != packages[i].name || back[i].version != packages[i].version ||
            back[i].architecture != packages[i].architecture)
            std::abort();
    return 0;
}
