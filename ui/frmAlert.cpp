#include "ui/frmAlert.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <chrono>

#include "service/ServiceConfig.h"
#include "store/RuleStore.h"
#include "ui/Artwork.h"
#include "ui/FirewallLink.h"
#include "ui/Form.h"
#include "ui/ListIcons.h"
#include "ui/PathText.h"
#include "ui/QuestionPlacement.h"
#include "ui/Twips.h"

frmAlert::frmAlert(AnswerFn answer, ov::ConsentRequest request, AnsweredFn onAnswered, bool maySave,
                   const std::string& adminGroup)
    : QDialog(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint |
                           Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::CustomizeWindowHint),
      answer_(std::move(answer)),
      request_(std::move(request)),
      onAnswered_(std::move(onAnswered)) {
    SetUpForm(this, QStringLiteral("frmAlert"), QStringLiteral("Orvanta Firewall"), 5625, 2580);
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    setStyleSheet(
        QStringLiteral("frmAlert { background-color: black; }"
                       "QLabel#lblDESC { color: yellow; background: transparent; }"
                       "QCheckBox#Check1 { color: yellow; background-color: black; }"));

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(TwipsRect(0, 720, 1920, 1920, this));
    // The designed square reaches past the window's edge: the picture fits inside.
    ShowArtWhole(Image1, QStringLiteral("alert"));

    // The text holds the program's path and name: shown escaped, so that a
    // line break or a direction control in a file name cannot make the
    // question name another program.
    lblDESC = new QLabel(ov::ui::ShowPath(request_.Text), this);
    lblDESC->setObjectName(QStringLiteral("lblDESC"));
    lblDESC->setGeometry(TwipsRect(120, 120, 5415, 615, this));
    lblDESC->setWordWrap(true);
    lblDESC->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblDESC->setTextFormat(Qt::PlainText);  // program names are shown, never interpreted

    Command1 = AddCommandButton(this, QStringLiteral("Ano"), QStringLiteral("Command1"),
                                QRect(2520, 1320, 975, 375), true);
    Command2 = AddCommandButton(this, QStringLiteral("Ne"), QStringLiteral("Command2"),
                                QRect(4080, 1320, 975, 375), false);

    Check1 = new QCheckBox(QStringLiteral("Uložit nastavení pro tuto aplikaci"), this);
    Check1->setObjectName(QStringLiteral("Check1"));
    Check1->setGeometry(TwipsRect(2520, 1920, 2775, 375, this));
    Check1->setChecked(maySave);
    if (!maySave) {
        // Only an administrator stores rules: the answer decides this
        // connection alone, and the box says so rather than pretending.
        Check1->setEnabled(false);
        Check1->setToolTip(NoSaveText(adminGroup));
    }
    FitText(Check1, Check1->text(),
            style()->pixelMetric(QStyle::PM_IndicatorWidth) +
                style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing) + 4);

    // Every click and key on the window or its controls passes the guard.
    for (QWidget* w :
         std::initializer_list<QWidget*>{this, Command1, Command2, Check1, lblDESC, Image1})
        w->installEventFilter(this);

    connect(Command1, &QPushButton::clicked, this, [this] { Finish(ov::ConsentAnswer::Yes); });
    connect(Command2, &QPushButton::clicked, this, [this] { Finish(ov::ConsentAnswer::No); });
}

void frmAlert::Answer(ov::ConsentAnswer answer) {
    if (answered_) return;
    answered_ = true;
    const bool save = Check1->isChecked();
    // Stores the rule, cuts the carried connection for "Ne", thaws the
    // program and clears its pending mark.
    if (answer_) answer_(request_, answer, save);
    if (save && answer != ov::ConsentAnswer::Closed && onAnswered_) {
        onAnswered_(request_.Path,
                    ov::ui::ListIconOfRule(answer == ov::ConsentAnswer::Yes ? ov::rules::kTrust
                                                                            : ov::rules::kBlock));
    }
}

void frmAlert::Finish(ov::ConsentAnswer answer) {
    Answer(answer);
    close();
}

void frmAlert::closeEvent(QCloseEvent* e) {
    // The close box: the program goes on, nothing is stored or cut.
    Answer(ov::ConsentAnswer::Closed);
    e->accept();
}

void frmAlert::reject() {
    // Esc answers nothing: only the buttons and the close box do.
}

QString frmAlert::NoSaveText(const std::string& group) {
    return QStringLiteral(
               "Nastavení pro aplikaci ukládá jen správce firewallu (člen skupiny %1). Vaše "
               "odpověď platí jen pro toto spojení.")
        .arg(QString::fromStdString(group));
}

frmAlert* frmAlert::OpenWith(AnswerFn answer, const ov::ConsentRequest& request,
                             AnsweredFn onAnswered, bool maySave, const std::string& adminGroup) {
    auto* w = new frmAlert(std::move(answer), request, std::move(onAnswered), maySave, adminGroup);
    PlaceQuestionWindow(w);
    w->show();
    return w;
}

frmAlert* frmAlert::Open(FirewallLink& link, const ov::ConsentRequest& request,
                         AnsweredFn onAnswered) {
    return OpenWith([&link](const ov::ConsentRequest& r, ov::ConsentAnswer a,
                            bool save) { link.Answer(r, a, save); },
                    request, std::move(onAnswered), link.Administrator(), link.AdminGroup());
}

void frmAlert::Dismiss() {
    answered_ = true;
    close();
}

static qint64 NowMs() {
    if (frmAlert::Clock) return frmAlert::Clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void frmAlert::showEvent(QShowEvent* e) {
    if (shownAt_ < 0) shownAt_ = NowMs();
    QDialog::showEvent(e);
}

bool frmAlert::eventFilter(QObject* watched, QEvent* e) {
    switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
            if (shownAt_ < 0 || NowMs() - shownAt_ < InputGuardMs) return true;
            break;
        default:
            break;
    }
    return QDialog::eventFilter(watched, e);
}
