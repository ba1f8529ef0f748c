// The question put to the user about an unknown program's connection.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "core/MonitorView.h"
#include "core/Types.h"
#include "service/ServiceConfig.h"

class QCheckBox;
class QLabel;
class QPushButton;

class FirewallLink;

class frmAlert : public QDialog {
    Q_OBJECT
  public:
    // Called once at every closing with the answer and whether to keep it.
    using AnswerFn = std::function<void(const ov::ConsentRequest&, ov::ConsentAnswer, bool save)>;
    using AnsweredFn = std::function<void(const std::string& path, int icon)>;

    // Opens a modeless, topmost question window. Every closing calls
    // link.Answer(request, answer, Check1 ticked) once; a stored answer
    // then calls onAnswered(request.Path, icon) with the list icon of the
    // rule it stores: trust for "Ano" (3), block for "Ne" (2).
    // A user who may not store rules (link.Administrator() false) finds the
    // box unticked and disabled, with the reason as its tip.
    static frmAlert* Open(FirewallLink& link, const ov::ConsentRequest& request,
                          AnsweredFn onAnswered);
    // The same with the answer going to `answer` instead of the firewall;
    // without `maySave`, the tip names `adminGroup` as who may store rules.
    static frmAlert* OpenWith(AnswerFn answer, const ov::ConsentRequest& request,
                              AnsweredFn onAnswered, bool maySave = true,
                              const std::string& adminGroup = ov::kAdminGroup);
    // Why the box is disabled for a user who does not administer the firewall.
    static QString NoSaveText(const std::string& group);

    // Closes the window without an answer: the firewall ended the question.
    void Dismiss();

    // Clicks and keys are ignored for this long after the window appears, so
    // that input meant for another window never answers it.
    static inline int InputGuardMs = 700;
    // Milliseconds of a monotonic clock; the steady clock when empty (tests set it).
    static inline std::function<qint64()> Clock;

    const ov::ConsentRequest& Request() const { return request_; }
    bool Answered() const { return answered_; }

    QLabel* lblDESC = nullptr;
    QLabel* Image1 = nullptr;
    QPushButton* Command1 = nullptr;  // "Ano"
    QPushButton* Command2 = nullptr;  // "Ne"
    QCheckBox* Check1 = nullptr;

  protected:
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void reject() override;

  private:
    frmAlert(AnswerFn answer, ov::ConsentRequest request, AnsweredFn onAnswered, bool maySave,
             const std::string& adminGroup);
    void Answer(ov::ConsentAnswer answer);
    void Finish(ov::ConsentAnswer answer);

    AnswerFn answer_;
    ov::ConsentRequest request_;
    AnsweredFn onAnswered_;
    bool answered_ = false;
    qint64 shownAt_ = -1;
};
