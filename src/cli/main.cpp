// vpncheckup-cli: the check-up of the desktop program without a window. It
// hosts the very same main window offscreen, sets its fields from the options,
// presses "Start Checkup" and prints what the window would show.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSysInfo>
#include <QTimer>
#include <QTreeWidget>

#include "cli/cancel.h"
#include "components/application.h"
#include "components/ipaddrmon.h"
#include "components/settingskeys.h"
#include "deep/profile.h"
#include "forms/U_Report.h"
#include "forms/U_main.h"

namespace {

// These values are what scripts see and what the end of kUsage promises, so change both together.
// A warning is 3 because 2 is taken by bad usage, which also stands for an unreadable input file
// and for a report that cannot be saved.
constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitWarned = 3;

// The layout of the JSON document (docs/vpncheckup-cli.schema.json): raised
// when a key is renamed, removed or changes its type, not when one is added.
constexpr int kJsonSchema = 1;

// Nothing ties this text to parse() at build time, so an option added there must be added here by
// hand. It is printed with fputs, which leaves the percent signs of %APPDATA% as they stand;
// printf would read them as conversions.
const char kUsage[] =
    "Usage: vpncheckup-cli [options]\n"
    "Runs one VPN check-up, as the window's \"Start Checkup\" does, and prints its\n"
    "result lines and verdicts.\n"
    "\n"
    "  --config FILE        settings file (default: vpncheckup.INI beside this program;\n"
    "                       when there is none, in the user's own folder for settings:\n"
    "                       $XDG_CONFIG_HOME/vpncheckup/ on Linux, then\n"
    "                       /etc/vpncheckup/; %APPDATA%\\vpncheckup\\ on Windows)\n"
    "  --server NAME        overrides vservername\n"
    "  --server-ip ADDR     overrides vservername_ip\n"
    "  --app-name NAME      overrides ApplicationName\n"
    "  --proxy HOST[:PORT]  \"use a Proxy\" with this proxy name (as typed into the proxy\n"
    "                       name field)\n"
    "  --proxy-port PORT    the proxy port field\n"
    "  --proxy-user USER    the user name field; the password comes from the environment\n"
    "                       variable VPNCHECKUP_PROXY_PASSWORD, or from the first line of\n"
    "                       standard input with --proxy-password-stdin; never from an\n"
    "                       argument\n"
    "  --proxy-password-stdin\n"
    "                       read the proxy password from the first line of standard input\n"
    "  --ntp-host HOST      the time server field (default as the window: pool.ntp.org)\n"
    "  --deep               also run the deep check (loss, packet sizes, the real VPN\n"
    "                       handshakes), whatever the settings file's [DEEPCHECK] says\n"
    "  --profile FILE       the provider's client profile for the deep check's real\n"
    "                       handshakes (OpenVPN .ovpn, WireGuard .conf, told apart by\n"
    "                       their content); may be given more than once\n"
    "  --auth-user-pass FILE\n"
    "                       the OpenVPN login for the deep check: the user name on the\n"
    "                       file's first line, the password on its second; stands for\n"
    "                       [DEEPCHECK] openvpn_auth_user_pass for this run (the window\n"
    "                       reads only the settings file); never asked for, never shown\n"
    "  --json               print one JSON document instead of text (its layout is\n"
    "                       the JSON Schema that ships with the program; see\n"
    "                       vpncheckup-cli(1))\n"
    "  --report FILE        also save the report (the same RTF the report window saves)\n"
    "  -h, --help           show this help\n"
    "  --version            show the version\n"
    "\n"
    "Text output: each result line as it comes (PASSED, FAILED, NOT TESTED), then\n"
    "the verdicts (VERDICT, DOUBT), with --deep the deep check's lines (DEEP, CLOCK,\n"
    "SUMMARY, NOT CONFIGURED), and always last ANSWER: the one answer (pass, warn or\n"
    "fail) that weighs the verdicts and the deep check together.\n"
    "\n"
    "An interrupt (Ctrl+C), or SIGTERM on Linux, cancels the check-up as \"Cancel\n"
    "Checkup\" does: the steps left are NOT TESTED and the answer still comes, last.\n"
    "A second one ends the program at once.\n"
    "\n"
    "Exit status, the ANSWER's:\n"
    "  0  pass: the VPN gets through this network\n"
    "  1  fail: no way to the VPN gets through, or nothing could be checked\n"
    "  3  warn: some ways work and others do not, something needs doing first, or\n"
    "     the check-up was not finished (cancelled, no check-up server set)\n"
    "and\n"
    "  2  bad usage, an unreadable --config file, or a report that cannot be written\n";

// What parse() collected. The std::optional fields tell "not given" from "given but empty":
// --server= holds an empty string, while leaving the option out holds nothing. For the plain
// strings an empty value and a missing option are the same.
struct Options
{
    QString config;
    std::optional<QString> server, serverIP, appName;
    std::optional<QString> proxy;
    QString proxyPort, proxyUser, ntpHost;
    bool passwordFromStdin = false;
    bool json = false;
    bool deep = false;
    QStringList profiles;
    QString authUserPass;
    QString report;
};

// Everything said to the user outside the result goes through here to stderr, so that stdout holds
// only the text or the JSON document. The message is passed as an argument of "%s", so a percent
// sign in a file name or an option does no harm.
void printErr(const QString &text)
{
    std::fprintf(stderr, "vpncheckup-cli: %s\n", text.toLocal8Bit().constData());
}

// Parses the arguments; returns an exit code when the program must stop now.
std::optional<int> parse(const QStringList &args, Options &o)
{
    // The index is moved in two places: by the loop, and by value() below when an option takes the
    // following argument. For "--server a.example --json", i goes from 1 to 2 inside value() and
    // then to 3, so the name is not looked at as an argument of its own.
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &arg = args[i];
        QString name = arg;
        std::optional<QString> inlineValue;
        // Only the first equals sign separates: "--server=a=b" becomes the name "--server" and the
        // value "a=b". "--server=" still yields an inline value, an empty one, and so does not
        // reach for the next argument. Short options are not split.
        if (arg.startsWith(QLatin1String("--")) && arg.contains(QLatin1Char('='))) {
            name = arg.section(QLatin1Char('='), 0, 0);
            inlineValue = arg.section(QLatin1Char('='), 1);
        }
        // Must be called at most once per option, since it steps i forward when there is no inline
        // value. The next argument is taken whatever it looks like, so "--server --json" makes
        // "--json" the server's name.
        auto value = [&]() -> std::optional<QString> {
            if (inlineValue)
                return inlineValue;
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i];
        };
        // Generic over the field because some are QString and others std::optional<QString>; the
        // assignment fits both. On failure the field keeps its earlier value, and on a repeated
        // option the last value wins.
        auto need = [&](auto &field) -> bool {
            const std::optional<QString> v = value();
            if (!v) {
                printErr(QStringLiteral("option %1 needs a value").arg(name));
                return false;
            }
            field = *v;
            return true;
        };
        // Refuses "--json=no" rather than quietly turning the option on, since the flag could
        // otherwise only ever become true.
        auto flag = [&](bool &field) -> bool {
            if (inlineValue) {
                printErr(QStringLiteral("option %1 takes no value").arg(name));
                return false;
            }
            field = true;
            return true;
        };

