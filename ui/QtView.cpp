#include "ui/QtView.h"

#include <QCoreApplication>

#include "enforce/forms/frmAlert.h"
#include "enforce/forms/frmServiceAlert.h"
#include "ui/frmMain.h"

ov::SecurityLevel QtView::Level() { return main_.Level(); }

bool QtView::MainWindowVisible() { return main_.isVisible(); }

void QtView::SetTrayImage(int image) { main_.SetTrayImage(image); }

void QtView::RefreshList(const std::vector<ov::ListItem>& items, const ov::Counters& counters) {
    // The list shows what the last pass saw while the window was open.
    if (!main_.isVisible()) return;
    main_.RefreshList(items, counters);
}

void QtView::StartIdleTimer() { main_.StartIdleTimer(); }

bool QtView::ShowConsentPrompt(const ov::ConsentRequest& request) {
    frmMain* main = &main_;
    return frmAlert::Open(fw_, request, [main](const std::string& path, int icon) {
               main->SetIconForPath(path, icon);
           }) != nullptr;
}

void QtView::ShowServiceAlert(const std::string& text) {
    frmServiceAlert::Open(QString::fromStdString(text));
}

void QtView::Yield() { QCoreApplication::processEvents(); }
