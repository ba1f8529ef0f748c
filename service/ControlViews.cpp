// What the control server shows a window of a user who does not administer
// the firewall beyond his own programs' list and questions: the rules he may
// see, and the warnings about his own programs.
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <vector>

#include "service/ControlServer.h"
#include "service/Firewall.h"
#include "service/ReachableBy.h"

namespace ov {

namespace {

// The peer's groups when it connected: its primary group and the others.
std::vector<uint32_t> PeerGroups(int fd) {
    std::vector<uint32_t> out;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred)
        out.push_back(cred.gid);
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            out.insert(out.end(), groups.begin(), groups.end());
            break;
        }
        if (errno != ERANGE) break;
        groups.resize(len / sizeof(gid_t) + 16);
    }
    return out;
}

}  // namespace

void ControlServer::SendRulesView(Peer& p) {
    // A rule names a program anywhere on the machine, another user's private
    // folders included: shown only where this user could list it himself.
    ReachableBy user(p.uid, PeerGroups(p.fd),
                     options_.folderStat ? options_.folderStat : FolderStat(LocalFolderStat));
    proto::Rules rows;
    for (auto& info : fw_.RuleList()) {
        if (!user.Listed(info.path)) continue;
        rows.rows.push_back(
            proto::RuleRow{info.path, info.code, info.name, info.version, info.site});
    }
    Send(p, rows);
}

void ControlServer::ShowPortWarning(const std::string& text, std::optional<uint32_t> uid) {
    // Administrators see every warning; a user the warnings about his own
    // programs, never another user's.
    for (Peer& p : peers_) {
        if (p.admin || (uid && *uid == p.uid)) Send(p, proto::Warning{text});
    }
}

}  // namespace ov
