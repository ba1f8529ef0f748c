// The About window.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class frmAbout : public QDialog {
    Q_OBJECT
  public:
    // Shows the window, creating it when none is open; an open one is
    // brought forward. The window is discarded when it closes.
    static frmAbout* ShowOrRaise(QWidget* parent = nullptr);

    QLabel* Image1 = nullptr;  // the logo
    QLabel* Image2 = nullptr;  // the product name picture
    QLabel* lblVersion = nullptr;
    QLabel* lblDate = nullptr;
    QPushButton* cmdOK = nullptr;

  private:
    explicit frmAbout(QWidget* parent);
};
