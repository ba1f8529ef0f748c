/*
 * Builds a fixed-size warning window, yellow text on black, and shows it without blocking the
 * caller. Open creates it on the heap and returns at once; the constructor lays out picture, text
 * and buttons. Both buttons only close the window, and no choice is reported back to the caller.
 */
#include "enforce/forms/frmServiceAlert.h"

#include <QLabel>
#include <QPushButton>

#include "ui/Artwork.h"
#include "ui/Twips.h"

frmServiceAlert::frmServiceAlert(const QString& text)
    : QDialog(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint |
                           Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::CustomizeWindowHint) {
    setObjectName(QStringLiteral("frmServiceAlert"));
    setWindowTitle(QStringLiteral("Orvanta Firewall - POZOR!!!"));
    // Closing deletes the window, so it must live on the heap and the pointer from Open must not
    // be used after that.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    QFont f = font();
    f.setPointSizeF(8.25);
    setFont(f);
    // The selectors match the class name and the label's object name; renaming either loses the
    // colours.
    setStyleSheet(
        QStringLiteral("frmServiceAlert { background-color: black; }"
                       "QLabel#lblDesc { color: yellow; background-color: black; }"));
    SetClientSizeTwips(this, 7380, 2715);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(TwipsRect(-120, 120, 1920, 1920, this));
    Image1->setAlignment(Qt::AlignCenter);
    // The picture is fitted to the label's size, so the geometry has to be set first.
    Image1->setPixmap(ArtPixmap(QStringLiteral("warning"), Image1->size()));

    lblDesc = new QLabel(text, this);
    lblDesc->setObjectName(QStringLiteral("lblDesc"));
    lblDesc->setGeometry(TwipsRect(1920, 240, 5295, 1695, this));
    lblDesc->setWordWrap(true);
    lblDesc->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Plain text stops QLabel from rendering anything in the message as markup.
    lblDesc->setTextFormat(Qt::PlainText);

    Command1 = new QPushButton(QStringLiteral("OK"), this);
    Command1->setObjectName(QStringLiteral("Command1"));
    Command1->setGeometry(TwipsRect(1920, 2160, 1215, 375, this));
    Command1->setAutoDefault(false);

    Command2 = new QPushButton(QStringLiteral("BLOKOVAT SPOJENÍ"), this);
    Command2->setObjectName(QStringLiteral("Command2"));
    Command2->setGeometry(TwipsRect(3720, 2160, 3495, 375, this));
    // Enter presses this button; the other one has autoDefault off, so focus does not make it the
    // default.
    Command2->setDefault(true);
    Command2->setAutoDefault(true);

    connect(Command1, &QPushButton::clicked, this, &QWidget::close);
    connect(Command2, &QPushButton::clicked, this, &QWidget::close);
}

frmServiceAlert* frmServiceAlert::Open(const QString& text) {
    auto* w = new frmServiceAlert(text);
    w->show();
    return w;
}
