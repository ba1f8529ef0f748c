/*
 * Builds a warning dialog around a caller's text and shows it without waiting for an answer. The
 * private constructor leaves Open as the way in; it creates the dialog on the heap, places it and
 * shows it. The dialog has no parent but owns its labels and buttons, which go with it.
 */
#include "ui/frmServiceAlert.h"

#include <QLabel>
#include <QPushButton>

#include "ui/Artwork.h"
#include "ui/Form.h"
#include "ui/QuestionPlacement.h"
#include "ui/Twips.h"

frmServiceAlert::frmServiceAlert(const QString& text)
    : QDialog(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint |
                           Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::CustomizeWindowHint) {
    SetUpForm(this, QStringLiteral("frmServiceAlert"),
              QStringLiteral("Orvanta Firewall - POZOR!!!"), 7380, 2715);
    // Closing deletes the dialog, so the pointer from Open must not be used afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    setStyleSheet(
        QStringLiteral("frmServiceAlert { background-color: black; }"
                       "QLabel#lblDesc { color: yellow; background-color: black; }"));

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(TwipsRect(-120, 120, 1920, 1920, this));
    // The designed square reaches past the window's edge: the picture fits inside.
    ShowArtWhole(Image1, QStringLiteral("warning"));

    lblDesc = new QLabel(text, this);
    // The style sheet's QLabel#lblDesc rule matches this name; renaming one alone loses the yellow
    // text.
    lblDesc->setObjectName(QStringLiteral("lblDesc"));
    lblDesc->setGeometry(TwipsRect(1920, 240, 5295, 1695, this));
    lblDesc->setWordWrap(true);
    lblDesc->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Markup in the text is shown literally, not rendered.
    lblDesc->setTextFormat(Qt::PlainText);

    Command1 = AddCommandButton(this, QStringLiteral("OK"), QStringLiteral("Command1"),
                                QRect(1920, 2160, 1215, 375), false);
    // Ends level with the text above: 3720 + 3495 = 1920 + 5295 = 7215.
    Command2 = AddCommandButton(this, QStringLiteral("BLOKOVAT SPOJENÍ"),
                                QStringLiteral("Command2"), QRect(3720, 2160, 3495, 375), true);

    connect(Command1, &QPushButton::clicked, this, &QWidget::close);
    connect(Command2, &QPushButton::clicked, this, &QWidget::close);
}

frmServiceAlert* frmServiceAlert::Open(const QString& text) {
    auto* w = new frmServiceAlert(text);
    PlaceQuestionWindow(w);
    // Unlike exec(), show() returns at once.
    w->show();
    return w;
}
