// The service without its gate, because it could not start or because one
// of its queues can no longer be read: the security log and the windows say
// so, and the connections are looked at every 100 ms instead, once open.
#pragma once

#include <string>

namespace ov {

class Logs;
class ControlServer;
class CycleTrigger;

// `why` opens the security log's line ("Bránu firewallu nelze spustit (…)").
void RunWithoutGate(Logs& logs, ControlServer& server, CycleTrigger& trigger,
                    const std::string& why);

}  // namespace ov
