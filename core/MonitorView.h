// What the monitor needs from the windows and the event loop. The program
// implements these with Qt; tests implement them with fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Types.h"
#include "store/RuleStore.h"

namespace ov {

// One row of the main window's program list, as the list refresh builds it.
struct ListItem {
    std::string Name;  // description, or "(No Application Name)"
    std::string Version;
    std::string Path;
    // The host name of the connection's remote address, as the program
    // looked it up; empty when not known. Presentation-form DNS text.
    std::string RemoteName;
    int32_t Tag = 0;  // index in Connections
    // The program's rule; the windows pick the row's picture for it.
    ProgramRule Rule = ProgramRule::Unknown;
    bool Site = false;  // the site sets the program's rule: the user cannot change it
    ConnectionIdentity Conn;
};

// A question about one connection of an unknown program.
struct ConsentRequest {
    uint64_t Id = 0;          // names the question between the service and a window
    uint32_t Uid = 0;         // user of the process asked about
    std::string Text;         // the question the window shows
    std::string Path;         // the program's path, carried whole
    ConnectionIdentity Conn;  // the connection "Ne" cuts, and the process to thaw
    int32_t Index = 0;        // position in Connections when the question was put
    bool Incoming = false;
};

// Who may answer a question about a process of some user.
enum class Answerer {
    Nobody,         // no window that may answer: nobody is asked or frozen
    Administrator,  // an administrator's window, not the process's own user: asked, not frozen
    Owner,          // a window of the process's own user: frozen while asked
};

class MonitorView {
  public:
    virtual ~MonitorView() = default;
    virtual Answerer WhoAnswers(uint32_t uid) {
        (void)uid;
        return Answerer::Owner;
    }
    virtual SecurityLevel Level() = 0;
    virtual bool MainWindowVisible() = 0;
    // The tray picture 1..10: how the counters moved in the last pass.
    virtual void SetTrayImage(int image) = 0;
    virtual void RefreshList(const std::vector<ListItem>& items, const Counters& counters) = 0;
    // A pass ended: the windows show the resting tray picture (10) when
    // five seconds go by without another.
    virtual void StartIdleTimer() = 0;
    // Opens a modeless, topmost question window. False when it could not be shown.
    virtual bool ShowConsentPrompt(const ConsentRequest& request) = 0;
    // Takes a question off the screen that was decided without its window
    // (its time ran out, or an administrator answered for every user): an
    // answer through it later counts for nothing.
    virtual void CloseConsentPrompt(uint64_t id) { (void)id; }
    // Opens a modeless, topmost warning window with the guard's text.
    virtual void ShowServiceAlert(const std::string& text) = 0;
    // The same about a connection of a process of user `uid` (nullopt when
    // not known): a view that tells users apart shows it to that user too.
    virtual void ShowPortWarning(const std::string& text, std::optional<uint32_t> uid) {
        (void)uid;
        ShowServiceAlert(text);
    }
};

class EventLoop {
  public:
    virtual ~EventLoop() = default;
    // Lets every pending window message and timer run once.
    virtual void Yield() = 0;
};

}  // namespace ov
