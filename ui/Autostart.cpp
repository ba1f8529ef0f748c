/*
 * Writes the desktop entry that starts OV_FW at log-in. RegisterAutostart takes the folder from
 * AutostartFolder and the text from AutostartEntry, which passes the program's path through
 * QuoteExecArgument. No step reports a failure to the caller.
 */
#include "ui/Autostart.h"

#include <QByteArray>
#include <QDir>
#include <QSaveFile>

QString AutostartFolder() {
    QString base;
    const QByteArray dirs = qgetenv("XDG_CONFIG_DIRS");
    // Empty and relative entries are passed over: ":conf:/opt/xdg:/etc/xdg" gives /opt/xdg. An
    // unset variable leaves base empty, and the default applies.
    for (const QByteArray& d : dirs.split(':')) {
        if (d.isEmpty()) continue;
        const QString dir = QString::fromLocal8Bit(d);
        if (QDir::isAbsolutePath(dir)) {
            base = dir;
            break;
        }
    }
    if (base.isEmpty()) base = QStringLiteral("/etc/xdg");
    return base + QStringLiteral("/autostart");
}

QString QuoteExecArgument(const QString& argument) {
    // Quoting of the Exec key: inside double quotes '"', '`', '$' and '\'
    // take a backslash; '%' is doubled so that no field code is read.
    QString quoted = QStringLiteral("\"");
    for (QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%')) quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    // Then the escapes of a string value, which are undone first by a reader.
    QString value;
    // This pass must come second, since it also doubles the backslashes added above: "$" becomes
    // "\$" and then "\\$", and a single backslash in the path ends up as four.
    for (QChar c : quoted) {
        if (c == QLatin1Char('\\'))
            value += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            value += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            value += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            value += QStringLiteral("\\r");
        else
            value += c;
    }
    return value;
}

QString AutostartEntry(const QString& programFolder) {
    return QStringLiteral("[Desktop Entry]\nType=Application\nName=Orvanta FW\nExec=") +
           QuoteExecArgument(programFolder + QStringLiteral("/OV_FW")) +
           QStringLiteral("\nTerminal=false\n");
}

void RegisterAutostart(const QString& programFolder) {
    const QString folder = AutostartFolder();
    QDir().mkpath(folder);
    // QSaveFile writes to a temporary file and puts it in place at commit, so a failed write
    // leaves an earlier entry whole.
    QSaveFile file(folder + QStringLiteral("/orvanta-fw.desktop"));
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(AutostartEntry(programFolder).toUtf8());
    file.commit();  // a failure is ignored
}
