#pragma once
// Where a question or warning window opens. The first one open takes the
// usual place in the middle of the screen; while others are open, a new one
// opens one title bar lower and to the right of the newest of them, starting
// again at the edge of the screen's free area where it would not fit, so no
// window hides another one whole (without a window manager nobody moves them).
class QWidget;

// Call once for every such window, before it is first shown.
void PlaceQuestionWindow(QWidget* window);
