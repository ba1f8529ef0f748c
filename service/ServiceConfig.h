// Where the control socket is and who administers the firewall, from the
// environment of the service (and, for the socket, of the windows).
#pragma once

#include <cstdint>
#include <string>

namespace ov {

inline constexpr const char* kAdminGroup = "orvanta";
// The netfilter queue the service's kernel rules feed.
inline constexpr uint16_t kGateQueue = 7310;
// The netfilter log group that gets the copies of DNS answers.
inline constexpr uint16_t kAnswerLogGroup = 7311;
// The socket mark of trusted programs' sockets: the queue rules let it through.
inline constexpr uint32_t kTrustMark = 0x4f560002;
// The socket mark of trusted programs' listeners: the base, with a generation
// in the low bits of kListenerGenerations (see FastPathFeeder), counted on
// across restarts of the service until the machine stops.
inline constexpr uint32_t kListenerMarkBase = 0x4f570000;
inline constexpr uint32_t kListenerGenerations = 0xffff;

struct ServiceConfig {
    std::string socketPath;
    bool defaultSocket = true;
    int64_t adminGid = -1;  // -1: root alone administers
    // The administrators' group as the refusals name it: its name, or its
    // number when it has none.
    std::string adminGroupName = kAdminGroup;
    // Packets the gate's queue keeps waiting, held ones included.
    uint32_t queueLength = 4096;
    // The kernel's fast path (socket hooks): on unless OV_FW_FASTPATH=0; its
    // cgroup v2 folder from OV_FW_CGROUP (absolute; tests), else the root.
    bool fastPath = true;
    std::string cgroup;
    std::string siteFolder;  // the site's rules (store/SiteRules.h)
    std::string error;       // a setting that cannot be used
};

// OV_FW_SOCKET names another socket path (absolute); OV_FW_ADMIN_GID a
// numeric administrators' group instead of the group "orvanta";
// OV_FW_QUEUE_LENGTH another length of the gate's queue (16 to 65536; tests
// use a short one to fill it).
// OV_FW_FASTPATH=0 keeps the kernel's fast path off, OV_FW_CGROUP names the
// cgroup it attaches to.
// OV_FW_SITE_DIR another folder of the site's rules (absolute).
ServiceConfig ReadServiceConfig();

}  // namespace ov
