/*
 * Shows today's traffic or security log, one row per entry, with the text of a clicked entry below
 * the list. LoadLog() reads at most kTailBytes from the file, splits them into lines and adds the
 * rows while events keep being handled, so other calls can come in between. The counter
 * generation_ tells a running load that the list was cleared or loaded again and that it must
 * stop. ClearLog() asks the service to remove the file and empties just the view. The two derived
 * classes supply folder, name, caption, width and icon.
 */
#include "ui/frmLog.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <QTreeWidget>

#include "service/ServiceConfig.h"
#include "store/Log.h"
#include "store/LogLine.h"
#include "ui/Artwork.h"
#include "ui/FirewallLink.h"
#include "ui/Form.h"
#include "ui/PathText.h"
#include "ui/Twips.h"

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// Gives nothing both when the line does not parse as an entry and when the parsed entry yields no
// description; LoadLog() skips the line in either case. The type gets a trailing space.
std::optional<LogLine> frmLogBase::SliceLine(const QString& line) {
    const std::optional<ov::ParsedLogLine> parsed = ov::ParseLogLine(line.toStdString());
    if (!parsed) return std::nullopt;
    const std::optional<std::string> description = parsed->Description();
    if (!description) return std::nullopt;
    return LogLine{Q(parsed->time), Q(parsed->type + " "), Q(*description)};
}

