// Every window rendered offscreen at the fonts this system has: each text
// fits the frame it is drawn in, no picture is cut by its window's edge, no
// line runs across another control, and the texts inside the artwork fit the
// pictures and cross none of their lines. With OV_SCREENSHOT_DIR set, each
// window's picture is saved there.
#include <QAbstractButton>
#include <QCheckBox>
#include <QFile>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QXmlStreamReader>
#include <QtTest>

#include "ui/Artwork.h"
#include "ui/MainWindowRig.h"
#include "ui/frmAbout.h"
#include "ui/frmAlert.h"
#include "ui/frmApplications.h"
#include "ui/frmLog.h"
#include "ui/frmServiceAlert.h"

namespace {

QString Plain(const QString& text) {
    QString t = text;
    // "&x" marks a mnemonic and is not drawn; "&&" is one "&".
    t.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    // The order of these steps matters. Pairs are parked on a control character first, so that
    // removing the single marks cannot eat them: "A && &B" loses only the mark before B and ends
    // as "A & B". Removing first would drop the drawn "&" too, and the measured width would be too
    // small.
    t.remove(QLatin1Char('&'));
    t.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    return t;
}

// Maps the widget's corner to its window, so that rectangles of widgets nested at different depths
// can be compared directly. A window maps to its own rectangle at 0,0.
QRect InWindow(const QWidget* w) { return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size()); }

// Whole when every ancestor up to the window shows all of it.
bool Whole(const QWidget* w) {
    QRect r = InWindow(w);
    // Each ancestor is tested in turn because any one of them can clip, even when the window
    // itself is large enough.
    for (const QWidget* a = w->parentWidget(); a != nullptr; a = a->parentWidget()) {
        if (!InWindow(a).contains(r)) return false;
        // The window is tested before the loop stops. Its own parent, the owner of a dialog for
        // instance, must not be reached: it does not clip the dialog and has other coordinates.
        if (a->isWindow()) break;
    }
    return true;
}

