// The rule store Firewall.dat.
#include "store/RuleStore.h"

#include <sys/stat.h>

#include "store/Ini.h"

namespace ov {

// Ports are digits and addresses never hold "|"; the path, which may hold
// anything, comes last, so no two connections share a key.
std::string AlreadyKey(const ConnectionEntry& e) {
    std::string key;
    key.reserve(e.LocalPort.size() + e.RemotePort.size() + e.RemoteAddress.size() +
                e.ExePath.size() + 3);
    key += e.LocalPort;
    key += '|';
    key += e.RemotePort;
    key += '|';
    key += e.RemoteAddress;
    key += '|';
    key += e.ExePath;
    return key;
}

std::string FileDateStamp(std::time_t mtime) {
    std::tm tm{};
    if (!::localtime_r(&mtime, &tm)) return std::string();
    char buf[256];
    std::string stamp(buf, std::strftime(buf, sizeof buf, "%x", &tm));
    if (tm.tm_hour != 0 || tm.tm_min != 0 || tm.tm_sec != 0) {
        stamp += ' ';
        stamp.append(buf, std::strftime(buf, sizeof buf, "%X", &tm));
    }
    return stamp;
}

void RecordFileDate(cINI& rulesIni, const std::string& path) {
    if (path.empty()) return;
    rulesIni.setSection("CRC32");
    rulesIni.setKey(path);
    rulesIni.setDefault("-");
    if (rulesIni.Value() != "-") return;  // the first stamp stays as it was written
    struct stat st {};
    // Without a modification time nothing is stored, so the next call tries again.
    if (::stat(path.c_str(), &st) != 0) return;
    const std::string stamp = FileDateStamp(st.st_mtime);
    if (stamp.empty()) return;
    rulesIni.setSection("CRC32");
    rulesIni.setKey(path);
    rulesIni.setValue(stamp);
}

}  // namespace ov
