// The question put to the user about an unknown program's connection.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "core/MonitorView.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace ov {
class Firewall;
}

class frmAlert : public QDialog {
    Q_OBJECT
  public:
    using AnsweredFn = std::function<void(const std::string& path, int icon)>;

    // Opens a modeless, topmost question window. Every closing calls
    // fw.AnswerConsent(request, answer, Check1 ticked) once; a stored answer
    // then calls onAnswered(request.Path, 3) for "Ano" or (path, 2) for "Ne".
    static frmAlert* Open(ov::Firewall& fw, const ov::ConsentRequest& request,
                          AnsweredFn onAnswered);

    const ov::ConsentRequest& Request() const { return request_; }

    QLabel* lblDESC = nullptr;
    QLabel* Image1 = nullptr;
    QPushButton* cmdYes = nullptr;
    QPushButton* cmdNo = nullptr;
    QCheckBox* Check1 = nullptr;

  protected:
    void closeEvent(QCloseEvent* e) override;
    void reject() override;

  private:
    frmAlert(ov::Firewall& fw, ov::ConsentRequest request, AnsweredFn onAnswered);
    void Finish(ov::ConsentAnswer answer);

    ov::Firewall& fw_;
    ov::ConsentRequest request_;
    AnsweredFn onAnswered_;
    bool answered_ = false;
};
