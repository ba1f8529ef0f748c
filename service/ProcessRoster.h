// What runs on the machine, for the sweep: each process by its pid, start
// time and program file. A socket reaches another program only when a
// process starts (a child inherits its parent's descriptors), when a process
// runs another program (an exec keeps them), or when a running program is
// handed a descriptor by another (over a unix socket). The sweep's listing
// is needed for the first two only when the roster has a process it did not
// have at the last listing; the third is seen at the next listing for
// another reason (a rule or the level changed, a window shows the list, a
// process started).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "platform/Platform.h"

namespace ov {

class ProcessRoster {
  public:
    explicit ProcessRoster(Platform& os) : os_(os) {}

    // Takes the roster now, and says whether it holds a process (a pid, or
    // the same pid started again or running another program) that the last
    // one taken did not. The first call, and one after a failed one, say so.
    bool Changed();

  private:
    struct Entry {
        int pid = 0;
        uint64_t startTime = 0;
        std::string exe;
        bool operator<(const Entry& o) const {
            return std::tie(pid, startTime, exe) < std::tie(o.pid, o.startTime, o.exe);
        }
    };
    Platform& os_;
    std::vector<Entry> last_;  // sorted
    bool taken_ = false;
};

}  // namespace ov
