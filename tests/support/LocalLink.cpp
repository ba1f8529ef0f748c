/*
 * Stands between the windows and a firewall in the same process, passing calls both ways without a
 * socket. Window actions become request messages that go through Request, which delivers the
 * replies to events_ before it returns. In the other direction the firewall calls this object as
 * its view, and those calls are forwarded to events_, or dropped while none is set.
 */
#include "support/LocalLink.h"

#include <unistd.h>

#include <QCoreApplication>
#include <utility>
#include <variant>

LocalLink::LocalLink(ov::Firewall& fw)
    : peer{static_cast<uint32_t>(::getuid()), true}, fw_(fw), requests_(fw, {}) {
    fw_.AttachView(this, this);
}

// Detaches both roles, so the firewall must outlive the link and keeps no pointer to it
// afterwards.
LocalLink::~LocalLink() { fw_.AttachView(nullptr, nullptr); }

void LocalLink::Start() {
    fw_.StartUp();
    started_ = true;
    // started_ is already set here, so a handler that asks Connected() gets true.
    if (events_) events_->OnConnection(true);
    SendStatus();
}

void LocalLink::SendStatus() {
    if (!events_) return;
    events_->OnStatus(requests_.Level(), peer.admin, fw_.CapabilityNotice());
    events_->OnUnasked(fw_.RefusesUnasked());
}

void LocalLink::Request(const ov::proto::Request& r, const ov::ConsentRequest* asked) {
    const ov::ControlOutcome outcome = requests_.Handle(peer, r);
    // What the service sends back, as the windows' side of the socket takes it.
    for (const ov::proto::Event& e : outcome.replies) {
        if (const auto* refused = std::get_if<ov::proto::Refused>(&e)) {
            FirewallLink::Refused(refused->request, refused->what);
        } else if (const auto* done = std::get_if<ov::proto::RuleDone>(&e)) {
            if (events_) events_->OnRuleDone(done->path, done->code, done->conn);
        } else if (const auto* rules = std::get_if<ov::proto::Rules>(&e)) {
            // The slot is emptied before the callback runs, so the callback can itself call
            // RequestRules without its new callback being lost.
            if (rulesWaiting_) std::exchange(rulesWaiting_, nullptr)(rules->rows);
        }
    }
    // Without `asked` an answer has no question to apply to and is not carried out.
    if (const auto* a = std::get_if<ov::control::Answer>(&outcome.action); a && asked)
        fw_.AnswerConsent(*asked, a->answer, a->save, a->everyUser);
    // Sent last, so the status reflects an answer just carried out.
    if (outcome.statusChanged) SendStatus();
}

void LocalLink::SetMainWindowVisible(bool visible) { Request(ov::proto::MainWindowShown{visible}); }

void LocalLink::SetLevel(ov::SecurityLevel level) { Request(ov::proto::SetLevel{level}); }

void LocalLink::SetRefuseUnasked(bool refuse) { Request(ov::proto::SetUnasked{refuse}); }

void LocalLink::ForceCycle() { Request(ov::proto::ForceCycle{}); }

bool LocalLink::RuleCommand(const std::string& path, const char* code,
                            const ov::ConnectionIdentity& conn) {
    // Answered later as the service answers: the change made, or a refusal.
    Request(ov::proto::RuleCommand{path, code, conn});
    // True means only that the request was handed over; a refusal arrives through Refused.
    return true;
}

void LocalLink::SetRule(const std::string& path, const std::string& code) {
    Request(ov::proto::SetRule{path, code});
}

void LocalLink::RequestRules(std::function<void(const std::vector<ov::proto::RuleRow>&)> done) {
    // Stored before the request because the rows arrive inside Request; a callback still waiting
    // is replaced.
    rulesWaiting_ = std::move(done);
    Request(ov::proto::GetRules{});
}

void LocalLink::Answer(const ov::ConsentRequest& request, ov::ConsentAnswer answer, bool save) {
    Request(ov::proto::Answer{request.Id, answer, save}, &request);
}

void LocalLink::ClearLog(bool security) { Request(ov::proto::ClearLog{security}); }

void LocalLink::Protect(int pid) { Request(ov::proto::Protect{pid}); }

void LocalLink::SetTrayImage(int image) {
    if (events_) events_->SetTrayImage(image);
}

void LocalLink::RefreshList(const std::vector<ov::ListItem>& items, const ov::Counters& counters) {
    if (events_) events_->RefreshList(items, counters);
}

void LocalLink::StartIdleTimer() {
    if (events_) events_->StartIdleTimer();
}

bool LocalLink::ShowConsentPrompt(const ov::ConsentRequest& request) {
    // False when no window is listening, telling the caller that the question was not shown.
    return events_ != nullptr && events_->ShowQuestion(request);
}

void LocalLink::ShowServiceAlert(const std::string& text) {
    if (events_) events_->ShowWarning(text);
}

void LocalLink::Yield() { QCoreApplication::processEvents(); }
