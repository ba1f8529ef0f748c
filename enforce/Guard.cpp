#include "enforce/Guard.h"

#include <algorithm>
#include <cctype>

#include "enforce/Blocker.h"
#include "store/Ini.h"
#include "store/Log.h"

namespace ov {

namespace {
std::string Lower(std::string s) {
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

void ListeningPortGuard::CheckListeningPort(const std::string& localPort,
                                            const ConnectionEntry& e) {
    const std::string& remote = e.RemoteAddress;
    // A trusted host is looked up every time, before the memory of pairs.
    if (IsTrustedHost(remote)) return;
    if (localPort.empty()) return;
    // Each (port, host) pair is examined once while it stays open, dangerous or not.
    if (!checkedPortPeers_.emplace(Lower(localPort), Lower(remote)).second) return;

    ini_.setSection("HACKERS");
    ini_.setKey(localPort);
    ini_.setDefault("-");
    const std::string description = ini_.Value();
    if (description == "-") return;

    logs_.WriteSecurityLog("Moderate", SecurityText(localPort, remote, description));
    const std::string text = AlertText(localPort, remote, description);
    // Cut at once; the window only tells the user what already happened.
    blocker_.BlockConnection(e);
    if (showAlert_) showAlert_(text, e.ProcessId);
}

void ListeningPortGuard::ForgetClosed(const std::vector<ConnectionEntry>& open) {
    if (checkedPortPeers_.empty()) return;
    std::set<std::pair<std::string, std::string>> still;
    for (const ConnectionEntry& e : open) {
        auto key = std::make_pair(Lower(e.LocalPort), Lower(e.RemoteAddress));
        if (checkedPortPeers_.count(key)) still.insert(std::move(key));
    }
    checkedPortPeers_.swap(still);
}

}  // namespace ov
