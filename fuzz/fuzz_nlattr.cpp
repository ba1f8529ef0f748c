// Fuzzes the netlink text and messages the gate reads by hand: the kernel's
// sock_diag answers (lookups, table dumps, acknowledgements) and socket
// destroy notices, its queue table, the rule counters and /proc stat lines. The first byte picks
// the reader; any input must read without a fault, and an answer must come only with its fields.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/KernelRules.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/NfQueue.h"
#include "platform/linux/OwnerCache.h"
#include "platform/linux/SockDiag.h"
#include "platform/linux/SockLookup.h"
#include "platform/linux/SocketEvents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t which = data[0] % 4;
    ++data;
    --size;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(copy.get(), data, size);
    const std::string text(reinterpret_cast<const char*>(copy.get()), size);
    switch (which) {
        case 0: {
            for (uint32_t seq : {0u, 7u}) {
                ov::SocketIdentity id;
                int error = 0;
                const ov::DiagAnswer a = ov::ParseDiagAnswer(copy.get(), size, seq, id, &error);
                if (a != ov::DiagAnswer::Found && id.inode != 0) std::abort();
            }
            // Each row of a dump takes a header and an inet_diag message at least.
            std::vector<ov::TcpRow> rows;
            const int dump = ov::ParseTcpDump(copy.get(), size, 7, SOCK_DIAG_BY_FAMILY, rows);
            if (dump < ov::kDumpMalformed ||
                rows.size() * (NLMSG_HDRLEN + sizeof(inet_diag_msg)) > size)
                std::abort();
            int ackError = -1;
            if (!ov::ParseAck(copy.get(), size, 7, ackError) && ackError != -1) std::abort();
            // Each notice takes a header and an inet_diag message at least.
            if (ov::CountDestroyNotices(copy.get(), size) * (NLMSG_HDRLEN + sizeof(inet_diag_msg)) >
                size)
                std::abort();
            break;
        }
        case 1:
            for (uint16_t q : {0, 7, 65535}) (void)ov::ParseQueueStats(text, q);
            break;
        case 2:
            (void)ov::ParseQueueRulePackets(text, ov::RulesMode::Nftables);
            (void)ov::ParseQueueRulePackets(text, ov::RulesMode::Xtables);
            break;
        default:
            (void)ov::StatStartTime(text);
            break;
    }
    return 0;
}
