// Data shared by the monitor, the enforcement and the windows.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/Log.h"
#include "store/RuleStore.h"

namespace ov {

// One parsed connection of the listing and the program that owns it.
struct ConnectionEntry {
    std::string ExePath;    // program file of the owner; empty while unresolved
    int32_t ProcessId = 0;  // owning process; never 0 in a stored entry
    std::string LocalPort;  // texts exactly as the listing printed them
    std::string RemotePort;
    std::string RemoteAddress;
    // Kept beside the listing's fields so that a connection can be named
    // again later (cut, kill) without trusting its position in a table.
    std::string LocalAddress;
    uint64_t StartTime = 0;  // start time of ProcessId when the path was resolved

    bool operator==(const ConnectionEntry&) const = default;
};

// A connection named by its endpoints and owner, valid across cycles.
struct ConnectionIdentity {
    std::string LocalAddress;
    std::string LocalPort;
    std::string RemoteAddress;
    std::string RemotePort;
    int32_t ProcessId = 0;
    uint64_t StartTime = 0;

    static ConnectionIdentity Of(const ConnectionEntry& e) {
        return {e.LocalAddress, e.LocalPort, e.RemoteAddress,
                e.RemotePort,   e.ProcessId, e.StartTime};
    }
    bool operator==(const ConnectionIdentity&) const = default;
};

// The entry of a connection named by its identity, its program being `path`
// (the inverse of ConnectionIdentity::Of).
inline ConnectionEntry EntryOf(const ConnectionIdentity& c, std::string path) {
    ConnectionEntry e;
    e.ExePath = std::move(path);
    e.ProcessId = c.ProcessId;
    e.StartTime = c.StartTime;
    e.LocalAddress = c.LocalAddress;
    e.LocalPort = c.LocalPort;
    e.RemoteAddress = c.RemoteAddress;
    e.RemotePort = c.RemotePort;
    return e;
}

// The ALREADY key of a connection.
inline std::string AlreadyKey(const ConnectionEntry& e) {
    return AlreadyKey(e.LocalPort, e.RemotePort, e.RemoteAddress, e.ExePath);
}

enum class SecurityLevel { Normal, BlockAll, AllowAll };

// How a question window was closed: "Ano", "Ne", or its close box.
enum class ConsentAnswer { Yes, No, Closed };

struct Counters {
    int32_t IncomingCount = 0;
    int32_t OutgoingCount = 0;
    int32_t BlockedCount = 0;
    int32_t PreviousIncomingCount = 0;
    int32_t PreviousOutgoingCount = 0;
    int32_t PreviousBlockedCount = 0;
};

// The fields of a log line about a connection.
inline LogFields FieldsOf(const ConnectionEntry& e, const char* direction) {
    LogFields f;
    f.path = e.ExePath;
    f.remoteAddress = e.RemoteAddress;
    f.remotePort = e.RemotePort;
    f.localPort = e.LocalPort;
    f.direction = direction;
    f.pid = e.ProcessId;
    return f;
}

}  // namespace ov
