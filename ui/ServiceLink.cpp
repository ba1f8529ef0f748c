/*
 * Carries the windows' side of the conversation with the service over a local socket: calls become
 * request frames, and frames that arrive are decoded and handed to events_. Start opens the
 * connection, and a timer renews it after a loss. Data then flows from OnReadable through reader_
 * to Deliver, which calls the matching handler. Send drops requests while connected_ is false, so
 * what must outlive a connection, protect_ and mainVisible_, is kept here and sent again by
 * OnConnected. Rule lists are matched to their callers by order alone, through the queue
 * rulesWaiting_.
 */
#include "ui/ServiceLink.h"

#include <type_traits>
#include <variant>

#include "store/Clock.h"
#include "store/Log.h"

ServiceLink::ServiceLink(std::string socketPath, std::string programFolder, ov::Clock& clock,
                         QObject* parent)
    : QObject(parent),
      socketPath_(std::move(socketPath)),
      programFolder_(std::move(programFolder)),
      clock_(clock) {
    socket_ = new QLocalSocket(this);
    retry_ = new QTimer(this);
    retry_->setInterval(1000);
    // The timer goes on ticking while connected. The state test makes such a tick do nothing, and
    // it also leaves an attempt that is still under way alone.
    connect(retry_, &QTimer::timeout, this, [this] {
        if (socket_->state() == QLocalSocket::UnconnectedState)
            socket_->connectToServer(QString::fromStdString(socketPath_));
    });
    connect(socket_, &QLocalSocket::connected, this, &ServiceLink::OnConnected);
    connect(socket_, &QLocalSocket::disconnected, this, &ServiceLink::OnDisconnected);
    connect(socket_, &QLocalSocket::readyRead, this, &ServiceLink::OnReadable);
    // Two cases meet here. On a live connection an error counts as a loss only once the socket is
    // unconnected; the disconnected signal may report the same loss, which OnDisconnected
    // tolerates. Without a connection each failed attempt ends here, about one a second, and
    // toldAway_ lets just the first reach the windows.
    connect(socket_, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError) {
        if (connected_) {
            if (socket_->state() == QLocalSocket::UnconnectedState) OnDisconnected();
        } else if (!toldAway_) {
            // Not there from the start: the windows say so at once.
            toldAway_ = true;
            if (events_) events_->OnConnection(false);
        }
    });
}

ServiceLink::~ServiceLink() = default;

void ServiceLink::Start() {
    // The first tick comes only after a full second, hence the immediate attempt below.
    retry_->start();
    socket_->connectToServer(QString::fromStdString(socketPath_));
}

bool ServiceLink::Connected() const { return connected_; }

void ServiceLink::OnConnected() {
    // Set before anything else, because Send drops requests while this is false.
    connected_ = true;
    toldAway_ = false;
    // A new reader keeps half a frame of the previous connection from being joined to the first
    // bytes of this one.
    reader_ = ov::proto::FrameReader(ov::proto::kMaxEvent);
    if (events_) events_->OnConnection(true);
    // The service on this connection has heard none of this yet, including what was set while it
    // was away.
    for (int pid : protect_) Send(ov::proto::Protect{pid});
    Send(ov::proto::MainWindowShown{mainVisible_});
}

void ServiceLink::OnDisconnected() {
    // Both the disconnected signal and the error handler can report one loss; the second call ends
    // here.
    if (!connected_) return;
    connected_ = false;
    toldAway_ = true;
    // Questions of the lost connection count as closed on the other side.
    while (!rulesWaiting_.empty()) {
        // Taken off the queue before it runs, so a callback may call RequestRules again.
        // connected_ is already false, so that call answers at once with an empty list and adds
        // nothing to this loop.
        auto done = std::move(rulesWaiting_.front());
        rulesWaiting_.pop_front();
        done({});
    }
    if (events_) events_->OnConnection(false);
}

// A request made while disconnected is dropped without notice. Callers that have to tell the user
// or run a callback test connected_ themselves first.
void ServiceLink::Send(const ov::proto::Request& r) {
    if (!connected_) return;
    const std::string frame = ov::proto::EncodeRequest(r);
    socket_->write(frame.data(), static_cast<qint64>(frame.size()));
    socket_->flush();
}

void ServiceLink::OnReadable() {
    const QByteArray data = socket_->readAll();
    // After bytes the reader rejects, the start of the next frame is unknown, so the connection is
    // given up. The retry timer then opens a new one.
    if (!reader_.Feed(data.constData(), static_cast<std::size_t>(data.size()))) {
        socket_->abort();
        return;
    }
    // One read can complete several frames, so the loop runs until the reader has no whole one
    // left.
    while (auto body = reader_.Next()) {
        const auto event =
            ov::proto::DecodeEvent(reinterpret_cast<const uint8_t*>(body->data()), body->size());
        if (!event) {
            socket_->abort();
            return;
        }
        Deliver(*event);
    }
}

