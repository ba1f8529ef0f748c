// The autostart entry that starts the windows at every desktop log-in.
#pragma once

#include <QString>

// The folder the autostart entry goes to: "autostart" in the first folder
// of $XDG_CONFIG_DIRS (/etc/xdg when unset).
QString AutostartFolder();
// Quotes one argument of an Exec line (quoting and string escapes).
QString QuoteExecArgument(const QString& argument);
// The text of the autostart entry for this program folder.
QString AutostartEntry(const QString& programFolder);
// Writes the entry for this program folder; a failure is ignored (the
// windows run on without it).
void RegisterAutostart(const QString& programFolder);
