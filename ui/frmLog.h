// The two log viewers: today's traffic log and today's security log.
#pragma once

#include <QDialog>
#include <QString>
#include <optional>

class QPushButton;
class QTextEdit;
class QTreeWidget;

namespace ov {
class Firewall;
}

// One line of a log file cut into its three fields.
struct LogLine {
    QString time;
    QString type;
    QString description;
};

// Base of both viewers: the list, the description box and the two buttons.
class frmLogBase : public QDialog {
    Q_OBJECT
  public:
    // Cuts one line of a log file; nullopt for a line that is not a log entry.
    static std::optional<LogLine> SliceLine(const QString& line);

    // Today's file of this viewer.
    QString TodayFile() const;
    // Reads today's file into the list.
    void LoadLog();
    // "Vymazat": deletes today's file and empties the window.
    void ClearLog();

    QTreeWidget* lvLog = nullptr;
    QTextEdit* txtDesc = nullptr;
    QPushButton* cmdClear = nullptr;
    QPushButton* cmdOK = nullptr;

  protected:
    frmLogBase(ov::Firewall& fw, QString folder, const QString& caption, QWidget* parent);

    ov::Firewall& fw_;
    QString folder_;
};

class frmLogTraffic : public frmLogBase {
    Q_OBJECT
  public:
    static frmLogTraffic* ShowOrRaise(ov::Firewall& fw, QWidget* parent = nullptr);

  private:
    frmLogTraffic(ov::Firewall& fw, QWidget* parent);
};

class frmLogSecurity : public frmLogBase {
    Q_OBJECT
  public:
    static frmLogSecurity* ShowOrRaise(ov::Firewall& fw, QWidget* parent = nullptr);

  private:
    frmLogSecurity(ov::Firewall& fw, QWidget* parent);
};
