// Check boxes whose state is kept in the user's settings: restored at
// start-up, stored at every click.
#pragma once

#include <QString>
#include <functional>
#include <vector>

class QCheckBox;

class RememberedBoxes {
  public:
    // A box, its settings key and the stored text it has before anything was stored.
    struct Box {
        QCheckBox* box;
        const char* key;
        const char* initial;
    };
    explicit RememberedBoxes(std::vector<Box> boxes);

    // The settings live under this organisation and group.
    static QString Organisation() { return QStringLiteral("Orvanta"); }
    static QString Group() { return QStringLiteral("Firewall"); }

    // Each box takes its stored state; a change runs what a click runs.
    void Restore();
    // Stores the box's state, then calls `changed` with it.
    void Clicked(QCheckBox* box);

    // Called after a box's state was stored (a click or a restored change).
    std::function<void(QCheckBox*)> changed;

  private:
    std::vector<Box> boxes_;
};
