#include "ui/RememberedBoxes.h"

#include <QCheckBox>
#include <QSettings>

RememberedBoxes::RememberedBoxes(std::vector<Box> boxes) : boxes_(std::move(boxes)) {}

void RememberedBoxes::Clicked(QCheckBox* box) {
    const Box* entry = nullptr;
    for (const Box& b : boxes_)
        if (b.box == box) entry = &b;
    if (entry == nullptr) return;
    // A grayed box comes only from the stored state; a click takes it out of
    // that state for good, so that further clicks go between ticked and clear.
    if (box->isTristate() && box->checkState() != Qt::PartiallyChecked) box->setTristate(false);
    QSettings settings(Organisation());
    settings.beginGroup(Group());
    const Qt::CheckState state = box->checkState();
    const int value = state == Qt::PartiallyChecked ? 2 : (state == Qt::Checked ? 1 : 0);
    settings.setValue(QLatin1String(entry->key), QString::number(value));
    settings.endGroup();
    settings.sync();
    if (changed) changed(box);
}

void RememberedBoxes::Restore() {
    for (const Box& b : boxes_) {
        QString text;
        {
            QSettings settings(Organisation());
            settings.beginGroup(Group());
            text = settings.value(QLatin1String(b.key), QLatin1String(b.initial)).toString();
        }
        bool ok = false;
        const int state = text.trimmed().toInt(&ok);
        if (!ok || state < 0 || state > 2) continue;  // no valid state: the box stays clear
        const Qt::CheckState wanted = state == 2   ? Qt::PartiallyChecked
                                      : state == 1 ? Qt::Checked
                                                   : Qt::Unchecked;
        if (wanted == b.box->checkState()) continue;
        b.box->setCheckState(wanted);  // a grayed box stays grayed until clicked
        // Restoring is a change of the box: it runs what a click runs.
        Clicked(b.box);
    }
}
