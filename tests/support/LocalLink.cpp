#include "support/LocalLink.h"

#include <QCoreApplication>

LocalLink::LocalLink(ov::Firewall& fw) : fw_(fw) { fw_.AttachView(this, this); }

LocalLink::~LocalLink() { fw_.AttachView(nullptr, nullptr); }

void LocalLink::Start() {
    fw_.StartUp();
    started_ = true;
    if (events_) {
        events_->OnConnection(true);
        events_->OnStatus(level_, true, fw_.CapabilityNotice());
        events_->OnUnasked(fw_.RefusesUnasked());
    }
}

bool LocalLink::RuleCommand(const std::string& path, const char* code,
                            const ov::ConnectionIdentity& conn) {
    // Answered as the service answers: the change made, or a refusal.
    if (refuseRules) {
        if (events_) events_->OnRefused(refuseRules);
        return true;
    }
    if (!fw_.RuleCommand(path, code, conn)) {
        if (events_) events_->OnRefused("Program už neběží; pravidlo nebylo změněno.");
        return true;
    }
    if (events_) events_->OnRuleDone(path, code, conn);
    return true;
}

void LocalLink::SetRule(const std::string& path, const std::string& code) {
    if (code.empty()) {
        fw_.Rules().DeleteRule(path);
    } else {
        fw_.Rules().SetRule(path, code.c_str());
    }
}

void LocalLink::RequestRules(std::function<void(const std::vector<ov::proto::RuleRow>&)> done) {
    std::vector<ov::proto::RuleRow> rows;
    for (auto& r : fw_.RuleList()) rows.push_back({r.path, r.code, r.name, r.version, r.site});
    done(rows);
}

void LocalLink::Answer(const ov::ConsentRequest& request, ov::ConsentAnswer answer, bool save) {
    fw_.AnswerConsent(request, answer, save);
}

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
    return events_ != nullptr && events_->ShowQuestion(request);
}

void LocalLink::ShowServiceAlert(const std::string& text) {
    if (events_) events_->ShowWarning(text);
}

void LocalLink::Yield() { QCoreApplication::processEvents(); }
