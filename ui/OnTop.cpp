#include "ui/OnTop.h"

#include <QWidget>

static void SetStaysOnTop(QWidget* window, bool on) {
    if (window == nullptr) return;
    if (window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == on) return;
    // Changing the flags re-creates the native window, which hides it and may
    // let the window manager place it anew: keep its geometry and visibility.
    const bool visible = window->isVisible();
    const QRect geometry = window->geometry();
    window->setWindowFlag(Qt::WindowStaysOnTopHint, on);
    window->setGeometry(geometry);
    if (visible) window->show();
}

void clsOnTop::MakeTopMost(QWidget* window) { SetStaysOnTop(window, true); }

void clsOnTop::MakeNormal(QWidget* window) { SetStaysOnTop(window, false); }
