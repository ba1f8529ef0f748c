// The two log viewers: today's traffic log and today's security log.
#pragma once

#include <QDialog>
#include <QString>
#include <optional>

class QFile;
class QPushButton;
class QTextEdit;
class QTreeWidget;

class FirewallLink;

// One line of a log file cut into its three fields.
struct LogLine {
    QString time;         // between the leading "[" and the first "]"
    QString type;         // from after "] " up to and including the blank of " -"
    QString description;  // after the first "- ", without the line's last character

    bool operator==(const LogLine&) const = default;
};

// What both viewers share: the list, the description box and the two buttons.
class frmLogBase : public QDialog {
    Q_OBJECT
  public:
    // Cuts one line of a log file; nullopt for a line that is not a log
    // entry (a field would have a negative length, an empty line included).
    static std::optional<LogLine> SliceLine(const QString& line);

    // Today's file of this viewer's log.
    QString TodayFile() const;
    // The most bytes of a log file read: of a longer file only its end.
    static inline qint64 kTailBytes = 2 * 1024 * 1024;  // smaller in tests
    // Said (in the description box and the title) when only the end is shown.
    static QString PartNotice();

    // Reads today's file into the list, one row per entry, letting the
    // window's messages run between rows. Lines that are not log entries are
    // skipped. Of a file longer than kTailBytes only the whole lines of its
    // last kTailBytes are read, and the window says so.
    void LoadLog();
    // Whether the list shows only the end of the file.
    bool ShowsPart() const { return showsPart_; }
    // "Vymazat": deletes today's file (only today's) and empties the window.
    // Only an administrator may: anybody else is told so in this window.
    void ClearLog();
    // Shows in this window why the firewall refused to clear the log.
    void ShowRefusal(const QString& what);
    // The text shown to a user who may not clear the logs.
    static QString NotAdministratorText(const std::string& group);
    // Why the list is empty for a user who may not read the logs (the folder
    // is the administrators' group's), and what to do.
    static QString NotReadableText(const std::string& group);
    // What the window says about the file it could not open (empty when it
    // opened, or when nothing was logged today).
    QString Unreadable() const { return unreadable_; }
    // The refusal shown last (empty when none).
    QString LastRefusal() const { return lastRefusal_; }

    QTreeWidget* lvLog = nullptr;
    QTextEdit* txtDesc = nullptr;
    QPushButton* Command1 = nullptr;  // "Vymazat"
    QPushButton* Command2 = nullptr;  // "OK"

  protected:
    frmLogBase(FirewallLink& link, QString folder, const QString& name, const QString& caption,
               int widthTwips, QWidget* parent);

    FirewallLink& link_;
    bool security_ = false;
    QString folder_;
    int generation_ = 0;  // advanced by every clearing; stops a load in progress
    QString caption_;
    bool showsPart_ = false;
    QString lastRefusal_;
    QString unreadable_;

  private:
    // Says in the window why today's file could not be opened.
    void ShowUnreadable(const QFile& file);
};

class frmLogTraffic : public frmLogBase {
    Q_OBJECT
  public:
    static frmLogTraffic* ShowOrRaise(FirewallLink& link, QWidget* parent = nullptr);

  private:
    frmLogTraffic(FirewallLink& link, QWidget* parent);
};

class frmLogSecurity : public frmLogBase {
    Q_OBJECT
  public:
    static frmLogSecurity* ShowOrRaise(FirewallLink& link, QWidget* parent = nullptr);

  private:
    frmLogSecurity(FirewallLink& link, QWidget* parent);
};
