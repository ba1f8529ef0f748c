// The firewall the window tests run against: a firewall over the in-memory
// machine in a temporary program folder, on a clock that stays put, with the
// link the windows talk to it through. The window tests use it alone or
// under the windows program's main window (tests/ui/MainWindowRig.h).
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fake/FakePlatform.h"
#include "service/Firewall.h"
#include "store/Ini.h"
#include "support/Clocks.h"
#include "support/ListingText.h"
#include "support/LocalLink.h"

namespace ov::test {

// One connection of the machine: the process holding it and its ends on
// the loopback address.
struct RigConnection {
    int pid;
    std::string exe;
    uint64_t start;
    int localPort;
    int remotePort;
};

struct FirewallRig {
    QTemporaryDir folder;
    FakePlatform os;
    FixedClock clock{1'700'000'000};
    Firewall fw{folder.path().toStdString(), os, clock};
    LocalLink link{fw};

    // The rules are in place before the firewall starts, so that a test can
    // set some first.
    FirewallRig() { fw.RulesIni().setPath(Path("Firewall.dat")); }

    std::string Path(const char* name) const { return folder.path().toStdString() + "/" + name; }

    void SetRule(const std::string& path, const std::string& code) {
        cINI& rules = fw.RulesIni();
        rules.setSection("RULES");
        rules.setKey(path);
        rules.setValue(code);
    }
    // The stored rule of a program, "<none>" when it has none.
    std::string Rule(const std::string& path) {
        cINI& rules = fw.RulesIni();
        rules.setSection("RULES");
        rules.setKey(path);
        rules.setDefault("<none>");
        std::string code = rules.Value();
        rules.setDefault("");
        return code;
    }
    // Today's traffic log file.
    QString TrafficToday() {
        return QString::fromStdString(fw.Log().TrafficFolder() + "/" + fw.Log().LogFileDate() +
                                      ".txt");
    }

    // The machine's connections: its processes, the kernel's rows and the
    // listing the listing tool prints of them.
    void SetConnections(const std::vector<RigConnection>& conns) {
        std::vector<ListedConnection> listed;
        os.processes.clear();
        os.tcpRows.clear();
        for (const RigConnection& c : conns) {
            listed.push_back({"127.0.0.1", static_cast<uint16_t>(c.localPort), "127.0.0.1",
                              static_cast<uint16_t>(c.remotePort), c.pid});
            FakePlatform::Process p;
            p.exe = c.exe;
            p.startTime = c.start;
            p.threads = {c.pid};
            os.processes[c.pid] = p;
            os.AddRow("127.0.0.1", static_cast<uint16_t>(c.localPort), "127.0.0.1",
                      static_cast<uint16_t>(c.remotePort));
        }
        os.captureResult = {};
        os.captureResult.output = ListingOf(listed);
    }
    // Number of full passes so far (each captures the listing once).
    int Passes() const { return static_cast<int>(os.captures.size()); }
};

}  // namespace ov::test