// What does not fit in `window`, one line each.
QStringList Faults(QWidget* window) {
    // Every descendant is taken by the first branch that knows its type: label, button, group box,
    // then plain thin frame. A control of another type gets no measurement of its own, but a line
    // can still be found running across it. An empty list means that nothing was found.
    QStringList faults;
    const QList<QWidget*> all = window->findChildren<QWidget*>();
    auto name = [](const QWidget* w) {
        return QStringLiteral("%1 %2").arg(QLatin1String(w->metaObject()->className()),
                                           w->objectName());
    };
    for (QWidget* w : all) {
        // isVisibleTo asks whether the widget would show once the window does, so hidden controls
        // are left out. findChildren also returns dialogs owned by this window; those are windows
        // of their own with their own coordinates, hence the second test.
        if (!w->isVisibleTo(window) || w->window() != window) continue;
        // A control placed wholly outside the window is hidden by design.
        if (!InWindow(w).intersects(window->rect())) continue;
        // Scroll areas and item views clip their contents by design.
        if (qobject_cast<QAbstractScrollArea*>(w->parentWidget()) != nullptr) continue;
        if (w->parentWidget() != nullptr && w->parentWidget()->inherits("QAbstractScrollArea"))
            continue;
        const QFontMetricsF fm(w->font());
        if (auto* label = qobject_cast<QLabel*>(w)) {
            // The contents rectangle leaves out the label's border, so texts and pictures are held
            // against the room inside it.
            const QRect frame = label->contentsRect();
            if (!label->pixmap().isNull()) {
                // The size is taken in device independent units, the same as the frame's. A pixmap
                // of 128 pixels at a ratio of 2 counts as 64, where its raw size would look cut in
                // a 64 wide label.
                const QSizeF pm = label->pixmap().deviceIndependentSize();
                if (pm.width() > frame.width() || pm.height() > frame.height() || !Whole(label))
                    faults << name(label) + QStringLiteral(": the picture is cut");
                continue;
            }
            if (label->text().isEmpty()) continue;
            // With AutoText the label decides by the content, so the same question is put to Qt
            // here. Rich text must not reach the plain branch, where its tags would be measured as
            // if they were drawn.
            const bool rich =
                label->textFormat() == Qt::RichText ||
                (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
            if (label->wordWrap() || rich) {
                // The label lays the text out itself for the given width and tells the height it
                // needs. The width is fixed by wrapping, so only the height is compared.
                const int needed = label->heightForWidth(frame.width());
                if (needed > frame.height())
                    faults << name(label) + QStringLiteral(": %1 px of text in %2 px")
                                                .arg(needed)
                                                .arg(frame.height());
            } else {
                const QString text = Plain(label->text());
                double wide = 0;
                // The widest line decides, as the lines stand below each other.
                for (const QString& line : text.split(QLatin1Char('\n')))
                    wide = std::max(wide, fm.horizontalAdvance(line));
                const double high = fm.height() * (text.count(QLatin1Char('\n')) + 1);
                // Widths to half a pixel; heights to less than one, which
                // only the rounding of the line's leading takes.
                if (wide > frame.width() + 0.5 || high >= frame.height() + 1)
                    faults << name(label) + QStringLiteral(": \"%1\" needs %2x%3, has %4x%5")
                                                .arg(text)
                                                .arg(wide)
                                                .arg(high)
                                                .arg(frame.width())
                                                .arg(frame.height());
            }
            // A text can fit its own label while the label sticks out of a parent, so this is
            // tested apart from the size.
            if (!Whole(label)) faults << name(label) + QStringLiteral(": cut by its parent");
            continue;
        }
        if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            if (button->text().isEmpty()) continue;
            QStyleOptionButton opt;
            // initFrom takes over the general state of the widget, such as its rectangle, but
            // knows nothing of text or icon; these are filled in by hand for the style.
            opt.initFrom(button);
            opt.text = button->text();
            opt.icon = button->icon();
            opt.iconSize = button->iconSize();
            // Check boxes and radio buttons have their own element, whose rectangle starts beside
            // the indicator. Measured as push buttons they would seem to have more room for the
            // text than they do.
            QStyle::SubElement element = QStyle::SE_PushButtonContents;
            if (qobject_cast<QCheckBox*>(button) != nullptr) element = QStyle::SE_CheckBoxContents;
            if (qobject_cast<QRadioButton*>(button) != nullptr)
                element = QStyle::SE_RadioButtonContents;
            const QRect frame = button->style()->subElementRect(element, &opt, button);
            const double wide = fm.horizontalAdvance(Plain(button->text()));
            // The width is held against the contents rectangle, the height against the whole
            // button.
            if (wide > frame.width() + 0.5 || fm.height() > button->height())
                faults << name(button) + QStringLiteral(": \"%1\" needs %2, has %3")
                                             .arg(button->text())
                                             .arg(wide)
                                             .arg(frame.width());
            if (!Whole(button)) faults << name(button) + QStringLiteral(": cut by its parent");
            continue;
        }
        if (auto* group = qobject_cast<QGroupBox*>(w)) {
            // The title needs an average character of free room on each side: 90 pixels of text at
            // 7 per character ask for a box at least 104 wide.
            const double wide = fm.horizontalAdvance(Plain(group->title()));
            if (wide + 2 * fm.averageCharWidth() > group->width())
                faults << name(group) + QStringLiteral(": the title does not fit");
            continue;
        }
        // A line (a frame one or two pixels thin) crosses nothing.
        auto* frame = qobject_cast<QFrame*>(w);
        // The class is compared exactly because many controls, QLabel among them, derive from
        // QFrame. Taking the smaller side covers horizontal and vertical lines alike.
        if (frame != nullptr && w->metaObject() == &QFrame::staticMetaObject &&
            std::min(w->width(), w->height()) <= 2) {
            for (QWidget* other : all) {
                // A line lies inside its parents by nature, so ancestors and descendants do not
                // count as crossed.
                if (other == w || !other->isVisibleTo(window) || other->isAncestorOf(w) ||
                    w->isAncestorOf(other))
                    continue;
                if (InWindow(other).intersects(InWindow(w)))
                    faults << name(w) + QStringLiteral(" runs across ") + name(other);
            }
        }
    }
    return faults;
}