        bool ok = true;
        if (name == QLatin1String("-h") || name == QLatin1String("--help")) {
            // Help and version end the parsing at once with the success code: arguments before
            // them have been checked, those after them are not looked at.
            std::fputs(kUsage, stdout);
            return kExitPassed;
        } else if (name == QLatin1String("--version")) {
            std::puts("vpncheckup-cli " VPNCHECKUP_VERSION);
            return kExitPassed;
        } else if (name == QLatin1String("--config")) {
            ok = need(o.config);
        } else if (name == QLatin1String("--server")) {
            ok = need(o.server);
        } else if (name == QLatin1String("--server-ip")) {
            ok = need(o.serverIP);
        } else if (name == QLatin1String("--app-name")) {
            ok = need(o.appName);
        } else if (name == QLatin1String("--proxy")) {
            ok = need(o.proxy);
        } else if (name == QLatin1String("--proxy-port")) {
            ok = need(o.proxyPort);
        } else if (name == QLatin1String("--proxy-user")) {
            ok = need(o.proxyUser);
        } else if (name == QLatin1String("--proxy-password-stdin")) {
            ok = flag(o.passwordFromStdin);
        } else if (name == QLatin1String("--ntp-host")) {
            ok = need(o.ntpHost);
        } else if (name == QLatin1String("--json")) {
            ok = flag(o.json);
        } else if (name == QLatin1String("--deep")) {
            ok = flag(o.deep);
        } else if (name == QLatin1String("--profile")) {
            // need() replaces what it is given, so the path goes through a local string and is
            // then added to the list; this is what lets the option be repeated, with the order
            // kept.
            QString file;
            ok = need(file);
            o.profiles.append(file);
        } else if (name == QLatin1String("--auth-user-pass")) {
            ok = need(o.authUserPass);
        } else if (name == QLatin1String("--report")) {
            ok = need(o.report);
        } else if (name.startsWith(QLatin1Char('-'))) {
            // Reached only after every known name has been compared. The message carries the name
            // without the part after an equals sign, so a mistyped option does not echo its value
            // to the terminal or a log.
            printErr(QStringLiteral("unknown option %1 (see --help)").arg(name));
            ok = false;
        } else {
            printErr(QStringLiteral("unexpected argument %1 (see --help)").arg(name));
            ok = false;
        }
        if (!ok)
            return kExitUsage;
    }
    return std::nullopt;
}

