// Where the control socket is and who administers the firewall, from the
// environment of the service (and, for the socket, of the windows).
#pragma once

#include <cstdint>
#include <string>

namespace ov {

inline constexpr const char* kAdminGroup = "orvanta";
// The netfilter queue the service's kernel rules feed.
inline constexpr uint16_t kGateQueue = 7310;

struct ServiceConfig {
    std::string socketPath;
    bool defaultSocket = true;
    int64_t adminGid = -1;   // -1: root alone administers
    std::string siteFolder;  // the site's rules (store/SiteRules.h)
    std::string error;       // a setting that cannot be used
};

// OV_FW_SOCKET names another socket path (absolute); OV_FW_ADMIN_GID a
// numeric administrators' group instead of the group "orvanta";
// OV_FW_SITE_DIR another folder of the site's rules (absolute).
ServiceConfig ReadServiceConfig();

}  // namespace ov