// Maps a rectangle through a list of transforms written outermost first. Each call on QTransform
// acts before the earlier ones, as nested groups in SVG do: "translate(10,5) scale(2)" takes the
// point 3,4 to 16,13.
QRectF Transformed(QRectF r, const QString& transform) {
    // translate(x,y) and scale(s), the only transforms the artwork uses.
    static const QRegularExpression op(QStringLiteral("(translate|scale)\\(([^)]*)\\)"));
    QTransform t;
    auto it = op.globalMatch(transform);
    while (it.hasNext()) {
        const auto m = it.next();
        const QStringList a =
            m.captured(2).split(QRegularExpression(QStringLiteral("[ ,]+")), Qt::SkipEmptyParts);
        if (m.captured(1) == QLatin1String("translate") && a.size() == 2)
            t.translate(a[0].toDouble(), a[1].toDouble());
        // A scale with one number uses it for both directions; with two, the second is the
        // vertical one.
        if (m.captured(1) == QLatin1String("scale") && !a.isEmpty())
            t.scale(a[0].toDouble(), a.value(1, a[0]).toDouble());
    }
    return t.mapRect(r);
}

// What does not fit in one picture: texts beyond the picture's box, and
// lines (thin rectangles) across a text.
QStringList ArtFaults(const QString& artName) {
    // Reads the picture's source once, bringing texts and thin rectangles into the coordinates of
    // the whole picture through the transforms of the groups around them. Texts are held against
    // the box as they come; lines are compared with them after the end.
    QStringList faults;
    QFile file(ArtPath(artName));
    // A picture that cannot be opened is a fault itself; an empty list would pass for a picture
    // that fits.
    if (!file.open(QIODevice::ReadOnly)) return {artName + QStringLiteral(": missing")};
    QXmlStreamReader xml(&file);
    QRectF box;
    QList<QRectF> texts, lines;
    QStringList transforms;
    while (!xml.atEnd()) {
        xml.readNext();
        // Leaving a group drops its transform, so that the elements behind it are placed by the
        // outer groups alone.
        if (xml.isEndElement() && xml.name() == QLatin1String("g")) transforms.removeLast();
        if (!xml.isStartElement()) continue;
        const auto a = xml.attributes();
        // Joined from the outermost group inwards, the order Transformed needs.
        const QString transform = transforms.join(QLatin1Char(' '));
        if (xml.name() == QLatin1String("svg")) {
            // The four numbers are left, top, width and height, parted by single blanks. Missing
            // ones become 0, which leaves an empty box that contains no text, so each text is then
            // reported.
            const QStringList v =
                a.value(QLatin1String("viewBox")).toString().split(QLatin1Char(' '));
            box = QRectF(v.value(0).toDouble(), v.value(1).toDouble(), v.value(2).toDouble(),
                         v.value(3).toDouble());
        } else if (xml.name() == QLatin1String("g")) {
            // A group without a transform pushes an empty string all the same. Pushes and pops
            // must pair, or its end tag would remove the transform of a group further out.
            transforms << a.value(QLatin1String("transform")).toString();
        } else if (xml.name() == QLatin1String("rect")) {
            const QRectF r(a.value(QLatin1String("x")).toDouble(),
                           a.value(QLatin1String("y")).toDouble(),
                           a.value(QLatin1String("width")).toDouble(),
                           a.value(QLatin1String("height")).toDouble());
            // Thinness is judged in the element's own units, before scaling: a rectangle 2 high in
            // a group scaled by 2 is drawn 4 high and still counts as a line.
            if (std::min(r.width(), r.height()) <= 3) lines << Transformed(r, transform);
        } else if (xml.name() == QLatin1String("text")) {
            QFont font;
            font.setFamilies(a.value(QLatin1String("font-family"))
                                 .toString()
                                 .split(QRegularExpression(QStringLiteral("\\s*,\\s*"))));
            // Font pixel sizes are whole and must be above 0. A size of 11.5 is measured at 12,
            // and a missing one, read as 0, at 1.
            font.setPixelSize(std::max(1, qRound(a.value(QLatin1String("font-size")).toDouble())));
            font.setBold(a.value(QLatin1String("font-weight")) == QLatin1String("bold"));
            font.setItalic(a.value(QLatin1String("font-style")) == QLatin1String("italic"));
            const double x = a.value(QLatin1String("x")).toDouble();
            const double y = a.value(QLatin1String("y")).toDouble();
            const QString anchor = a.value(QLatin1String("text-anchor")).toString();
            // This moves the reader on to the text's end tag, so the attributes are read before
            // it.
            const QString text = xml.readElementText();
            const QFontMetricsF fm(font);
            const double wide = fm.horizontalAdvance(text);
            // The anchor tells which point of the text x names. For x 100 and a width of 40, the
            // left edge is 80 for "middle", 60 for "end" and 100 otherwise.
            const double left = anchor == QLatin1String("middle") ? x - wide / 2
                                : anchor == QLatin1String("end")  ? x - wide
                                                                  : x;
            // In SVG, y is the baseline and not the top. With y 20, an ascent of 12 and a descent
            // of 3, the text reaches from 8 to 23.
            const QRectF r = Transformed(
                QRectF(left, y - fm.ascent(), wide, fm.ascent() + fm.descent()), transform);
            if (!box.contains(r))
                faults << artName + QStringLiteral(": \"%1\" (%2..%3) beyond the picture (%4)")
                                        .arg(text)
                                        .arg(r.left())
                                        .arg(r.right())
                                        .arg(box.width());
            texts << r;
        }
    }
    // Done only after the whole source is read, because a line may come later in it than the text
    // it crosses.
    for (const QRectF& t : texts)
        for (const QRectF& l : lines)
            if (t.intersects(l)) faults << artName + QStringLiteral(": a line across a text");
    return faults;
}

