// The OpenVPN probe's whole connection next to OpenVPN's own client, against
// one real OpenVPN 2.6 server ("mode server", a client certificate and a
// password wanted, a tun device for the tunnel's far end), taking turns, the
// same profile and login file for both:
//   - the probe: to the server's certificate (its tls_ms) and to the first
//     echo back through the tunnel (its data_ms), both from its first packet
//     (its clock starts as it opens the socket for it), plus what it spends
//     before that packet (the profile and the credentials read), its wall
//     time and the CPU of its thread from start to finished();
//   - OpenVPN's client (--ifconfig-noexec --route-noexec): from its start to
//     "VERIFY OK: depth=0" (the server's certificate) and to "Initialization
//     Sequence Completed", by its own microsecond time stamps
//     (--machine-readable-output), and from its first packet ("link remote");
//     its CPU (user and system) up to that line and in all, exit included.
// The probe counts whole milliseconds, rounded down; its figures here are
// taken at the middle of each one (+0.5 ms). The probe's 10 echoes go 50 ms
// apart, so its wall time is mostly theirs; OpenVPN's client is stopped with
// SIGTERM as soon as it is up and says goodbye with its explicit-exit-notify.
// Each run starts when the server has let the one before go (its log says
// the client instance is exiting or restarting), so the account's slot is
// free: the probe's exit notice frees it at once, OpenVPN's client's exit on
// the control channel after the 5 s the server waits for stray packets.
//
// The server needs a tun device, so the bench needs root and two network
// namespaces of its own, neither with a name: the bench's (unshare(2) before
// any thread starts), where the probe and OpenVPN's client run, and the
// server's (unshare --net), joined by a veth pair on 198.51.100.0/30 that
// exists only in them. Each goes when its processes have ended; the children
// end with the bench. The server's tun device sits in the server's namespace,
// as on a provider's machine: the probe does not log in while a tunnel is up
// on its PC. Keys, certificates and the password are made anew for each run
// of the bench with the openssl program and never printed. Not root, a
// program missing (openvpn, openssl, ip, unshare, nsenter) or no tun device:
// it says so and prints no figures. Prints figures, asserts nothing. The
// WireGuard check's cost per check is bench_wireguard's.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "benchfigures.h"
#include "components/settingskeys.h"
#include "deep/openvpn/probe.h"
#include "deep/openvpn/settings.h"

using namespace Deep;
using namespace Deep::OpenVpn;