// Returns an empty string when standard input cannot be opened or holds nothing. The read is
// limited to 4096 bytes, line end included, and the bytes are taken to be in the system's local
// encoding.
QString readPasswordFromStdin()
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return {};
    QByteArray line = in.readLine(4096);
    // A loop, because a line from a Windows file ends in two characters: "abc\r\n" first loses the
    // newline, then the carriage return. Spaces are left in place, as they may belong to the
    // password.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return QString::fromLocal8Bit(line);
}

// Looks up a child of the window by its object name and type, and gives null when no such child
// exists. Most callers use the result straight away, so renaming a control in the form, or
// changing its class, compiles but crashes here at run time.
template <typename T> T *control(TForm_Main &form, const char *name)
{
    return form.findChild<T *>(QString::fromLatin1(name));
}

// Lets a JSON reader tell "there is none" from a text without having to treat the empty string as
// a special case.
QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// "2026-12-16T09:30:05+01:00": ISO 8601 with the offset always written out.
QString isoTime(const QDateTime &time)
{
    // The sign is taken from the offset itself and the digits from its absolute value, so that
    // division and remainder never see a negative number. An offset of -12600 seconds gives 210
    // minutes, hence "-03:30"; 3600 gives "+01:00".
    const int offset = time.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return time.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) +
           (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// One row of the check-up's list as the JSON has it.
QJsonObject resultJson(const QTreeWidgetItem *row)
{
    QJsonObject result{{QStringLiteral("id"), row->data(0, TForm_Main::RowIdRole).toString()},
                       {QStringLiteral("state"), row->data(0, TForm_Main::IconIndexRole).toInt()},
                       {QStringLiteral("text"), row->text(1)}};
    // The probe's own entries become keys of the row itself, not of a nested object. They are
    // written after id, state and text, so a probe entry with one of those names would replace it.
    const QVariantMap probe = row->data(0, TForm_Main::ProbeRole).toMap();
    for (auto it = probe.begin(); it != probe.end(); ++it)
        result[it.key()] = QJsonValue::fromVariant(it.value());
    // "cause" and "detail" come as a pair: a row without a cause gets neither key, even if it
    // holds a detail.
    if (const QVariant cause = row->data(0, TForm_Main::CauseRole); cause.isValid()) {
        result[QStringLiteral("cause")] = cause.toString();
        result[QStringLiteral("detail")] = row->data(0, TForm_Main::DetailRole).toString();
    }
    return result;
}

// Where the proxy probes went: the proxy name field may carry the port
// ("host:port"), as the tunnel reads it; a port that is not a number is null.
QJsonValue proxyTarget(TForm_Main &form)
{
    // Null says that no proxy was in use, whatever the name and port fields contain. This reads
    // the window's state and not the options, so it also holds for a proxy that did not come from
    // --proxy.
    if (!control<QRadioButton>(form, "Rbtnuseproxy")->isChecked())
        return QJsonValue::Null;
    const QString name = control<QLineEdit>(form, "Edt_Proxyname")->text().trimmed();
    // A port in the name field goes before the port field. "proxy.example:8080" gives that host
    // and 8080; "proxy.example:" has an empty port text and falls back to the port field, with the
    // colon still cut from the host. Text such as "http" and numbers outside 1 to 65535, such as
    // 70000, give null.
    const qsizetype colon = name.lastIndexOf(QLatin1Char(':'));
    QString portText = colon >= 0 ? name.mid(colon + 1).trimmed() : QString();
    if (portText.isEmpty())
        portText = control<QLineEdit>(form, "EdtProxyport")->text().trimmed();
    bool number = false;
    const uint port = portText.toUInt(&number);
    return QJsonObject{{QStringLiteral("host"), colon >= 0 ? name.left(colon) : name},
                       {QStringLiteral("port"), number && port >= 1 && port <= 65535
                                                    ? QJsonValue(int(port))
                                                    : QJsonValue(QJsonValue::Null)}};
}

// What the deep check went to: the settings it used, the provider's profiles
// applied; the WireGuard endpoints are the profile's, as tried.
QJsonObject deepTargets(const TForm_Main &form)
{
    const Deep::Settings &d = form.deepCheck().settings();
    // An empty or blank host setting means that the deep check's host is reported as the check-up
    // server's name.
    const QString host = d.host.trimmed().isEmpty() ? form.serverName() : d.host.trimmed();
    QJsonArray openvpn;
    auto server = [&](const QString &name, const QString &proto, int port) {
        openvpn.append(QJsonObject{{QStringLiteral("host"), name},
                                   {QStringLiteral("proto"), proto},
                                   {QStringLiteral("port"), port}});
    };
    // A list of remotes takes the place of the single host and is not added to it. Without
    // remotes, the host is listed once per port, UDP ports first: two UDP ports and one TCP port
    // make three entries. With neither, the array stays empty.
    if (!d.openvpnRemotes.isEmpty()) {
        for (const Deep::Settings::OpenVpnRemote &r : d.openvpnRemotes)
            server(r.host, r.proto, r.port);
    } else if (!d.openvpnHost.trimmed().isEmpty()) {
        for (quint16 port : d.openvpnUdp)
            server(d.openvpnHost.trimmed(), QStringLiteral("udp"), port);
        for (quint16 port : d.openvpnTcp)
            server(d.openvpnHost.trimmed(), QStringLiteral("tcp"), port);
    }
    // Taken from the findings, so it can only be filled once the deep check has put them there.
    // When the key is absent the conversion gives an empty array, and "wireguard" is then []
    // rather than null.
    QJsonArray wireguard;
    for (const QJsonValue &e :
         form.deepCheck().findings().value(QStringLiteral("wireguard_endpoints")).toArray())
        wireguard.append(e.toObject().value(QStringLiteral("endpoint")));
    return QJsonObject{{QStringLiteral("host"), host},
                       {QStringLiteral("echo_port"), d.echoPort},
                       {QStringLiteral("host6"), textOrNull(d.host6.trimmed())},
                       {QStringLiteral("ipsec"), textOrNull(d.ipsecHost.trimmed())},
                       {QStringLiteral("openvpn"), openvpn},
                       {QStringLiteral("wireguard"), wireguard}};
}

// The document with "schema" as its first key, so that a reader sees the
// layout before anything else (QJsonObject writes its keys sorted).
QByteArray jsonText(const QJsonObject &doc)
{
    // Works on the finished text: the indented form opens with a brace and a newline, and the new
    // line goes right after that newline. The comma is left out for an empty object, where no key
    // follows. A "schema" key in doc itself would appear twice.
    QByteArray text = QJsonDocument(doc).toJson(QJsonDocument::Indented);
    const QByteArray first =
        "    \"schema\": " + QByteArray::number(kJsonSchema) + (doc.isEmpty() ? "\n" : ",\n");
    return text.insert(text.indexOf('\n') + 1, first);
}

// Qt's own chatter (no runtime directory, fonts, ...) is not for the reader
// of a check-up; VPNCHECKUP_DEBUG=1 shows it.
void quietMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Critical and fatal messages are shown in any case. The variable only has to be set, so
    // VPNCHECKUP_DEBUG=0 shows the chatter as well.
    if (type == QtFatalMsg || type == QtCriticalMsg ||
        qEnvironmentVariableIsSet("VPNCHECKUP_DEBUG"))
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

} // namespace

