/*
 * Collects the service's settings from OV_FW_ environment variables over the defaults of
 * ServiceConfig. An unusable value does not stop the reading: it sets the error text, and a later
 * one overwrites an earlier one, so the caller sees the last problem only. The caller has to look
 * at the error before using the rest, because a refused path may still stand in its field.
 */
#include "service/ServiceConfig.h"

#include <grp.h>

#include <cstdlib>
#include <string>
#include <string_view>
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
        // Text after the number is refused, as in "100x". The upper bound leaves out 0xffffffff,
        // which as a gid_t is -1, the value system calls take for "no group". A number too long
        // for strtoll comes back as its largest value and fails the bound too.
        if (*end != '\0' || v < 0 || v > 0xfffffffeLL) {
            c.error = "OV_FW_ADMIN_GID musí být číslo skupiny";
        } else {
            c.adminGid = v;
            group gr{};
            group* found = nullptr;
            std::vector<char> buf(16384);
            // gr_name points into buf, so the name is copied into the string before buf goes out
            // of scope.
            if (::getgrgid_r(static_cast<gid_t>(v), &gr, buf.data(), buf.size(), &found) == 0 &&
                found != nullptr && found->gr_name != nullptr)
                c.adminGroupName = found->gr_name;
            else
                c.adminGroupName = std::to_string(v);
        }
    } else {
        // When the default group is not found, adminGid keeps its -1 and root alone administers.
        group gr{};
        group* found = nullptr;
        std::vector<char> buf(16384);
        if (::getgrnam_r(kAdminGroup, &gr, buf.data(), buf.size(), &found) == 0 && found)
            c.adminGid = found->gr_gid;
    }
    if (const char* q = std::getenv("OV_FW_QUEUE_LENGTH"); q != nullptr && *q != '\0') {
        char* end = nullptr;
        const long long v = std::strtoll(q, &end, 10);
        // 16 and 65536 themselves are accepted; "4k" is refused because the parsing stops at the
        // k.
        if (*end != '\0' || v < 16 || v > 65536) {
            c.error = "OV_FW_QUEUE_LENGTH musí být číslo od 16 do 65536";
        } else {
            c.queueLength = static_cast<uint32_t>(v);
        }
    }
    if (const char* f = std::getenv("OV_FW_FASTPATH"); f != nullptr && *f != '\0') {
        if (std::string_view(f) == "0")
            c.fastPath = false;
        else if (std::string_view(f) != "1")
            c.error = "OV_FW_FASTPATH musí být 0 nebo 1";
    }
    if (const char* g = std::getenv("OV_FW_CGROUP"); g != nullptr && *g != '\0') {
        if (g[0] != '/')
            c.error = "OV_FW_CGROUP musí být úplná cesta";
        else
            c.cgroup = g;
    }
    return c;
}

}  // namespace ov