namespace {

constexpr int kRuns = 9;              // each
constexpr int kServerStartMs = 15000; // for the server to be up
constexpr int kClientMs = 15000;      // for OpenVPN's client to be up
constexpr int kSlotMs = 10000;        // for the server to let a client go
// The veth pair: this end in the bench's namespace, that in the server's.
const QString kClientAddress = QStringLiteral("198.51.100.1");
const QString kServerAddress = QStringLiteral("198.51.100.2");
const QString kPrefix = QStringLiteral("/30");
const QString kClientLink = QStringLiteral("vcbc");
const QString kServerLink = QStringLiteral("vcbs");
constexpr quint16 kPort = 1194;
const QString kUser = QStringLiteral("bench-customer");

const char *kLabel = "OpenVPN whole connection";

// The children end with the thread that started them, should the bench
// itself be killed: nothing of its namespace outlives it.
void dieWithParent()
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

double childrenCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto ms = [](const timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The CPU a running process has had so far (user and system, in ns from the
// scheduler); negative when the kernel does not say.
double processCpuMs(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/schedstat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const double ns = f.readLine().split(' ').value(0).toDouble(&ok);
    return ok ? ns / 1e6 : -1;
}

void printNa(const QString &why)
{
    std::printf("%s: n/a (%s)\n", kLabel, qPrintable(why));
}

// The programs the bench runs.
struct Programs
{
    QString openvpn, openssl, ip, unshare, nsenter;
};

// The OpenVPN server in a network namespace of its own, on a thread of its
// own: reading its log costs the probe's thread nothing. What it has to say
// goes to the bench's thread.
class Server : public QObject
{
public:
    Server(const Programs &programs, const QString &config, QObject *home)
        : m_programs(programs), m_config(config), m_home(home)
    {
    }

    std::function<void(qint64)> ready; // its process, whose namespace is the server's
    std::function<void(const QString &)> failed;
    std::function<void(int)> gone; // how many clients it has let go so far
    std::function<void()> stopped;

    // These run on the server's thread.
    void start()
    {
        m_process = new QProcess(this);
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->setChildProcessModifier(dieWithParent);
        connect(m_process, &QProcess::readyReadStandardOutput, this, &Server::read);
        connect(m_process, &QProcess::finished, this, [this] {
            m_startUp->stop();
            read();
            if (m_stopping) {
                post(stopped);
                return;
            }
            const QString log = m_tail.join(QLatin1Char('\n'));
            post([this, log] { failed(log); });
        });
        connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
            if (e == QProcess::FailedToStart) {
                m_startUp->stop();
                post([this] { failed(QStringLiteral("openvpn did not start")); });
            }
        });
        m_startUp = new QTimer(this);
        m_startUp->setSingleShot(true);
        connect(m_startUp, &QTimer::timeout, this, [this] {
            const QString log = m_tail.join(QLatin1Char('\n'));
            post([this, log] { failed(QStringLiteral("not up within 15 s:\n") + log); });
        });
        m_startUp->start(kServerStartMs);
        // unshare makes the namespace and then becomes openvpn, in the same
        // process: the server's namespace is this process's.
        m_process->start(m_programs.unshare,
                         {QStringLiteral("--net"), QStringLiteral("--"), m_programs.openvpn,
                          QStringLiteral("--config"), m_config});
    }

    void stop()
    {
        m_stopping = true;
        if (m_process->state() == QProcess::NotRunning) {
            post(stopped);
            return;
        }
        m_process->terminate();
    }

private:
    void post(std::function<void()> f)
    {
        QMetaObject::invokeMethod(m_home, std::move(f), Qt::QueuedConnection);
    }

    void read()
    {
        m_pending += m_process->readAllStandardOutput();
        for (qsizetype end; (end = m_pending.indexOf('\n')) >= 0;) {
            const QString line = QString::fromUtf8(m_pending.left(end)).trimmed();
            m_pending.remove(0, end + 1);
            m_tail.append(line);
            if (m_tail.size() > 8)
                m_tail.removeFirst();
            if (line.contains(QLatin1String("Initialization Sequence Completed")) && !m_ready) {
                m_ready = true;
                m_startUp->stop();
                const qint64 pid = m_process->processId();
                post([this, pid] { ready(pid); });
            } else if (line.contains(QLatin1String("client-instance exiting")) ||
                       line.contains(QLatin1String("client-instance restarting"))) {
                const int n = ++m_gone;
                post([this, n] { gone(n); });
            }
        }
    }

    Programs m_programs;
    QString m_config;
    QObject *m_home;
    QProcess *m_process = nullptr;
    QTimer *m_startUp = nullptr;
    QByteArray m_pending;
    QStringList m_tail;
    bool m_ready = false, m_stopping = false;
    int m_gone = 0;
};

struct Figures
{
    // The probe's, in ms.
    std::vector<double> cert, data, before, wall, cpu;
    // OpenVPN's client's, in ms from its start.
    std::vector<double> theirStartUp, theirFirst, theirCert, theirUp, theirCpuUp, theirCpu;
    int ours = 0, theirs = 0;
};

// Runs everything on the application's event loop: the keys, the server,
// then the probe and OpenVPN's client by turns, each when the server has let
// the one before go.
class Bench : public QObject
{
public:
    explicit Bench(const Programs &programs) : m_programs(programs)
    {
        m_slotTimer.setSingleShot(true);
        connect(&m_slotTimer, &QTimer::timeout, this, [this] {
            std::fprintf(stderr, "the server had not let client %d go after %d s; going on\n",
                         m_expectedGone, kSlotMs / 1000);
            m_gone = m_expectedGone;
            m_waitingForSlot = false;
            next();
        });
        m_clientTimer.setSingleShot(true);
        connect(&m_clientTimer, &QTimer::timeout, this, [this] {
            if (m_client)
                m_client->kill();
        });
    }

    ~Bench() override
    {
        m_thread.quit();
        m_thread.wait();
    }

    void begin() { makeKeys(); }

    const Figures &figures() const { return m_figures; }
    const QString &problem() const { return m_problem; }

private:
    QString file(const QString &name) const { return m_dir.filePath(name); }