namespace {
// A group as the system names it: letters, digits, "_", "-", "." (or its number).
bool IsGroupName(const std::string& name) {
    // Accepts 1 to 64 characters: "net-admin" passes, "a<b" fails at "<". After a refusal
    // adminGroup_ keeps its previous value.
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}
}  // namespace

void ServiceLink::Deliver(const ov::proto::Event& e) {
    // std::visit needs a handler for each alternative of the event, which is why ignored ones have
    // an empty handler.
    std::visit(ov::proto::Overloaded{
                   [&](const ov::proto::Status& m) {
                       // Stored before OnStatus runs, so a handler that asks Administrator() gets
                       // the new answer.
                       admin_ = m.admin;
                       // Only a plain group name is taken: it goes into texts
                       // that a message box would read as markup.
                       if (IsGroupName(m.adminGroup)) adminGroup_ = m.adminGroup;
                       if (events_) events_->OnStatus(m.level, m.admin, m.notice);
                       if (events_) events_->OnUnasked(m.refuseUnasked);
                   },
                   [&](const ov::proto::TrayPicture& m) {
                       if (events_) events_->SetTrayImage(m.image);
                   },
                   [&](const ov::proto::IdleTimer&) {
                       if (events_) events_->StartIdleTimer();
                   },
                   [&](const ov::proto::List& m) {
                       if (events_) events_->RefreshList(m.items, m.counters);
                   },
                   [&](const ov::proto::Question& m) {
                       // A question that no window takes is answered as closed and unsaved at
                       // once, so the service gets a reply instead of silence.
                       if (!events_ || !events_->ShowQuestion(m.request))
                           Send(ov::proto::Answer{m.request.Id, ov::ConsentAnswer::Closed, false});
                   },
                   [&](const ov::proto::QuestionClosed& m) {
                       if (events_) events_->CloseQuestion(m.id);
                   },
                   [&](const ov::proto::Warning& m) {
                       if (events_) events_->ShowWarning(m.text);
                   },
                   [&](const ov::proto::Rules& m) {
                       // A reply goes to the oldest waiting caller: after requests A and B, the
                       // first list is A's. A list nobody waits for is ignored.
                       if (rulesWaiting_.empty()) return;
                       auto done = std::move(rulesWaiting_.front());
                       rulesWaiting_.pop_front();
                       done(m.rows);
                   },
                   [&](const ov::proto::Refused& m) { FirewallLink::Refused(m.request, m.what); },
                   [&](const ov::proto::RuleDone& m) {
                       if (events_) events_->OnRuleDone(m.path, m.code, m.conn);
                   },
                   // For the command-line tool; the windows never ask for them.
                   [&](const ov::proto::ServiceState&) {},
                   [&](const ov::proto::Activity&) {},
               },
               e);
}

void ServiceLink::SetMainWindowVisible(bool visible) {
    mainVisible_ = visible;
    Send(ov::proto::MainWindowShown{visible});
}

void ServiceLink::SetLevel(ov::SecurityLevel level) { Send(ov::proto::SetLevel{level}); }

void ServiceLink::SetRefuseUnasked(bool refuse) { Send(ov::proto::SetUnasked{refuse}); }

void ServiceLink::ForceCycle() { Send(ov::proto::ForceCycle{}); }

// True means only that the request was passed on while connected; the result comes separately as
// an event.
bool ServiceLink::RuleCommand(const std::string& path, const char* code,
                              const ov::ConnectionIdentity& conn) {
    if (!connected_) return false;
    Send(ov::proto::RuleCommand{path, code, conn});
    return true;
}

void ServiceLink::SetRule(const std::string& path, const std::string& code) {
    Send(ov::proto::SetRule{path, code});
}

// The callback also gets an empty list when there is no connection or it is lost while waiting, so
// empty does not prove that no rules exist.
void ServiceLink::RequestRules(std::function<void(const std::vector<ov::proto::RuleRow>&)> done) {
    if (!connected_) {
        done({});
        return;
    }
    // Queued before sending: if the write itself reveals a lost connection, OnDisconnected finds
    // the callback and ends its wait.
    rulesWaiting_.push_back(std::move(done));
    Send(ov::proto::GetRules{});
}

void ServiceLink::Answer(const ov::ConsentRequest& request, ov::ConsentAnswer answer, bool save) {
    Send(ov::proto::Answer{request.Id, answer, save});
}

void ServiceLink::ClearLog(bool security) { Send(ov::proto::ClearLog{security}); }

void ServiceLink::Protect(int pid) {
    // A known pid is neither stored nor sent twice. A new one is stored even while disconnected,
    // and OnConnected sends it later.
    for (int p : protect_)
        if (p == pid) return;
    protect_.push_back(pid);
    Send(ov::proto::Protect{pid});
}

void ServiceLink::Quit() {
    // Stopped first, so no later tick reconnects the socket that is aborted next.
    retry_->stop();
    socket_->abort();
    connected_ = false;
}

std::string ServiceLink::LogFileDate() const {
    // The service names its files by the same rule.
    return ov::Logs(programFolder_, clock_).LogFileDate();
}
