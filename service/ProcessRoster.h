// What runs on the machine, for the sweep: each process by its pid, start
// time, program file and whether it sees the service's mounts (what names
// its program for the rules). A socket reaches another program only when a
// process starts (a child inherits its parent's descriptors), when a process
// runs another program (an exec keeps them, as a change of mounts changes
// what its path names), or when a running program is handed a descriptor by
// another (over a unix socket, or taken with pidfd_getfd). The sweep's
// listing is needed for the first two only when the roster has a process it
// did not have at the last look; the third is seen at the next listing for
// another reason (a rule or the level changed, a window shows the list, a
// process started). A process whose program cannot be read (a kernel
// thread, one exiting) holds no socket of a program and is left out.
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
    // The last look counts for nothing (the listing it was taken for did
    // not see everything): the next call says changed.
    void Forget() { taken_ = false; }

  private:
    struct Entry {
        int pid = 0;
        uint64_t startTime = 0;
        std::string exe;
        bool sameMounts = true;
        bool operator<(const Entry& o) const {
            return std::tie(pid, startTime, exe, sameMounts) <
                   std::tie(o.pid, o.startTime, o.exe, o.sameMounts);
        }
    };
    Platform& os_;
    std::vector<Entry> last_;  // sorted
    bool taken_ = false;
};

}  // namespace ov
