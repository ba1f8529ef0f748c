/*
 * Converts lengths given in twips to whole pixels for placing and sizing widgets, with
 * LogicalDpi() supplying the scale.
 */
#include "ui/Twips.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <cmath>

double LogicalDpi(const QWidget* w) {
    const QScreen* screen = nullptr;
    if (w != nullptr) screen = w->screen();
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return 96.0;
    const double dpi = screen->logicalDotsPerInchY();
    return dpi > 0 ? dpi : 96.0;
}

int TwipsToPixels(int twips, const QWidget* w) {
    return static_cast<int>(std::lround(twips * LogicalDpi(w) / 1440.0));
}

QRect TwipsRect(int left, int top, int width, int height, const QWidget* w) {
    // Convert both edges, so that neighbouring controls keep touching.
    const int x = TwipsToPixels(left, w);
    const int y = TwipsToPixels(top, w);
    // At 96 dpi a control at left 20 with width 20 gets x = 1 and its right edge at 3, so a width
    // of 2; converting 20 alone would give 1 and leave a gap.
    return QRect(x, y, TwipsToPixels(left + width, w) - x, TwipsToPixels(top + height, w) - y);
}

void SetClientSizeTwips(QWidget* w, int width, int height) {
    if (w == nullptr) return;
    w->setFixedSize(TwipsToPixels(width, w), TwipsToPixels(height, w));
}
