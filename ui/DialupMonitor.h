// The dial-up frame of the main window: shows the active point-to-point link
// and, when asked to, announces a change of it.
#pragma once

#include <QString>
#include <functional>

class QCheckBox;
class QLabel;
class QWidget;

namespace ov {
class Platform;
}

class DialupMonitor {
  public:
    // The widgets belong to the main window; they must outlive this object.
    DialupMonitor(ov::Platform& os, QLabel* linkName, QCheckBox* announce, QWidget* dialogParent);

    // One tick of the main window's one-second timer, before the tray tip
    // reset. The label shows the last link the machine lists; with no link up
    // it keeps the name last seen.
    void Poll();

    // Shows the change notice. Defaults to a message box (exclamation icon,
    // title "Orvanta Firewall"); tests replace it.
    std::function<void(const QString&)> showMessage;

  private:
    void SetCaption(const QString& name);
    void OnCaptionChanged();

    ov::Platform& os_;
    QLabel* linkName_;
    QCheckBox* announce_;
    QWidget* dialogParent_;
};
