#include "service/GateFallback.h"

#include "service/ControlServer.h"
#include "service/CycleTrigger.h"
#include "store/Log.h"

namespace ov {

namespace {
// What the windows say while the gate does not run.
constexpr const char* kNoGateNotice =
    "Brána firewallu neběží, a proto firewall kontroluje nová spojení jen jednou za 100 ms a až "
    "po jejich navázání: program tak může odeslat první data dřív, než ho firewall zastaví.";
}  // namespace

void RunWithoutGate(Logs& logs, ControlServer& server, CycleTrigger& trigger,
                    const std::string& why) {
    logs.WriteSecurityLog("Warning",
                          why + "; nová spojení se kontrolují jen každých 100 ms po navázání.");
    server.SetKernelMode({});  // as when it never ran
    server.SetModeNotice(kNoGateNotice);
    trigger.SetMode(CycleTrigger::Mode::Polling);
}

}  // namespace ov
