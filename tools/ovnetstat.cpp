// Prints the machine's TCP connections with their owning process ids, in the
// listing layout the monitor reads (see platform/linux/Listing.h).
#include <cstdio>
#include <vector>

#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/Listing.h"

int main() {
    ov::LinuxPlatform platform;
    std::vector<ov::TcpRow> rows;
    if (!platform.ReadTcpTable(rows)) {
        std::fputs("ovnetstat: the kernel's TCP table cannot be read\n", stderr);
        return 1;
    }
    const std::string text = ov::FormatListing(rows, ov::SocketOwners(rows));
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        return 1;
    }
    return 0;
}
