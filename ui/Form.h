#pragma once
// What the program's dialog windows build alike: the window itself (its
// designer name, caption, 8.25-point font and fixed client size in twips),
// its command buttons, and texts set smaller where they would not fit.
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>
#include <string>
#include <type_traits>

class QPushButton;

void SetUpForm(QWidget* form, const QString& name, const QString& caption, int widthTwips,
               int heightTwips);

// A command button at `twips` (left, top, width, height). The default button
// is the one Enter presses; no other button takes that role when focused.
QPushButton* AddCommandButton(QWidget* form, const QString& caption, const QString& name,
                              const QRect& twips, bool isDefault);

// The windows keep their designed sizes; where the desktop's font is wider
// than the one they were drawn for, a control's text is set smaller rather
// than cut off. `extra` is the room the control needs besides the text.
void FitText(QWidget* w, const QString& text, int extra);

// Says in `window` (a message box over it, which does not wait) why the
// firewall refused what the user asked there, and how an administrator
// lets them: by adding the user to `adminGroup`.
void ShowRefusalIn(QWidget* window, const QString& what, const std::string& adminGroup);

// The windows that are open at most once: brings `open` forward when it is
// open already; else makes one with `make()` (deleted when closed), shows it
// and then runs `afterShow` on it (for work whose rows should appear while
// it runs).
template <typename W, typename Make>
W* ShowOrRaiseWindow(QPointer<W>& open, Make make,
                     std::type_identity_t<void (W::*)()> afterShow = nullptr) {
    if (!open.isNull()) {
        open->show();
        open->raise();
        open->activateWindow();
        return open.data();
    }
    open = make();
    open->setAttribute(Qt::WA_DeleteOnClose);
    open->show();
    if (afterShow != nullptr) (open.data()->*afterShow)();
    return open.data();
}
