/*
 * Builds the common parts of dialogs from sizes in twips. FitText measures against the control's
 * current width, so the geometry must be set before it is called.
 */
#include "ui/Form.h"

#include <QFont>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include "ui/Twips.h"

void SetUpForm(QWidget* form, const QString& name, const QString& caption, int widthTwips,
               int heightTwips) {
    form->setObjectName(name);
    form->setWindowTitle(caption);
    QFont f = form->font();
    f.setPointSizeF(8.25);
    form->setFont(f);
    SetClientSizeTwips(form, widthTwips, heightTwips);
}

QPushButton* AddCommandButton(QWidget* form, const QString& caption, const QString& name,
                              const QRect& twips, bool isDefault) {
    auto* b = new QPushButton(caption, form);
    b->setObjectName(name);
    b->setGeometry(TwipsRect(twips.x(), twips.y(), twips.width(), twips.height(), form));
    b->setDefault(isDefault);
    // Qt makes the buttons of a QDialog auto-default, so this is switched off explicitly for the
    // others.
    b->setAutoDefault(isDefault);
    return b;
}

void FitText(QWidget* w, const QString& text, int extra) {
    QFont f = w->font();
    // Shrinks in quarter points and stops at 6.5 even if the text is still too wide: from 8.25
    // that is at most seven steps.
    while (QFontMetrics(f).horizontalAdvance(text) + extra > w->width() && f.pointSizeF() > 6.5) {
        f.setPointSizeF(f.pointSizeF() - 0.25);
    }
    w->setFont(f);
}

void ShowRefusalIn(QWidget* window, const QString& what, const std::string& adminGroup) {
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Orvanta Firewall"), what,
                                QMessageBox::Ok, window);
    box->setObjectName(QStringLiteral("refusal"));
    box->setInformativeText(
        QStringLiteral("Správce vás do skupiny %1 přidá příkazem „adduser UŽIVATEL %1“; pak se "
                       "přihlaste znovu.")
            .arg(QString::fromStdString(adminGroup)));
    // open() returns at once, so the box has to delete itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
