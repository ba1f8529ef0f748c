// Keeps a window above all others, or lets it take its normal place again.
// Only the stacking changes: position and size stay as they are.
#pragma once

class QWidget;

class clsOnTop {
  public:
    static void MakeTopMost(QWidget* window);
    static void MakeNormal(QWidget* window);
};
