// The warning shown when a connection to a dangerous port was cut.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

class frmServiceAlert : public QDialog {
    Q_OBJECT
  public:
    // Opens a modeless, topmost warning window with the guard's text.
    static frmServiceAlert* Open(const QString& text);

    QLabel* lblDesc = nullptr;
    QLabel* Image1 = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdBlock = nullptr;

  private:
    explicit frmServiceAlert(const QString& text);
};
