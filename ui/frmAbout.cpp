/*
 * Builds the About window as a fixed form of 3615 by 5970 twips, with its children placed by hand
 * instead of by a layout. The constructor creates the pictures, text lines and OK button through
 * small helpers and sets the public pointers to them; the children belong to the dialog and are
 * destroyed with it. ShowOrRaise() is the way in, since the constructor is private.
 */
#include "ui/frmAbout.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include "ui/Artwork.h"
#include "ui/Form.h"
#include "ui/Twips.h"

namespace {

QLabel* Line(QWidget* parent, const QString& text, int top, int height = 255) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setWordWrap(true);
    // Left 120 plus width 3375 ends at 3495, which leaves the same 120 twips free on the right of
    // the 3615 wide form.
    label->setGeometry(TwipsRect(120, top, 3375, height, parent));
    return label;
}

QLabel* Picture(QWidget* parent, const QString& name, QRect rect) {
    auto* label = new QLabel(parent);
    label->setGeometry(rect);
    label->setAlignment(Qt::AlignCenter);
    label->setPixmap(ArtPixmap(name, rect.size()));
    return label;
}

}  // namespace

frmAbout::frmAbout(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint) {
    SetUpForm(this, QStringLiteral("frmAbout"), QStringLiteral("About Orvanta Firewall"), 3615,
              5970);
    move(TwipsToPixels(2340, this), TwipsToPixels(1935, this));

    // Centred by hand: (3615 - 1920) / 2 is 847.5, cut to 847; the 307 of the picture below comes
    // about the same way.
    Image1 = Picture(this, QStringLiteral("logo"), TwipsRect(847, 120, 1920, 1920, this));
    Image1->setObjectName(QStringLiteral("Image1"));
    Image2 = Picture(this, QStringLiteral("logo2"), TwipsRect(307, 2100, 3000, 1200, this));
    Image2->setObjectName(QStringLiteral("Image2"));

    Line(this, QStringLiteral("Osobní firewall pro jednotlivé aplikace"), 3330);
    Line(this, QStringLiteral("Autor: vývojový tým Orvanta"), 3600);
    Line(this, QStringLiteral("Kontakt: info@orvanta.example"), 3855);
    Line(this, QStringLiteral("www.orvanta.example"), 4110);
    lblVersion = Line(this, QStringLiteral("Verze " OV_VERSION), 4440);
    lblVersion->setObjectName(QStringLiteral("lblVersion"));
    lblDate = Line(this,
                   QStringLiteral("Datum vydání: %1. %2. %3")
                       .arg(OV_RELEASE_DAY)
                       .arg(OV_RELEASE_MONTH)
                       .arg(OV_RELEASE_YEAR),
                   4680);
    lblDate->setObjectName(QStringLiteral("lblDate"));

    // The button's rectangle is passed in plain twips, while those given to Picture() are
    // converted first.
    cmdOK = AddCommandButton(this, QStringLiteral("OK"), QStringLiteral("cmdOK"),
                             QRect(1200, 5160, 1260, 345), true);
    connect(cmdOK, &QPushButton::clicked, this, &QDialog::accept);  // Esc: reject(), the same

    auto* copyright = Line(this,
                           QStringLiteral("© 2024–%1 Orvanta Software. Šíření povoleno jen "
                                          "v nezměněné podobě.")
                               .arg(OV_RELEASE_YEAR),
                           5565, 390);
    QFont small = copyright->font();
    small.setPointSizeF(7);
    copyright->setFont(small);
}

frmAbout* frmAbout::ShowOrRaise(QWidget* parent) {
    // A QPointer turns null by itself when the dialog is destroyed, so a closed and deleted window
    // leaves no dangling pointer here.
    static QPointer<frmAbout> open;
    return ShowOrRaiseWindow(open, [parent] { return new frmAbout(parent); });
}
