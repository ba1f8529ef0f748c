/*
 * Looks up the program's SVG pictures by name and renders them as pixmaps and icons. ArtPath finds
 * the file, Render draws it, and ArtPixmap and ArtIcon join the two; ShowArtWhole goes through
 * ArtPixmap. A picture that is missing or cannot be parsed gives a null pixmap or an icon without
 * pictures, not an error.
 */
#include "ui/Artwork.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>

// The pictures are compiled into the static window library; referencing its
// initialiser keeps the linker from dropping them.
static void InitArtResources() { Q_INIT_RESOURCE(art); }

QString ArtPath(const QString& name) {
    // The static makes the initialiser run once, before the first lookup below.
    static const bool initialised = (InitArtResources(), true);
    (void)initialised;
    const QString res = QStringLiteral(":/art/") + name + QStringLiteral(".svg");
    if (QFile::exists(res)) return res;
    const QString file = QCoreApplication::applicationDirPath() + QStringLiteral("/art/") + name +
                         QStringLiteral(".svg");
    if (QFile::exists(file)) return file;
    return {};
}

static QPixmap Render(const QString& path, QSize size, qreal ratio) {
    QSvgRenderer renderer(path);
    if (!renderer.isValid() || size.isEmpty()) return {};
    // Allocated in physical pixels: 32x32 at ratio 2 gives 64x64, and the ratio set after painting
    // makes that count as 32x32 again.
    QPixmap pm(size * ratio);
    pm.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixmap is changed and returned.
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        renderer.render(&p);
    }
    pm.setDevicePixelRatio(ratio);
    return pm;
}

QPixmap ArtPixmap(const QString& name, QSize size) {
    const QString path = ArtPath(name);
    if (path.isEmpty()) return {};
    const qreal ratio = qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
    return Render(path, size, ratio < 1.0 ? 1.0 : ratio);
}

QIcon ArtIcon(const QString& name) {
    QIcon icon;
    const QString path = ArtPath(name);
    if (path.isEmpty()) return icon;
    for (int px : {16, 24, 32, 48, 64}) {
        QPixmap pm = Render(path, QSize(px, px), 1.0);
        if (!pm.isNull()) icon.addPixmap(pm);
    }
    return icon;
}

void ShowArtWhole(QLabel* label, const QString& name) {
    QWidget* parent = label->parentWidget();
    const QRect inside =
        parent != nullptr ? label->geometry().intersected(parent->rect()) : label->geometry();
    label->setGeometry(inside);
    label->setAlignment(Qt::AlignCenter);
    // The shorter side decides: a 40x24 area gets a 24x24 picture.
    const int side = std::min(inside.width(), inside.height());
    label->setPixmap(ArtPixmap(name, QSize(side, side)));
}
