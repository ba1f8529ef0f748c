#pragma once
// Positions and sizes of the windows are designed in twips (1/1440 inch).
// 15 twips are one pixel at 96 dpi; the result scales with the screen's
// logical dpi so the layout keeps its proportions on larger fonts.
#include <QRect>

class QWidget;

// The screen's logical dpi for `w` (its screen, else the primary screen);
// 96 when no screen is known.
double LogicalDpi(const QWidget* w = nullptr);
int TwipsToPixels(int twips, const QWidget* w = nullptr);
QRect TwipsRect(int left, int top, int width, int height, const QWidget* w = nullptr);
// Fixes the client area of a top-level window to width x height twips.
void SetClientSizeTwips(QWidget* w, int width, int height);
