// The windows' side of the control socket.
#pragma once

#include <QLocalSocket>
#include <QObject>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>

#include "protocol/Messages.h"
#include "ui/FirewallLink.h"

namespace ov {
class Clock;
}

class ServiceLink final : public QObject, public FirewallLink {
    Q_OBJECT
  public:
    // socketPath: proto::ControlSocketPath() in the program.
    ServiceLink(std::string socketPath, std::string programFolder, ov::Clock& clock,
                QObject* parent = nullptr);
    ~ServiceLink() override;

    void Start() override;
    bool Connected() const override;
    // admin_ keeps the last status's value after a loss, so the connection is tested as well:
    // without one nobody counts as administrator.
    bool Administrator() const override { return connected_ && admin_; }
    std::string AdminGroup() const override { return adminGroup_; }
    void SetMainWindowVisible(bool visible) override;
    void SetLevel(ov::SecurityLevel level) override;
    void SetRefuseUnasked(bool refuse) override;
    void ForceCycle() override;
    bool RuleCommand(const std::string& path, const char* code,
                     const ov::ConnectionIdentity& conn) override;
    void SetRule(const std::string& path, const std::string& code) override;
    void RequestRules(std::function<void(const std::vector<ov::proto::RuleRow>&)> done) override;
    void Answer(const ov::ConsentRequest& request, ov::ConsentAnswer answer, bool save) override;
    void ClearLog(bool security) override;
    void Protect(int pid) override;
    void Quit() override;
    std::string ProgramFolder() const override { return programFolder_; }
    std::string LogFileDate() const override;

  private:
    void Send(const ov::proto::Request& r);
    void OnReadable();
    void OnConnected();
    void OnDisconnected();
    void Deliver(const ov::proto::Event& e);

    std::string socketPath_;
    std::string programFolder_;
    // Held by reference: the clock must outlive this object.
    ov::Clock& clock_;
    // The socket and the timer are created as children of this object, so QObject deletes them.
    QLocalSocket* socket_ = nullptr;
    QTimer* retry_ = nullptr;
    // Holds received bytes until a frame is whole; replaced on each new connection.
    ov::proto::FrameReader reader_{ov::proto::kMaxEvent};
    // Follows OnConnected and OnDisconnected rather than the socket's own state, so a loss is
    // handled once even if it is signalled twice.
    bool connected_ = false;
    // Keeps repeated failed attempts from reporting the same absence again; cleared when a
    // connection succeeds.
    bool toldAway_ = false;
    bool admin_ = false;                        // as the last status said
    std::string adminGroup_ = ov::kAdminGroup;  // as the service last named it  // the windows were
                                                // told the service is away
    bool mainVisible_ = false;
    // Holds each pid once, in the order of the calls.
    std::vector<int> protect_;  // sent again on every new connection
    // Callers waiting for a rule list, oldest first. The order must match that of the requests
    // sent, since replies are paired by position.
    std::deque<std::function<void(const std::vector<ov::proto::RuleRow>&)>> rulesWaiting_;
};
