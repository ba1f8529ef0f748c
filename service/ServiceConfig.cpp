#include "service/ServiceConfig.h"

#include <grp.h>

#include <cstdlib>
#include <vector>

#include "protocol/Messages.h"
#include "store/SiteRules.h"

namespace ov {

ServiceConfig ReadServiceConfig() {
    ServiceConfig c;
    c.socketPath = proto::ControlSocketPath();
    c.defaultSocket = c.socketPath == proto::kDefaultSocket;
    if (c.socketPath[0] != '/') c.error = "OV_FW_SOCKET musí být úplná cesta";
    c.siteFolder = kDefaultSiteFolder;
    if (const char* s = std::getenv("OV_FW_SITE_DIR"); s != nullptr && *s != '\0') {
        c.siteFolder = s;
        if (s[0] != '/') c.error = "OV_FW_SITE_DIR musí být úplná cesta";
    }
    if (const char* g = std::getenv("OV_FW_ADMIN_GID"); g != nullptr && *g != '\0') {
        char* end = nullptr;
        const long long v = std::strtoll(g, &end, 10);
        if (*end != '\0' || v < 0 || v > 0xfffffffeLL) {
            c.error = "OV_FW_ADMIN_GID musí být číslo skupiny";
        } else {
            c.adminGid = v;
        }
    } else {
        group gr{};
        group* found = nullptr;
        std::vector<char> buf(16384);
        if (::getgrnam_r(kAdminGroup, &gr, buf.data(), buf.size(), &found) == 0 && found)
            c.adminGid = found->gr_gid;
    }
    return c;
}

}  // namespace ov
