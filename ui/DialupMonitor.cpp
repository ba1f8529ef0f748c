#include "ui/DialupMonitor.h"

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>

#include "platform/Platform.h"

namespace {
const QString kActive = QStringLiteral("Aktivní připojení: ");
}

DialupMonitor::DialupMonitor(ov::Platform& os, QLabel* linkName, QCheckBox* announce,
                             QWidget* dialogParent)
    : os_(os), linkName_(linkName), announce_(announce), dialogParent_(dialogParent) {
    showMessage = [this](const QString& text) {
        QMessageBox::warning(dialogParent_, QStringLiteral("Orvanta Firewall"), text,
                             QMessageBox::Ok);
    };
}

void DialupMonitor::Poll() {
    const std::vector<std::string> links = os_.PointToPointLinks();
    if (links.empty()) return;  // nothing up: keep the name last seen
    // Several links at once: the label names the last one. Writing every
    // name in turn would change the caption twice a second and raise a new
    // notice on every tick for as long as both links are up.
    SetCaption(QString::fromStdString(links.back()));
}

void DialupMonitor::SetCaption(const QString& name) {
    if (linkName_ == nullptr || linkName_->text() == name) return;
    linkName_->setText(name);
    OnCaptionChanged();
}

void DialupMonitor::OnCaptionChanged() {
    const QString caption = linkName_->text();
    linkName_->setToolTip(kActive + caption);
    if (announce_ != nullptr && announce_->isChecked() && !caption.isEmpty() && showMessage) {
        showMessage(kActive + caption);
    }
}
