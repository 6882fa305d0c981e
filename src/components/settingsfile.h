#pragma once

#include <QString>
#include <QStringList>

// Where a program finds its settings file. The file beside the executable,
// named after it with the extension ".INI", always comes first. Only when
// there is none there does the program look in the user's configuration
// folder and then in the machine's, each under "vpncheckup/" and with the
// same file name: an installed program lives in /usr/bin, where no settings
// file belongs.
namespace SettingsFile {

// The executable's full path with its last extension replaced by ".INI"
// (appended when the name has none): C:\Tools\checker.exe gives
// C:\Tools\checker.INI, /usr/bin/vpncheckup gives /usr/bin/vpncheckup.INI.
QString besideExecutable(const QString &executable);

// The places looked at, in order: beside the executable, then
// configHome/vpncheckup/, then systemConfigDir/vpncheckup/. An empty folder
// is left out.
QStringList candidates(const QString &executable, const QString &configHome,
                       const QString &systemConfigDir);

// The first candidate that is a file; the one beside the executable when
// none is (reading a missing file gives the built-in defaults).
QString find(const QString &executable, const QString &configHome, const QString &systemConfigDir);

// The same with this machine's folders: userConfigHome() and /etc; on
// Windows only the user's %APPDATA%.
QString find(const QString &executable);

// $XDG_CONFIG_HOME when it is set to an absolute path, else ~/.config; empty
// when neither is known.
QString userConfigHome();

} // namespace SettingsFile
