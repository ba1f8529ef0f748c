// The warning shown when a connection to a dangerous local port was cut.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

class frmServiceAlert : public QDialog {
    Q_OBJECT
  public:
    // Opens a modeless, topmost warning window with the guard's text. The
    // connection is already cut; both buttons only close the window.
    static frmServiceAlert* Open(const QString& text);

    QLabel* lblDesc = nullptr;
    QLabel* Image1 = nullptr;
    QPushButton* Command1 = nullptr;  // "OK"
    QPushButton* Command2 = nullptr;  // "BLOKOVAT SPOJENÍ"

  private:
    explicit frmServiceAlert(const QString& text);
};
