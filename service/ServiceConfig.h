// Where the control socket is and who administers the firewall, from the
// environment of the service (and, for the socket, of the windows).
#pragma once

#include <cstdint>
#include <string>

namespace ov {

inline constexpr const char* kAdminGroup = "orvanta";
// The netfilter queue the service's kernel rules feed.
inline constexpr uint16_t kGateQueue = 7310;
// The socket mark of trusted programs' sockets: the queue rules let it through.
inline constexpr uint32_t kTrustMark = 0x4f560002;

struct ServiceConfig {
    std::string socketPath;
    bool defaultSocket = true;
    int64_t adminGid = -1;  // -1: root alone administers
    // The kernel's fast path (socket hooks): on unless OV_FW_FASTPATH=0; its
    // cgroup v2 folder from OV_FW_CGROUP (absolute; tests), else the root.
    bool fastPath = true;
    std::string cgroup;
    std::string error;  // a setting that cannot be used
};

// OV_FW_SOCKET names another socket path (absolute); OV_FW_ADMIN_GID a
// numeric administrators' group instead of the group "orvanta";
// OV_FW_FASTPATH=0 keeps the kernel's fast path off, OV_FW_CGROUP names the
// cgroup it attaches to.
ServiceConfig ReadServiceConfig();

}  // namespace ov
