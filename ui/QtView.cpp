#include "ui/QtView.h"

#include <QApplication>

#include "ui/frmAlert.h"
#include "ui/frmMain.h"
#include "ui/frmServiceAlert.h"

void QtView::OnStatus(ov::SecurityLevel level, bool admin, const std::string& notice) {
    main_.ShowStatus(level, admin, notice);
}

void QtView::OnConnection(bool connected) {
    main_.ShowConnection(connected);
    if (connected) return;
    // The questions of a service that went away can no longer be answered.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* alert = qobject_cast<frmAlert*>(top)) alert->Dismiss();
}

void QtView::SetTrayImage(int image) { main_.SetTrayImage(image); }

void QtView::RefreshList(const std::vector<ov::ListItem>& items, const ov::Counters& counters) {
    // The list shows what the last pass saw while the window was open.
    if (!main_.isVisible()) return;
    main_.RefreshList(items, counters);
}

void QtView::StartIdleTimer() {
    if (startIdle_) startIdle_();
}

bool QtView::ShowQuestion(const ov::ConsentRequest& request) {
    frmMain* main = &main_;
    // The box that stores the answer is offered only to whom may store it.
    return frmAlert::Open(link_, request, [main](const std::string& path, int icon) {
               main->SetIconForPath(path, icon);
           }) != nullptr;
}

void QtView::CloseQuestion(uint64_t id) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* alert = qobject_cast<frmAlert*>(top);
        if (alert != nullptr && alert->Request().Id == id) alert->Dismiss();
    }
}

void QtView::ShowWarning(const std::string& text) {
    frmServiceAlert::Open(QString::fromStdString(text));
}

void QtView::OnRefused(const std::string& what) { main_.ShowRefusal(what); }

void QtView::OnUnasked(bool refuse) { main_.ShowUnasked(refuse); }

void QtView::OnRuleDone(const std::string& path, const std::string& code,
                        const ov::ConnectionIdentity& conn) {
    main_.ShowRuleDone(path, code, conn);
}

bool QtView::MainWindowShown() { return main_.isVisible(); }