    // Runs each command (a program and its arguments) when the one before
    // has ended well, then calls done; a command that fails ends the bench.
    void runCommands(QList<QStringList> commands, const QString &what,
                     const std::function<void()> &done)
    {
        if (commands.isEmpty()) {
            done();
            return;
        }
        const QStringList command = commands.takeFirst();
        auto *p = new QProcess(this);
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->setWorkingDirectory(m_dir.path());
        p->setChildProcessModifier(dieWithParent);
        connect(p, &QProcess::finished, this,
                [this, p, commands, what, done](int code, QProcess::ExitStatus status) {
                    p->deleteLater();
                    if (status != QProcess::NormalExit || code != 0) {
                        end(QStringLiteral("%1: %2 failed: %3")
                                .arg(what, QFileInfo(p->program()).fileName(),
                                     QString::fromLocal8Bit(p->readAll()).trimmed()));
                        return;
                    }
                    runCommands(commands, what, done);
                });
        connect(p, &QProcess::errorOccurred, this, [this, p, what](QProcess::ProcessError e) {
            if (e == QProcess::FailedToStart) {
                p->deleteLater();
                end(QStringLiteral("%1: %2 did not start").arg(what, p->program()));
            }
        });
        p->start(command.first(), command.mid(1));
    }

    // The CA, and the server's and the client's certificates, each with
    // its purpose, as a provider's would be.
    void makeKeys()
    {
        for (const auto &[who, usage] :
             {std::pair{"server", "serverAuth"}, std::pair{"client", "clientAuth"}}) {
            if (!write(QString::fromLatin1(who) + QStringLiteral(".ext"),
                       QByteArray("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                  "extendedKeyUsage=") +
                           usage + '\n'))
                return;
        }
        const QString openssl = m_programs.openssl;
        const QStringList ec{
            QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        auto request = [&](const QString &who) {
            return QStringList{openssl, QStringLiteral("req")}
                   << ec
                   << QStringList{QStringLiteral("-keyout"), file(who + QStringLiteral(".key")),
                                  QStringLiteral("-out"),    file(who + QStringLiteral(".csr")),
                                  QStringLiteral("-subj"),   QStringLiteral("/CN=bench-") + who};
        };
        auto sign = [&](const QString &who) {
            return QStringList{openssl,
                               QStringLiteral("x509"),
                               QStringLiteral("-req"),
                               QStringLiteral("-in"),
                               file(who + QStringLiteral(".csr")),
                               QStringLiteral("-CA"),
                               file(QStringLiteral("ca.crt")),
                               QStringLiteral("-CAkey"),
                               file(QStringLiteral("ca.key")),
                               QStringLiteral("-CAcreateserial"),
                               QStringLiteral("-out"),
                               file(who + QStringLiteral(".crt")),
                               QStringLiteral("-days"),
                               QStringLiteral("1"),
                               QStringLiteral("-extfile"),
                               file(who + QStringLiteral(".ext"))};
        };
        runCommands({QStringList{openssl, QStringLiteral("req"), QStringLiteral("-x509")}
                         << ec
                         << QStringList{QStringLiteral("-keyout"), file(QStringLiteral("ca.key")),
                                        QStringLiteral("-out"), file(QStringLiteral("ca.crt")),
                                        QStringLiteral("-days"), QStringLiteral("1"),
                                        QStringLiteral("-subj"), QStringLiteral("/CN=bench-ca")},
                     request(QStringLiteral("server")), sign(QStringLiteral("server")),
                     request(QStringLiteral("client")), sign(QStringLiteral("client"))},
                    QStringLiteral("the keys"), [this] { writeFiles(); });
    }

    // The veth pair between the bench's namespace and the server's, made
    // with its far end in the server's.
    void link(qint64 serverPid)
    {
        const QString ip = m_programs.ip, pid = QString::number(serverPid);
        const QStringList inServer{m_programs.nsenter, QStringLiteral("--target"), pid,
                                   QStringLiteral("--net"), ip};
        runCommands(
            {{ip, QStringLiteral("link"), QStringLiteral("add"), kClientLink,
              QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
              QStringLiteral("name"), kServerLink, QStringLiteral("netns"), pid},
             {ip, QStringLiteral("address"), QStringLiteral("add"), kClientAddress + kPrefix,
              QStringLiteral("dev"), kClientLink},
             {ip, QStringLiteral("link"), QStringLiteral("set"), kClientLink, QStringLiteral("up")},
             inServer + QStringList{QStringLiteral("address"), QStringLiteral("add"),
                                    kServerAddress + kPrefix, QStringLiteral("dev"), kServerLink},
             inServer + QStringList{QStringLiteral("link"), QStringLiteral("set"), kServerLink,
                                    QStringLiteral("up")}},
            QStringLiteral("the link to the server's namespace"), [this] { next(); });
    }

    bool write(const QString &name, const QByteArray &content,
               QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner)
    {
        QFile f(file(name));
        if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(permissions) ||
            f.write(content) != content.size()) {
            end(QStringLiteral("cannot write %1").arg(f.fileName()));
            return false;
        }
        return true;
    }

    QByteArray read(const QString &name) const
    {
        QFile f(file(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // The server's configuration and its check of the login, the provider's
    // profile (certificates and key inline, auth-user-pass) and the
    // customer's login file.
    void writeFiles()
    {
        const QByteArray password =
            QByteArray::number(QRandomGenerator::system()->generate64(), 16) +
            QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        // auth-user-pass-verify via-file: the last argument names a file of
        // two lines, the user name and the password.
        const QByteArray verify = "#!/bin/sh\n"
                                  "{ read -r user; read -r pass; } <\"$1\"\n"
                                  "[ \"$user\" = '" +
                                  kUser.toUtf8() + "' ] && [ \"$pass\" = '" + password + "' ]\n";
        const QByteArray dir = m_dir.path().toUtf8();
        // On every address of its namespace: its end of the veth pair comes
        // after it has started.
        const QByteArray server =
            "dev vcbt0\ndev-type tun\nproto udp4\nport " + QByteArray::number(kPort) +
            "\nserver 10.73.0.0 255.255.255.0\ntopology subnet\n"
            "ca " +
            dir + "/ca.crt\ncert " + dir + "/server.crt\nkey " + dir +
            "/server.key\ndh none\nverify-client-cert require\n"
            "script-security 2\nauth-user-pass-verify " +
            dir + "/verify.sh via-file\ntmp-dir " + dir + "\nexplicit-exit-notify 1\nverb 3\n";
        const QByteArray profile = "client\ndev tun\nnobind\nremote-cert-tls server\nremote " +
                                   kServerAddress.toUtf8() + ' ' + QByteArray::number(kPort) +
                                   " udp\nverb 3\n<ca>\n" + read(QStringLiteral("ca.crt")) +
                                   "</ca>\n<cert>\n" + read(QStringLiteral("client.crt")) +
                                   "</cert>\n<key>\n" + read(QStringLiteral("client.key")) +
                                   "</key>\nauth-user-pass\n";
        if (!write(QStringLiteral("verify.sh"), verify,
                   QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) ||
            !write(QStringLiteral("server.conf"), server) ||
            !write(QStringLiteral("provider.ovpn"), profile) ||
            !write(QStringLiteral("login.txt"), kUser.toUtf8() + '\n' + password + '\n'))
            return;
        startServer();
    }

    void startServer()
    {
        m_server = new Server(m_programs, file(QStringLiteral("server.conf")), this);
        m_server->ready = [this](qint64 pid) {
            m_serverUp = true;
            link(pid);
        };
        m_server->failed = [this](const QString &log) {
            if (!m_serverUp) {
                end(QStringLiteral("the OpenVPN server did not start: %1").arg(log));
            } else {
                std::fprintf(stderr, "the OpenVPN server ended:\n%s\n", qPrintable(log));
                QCoreApplication::exit(1);
            }
        };
        m_server->gone = [this](int n) {
            m_gone = n;
            if (m_waitingForSlot && m_gone >= m_expectedGone) {
                m_waitingForSlot = false;
                m_slotTimer.stop();
                next();
            }
        };
        m_server->stopped = [this] {
            if (!m_quitting)
                connect(&m_thread, &QThread::finished, this, [] { QCoreApplication::quit(); });
            m_quitting = true;
            m_thread.quit();
        };
        m_server->moveToThread(&m_thread);
        // The server and its process go on their own thread, as it ends.
        connect(&m_thread, &QThread::finished, m_server, &QObject::deleteLater);
        m_thread.start();
        QMetaObject::invokeMethod(m_server, &Server::start, Qt::QueuedConnection);
    }

    // The next run, when the server has let the last client go.
    void next()
    {
        if (m_gone < m_expectedGone) {
            m_waitingForSlot = true;
            m_slotTimer.start(kSlotMs);
            return;
        }
        if (m_run >= 2 * kRuns) {
            end({});
            return;
        }
        if (m_run++ % 2 == 0)
            runOurs();
        else
            runTheirs();
    }

    void runOurs()
    {
        m_clock.start();
        m_cpu = threadCpuMs();
        // As the engine prepares the settings: the profile gives the server,
        // its CA and the client's certificate and key; the login file is the
        // customer's --auth-user-pass.
        Context c;
        c.settings.profiles = {file(QStringLiteral("provider.ovpn"))};
        c.settings.openvpnAuthUserPass = file(QStringLiteral("login.txt"));
        c.settings.givenKeys = {SettingsKeys::name(SettingKey::OpenVpnAuthUserPass)};
        OpenVpn::useProfile(c.settings);
        OpenVpn::checkKeyKinds(c.settings, m_dir.path());
        c.openvpnHostName = c.settings.openvpnHost;
        c.openvpnHost = QHostAddress(c.settings.openvpnHost);
        c.openvpnHostAddresses = {c.openvpnHost};
        m_probe = new OpenVpnProbe(c, this);
        connect(m_probe, &Probe::finished, this, &Bench::oursDone);
        m_probe->start();
        // From here the probe's own clock runs (it started it just before
        // its first packet): the set-up before it, a little over.
        m_before = double(m_clock.nsecsElapsed()) / 1e6;
    }

    void oursDone()
    {
        const double wall = double(m_clock.nsecsElapsed()) / 1e6;
        const double cpu = threadCpuMs() - m_cpu;
        const QJsonObject f =
            m_probe->findings().value(QStringLiteral("openvpn")).toArray().at(0).toObject();
        const QJsonValue tls = f.value(QStringLiteral("tls_ms"));
        const QJsonValue data = f.value(QStringLiteral("data_ms"));
        if (tls.isDouble() && data.isDouble() &&
            f.value(QStringLiteral("auth")).toString() == QLatin1String("ok")) {
            ++m_figures.ours;
            m_figures.cert.push_back(tls.toDouble() + 0.5);
            m_figures.data.push_back(data.toDouble() + 0.5);
            m_figures.before.push_back(m_before);
            m_figures.wall.push_back(wall);
            m_figures.cpu.push_back(cpu);
            ++m_expectedGone;
            std::fprintf(stderr,
                         "the probe: %.2f ms before its first packet, then certificate %d ms, "
                         "first echo %d ms; CPU %.1f ms\n",
                         m_before, tls.toInt(), data.toInt(), cpu);
        } else {
            std::fprintf(stderr, "the probe did not get through:\n");
            for (const Row &r : m_probe->rows())
                std::fprintf(stderr, "  %s\n", qPrintable(r.text));
        }
        m_probe->deleteLater();
        m_probe = nullptr;
        next();
    }

    void runTheirs()
    {
        m_client = new QProcess(this);
        m_client->setProcessChannelMode(QProcess::MergedChannels);
        m_client->setChildProcessModifier(dieWithParent);
        m_their = {};
        m_theirLines.clear();
        m_theirPending.clear();
        connect(m_client, &QProcess::readyReadStandardOutput, this, &Bench::theirOutput);
        connect(m_client, &QProcess::finished, this, &Bench::theirsDone);
        connect(m_client, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
            if (e == QProcess::FailedToStart)
                theirsDone();
        });
        m_clientTimer.start(kClientMs);
        m_childrenCpu = childrenCpuMs();
        clock_gettime(CLOCK_REALTIME, &m_t0);
        m_client->start(m_programs.openvpn,
                        {QStringLiteral("--config"), file(QStringLiteral("provider.ovpn")),
                         QStringLiteral("--auth-user-pass"), file(QStringLiteral("login.txt")),
                         QStringLiteral("--dev"), QStringLiteral("vcbt1"),
                         QStringLiteral("--dev-type"), QStringLiteral("tun"),
                         QStringLiteral("--ifconfig-noexec"), QStringLiteral("--route-noexec"),
                         QStringLiteral("--explicit-exit-notify"), QStringLiteral("1"),
                         QStringLiteral("--machine-readable-output"), QStringLiteral("--verb"),
                         QStringLiteral("3")});
    }

    // Each line is "SECONDS.MICROSECONDS FLAGS MESSAGE".
    void theirOutput()
    {
        m_theirPending += m_client->readAllStandardOutput();
        for (qsizetype end; (end = m_theirPending.indexOf('\n')) >= 0;) {
            const QByteArray line = m_theirPending.left(end).trimmed();
            m_theirPending.remove(0, end + 1);
            m_theirLines.append(QString::fromUtf8(line));
            if (m_theirLines.size() > 8)
                m_theirLines.removeFirst();
            const qsizetype dot = line.indexOf('.'), space = line.indexOf(' ');
            if (dot <= 0 || space < dot)
                continue;
            const double at = double(line.left(dot).toLongLong() - m_t0.tv_sec) * 1e3 +
                              line.mid(dot + 1, space - dot - 1).toDouble() / 1e3 -
                              double(m_t0.tv_nsec) / 1e6;
            if (m_their.startUp < 0)
                m_their.startUp = at;
            if (m_their.first < 0 && line.contains("link remote:"))
                m_their.first = at;
            if (m_their.cert < 0 && line.contains("VERIFY OK: depth=0"))
                m_their.cert = at;
            if (m_their.up < 0 && line.contains("Initialization Sequence Completed")) {
                m_their.up = at;
                m_their.cpuUp = processCpuMs(m_client->processId());
                // Up: it goes at once, telling the server so.
                m_client->terminate();
            }
        }
    }

    void theirsDone()
    {
        m_clientTimer.stop();
        theirOutput();
        const double cpu = childrenCpuMs() - m_childrenCpu;
        if (m_their.up >= 0 && m_their.cert >= 0 && m_their.first >= 0) {
            ++m_figures.theirs;
            m_figures.theirStartUp.push_back(m_their.startUp);
            m_figures.theirFirst.push_back(m_their.first);
            m_figures.theirCert.push_back(m_their.cert);
            m_figures.theirUp.push_back(m_their.up);
            if (m_their.cpuUp >= 0)
                m_figures.theirCpuUp.push_back(m_their.cpuUp);
            m_figures.theirCpu.push_back(cpu);
            ++m_expectedGone;
            std::fprintf(stderr,
                         "OpenVPN's client: %.2f ms before its first packet, then certificate "
                         "%.2f ms, connected %.2f ms; CPU %.1f ms\n",
                         m_their.first, m_their.cert - m_their.first, m_their.up - m_their.first,
                         cpu);
        } else {
            std::fprintf(stderr, "OpenVPN's client did not get through:\n  %s\n",
                         qPrintable(m_theirLines.join(QStringLiteral("\n  "))));
        }
        m_client->deleteLater();
        m_client = nullptr;
        next();
    }

    // With a problem: no figures. Either way the server goes first.
    void end(const QString &problem)
    {
        if (!problem.isEmpty() && m_problem.isEmpty())
            m_problem = problem;
        if (!m_server) {
            QCoreApplication::quit();
            return;
        }
        QMetaObject::invokeMethod(m_server, &Server::stop, Qt::QueuedConnection);
    }

    struct Their
    {
        double startUp = -1, first = -1, cert = -1, up = -1, cpuUp = -1;
    };

    Programs m_programs;
    QTemporaryDir m_dir;
    QThread m_thread;
    Server *m_server = nullptr;
    bool m_serverUp = false, m_quitting = false;
    int m_run = 0;
    int m_expectedGone = 0, m_gone = 0;
    bool m_waitingForSlot = false;
    QTimer m_slotTimer, m_clientTimer;
    QElapsedTimer m_clock;
    double m_cpu = 0, m_before = 0, m_childrenCpu = 0;
    OpenVpnProbe *m_probe = nullptr;
    QProcess *m_client = nullptr;
    timespec m_t0{};
    Their m_their;
    QStringList m_theirLines;
    QByteArray m_theirPending;
    Figures m_figures;
    QString m_problem;
};

void report(const Figures &f)
{
    auto ratio = [](double ours, double theirs) { return theirs > 0 ? ours / theirs : 0.0; };
    std::vector<double> certFromStart, dataFromStart, theirCertFromFirst, theirUpFromFirst;
    for (size_t i = 0; i < f.cert.size(); ++i) {
        certFromStart.push_back(f.before[i] + f.cert[i]);
        dataFromStart.push_back(f.before[i] + f.data[i]);
    }
    for (size_t i = 0; i < f.theirCert.size(); ++i) {
        theirCertFromFirst.push_back(f.theirCert[i] - f.theirFirst[i]);
        theirUpFromFirst.push_back(f.theirUp[i] - f.theirFirst[i]);
    }
    std::printf("%s, runs that got through: ours %d of %d, OpenVPN's client %d of %d\n", kLabel,
                f.ours, kRuns, f.theirs, kRuns);
    if (f.ours == 0 || f.theirs == 0)
        return;
    auto point = [&](const char *what, const std::vector<double> &ours,
                     const std::vector<double> &theirs) {
        std::printf("%s (median): ours %.1f ms, OpenVPN's client %.1f ms, ratio %.2f\n", what,
                    median(ours), median(theirs), ratio(median(ours), median(theirs)));
    };
    point("to the server's certificate, from the start", certFromStart, f.theirCert);
    point("to connected (ours: the first echo back; OpenVPN's client: Initialization Sequence "
          "Completed), from the start",
          dataFromStart, f.theirUp);
    point("to the server's certificate, from the first packet", f.cert, theirCertFromFirst);
    point("to connected, from the first packet", f.data, theirUpFromFirst);
    std::printf("before the first packet (median): ours %.2f ms (profile and credentials read), "
                "OpenVPN's client %.1f ms (%.1f ms to its first log line)\n",
                median(f.before), median(f.theirFirst), median(f.theirStartUp));
    const QByteArray theirCpuUp =
        f.theirCpuUp.empty() ? QByteArray("n/a") : QByteArray::number(median(f.theirCpuUp), 'f', 1);
    std::printf("CPU per run (median): ours %.1f ms (start to finished: login, 10 echoes, exit "
                "notice), OpenVPN's client %s ms to connected, %.1f ms in all (user and system, "
                "exit included)\n",
                median(f.cpu), theirCpuUp.constData(), median(f.theirCpu));
    std::printf("probe wall time per run (median): %.0f ms (10 echoes 50 ms apart, then the exit "
                "notice)\n",
                median(f.wall));
}

} // namespace

int main(int argc, char **argv)
{
    if (geteuid() != 0) {
        printNa(QStringLiteral("needs root: the server's tun device lives in a network namespace "
                               "of the bench's own"));
        return 0;
    }
    // Before any thread: every thread and child from here on lives in the
    // bench's own namespace, and nothing it does touches this machine's.
    const int shared = unshare(CLONE_NEWNET);
    const int sharedErrno = errno;

    QCoreApplication app(argc, argv);
    const QStringList sbin{QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                           QStringLiteral("/usr/bin"), QStringLiteral("/bin")};
    Programs programs;
    for (const auto &[program, name] : {std::pair{&programs.openvpn, "openvpn"},
                                        {&programs.openssl, "openssl"},
                                        {&programs.ip, "ip"},
                                        {&programs.unshare, "unshare"},
                                        {&programs.nsenter, "nsenter"}}) {
        *program = QStandardPaths::findExecutable(QString::fromLatin1(name), sbin);
        if (program->isEmpty()) {
            printNa(QStringLiteral("the %1 program is not installed").arg(QLatin1String(name)));
            return 0;
        }
    }
    if (shared != 0) {
        printNa(QStringLiteral("no network namespace of its own: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(sharedErrno))));
        return 0;
    }
    if (!QFile::exists(QStringLiteral("/dev/net/tun"))) {
        printNa(QStringLiteral("no /dev/net/tun for the server's tun device"));
        return 0;
    }

    Bench bench(programs);
    QTimer::singleShot(0, &bench, &Bench::begin);
    const int code = app.exec();
    if (!bench.problem().isEmpty()) {
        printNa(bench.problem().section(QLatin1Char('\n'), 0, 0));
        std::fprintf(stderr, "%s\n", qPrintable(bench.problem()));
        return 0;
    }
    report(bench.figures());
    return code;
}