void Shot(QWidget* w, const QString& name) {
    const QString dir = qEnvironmentVariable("OV_SCREENSHOT_DIR");
    // A failed QVERIFY returns from this helper only; the calling test goes on, but is recorded as
    // failed.
    if (!dir.isEmpty()) QVERIFY(w->grab().save(dir + QStringLiteral("/") + name + ".png"));
}

}  // namespace

// mainWindow and dialogs put real windows through Faults, and artwork puts the pictures' sources
// through ArtFaults. theCheckSeesFaults builds a window with known faults, so that an empty list
// in the other tests means something.
class TestRendering : public QObject {
    Q_OBJECT
    IsolatedConfig config;

  private slots:
    void mainWindow() {
        MainWindowRig r;
        r.SetConnections(
            {{10, "/usr/bin/prog-a", 1, 40000, 80}, {11, "/usr/bin/prog-b", 1, 40001, 443}});
        r.SetRule("/usr/bin/prog-a", "2");
        r.app->Start();
        r.w->show();
        r.link.ForceCycle();
        // Waits for both rows, so that the window is measured filled and not while its list is
        // still empty.
        QTRY_COMPARE(r.w->lvFirewall->topLevelItemCount(), 2);
        const QStringList faults = Faults(r.w);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));

        // The status line while the service is away names the command.
        r.w->ShowConnection(false);
        // Checked a second time because the lost connection changes the texts on show.
        const QStringList away = Faults(r.w);
        QVERIFY2(away.isEmpty(), qPrintable(away.join(QLatin1Char('\n'))));
        Shot(r.w, QStringLiteral("main-window-no-service"));
    }

    void dialogs() {
        // Each row names a window for the failure message and tells how to open it. The openers
        // that need a link take it from the Program they are given.
        struct Window {
            const char* name;
            std::function<QWidget*(Program&)> open;
        };
        const Window windows[] = {
            {"question",
             [](Program&) {
                 ov::ConsentRequest q;
                 q.Id = 1;
                 q.Text =
                     "Prohlížeč (prohlizec) se pokouší připojit k 203.0.113.7. Používá port "
                     "443.\r\n"
                     "Chcete tomuto programu povolit přístup k internetu?";
                 q.Path = "/usr/bin/prohlizec";
                 return static_cast<QWidget*>(frmAlert::OpenWith({}, q, {}));
             }},
            {"warning",
             [](Program&) {
                 return static_cast<QWidget*>(frmServiceAlert::Open(QStringLiteral(
                     "Spojení na nebezpečný port 31337 (Back Orifice) bylo přerušeno.")));
             }},
            {"applications",
             [](Program& p) {
                 return static_cast<QWidget*>(frmApplications::ShowOrRaise(p.link));
             }},
            {"traffic log",
             [](Program& p) { return static_cast<QWidget*>(frmLogTraffic::ShowOrRaise(p.link)); }},
            {"security log",
             [](Program& p) { return static_cast<QWidget*>(frmLogSecurity::ShowOrRaise(p.link)); }},
            {"about", [](Program&) { return static_cast<QWidget*>(frmAbout::ShowOrRaise()); }},
        };
        for (const Window& win : windows) {
            // Each window gets a Program of its own, declared first so that it outlives the window
            // using its link; the window is deleted at the end of the round, before the Program
            // goes.
            Program p;
            // QPointer turns null if the window is destroyed elsewhere, which makes the delete
            // below harmless in that case.
            QPointer<QWidget> w = win.open(p);
            QVERIFY2(w, win.name);
            w->show();
            // Pending events, layout among them, are handled before anything is measured.
            QCoreApplication::processEvents();
            const QStringList faults = Faults(w);
            QVERIFY2(faults.isEmpty(), qPrintable(QLatin1String(win.name) + QStringLiteral(":\n") +
                                                  faults.join(QLatin1Char('\n'))));
            delete w.data();
        }
    }

    void artwork() {
        const QStringList art = {
            QStringLiteral("btn_security"), QStringLiteral("btn_logs"), QStringLiteral("btn_help"),
            QStringLiteral("btn_end"),      QStringLiteral("logo"),     QStringLiteral("logo2"),
            QStringLiteral("image7"),       QStringLiteral("start"),    QStringLiteral("alert"),
            QStringLiteral("warning"),      QStringLiteral("tray_off")};
        QStringList faults;
        // The faults of all pictures are gathered first, so that one run names every picture that
        // needs work.
        for (const QString& a : art) faults << ArtFaults(a);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));

        // The four picture buttons set their texts at one size.
        QSet<QString> sizes;
        for (const char* b : {"btn_security", "btn_logs", "btn_help", "btn_end"}) {
            QFile f(ArtPath(QLatin1String(b)));
            QVERIFY(f.open(QIODevice::ReadOnly));
            // Only the first font size in each source is looked at.
            const auto m = QRegularExpression(QStringLiteral("font-size=\"([0-9.]+)\""))
                               .match(QString::fromUtf8(f.readAll()));
            QVERIFY2(m.hasMatch(), b);
            // Sizes are compared as written, so "14" and "14.0" would count as two.
            sizes << m.captured(1);
        }
        QCOMPARE(sizes.size(), 1);
    }

    // The check finds what it is for: a text too long for its label, a
    // picture past the window's edge, a line across a control.
    void theCheckSeesFaults() {
        QWidget window;
        window.resize(200, 100);
        auto* text = new QLabel(QStringLiteral("www.orvanta.example a ještě mnohem více"), &window);
        // Only 60 pixels for a long text, and 20 high, so that the line placed at y 10 below runs
        // through it.
        text->setGeometry(0, 0, 60, 20);
        auto* picture = new QLabel(&window);
        // The picture fits its label exactly, but 40 + 64 is 104 in a window 100 high. So the
        // fault comes from Whole and not from the comparison of sizes.
        picture->setGeometry(100, 40, 64, 64);
        picture->setPixmap(ArtPixmap(QStringLiteral("alert"), QSize(64, 64)));
        auto* line = new QFrame(&window);
        line->setGeometry(0, 10, 200, 1);
        window.show();
        const QString faults = Faults(&window).join(QLatin1Char('\n'));
        QVERIFY2(faults.contains(QStringLiteral("www.orvanta.example")), qPrintable(faults));
        QVERIFY2(faults.contains(QStringLiteral("picture is cut")), qPrintable(faults));
        QVERIFY2(faults.contains(QStringLiteral("runs across")), qPrintable(faults));
    }
};

QTEST_MAIN(TestRendering)
#include "test_rendering.moc"
