// The About window.
#pragma once

#include <QDialog>

class frmAbout : public QDialog {
    Q_OBJECT
  public:
    // Shows the window, creating it when none is open; an open one is raised.
    static frmAbout* ShowOrRaise(QWidget* parent = nullptr);

  private:
    explicit frmAbout(QWidget* parent);
};
