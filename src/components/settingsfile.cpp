#include "components/settingsfile.h"

#include <QDir>
#include <QFileInfo>

namespace SettingsFile {

namespace {
const QString kFolder = QStringLiteral("vpncheckup");
} // namespace

QString besideExecutable(const QString &executable)
{
    const QFileInfo info(executable);
    const QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    return info.dir().filePath(stem + QStringLiteral(".INI"));
}

QStringList candidates(const QString &executable, const QString &configHome,
                       const QString &systemConfigDir)
{
    const QString beside = besideExecutable(executable);
    const QString name = QFileInfo(beside).fileName();
    QStringList places{beside};
    for (const QString &base : {configHome, systemConfigDir}) {
        if (!base.isEmpty())
            places << QDir(base).filePath(kFolder + QLatin1Char('/') + name);
    }
    return places;
}

QString find(const QString &executable, const QString &configHome, const QString &systemConfigDir)
{
    const QStringList places = candidates(executable, configHome, systemConfigDir);
    for (const QString &place : places) {
        if (QFileInfo(place).isFile())
            return place;
    }
    return places.first();
}

QString find(const QString &executable)
{
#ifdef Q_OS_WIN
    // Windows has no /etc: there it names a folder on the current drive that
    // any user may make, so a settings file in it is never taken. The
    // user's own folder is %APPDATA%.
    const QString appData = qEnvironmentVariable("APPDATA");
    return find(executable, QDir::isAbsolutePath(appData) ? appData : QString(), QString());
#else
    return find(executable, userConfigHome(), QStringLiteral("/etc"));
#endif
}

QString userConfigHome()
{
    // A relative XDG_CONFIG_HOME is invalid and is ignored, as the base
    // directory rules say.
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty() || !QDir::isAbsolutePath(home))
        return {};
    return QDir(home).filePath(QStringLiteral(".config"));
}

} // namespace SettingsFile
