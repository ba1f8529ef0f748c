#pragma once
// The program's own pictures: SVG files compiled into the resources
// (":/art/NAME.svg") with a copy in the program folder's "art" folder.
#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>

// Renders data/art/NAME.svg (NAME without ".svg") at `size` device-independent
// pixels, sharp on high-dpi screens; a null pixmap when the picture is missing.
QPixmap ArtPixmap(const QString& name, QSize size);
// An icon of NAME rendered crisply at 16, 24, 32 and 48 pixels.
QIcon ArtIcon(const QString& name);
class QLabel;
// Shows square picture NAME in `label`, whole: the label is cut to the part of
// it that lies inside its parent, and the picture drawn as large as fits
// there, centred.
void ShowArtWhole(QLabel* label, const QString& name);
// Resource path of NAME (":/art/NAME.svg"), or the program folder's copy when
// the resource is absent; empty when neither exists.
QString ArtPath(const QString& name);
