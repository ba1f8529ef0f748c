/*
 * Watches connections accepted on local ports that the ini lists as dangerous: the first sight of
 * a port and host pair is logged, the connection blocked and the alert sink called. Both
 * CheckListeningPort overloads go through Examine, which skips trusted hosts and pairs already in
 * checkedPortPeers_. The Forget methods tell that memory which connections have ended, and
 * MarkOpen and MarkClosed keep it in step with closedOrder_, the queue of dangerous pairs now
 * closed. Lookups share one ini cursor, so each sets its section, key and default before reading.
 */
#include "enforce/Guard.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "enforce/Blocker.h"
#include "store/Ini.h"
#include "store/Log.h"

namespace ov {

namespace {
std::string Lower(std::string s) {
    // Through unsigned char, since tolower is undefined for a negative char such as a UTF-8 byte.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}
}  // namespace

ListeningPortGuard::ListeningPortGuard(cINI& guardIni, Logs& logs, Blocker& blocker)
    : ini_(guardIni), logs_(logs), blocker_(blocker) {}

void ListeningPortGuard::SetAlertSink(AlertSink showAlert) { showAlert_ = std::move(showAlert); }

bool ListeningPortGuard::IsTrustedHost(const std::string& address) {
    ini_.setSection("NETWORKING");
    ini_.setKey(address);
    ini_.setDefault("-");
    return ini_.Value() == "TRUSTED";
}

std::set<uint16_t> ListeningPortGuard::GuardedPorts(cINI& guardIni) {
    std::set<uint16_t> ports;
    guardIni.setSection("HACKERS");
    const std::string keys = guardIni.INISection();
    for (std::size_t at = 0; at < keys.size();) {
        // Keys are separated by NUL, and the last may lack one: for "21", NUL, "80" the first pass
        // ends at 2 and goes on from 3, the second finds no NUL and takes the rest.
        const std::size_t end = keys.find('\0', at);
        const std::string key = keys.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? keys.size() : end + 1;
        unsigned port = 0;
        const auto r = std::from_chars(key.data(), key.data() + key.size(), port);
        // The whole key must be a number from 1 to 65535: "80x", "0", "70000" and an empty key are
        // passed over.
        if (r.ec == std::errc() && r.ptr == key.data() + key.size() && port > 0 && port <= 65535)
            ports.insert(static_cast<uint16_t>(port));
    }
    return ports;
}

std::string ListeningPortGuard::SecurityText(const std::string& localPort,
                                             const std::string& remote,
                                             const std::string& description) {
    return "Nebezpečí na portu " + localPort + ", který dovolil spojení z " + remote +
           ". Tento port je " + description;
}

std::string ListeningPortGuard::AlertText(const std::string& localPort, const std::string& remote,
                                          const std::string& description) {
    return "Port " + localPort + " přijal spojení z " + remote + ". Tento port je " + description +
           ". Hackeři mohou přes tento port ovládnout váš počítač. Pokud chcete tuto NEBEZPEČNOU "
           "aktivitu povolit, klikněte na OK. Pokud ne, stiskněte BLOKOVAT SPOJENÍ.";
}

std::optional<std::string> ListeningPortGuard::Examine(const std::string& localPort,
                                                       const std::string& remote) {
    // A trusted host is looked up every time, before the memory of pairs.
    if (IsTrustedHost(remote)) return std::nullopt;
    // Before the pair is stored, so an empty port leaves no trace in the memory.
    if (localPort.empty()) return std::nullopt;
    // Each (port, host) pair is examined once while it is remembered,
    // dangerous or not. A connection of it is open again now.
    const auto [it, added] =
        checkedPortPeers_.try_emplace({Lower(localPort), Lower(remote)}, Examined{});
    if (!added) {
        MarkOpen(it->second);
        return std::nullopt;
    }

    ini_.setSection("HACKERS");
    ini_.setKey(localPort);
    ini_.setDefault("-");
    const std::string description = ini_.Value();
    // The pair stays remembered with dangerous unset, which spares further lookups until it
    // closes.
    if (description == "-") return std::nullopt;
    it->second.dangerous = true;

    logs_.WriteSecurityLog("Moderate", SecurityText(localPort, remote, description));
    return AlertText(localPort, remote, description);
}

// localPort must match e.LocalPort but for case: ForgetClosed builds its keys from the entry, and
// would otherwise take the pair for closed.
void ListeningPortGuard::CheckListeningPort(const std::string& localPort,
                                            const ConnectionEntry& e) {
    const std::optional<std::string> text = Examine(localPort, e.RemoteAddress);
    if (!text) return;
    // Cut at once; the window only tells the user what already happened.
    blocker_.BlockConnection(e);
    if (showAlert_) showAlert_(*text, e.ProcessId);
}

void ListeningPortGuard::CheckListeningPort(const Connection& c) {
    // The port and the host as the log line and the window name them.
    const ConnectionEntry e = EntryOf(c);
    const std::optional<std::string> text = Examine(e.LocalPort, e.RemoteAddress);
    if (!text) return;
    blocker_.BlockConnection(c);
    if (showAlert_) showAlert_(*text, e.ProcessId);
}

void ListeningPortGuard::MarkOpen(Examined& examined) {
    if (!examined.closed) return;
    // Off the queue, so that an open pair can't be evicted as the oldest close.
    closedOrder_.erase(*examined.closed);
    examined.closed.reset();
}

void ListeningPortGuard::MarkClosed(const Pair& pair) {
    const auto it = checkedPortPeers_.find(pair);
    // A pair closed twice keeps its first place in the queue.
    if (it == checkedPortPeers_.end() || it->second.closed) return;
    // A harmless pair is dropped at once and examined afresh next time; a dangerous one is kept,
    // so that reconnecting soon raises no second alert.
    if (!it->second.dangerous) {
        checkedPortPeers_.erase(it);
        return;
    }
    it->second.closed = closedOrder_.insert(closedOrder_.end(), pair);
    // The oldest close goes first.
    if (closedOrder_.size() > kClosedPairsKept) {
        // The map entry goes first, as its key is read from the queue's front. With room for two,
        // closing A, B and then C forgets A.
        checkedPortPeers_.erase(closedOrder_.front());
        closedOrder_.pop_front();
    }
}

// Takes the full list of open connections: a remembered pair missing from it counts as closed, so
// an empty list closes them all.
void ListeningPortGuard::ForgetClosed(const std::vector<ConnectionEntry>& open) {
    if (checkedPortPeers_.empty()) return;
    std::set<Pair> listed;
    for (const ConnectionEntry& e : open) {
        Pair key{Lower(e.LocalPort), Lower(e.RemoteAddress)};
        if (checkedPortPeers_.count(key)) listed.insert(std::move(key));
    }
    // Gathered first, because MarkClosed erases from the map this loop walks.
    std::vector<Pair> closed;
    for (auto& [pair, examined] : checkedPortPeers_) {
        if (listed.count(pair))
            MarkOpen(examined);
        else if (!examined.closed)
            closed.push_back(pair);
    }
    for (const Pair& pair : closed) MarkClosed(pair);
}

void ListeningPortGuard::ForgetConnection(const Connection& c) {
    if (checkedPortPeers_.empty()) return;
    const ConnectionEntry e = EntryOf(c);
    // One ended connection closes the whole pair; if another is still open, the next full list
    // marks a dangerous pair open again.
    MarkClosed({Lower(e.LocalPort), Lower(e.RemoteAddress)});
}

void ListeningPortGuard::ForgetClosed(const std::vector<Connection>& open) {
    if (checkedPortPeers_.empty()) return;
    std::vector<ConnectionEntry> entries;
    entries.reserve(open.size());
    // EntryOf gives the same port and host text that CheckListeningPort stored, so the keys match.
    for (const Connection& c : open) entries.push_back(EntryOf(c));
    ForgetClosed(entries);
}

}  // namespace ov
