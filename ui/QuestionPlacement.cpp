#include "ui/QuestionPlacement.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QVariant>
#include <QWidget>
#include <algorithm>
#include <vector>

namespace {

// Set on every placed window: the order in which they were opened.
constexpr char kOrder[] = "ovQuestionWindowOrder";

std::vector<QWidget*> OpenQuestionWindows(const QWidget* except) {
    std::vector<QWidget*> open;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w != except && w->isVisible() && w->property(kOrder).isValid()) open.push_back(w);
    }
    return open;
}

}  // namespace

void PlaceQuestionWindow(QWidget* window) {
    const std::vector<QWidget*> open = OpenQuestionWindows(window);
    QWidget* newest = nullptr;
    for (QWidget* w : open) {
        if (!newest || w->property(kOrder).toLongLong() > newest->property(kOrder).toLongLong())
            newest = w;
    }
    window->setProperty(kOrder, newest ? newest->property(kOrder).toLongLong() + 1 : 0);
    if (!newest) return;

    QScreen* screen = newest->screen() ? newest->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect free = screen->availableGeometry();
    const int step =
        std::max(16, window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window));
    // The new window gets the same frame as the newest one has.
    const QSize frame =
        window->size() + (newest->frameGeometry().size() - newest->geometry().size());

    auto next = [&](QPoint at) {
        at += QPoint(step, step);
        if (at.x() + frame.width() > free.right() + 1 || at.x() < free.left()) at.setX(free.left());
        if (at.y() + frame.height() > free.bottom() + 1 || at.y() < free.top()) at.setY(free.top());
        return at;
    };
    QPoint at = next(newest->frameGeometry().topLeft());
    // Never exactly on top of another open one, as after starting again at
    // the edge; with more windows than places some have to share.
    for (std::size_t tries = 0; tries < open.size(); ++tries) {
        const bool taken = std::any_of(open.begin(), open.end(), [&](const QWidget* w) {
            return w->frameGeometry().topLeft() == at;
        });
        if (!taken) break;
        at = next(at);
    }
    window->move(at);
}
