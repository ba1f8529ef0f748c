// How the list and the questions name a program.
#pragma once

#include <string>

#include "store/FileInfoCache.h"

namespace ov {

struct ProgramLabel {
    std::string name;
    std::string version;
    bool interpreter = false;  // the program runs scripts: its rule covers all of them
};

class ProgramNamer {
  public:
    virtual ~ProgramNamer() = default;
    // The program of `exePath`, run by process `pid`.
    virtual ProgramLabel Describe(const std::string& exePath, int pid) = 0;
};

// From the version resources of the file alone.
class ResourceNamer final : public ProgramNamer {
  public:
    explicit ResourceNamer(FileInfoCache& cache) : cache_(cache) {}
    ProgramLabel Describe(const std::string& exePath, int) override {
        return {cache_.Description(exePath), cache_.Version(exePath), false};
    }

  private:
    FileInfoCache& cache_;
};

}  // namespace ov