int main(int argc, char *argv[])
{
    // Installed before QApplication is made, because the platform start-up is where much of that
    // chatter arises.
    qInstallMessageHandler(quietMessages);
    // The window is hosted, never shown: no display is needed (Windows has
    // its minimal platform beside the program for that).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
#ifdef Q_OS_WIN
        // Has to be in the environment before QApplication is constructed, since the platform
        // plugin is chosen there. A value the user has set is kept.
        qputenv("QT_QPA_PLATFORM", "minimal");
#else
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    }
    QApplication app(argc, argv);

    Options o;
    if (const auto rc = parse(QCoreApplication::arguments(), o))
        return *rc;

    const QString programDir = QCoreApplication::applicationDirPath();
    TFormMainStartup startup;
    startup.executablePath = QDir(programDir).filePath(QStringLiteral("vpncheckup"));
    // No --config: the window's own lookup, by the name of the desktop program.
    if (!o.config.isEmpty()) {
        const QFileInfo info(o.config);
        QFile config(o.config);
        QString problem;
        // The order of the tests gives the most telling message: a folder exists but is "not a
        // file", and only a regular file is opened, to learn whether it can be read. The handle is
        // closed at the end of the block; the window gets only the path.
        if (!info.exists())
            problem = QStringLiteral("no such file");
        else if (!info.isFile())
            problem = QStringLiteral("not a file");
        else if (!config.open(QIODevice::ReadOnly))
            problem = config.errorString();
        if (!problem.isEmpty()) {
            printErr(QStringLiteral("cannot read settings file %1: %2").arg(o.config, problem));
            return kExitUsage;
        }
        startup.settingsPath = o.config;
    }
    // A report that cannot be written is known before a run of many seconds.
    if (!o.report.isEmpty()) {
        // An existing file must itself be writable; a new one needs a writable folder. For a bare
        // "report.rtf" the absolute path makes that folder the current directory. Nothing is
        // created here, so saving can still fail later, and that is handled after the run.
        const QFileInfo target(o.report);
        const QFileInfo folder(target.absolutePath());
        QString problem;
        if (target.exists() && (!target.isFile() || !target.isWritable()))
            problem = target.isFile() ? QStringLiteral("the file is not writable")
                                      : QStringLiteral("not a file");
        else if (!target.exists() && (!folder.isDir() || !folder.isWritable()))
            problem = folder.isDir() ? QStringLiteral("its folder is not writable")
                                     : QStringLiteral("its folder does not exist");
        if (!problem.isEmpty()) {
            printErr(QStringLiteral("cannot save the report to %1: %2").arg(o.report, problem));
            return kExitUsage;
        }
    }
    startup.serverName = o.server;
    startup.serverIP = o.serverIP;
    startup.applicationName = o.appName;
    startup.deepCheck = o.deep;
    for (const QString &file : std::as_const(o.profiles)) {
        QString problem;
        // The kind is found from the content before the run starts, and the first file that does
        // not fit ends the program. A problem text means the file could not be judged; without one
        // it was judged and is of neither kind. Accepted paths are made absolute, so they no
        // longer depend on the working directory.
        const Deep::Profile::Kind kind = Deep::Profile::kindOfFile(file, &problem);
        if (kind == Deep::Profile::Kind::WireGuard || kind == Deep::Profile::Kind::OpenVpn) {
            startup.profiles.append(QFileInfo(file).absoluteFilePath());
            continue;
        }
        if (!problem.isEmpty())
            printErr(problem);
        else
            printErr(QStringLiteral("%1 is neither a WireGuard nor an OpenVPN profile").arg(file));
        return kExitUsage;
    }

    // The login file is only opened here, not read: the probe reads it when
    // it needs it, and wipes what it read.
    if (!o.authUserPass.isEmpty()) {
        const QFileInfo info(o.authUserPass);
        // Unbuffered keeps QFile from holding any of the login in a buffer of its own. As with the
        // settings file, the handle is only a test and closes with the block.
        QFile login(o.authUserPass);
        QString problem;
        if (!info.exists())
            problem = QStringLiteral("no such file");
        else if (!info.isFile())
            problem = QStringLiteral("not a file");
        else if (!login.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            problem = login.errorString();
        if (!problem.isEmpty()) {
            printErr(
                QStringLiteral("cannot read the login file %1: %2").arg(o.authUserPass, problem));
            return kExitUsage;
        }
        // Handed over as a setting for this run, under the same key as in the settings file, so
        // the deep check needs no separate path for the command line.
        startup.deepSettings.insert(SettingKey::OpenVpnAuthUserPass, info.absoluteFilePath());
    }

    // With --proxy-password-stdin the variable is ignored altogether: an empty first line means an
    // empty password, not a return to the variable's value.
    QString password = qEnvironmentVariable("VPNCHECKUP_PROXY_PASSWORD");
    if (o.passwordFromStdin)
        password = readPasswordFromStdin();

    // What the window's error report would show goes to stderr.
    Application::SetErrorReport([](const QString &message) { printErr(message); });

    // The error handler above is set before this, so that trouble while the window is being built
    // already reaches stderr. The report is declared after the form it points to and is therefore
    // destroyed first.
    TForm_Main form(nullptr, startup);
    TForm_Report report(&form);
    Form_Report = &report;

    // The name is entered exactly as typed, port included; splitting it is left to those who read
    // the field. Without --proxy the radio button is not touched.
    if (o.proxy) {
        control<QRadioButton>(form, "Rbtnuseproxy")->setChecked(true);
        control<QLineEdit>(form, "Edt_Proxyname")->setText(*o.proxy);
    }
    // These three are written even when their options were not given, so the fields are then empty
    // and hold nothing the window put there. The time server differs: it is written only when
    // given, which keeps the window's default.
    control<QLineEdit>(form, "EdtProxyport")->setText(o.proxyPort);
    control<QLineEdit>(form, "Edtusername")->setText(o.proxyUser);
    control<QLineEdit>(form, "EdtPassword")->setText(password);
    if (!o.ntpHost.isEmpty())
        control<QLineEdit>(form, "Edt_NTPHost")->setText(o.ntpHost);

    // What the user must know before any result comes first, on stderr.
    for (const QString &warning : form.warnings())
        printErr(QStringLiteral("warning: ") + warning);

    // Text mode prints each line as it comes: a line shows once it is
    // settled (not the step under way, not an announcement still in progress).
    auto *lv = control<QTreeWidget>(form, "LV");
    int printed = 0;
    // The index "printed" outlives the calls, so each call goes on where the last one stopped and
    // no row is printed twice. With rows 0 and 1 settled and row 2 in state 2, it prints two
    // lines, stays at 2 and tries that row again next time. With "all" set, state 2 no longer
    // holds it back, but a progress row still does.
    auto printSettled = [&](bool all) {
        for (; printed < lv->topLevelItemCount(); ++printed) {
            const QTreeWidgetItem *row = lv->topLevelItem(printed);
            if (row->data(0, TForm_Main::ProgressRole).toBool())
                break;
            const int state = row->data(0, TForm_Main::IconIndexRole).toInt();
            if (state == 2 && !all)
                break;
            if (row->data(0, TForm_Main::DeepIdRole).isValid())
                continue; // the deep check's lines have a place of their own
            std::puts((TForm_Main::reportPrefix(state) + row->text(1)).toLocal8Bit().constData());
            // Flushed for each line because output to a pipe or a file is otherwise held in a
            // block, and a reader would see nothing until the end.
            std::fflush(stdout);
        }
    };
    QTimer follow;
    follow.setInterval(100);
    // In JSON mode the timer never starts, so nothing can get onto stdout ahead of the document.
    // The ticks are delivered only while the event loop below is running.
    if (!o.json) {
        QObject::connect(&follow, &QTimer::timeout, &form, [&] { printSettled(false); });
        follow.start();
    }

    // An interrupt ends the run as "Cancel Checkup" does: what is left is not
    // tested, and the answer still comes.
    auto *cancelButton = control<QPushButton>(form, "BtnCancelCheck");
    // Registered before the run starts, so that even an early interrupt is taken. The callback
    // runs through the event loop, not inside the signal handler, which is why it may touch a
    // button. The button is tested first because a request can come when there is no run to
    // cancel.
    cancelOnSignals(&form, [cancelButton] {
        if (cancelButton->isEnabled())
            cancelButton->click();
    });

    QEventLoop untilDone;
    // Queued on purpose: should the run finish while click() is still on the stack, a direct
    // quit() would hit a loop that has not started and be lost, and exec() would then wait for
    // ever. The queued call is kept until exec() handles it.
    QObject::connect(&form, &TForm_Main::checkupFinished, &untilDone, &QEventLoop::quit,
                     Qt::QueuedConnection);
    control<QPushButton>(form, "BtnCheckup")->click();
    untilDone.exec();
    follow.stop();
    if (!o.json)
        printSettled(true);

    int rc = kExitPassed;
    QJsonArray results;
    // The text's closing blocks: the verdicts, the deep check, then the answer.
    QStringList lines;
    // Collected afresh from the finished list and not while printing, so that the JSON has each
    // row in its final state. The rows left out are the same kinds the text output leaves out.
    for (int i = 0; i < lv->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *row = lv->topLevelItem(i);
        if (row->data(0, TForm_Main::DeepIdRole).isValid() ||
            row->data(0, TForm_Main::ProgressRole).toBool())
            continue; // the deep check's lines have a place of their own
        results.append(resultJson(row));
    }
    QJsonArray verdicts;
    auto *lvResults = control<QTreeWidget>(form, "LV_Results");
    for (int i = 0; i < lvResults->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *row = lvResults->topLevelItem(i);
        const int state = row->data(0, TForm_Main::IconIndexRole).toInt();
        // A verdict that was not tested has both "passed" and "tested" false, so a reader must
        // look at "tested" before taking "passed": false for a failure. The text says "not
        // tested", "yes" or "no" for the three cases.
        const bool passed = state == 1;
        const bool tested = state != TForm_Main::StateNotTested;
        QJsonObject verdict{{QStringLiteral("id"), row->data(0, TForm_Main::RowIdRole).toString()},
                            {QStringLiteral("name"), row->text(0)},
                            {QStringLiteral("passed"), passed},
                            {QStringLiteral("tested"), tested}};
        // The doubts are matched to the verdict rows by position alone, so the answer must hold an
        // entry, empty if need be, for each row of LV_Results, in the same order.
        const QString &doubt = form.answer().doubts[size_t(i)];
        if (!doubt.isEmpty())
            verdict[QStringLiteral("doubt")] = doubt;
        verdicts.append(verdict);
        lines << QStringLiteral("VERDICT %1: %2")
                     .arg(row->text(0), !tested ? QStringLiteral("not tested")
                                        : passed ? QStringLiteral("yes")
                                                 : QStringLiteral("no"));
        if (!doubt.isEmpty())
            lines << QStringLiteral("DOUBT %1: %2").arg(row->text(0), doubt);
    }
    const Deep::Answer &answer = form.answer();
    // The exit status follows the overall answer and not the individual rows, so a run with a
    // failed line can still end with 0 or 3.
    switch (answer.state) {
    case Deep::Answer::State::Pass:
        rc = kExitPassed;
        break;
    case Deep::Answer::State::Warn:
        rc = kExitWarned;
        break;
    case Deep::Answer::State::Fail:
        rc = kExitFailed;
        break;
    }

    // The deep check, when it ran: its lines, the clock and the summary.
    QJsonArray deep;
    if (form.deepCheckRan()) {
        // A copy, because the clock's row is put in front for the output only; the deep check's
        // own list stays as it is. An offset for which clockProblem() returns no text adds no row,
        // though the clock's lines are still printed.
        QList<Deep::Row> deepRows = form.deepCheck().rows();
        // The clock far off is a deep row of its own.
        if (const auto clock = form.clockOffset()) {
            if (const QString text = Deep::clockProblem(clock->offsetMs); !text.isEmpty())
                deepRows.prepend(Deep::Row{QStringLiteral("clock"), 0, text,
                                           QStringLiteral("clock"),
                                           form.clockLines().join(QLatin1Char(' '))});
        }
        // Each row feeds both outputs at once: an object for the JSON and a DEEP line for the
        // text. In the JSON an empty cause or detail is left out, not written as an empty string.
        for (const Deep::Row &r : std::as_const(deepRows)) {
            QJsonObject row{{QStringLiteral("id"), r.id},
                            {QStringLiteral("state"), r.state},
                            {QStringLiteral("text"), r.text}};
            if (!r.cause.isEmpty())
                row[QStringLiteral("cause")] = r.cause;
            if (!r.detail.isEmpty())
                row[QStringLiteral("detail")] = r.detail;
            deep.append(row);
            lines << QStringLiteral("DEEP ") + TForm_Main::reportPrefix(r.state) + r.text;
        }
        for (const QString &line : form.clockLines())
            lines << QStringLiteral("CLOCK: ") + line;
        for (const QString &line : form.deepCheck().summary())
            lines << QStringLiteral("SUMMARY: ") + line;
        for (const QString &line : form.deepCheck().notConfigured())
            lines << QStringLiteral("NOT CONFIGURED: ") + line;
    }
    // The answer is the last block, whatever came before it.
    lines
        << QStringLiteral("ANSWER (%1): %2").arg(Deep::Answer::stateKey(answer.state), answer.text);

    if (o.json) {
        // This is the option as typed, while "targets" has the proxy read from the window's
        // fields. "--proxy proxy.example:3128" gives the port "3128" here as a string, but as a
        // number there. Without a colon the --proxy-port text is used, which may be empty. The
        // user name is written, the password is not.
        QJsonValue proxy = QJsonValue::Null;
        if (o.proxy) {
            const QString host = o.proxy->section(QLatin1Char(':'), 0, 0);
            const QString port = o.proxy->contains(QLatin1Char(':'))
                                     ? o.proxy->section(QLatin1Char(':'), 1)
                                     : o.proxyPort;
            proxy = QJsonObject{{QStringLiteral("host"), host},
                                {QStringLiteral("port"), port},
                                {QStringLiteral("user"), o.proxyUser}};
        }
        const QFileInfo settings(form.settingsPath());
        // The order of the keys here has no effect on the output. "server" has the configured name
        // and address, while the address under "targets" is the one the check-up went to, or null
        // when there was none.
        QJsonObject doc{
            {QStringLiteral("version"), QStringLiteral(VPNCHECKUP_VERSION)},
            {QStringLiteral("program_version"), QStringLiteral(VPNCHECKUP_VERSION)},
            {QStringLiteral("time"), isoTime(form.checkupTime())},
            {QStringLiteral("os"),
             QJsonObject{{QStringLiteral("name"), QSysInfo::prettyProductName()},
                         {QStringLiteral("kernel"),
                          QSysInfo::kernelType() + QLatin1Char(' ') + QSysInfo::kernelVersion()},
                         {QStringLiteral("arch"), QSysInfo::currentCpuArchitecture()}}},
            {QStringLiteral("settings_file"), settings.isFile()
                                                  ? QJsonValue(settings.absoluteFilePath())
                                                  : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("server"), QJsonObject{{QStringLiteral("name"), form.serverName()},
                                                   {QStringLiteral("address"), form.serverIP()}}},
            {QStringLiteral("targets"),
             QJsonObject{
                 {QStringLiteral("server"),
                  QJsonObject{{QStringLiteral("name"), form.serverName()},
                              {QStringLiteral("address"), textOrNull(form.checkupTarget())}}},
                 {QStringLiteral("ntp"), control<QLineEdit>(form, "Edt_NTPHost")->text()},
                 {QStringLiteral("proxy"), proxyTarget(form)},
                 {QStringLiteral("deep"), form.deepCheckRan() ? QJsonValue(deepTargets(form))
                                                              : QJsonValue(QJsonValue::Null)}}},
            {QStringLiteral("application"), form.applicationName()},
            {QStringLiteral("proxy"), proxy},
            {QStringLiteral("results"), results},
            {QStringLiteral("verdicts"), verdicts},
            {QStringLiteral("answer"),
             QJsonObject{{QStringLiteral("state"), Deep::Answer::stateKey(answer.state)},
                         {QStringLiteral("text"), answer.text}}},
            {QStringLiteral("warnings"), QJsonArray::fromStringList(form.warnings())},
        };
        // Null when no clock offset was obtained, which differs from a measured offset of 0. The
        // values are rounded to whole milliseconds: 12.6 becomes 13.
        QJsonValue ntp = QJsonValue::Null;
        if (const auto clock = form.clockOffset()) {
            ntp = QJsonObject{{QStringLiteral("offset_ms"), qRound64(clock->offsetMs)},
                              {QStringLiteral("delay_ms"), qRound64(clock->delayMs)}};
        }
        doc[QStringLiteral("ntp")] = ntp;
        QJsonArray ways;
        for (const Deep::Way &way : form.ways())
            ways.append(way.toJson());
        doc[QStringLiteral("ways")] = ways;
        // Read with the row's IPv4 addresses; null when the run ended before them.
        const auto *monitor = control<TIdIPAddrMon>(form, "IdIPAddrMon1");
        // Null and an empty array mean different things: null says that the addresses were not
        // read, [] that they were read and there was no IPv6 address among them.
        doc[QStringLiteral("addresses_ipv6")] =
            monitor && monitor->Checked()
                ? QJsonValue(QJsonArray::fromStringList(monitor->IPv6Addresses()))
                : QJsonValue(QJsonValue::Null);
        // Without a deep check these keys are missing altogether, whereas "deep" under "targets"
        // is there as null.
        if (form.deepCheckRan()) {
            doc[QStringLiteral("deep")] = deep;
            doc[QStringLiteral("findings")] = form.deepCheck().findings();
            doc[QStringLiteral("summary")] = QJsonArray::fromStringList(form.deepCheck().summary());
            doc[QStringLiteral("not_configured")] =
                QJsonArray::fromStringList(form.deepCheck().notConfigured());
        }
        // The document is UTF-8, as Qt writes JSON, and goes out unchanged; the text lines are
        // converted to the local encoding instead. fputs is used because the indented form already
        // ends with a newline.
        std::fputs(jsonText(doc).constData(), stdout);
    } else {
        for (const QString &line : std::as_const(lines))
            std::puts(line.toLocal8Bit().constData());
    }
    // The whole result is out before the report is saved, so a failure there costs the user
    // nothing of the answer.
    std::fflush(stdout);

    if (!o.report.isEmpty()) {
        QString error;
        // A report that cannot be saved replaces the answer's exit status with 2. The answer
        // itself has been printed by then, so a script that needs it in this case has to read it
        // from the output.
        if (!form.saveReport(o.report, &error)) {
            printErr(QStringLiteral("cannot save the report to %1: %2").arg(o.report, error));
            rc = kExitUsage;
        }
    }

    // The global points to an object on this function's stack, so it is cleared before the report
    // and the form are destroyed on return.
    Form_Report = nullptr;
    return rc;
}