// The `name` argument does two jobs: it is the window's object name, and comparing it with
// "frmLogSecurity" sets security_, which ClearLog() passes on to say which log to remove. A
// changed name in the derived class must be changed here as well.
frmLogBase::frmLogBase(FirewallLink& link, QString folder, const QString& name,
                       const QString& caption, int widthTwips, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      link_(link),
      security_(name == QLatin1String("frmLogSecurity")),
      folder_(std::move(folder)),
      caption_(caption) {
    SetUpForm(this, name, caption, widthTwips, 6060);
    QFont f = font();
    f.setFamily(QStringLiteral("Tahoma"));
    setFont(f);

    lvLog = new QTreeWidget(this);
    lvLog->setObjectName(QStringLiteral("lvLog"));
    lvLog->setGeometry(TwipsRect(0, 0, 6255, 4935, this));
    lvLog->setHeaderLabels({QStringLiteral("Cas"), QStringLiteral("Typ"), QStringLiteral("Popis")});
    lvLog->setRootIsDecorated(false);
    lvLog->setUniformRowHeights(true);
    lvLog->setAllColumnsShowFocus(true);

    txtDesc = new QTextEdit(this);
    txtDesc->setObjectName(QStringLiteral("txtDesc"));
    txtDesc->setGeometry(TwipsRect(0, 5040, 5295, 975, this));
    txtDesc->setReadOnly(true);
    txtDesc->setAcceptRichText(false);
    txtDesc->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    Command1 = AddCommandButton(this, QStringLiteral("Vymazat"), QStringLiteral("Command1"),
                                QRect(5400, 5040, 735, 375), false);
    Command2 = AddCommandButton(this, QStringLiteral("OK"), QStringLiteral("Command2"),
                                QRect(5400, 5640, 735, 375), true);

    for (QPushButton* b : {Command1, Command2}) FitText(b, b->text(), 12);
    lvLog->setColumnWidth(0, TwipsToPixels(1100, this));
    lvLog->setColumnWidth(1, TwipsToPixels(1100, this));

    // The description column is often too narrow for a long entry, so a click repeats it in the
    // wrapping box below. It is set as plain text, so markup in an entry is not interpreted.
    connect(lvLog, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* item, int) { txtDesc->setPlainText(item->text(2)); });
    connect(Command1, &QPushButton::clicked, this, &frmLogBase::ClearLog);
    connect(Command2, &QPushButton::clicked, this, &QWidget::close);

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = rect();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

// The date is asked from the link at each call, so a reload after the day has changed opens the
// new day's file.
QString frmLogBase::TodayFile() const {
    return folder_ + QStringLiteral("/") + Q(link_.LogFileDate()) + QStringLiteral(".txt");
}

QString frmLogBase::PartNotice() {
    return QStringLiteral("Zobrazena je jen poslední část záznamu.");
}

void frmLogBase::LoadLog() {
    lvLog->clear();
    txtDesc->clear();
    showsPart_ = false;
    unreadable_.clear();
    setWindowTitle(caption_);
    QStringList lines;
    {
        // The file lives just inside this block and is closed before any row is added, so it does
        // not stay open while events are handled below.
        QFile file(TodayFile());
        if (!file.open(QIODevice::ReadOnly)) {
            ShowUnreadable(file);
            return;
        }
        const qint64 size = file.size();
        QByteArray bytes;
        // With a bound of 100 bytes, a file of 250 would be read from byte 150. If the seek fails,
        // the other branch reads from the start instead and atEnd() finds that more follows.
        if (size > kTailBytes && file.seek(size - kTailBytes)) {
            bytes = file.read(kTailBytes);
            // The first line is cut at its start: it is left out.
            const qsizetype nl = bytes.indexOf('\n');
            // A tail without any line end is dropped whole. If the cut happens to fall exactly
            // between two lines, one complete line is lost, since the two cases are not told
            // apart.
            bytes.remove(0, nl < 0 ? bytes.size() : nl + 1);
            showsPart_ = true;
        } else {
            bytes = file.read(kTailBytes);
            showsPart_ = !file.atEnd();  // grown past the bound meanwhile
        }
        // Each line as bytes, shown as any text from outside: a byte that is
        // no UTF-8 as \\xHH, a direction control escaped.
        qsizetype start = 0;
        // The index runs one past the last byte, so a final line without a line end is added too.
        // For "a\r\nb" the step at 1 adds "a" and skips the "\n", start becomes 3, and the step at
        // 4 adds "b". A lone "\r" or "\n" ends a line as well, and an empty file gives one empty
        // line, which is removed below.
        for (qsizetype k = 0; k <= bytes.size(); ++k) {
            if (k < bytes.size() && bytes[k] != '\r' && bytes[k] != '\n') continue;
            lines.append(ov::ui::ShowPath(
                std::string(bytes.constData() + start, static_cast<std::size_t>(k - start))));
            if (k + 1 < bytes.size() && bytes[k] == '\r' && bytes[k + 1] == '\n') ++k;
            start = k + 1;
        }
    }
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();  // after the last line end
    if (showsPart_) {
        setWindowTitle(caption_ + QStringLiteral(" – ") + PartNotice());
        txtDesc->setPlainText(PartNotice());
    }

    // Each load takes a new number and remembers it. A later LoadLog() or ClearLog() raises the
    // member, so the older loop sees the difference and adds no more rows to a list that is no
    // longer its own.
    const int generation = ++generation_;
    QPointer<frmLogBase> self(this);
    for (const QString& line : lines) {
        // A line that is not an entry (an empty one, or the rest of a
        // program name holding a line break) is passed over; the entries
        // after it are still shown.
        const std::optional<LogLine> entry = SliceLine(line);
        if (!entry) continue;
        auto* row = new QTreeWidgetItem(lvLog);
        row->setText(0, entry->time);
        row->setText(1, entry->type);
        row->setText(2, entry->description);
        // Lets the window paint and take clicks during a long load, which is also how the log can
        // be cleared or the window closed in the middle of this loop. In the test that follows,
        // self comes first, because generation_ must not be read once the window is destroyed.
        QCoreApplication::processEvents();
        // The window may have been cleared, reloaded or closed meanwhile.
        if (self.isNull() || generation_ != generation) return;
    }
}

QString frmLogBase::NotAdministratorText(const std::string& group) {
    return QStringLiteral(
               "Záznamy smí vymazat jen správce firewallu: váš účet není členem skupiny %1.")
        .arg(QString::fromStdString(group));
}

// A single arg() call fills both %1 markers with the group's name.
QString frmLogBase::NotReadableText(const std::string& group) {
    return QStringLiteral(
               "Záznamy firewallu smí číst jen správci (členové skupiny %1); váš účet jím není, "
               "proto se zde nic nezobrazuje. Správce vás přidá příkazem „adduser UŽIVATEL "
               "%1“, pak se přihlaste znovu. Spojení svých programů vidíte v hlavním okně "
               "a příkazem „ovfwctl events“.")
        .arg(QString::fromStdString(group));
}

// Expects the file whose open() has just failed, as errorString() tells the reason. The right is
// tested first, so a user who is no administrator gets the notice about rights whether or not a
// file exists. For an administrator a missing file counts as an empty log: unreadable_ stays empty
// and the caption unchanged.
void frmLogBase::ShowUnreadable(const QFile& file) {
    if (!link_.Administrator()) {
        unreadable_ = NotReadableText(link_.AdminGroup());
    } else if (file.exists()) {
        unreadable_ = QStringLiteral("Záznam nelze otevřít: ") + file.errorString();
    } else {
        return;  // nothing logged today
    }
    setWindowTitle(caption_ + QStringLiteral(" – nelze zobrazit"));
    txtDesc->setPlainText(unreadable_);
}

void frmLogBase::ClearLog() {
    // A window that empties itself while the file stays would lie.
    if (!link_.Administrator()) {
        ShowRefusal(NotAdministratorText(link_.AdminGroup()));
        return;
    }
    // Stops a load that is still adding rows; otherwise it would go on filling the list emptied
    // below.
    ++generation_;
    // The files are the service's; it removes today's. A refusal comes back here.
    QPointer<frmLogBase> self(this);
    // Set before the request is sent. The view is emptied without waiting for the outcome, and a
    // refusal fills it again from the file.
    link_.RefuseTo(ov::proto::RequestKind(ov::proto::ClearLog{}), [self](const std::string& what) {
        if (self.isNull()) return;
        self->ShowRefusal(QString::fromStdString(what));
        // The file is still there: show it again.
        self->lvLog->clear();
        self->LoadLog();
    });
    link_.ClearLog(security_);
    txtDesc->clear();
    lvLog->clear();
}

void frmLogBase::ShowRefusal(const QString& what) {
    lastRefusal_ = what;
    ShowRefusalIn(this, what, link_.AdminGroup());
}

frmLogTraffic::frmLogTraffic(FirewallLink& link, QWidget* parent)
    : frmLogBase(link, Q(ov::TrafficLogFolder(link.ProgramFolder())),
                 QStringLiteral("frmLogTraffic"), QStringLiteral("Traffic Log"), 6285, parent) {
    setWindowIcon(ArtIcon(QStringLiteral("btn_logs")));
}

frmLogSecurity::frmLogSecurity(FirewallLink& link, QWidget* parent)
    : frmLogBase(link, Q(ov::SecurityLogFolder(link.ProgramFolder())),
                 QStringLiteral("frmLogSecurity"), QStringLiteral("Log"), 6255, parent) {
    setWindowIcon(ArtIcon(QStringLiteral("btn_security")));
}

frmLogTraffic* frmLogTraffic::ShowOrRaise(FirewallLink& link, QWidget* parent) {
    // Each of the two log classes has its own pointer, so a traffic and a security window can be
    // open side by side.
    static QPointer<frmLogTraffic> open;
    // Loaded once shown, so the rows appear while a long file loads.
    return ShowOrRaiseWindow(
        open, [&link, parent] { return new frmLogTraffic(link, parent); }, &frmLogBase::LoadLog);
}

frmLogSecurity* frmLogSecurity::ShowOrRaise(FirewallLink& link, QWidget* parent) {
    static QPointer<frmLogSecurity> open;
    // LoadLog() is handed over as a separate step instead of being called in the lambda, because
    // it handles events and would otherwise run before `open` holds the new window.
    return ShowOrRaiseWindow(
        open, [&link, parent] { return new frmLogSecurity(link, parent); }, &frmLogBase::LoadLog);
}
