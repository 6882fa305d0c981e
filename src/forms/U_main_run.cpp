// The check-up run: start, the run itself, cancel, time-out, lookup and ping.

#include <cmath>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QTreeWidgetItem>

#include "components/application.h"
#include "components/httpcli.h"
#include "components/ipaddrmon.h"
#include "components/ping.h"
#include "components/sntp.h"
#include "forms/U_main.h"

namespace {

// The application-wide cursor: the hourglass while a run is on, else the default.
void setWaitCursor(bool wait)
{
    if (wait) {
        if (QApplication::overrideCursor())
            QApplication::changeOverrideCursor(Qt::WaitCursor);
        else
            QApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
        while (QApplication::overrideCursor())
            QApplication::restoreOverrideCursor();
    }
}

// Whole milliseconds, the fraction cut off: 12.9 -> "12".
QString packetTimeText(long double ms)
{
    return QString::number(static_cast<long long>(std::trunc(ms)));
}

// Appends item to list, with ", " in front unless the list is empty.
void appendPort(QString &list, const QString &item)
{
    list += list.isEmpty() ? item : QStringLiteral(", ") + item;
}

} // namespace

void TForm_Main::BtnCheckupClick(QObject *)
{
    BtnCheckup->setEnabled(false);
    BtnCancelCheck->setEnabled(true);
    setWaitCursor(true);
    FTimedOut = false;
    FCancelled = false;
    // Rows are measured on the columns in view: scrolled sideways, the icon
    // column would be out of view and the new rows squeezed to the text.
    LV->horizontalScrollBar()->setValue(0);
    LV->clear();
    m_lastCause = {};
    m_clockOffset.reset();
    m_echoes.clear();
    m_target.clear();
    m_lookupFailed = false;
    m_deepRan = false;
    m_running = true;
    m_answer = {};
    m_checkupTime = QDateTime::currentDateTime();
    for (auto &v : m_verdicts)
        v = {};
    m_laterMs = plannedRunMs();
    showAnswer();
    TimerPing->start();
}

qint64 TForm_Main::plannedRunMs() const
{
    // The steps' own limits, in the order they run: the lookup, the echoes
    // (UDP, then TCP with twice the wait) or the proxy's tunnels, the time
    // server, the deep check.
    const qint64 wait = Timerout->interval();
    qint64 ms = kLookupPlanMs;
    ms += Rbtnuseproxy->isChecked() ? 3 * wait : 4 * wait + 3 * 2 * wait;
    ms += IdSNTP1->ReceiveTimeout;
    if (m_deepSettings.enabled) {
        ms += Deep::Engine::plannedBudgetMs(m_deepSettings, programDir());
    }
    return ms;
}

void TForm_Main::TimerPingTimer(QObject *)
{
    try {
        runSteps();
    } catch (...) {
        closingStep();
        throw;
    }
    // The deep check, when it runs, brings the closing step when it ends.
    if (!startDeepCheck())
        closingStep();
}

void TForm_Main::closingStep()
{
    clearProgress();
    updateAnswer();
    LV->horizontalScrollBar()->setValue(0);
    BtnCheckup->setEnabled(true);
    BtnCancelCheck->setEnabled(false);
    setWaitCursor(false);
    m_running = false;
    showAnswer();
    // On a screen too short for the whole right column (1366 x 768 at 150 %),
    // its settings scroll so that the verdicts are in view.
    if (auto *scroll = findChild<QScrollArea *>(QStringLiteral("Panel1Scroll")))
        scroll->ensureWidgetVisible(GroupBox2, 0, 0);
    emit checkupFinished();
}

void TForm_Main::runSteps()
{
    TimerPing->stop();

    bool UdpOpenVpnPassed = false;
    bool Udp500Passed = false;
    bool Udp4500Passed = false;
    bool TcpPassed = false;
    QString UdpPortList;
    QString TcpPortList;
    for (int row = 0; row < 3; ++row) {
        setVerdictIcon(row, 0, false);
        LV_Results->topLevelItem(row)->setToolTip(0, QString()); // last run's doubt
    }

    // Name lookup; the test comes before the first pump, so a lookup that
    // completed inside the call causes no pumping.
    FDnsState = -1;
    showProgress(QStringLiteral("Looking up ") + FServerName, 0);
    PingCheck->DnsLookup(FServerName);
    for (;;) {
        if (FDnsState != -1 || FCancelled)
            break;
        Application::WaitMessage();
    }

    QString target;
    if (FDnsState != 1 && FCancelled) {
        target = FServerIP;
        AddNotTested(QStringLiteral("DNS Lookup for ") + FServerName);
    } else if (FDnsState == 1) {
        target = PingCheck->DnsResult();
        AddResult(1, QStringLiteral("Success DNS Lookup (") + FServerName + QLatin1Char('/') +
                         target + QLatin1Char(')'));
    } else {
        target = FServerIP;
        AddResult(0, QStringLiteral("Failure DNS Lookup for ") + FServerName +
                         QStringLiteral(". (Error=") + QString::number(FDnsError) +
                         QLatin1Char(')'));
    }
    tagRow(QStringLiteral("dns"));

    m_target = target;
    m_lookupFailed = FDnsState != 1 && !FCancelled;
    findTranslator(target);
    PingCheck->Address = reachable(target);
    if (FCancelled) {
        AddNotTested(QStringLiteral("Ping ") + target);
        tagRow(QStringLiteral("ping"));
    } else {
        PingCheck->Ping();
    }

    // A probe that the cancel kept from running, or ended before it could
    // decide, is not tested: it leaves its own line and no verdict rests on it.
    // 1 passed, 0 failed, -1 not tested.
    // Each probe's line has the id of its protocol and port ("udp_1194",
    // "tcp_443_proxy"), and its packet time when it passed.
    auto tagProbe = [&](const QString &proto, int port, bool passed, const QString &suffix = {}) {
        tagRow(proto + QLatin1Char('_') + QString::number(port) + suffix, proto, port,
               passed ? std::optional<double>(double(FPacketTime)) : std::nullopt);
    };
    auto probe = [&](const QString &what, int ms, const auto &check, const QString &proto, int port,
                     const QString &suffix = {}) {
        auto notTested = [&] {
            AddNotTested(what);
            tagProbe(proto, port, false, suffix);
            return -1;
        };
        if (FCancelled)
            return notTested();
        showProgress(QStringLiteral("Testing ") + what, ms);
        const bool passed = check();
        if (!passed && FCancelled)
            return notTested();
        return passed ? 1 : 0;
    };
    auto what = [&](const char *kind, int port) {
        return QLatin1String(kind) + QStringLiteral(" Connection to ") + target +
               QStringLiteral(" Port ") + QString::number(port);
    };
    bool ovpnUntested = false, ipsecUntested = false, ipsecFailed = false, tcpUntested = false;

    const QString A = FApplicationName;
    auto passedLine = [&](const QString &kind, int port, const QString &what) {
        return kind + QStringLiteral(" Connection to ") + target + QStringLiteral(" Port ") +
               QString::number(port) + QStringLiteral(" (") + what +
               QStringLiteral("). Pakettime = ") + packetTimeText(FPacketTime) +
               QStringLiteral(" ms");
    };
    auto failedLine = [&](const QString &kind, int port) {
        return kind + QStringLiteral(" Connection to ") + target + QStringLiteral(" Port ") +
               QString::number(port);
    };

    if (!Rbtnuseproxy->isChecked()) {
        const QString udp = QStringLiteral("UDP");
        const QString tcp = QStringLiteral("TCP");
        const QString openVpn = QStringLiteral("OpenVPN");
        const QString ipsec = QStringLiteral("IPSec");

        const int wait = Timerout->interval();
        const QString udpKey = QStringLiteral("udp");
        const QString tcpKey = QStringLiteral("tcp");
        // A line the probe decided gets its id here; a line it left not
        // tested got it in probe.
        auto udpProbe = [&](int port) {
            return probe(
                what("UDP", port), wait, [&] { return CheckUdpPort(port, target); }, udpKey, port);
        };
        if (const int r = udpProbe(80); r == 1) {
            AddResult(1, passedLine(udp, 80, openVpn));
            tagProbe(udpKey, 80, true);
            UdpOpenVpnPassed = true;
            UdpPortList = QStringLiteral("UDP(80)");
        } else if (r == 0) {
            AddResult(0, QStringLiteral("UDP Connection to Port 80"));
            tagProbe(udpKey, 80, false);
        } else {
            ovpnUntested = true;
        }
        if (const int r = udpProbe(1194); r == 1) {
            AddResult(1, passedLine(udp, 1194, openVpn));
            tagProbe(udpKey, 1194, true);
            UdpOpenVpnPassed = true;
            appendPort(UdpPortList, QStringLiteral("UDP(1194)"));
        } else if (r == 0) {
            AddResult(0, failedLine(udp, 1194));
            tagProbe(udpKey, 1194, false);
        } else {
            ovpnUntested = true;
        }
        if (const int r = udpProbe(500); r == 1) {
            AddResult(1, passedLine(udp, 500, ipsec));
            tagProbe(udpKey, 500, true);
            Udp500Passed = true;
        } else if (r == 0) {
            AddResult(0, failedLine(udp, 500));
            tagProbe(udpKey, 500, false);
            ipsecFailed = true;
        } else {
            ipsecUntested = true;
        }
        if (const int r = udpProbe(4500); r == 1) {
            AddResult(1, passedLine(udp, 4500, ipsec));
            tagProbe(udpKey, 4500, true);
            Udp4500Passed = true;
        } else if (r == 0) {
            AddResult(0, failedLine(udp, 4500));
            tagProbe(udpKey, 4500, false);
            ipsecFailed = true;
        } else {
            ipsecUntested = true;
        }
        for (int port : {80, 443, 1194}) {
            // The connection and then the reply each have the full wait.
            const int r = probe(
                what("TCP", port), 2 * wait, [&] { return CheckTcpPort(port, target); }, tcpKey,
                port);
            if (r < 0) {
                tcpUntested = true;
            } else if (r == 1) {
                AddResult(1, passedLine(tcp, port, A));
                tagProbe(tcpKey, port, true);
                TcpPassed = true;
                const QString item = QStringLiteral("TCP(%1)").arg(port);
                if (port == 80)
                    TcpPortList = item;
                else
                    appendPort(TcpPortList, item);
            } else {
                AddResult(0, failedLine(tcp, port));
                tagProbe(tcpKey, port, false);
            }
        }
    }

    // Each proxy probe reads the radio button afresh.
    for (int port : {1194, 80, 443}) {
        if (!Rbtnuseproxy->isChecked())
            continue;
        // A cancel aborts the request under way; the proxy probes after it do
        // not run at all.
        bool returned = false;
        const QString tcpKey = QStringLiteral("tcp");
        const QString viaProxy = QStringLiteral("_proxy");
        const int r = probe(
            what("TCP", port) + QStringLiteral(" via Proxy"), Timerout->interval(),
            [&] {
                returned = CheckProxyPort(port, target);
                return proxyProbePassed(returned);
            },
            tcpKey, port, viaProxy);
        const int status = HttpCli1->StatusCode();
        if (r < 0) {
            tcpUntested = true;
        } else if (r == 1) {
            AddResult(1, QStringLiteral("TCP Connection to ") + target + QStringLiteral(" Port ") +
                             QString::number(port) + QStringLiteral(" via Proxy (") + A +
                             QStringLiteral("). Pakettime = ") + packetTimeText(FPacketTime) +
                             QStringLiteral(" ms"));
            tagProbe(tcpKey, port, true, viaProxy);
            TcpPassed = true;
            const QString item = QStringLiteral("TCP(%1) via Proxy").arg(port);
            if (TcpPortList.isEmpty())
                TcpPortList = item;
            else
                TcpPortList += QStringLiteral(", ") + item + QLatin1Char(' ');
        } else {
            AddResult(0, QStringLiteral("TCP Connection to ") + target + QStringLiteral(" Port ") +
                             QString::number(port) + QStringLiteral(" via Proxy. (") +
                             HttpCli1->ReasonPhrase() + QStringLiteral(" - ") +
                             QString::number(status) + QLatin1Char(')'));
            tagProbe(tcpKey, port, false, viaProxy);
        }
    }

    if (FCancelled) {
        AddNotTested(QStringLiteral("NTP port 123 with ") + Edt_NTPHost->text());
        tagRow(QStringLiteral("ntp"), QStringLiteral("udp"), IdSNTP1->Port);
    } else {
        showProgress(QStringLiteral("Asking the time server ") + Edt_NTPHost->text(),
                     IdSNTP1->ReceiveTimeout);
        CheckNtp();
    }

    // A verdict that the cancel left open says so rather than "NOT able".
    const bool tcpDecided = !tcpUntested;
    m_verdicts[0] = {UdpOpenVpnPassed || TcpPassed,
                     UdpOpenVpnPassed || TcpPassed || (!ovpnUntested && tcpDecided)};
    m_verdicts[1] = {Udp500Passed && Udp4500Passed, ipsecFailed || !ipsecUntested};
    m_verdicts[2] = {TcpPassed, TcpPassed || tcpDecided};
    m_viaProxy = Rbtnuseproxy->isChecked();

    // The verdict lines have the ids of their verdict rows.
    if (!m_verdicts[0].tested) {
        setVerdictIcon(0, StateNotTested);
        AddNotTested(QStringLiteral("OpenVPN connection"));
    } else if (UdpOpenVpnPassed || TcpPassed) {
        setVerdictIcon(0, 1);
        AddResult(1, QStringLiteral("You are able to establish a OpenVPN connection through the "
                                    "checked ports ") +
                         UdpPortList);
    } else {
        setVerdictIcon(0, 0);
        AddResult(0, QStringLiteral("You are NOT able to establish a OpenVPN connection. Make "
                                    "sure one of the port should be OK in that checkup."));
    }
    tagRow(verdictId(0));
    if (!m_verdicts[1].tested) {
        setVerdictIcon(1, StateNotTested);
        AddNotTested(QStringLiteral("IPSec connection"));
    } else if (Udp500Passed && Udp4500Passed) {
        setVerdictIcon(1, 1);
        AddResult(1, QStringLiteral("You are able to establish a IPSec connection. For IPSec you "
                                    "need the ports UDP(500) and UDP(4500)"));
    } else {
        setVerdictIcon(1, 0);
        AddResult(0, QStringLiteral("You are NOT able to establish a IPSec connection. Make sure "
                                    "the ports UDP(500) and UDP(4500) should be OK in that "
                                    "checkup."));
    }
    tagRow(verdictId(1));
    if (!m_verdicts[2].tested) {
        setVerdictIcon(2, StateNotTested);
        AddNotTested(A + QStringLiteral(" connection"));
    } else if (TcpPassed) {
        setVerdictIcon(2, 1);
        AddResult(1, QStringLiteral("You are able to establish a ") + A +
                         QStringLiteral(" connection through the checked ports ") + TcpPortList);
    } else {
        setVerdictIcon(2, 0);
        AddResult(0, QStringLiteral("You are NOT able to establish a ") + A +
                         QStringLiteral(" connection. Make sure one of the port should be OK in "
                                        "that checkup."));
    }
    tagRow(verdictId(2));

    IdIPAddrMon1->SetActive(true);
    IdIPAddrMon1->ForceCheck();
    AddResult(1, QStringLiteral("Network IP-Addresses on this computer ") +
                     IdIPAddrMon1->IPAddresses().join(QStringLiteral(", ")));
    tagRow(QStringLiteral("addresses"));
}

QString TForm_Main::verdictId(int row)
{
    static const char *const ids[] = {"verdict_openvpn", "verdict_ipsec", "verdict_service"};
    return row >= 0 && row < 3 ? QLatin1String(ids[row]) : QString();
}

void TForm_Main::tagRow(const QString &id, const QString &proto, int port, std::optional<double> ms)
{
    QTreeWidgetItem *row = LV->topLevelItem(LV->topLevelItemCount() - 1);
    if (!row)
        return;
    row->setData(0, RowIdRole, id);
    if (proto.isEmpty())
        return;
    // Hundredths of a millisecond, cut as the text cuts to whole ones: the
    // text's number is always the whole part of this one.
    row->setData(0, ProbeRole,
                 QVariantMap{{QStringLiteral("proto"), proto},
                             {QStringLiteral("port"), port},
                             {QStringLiteral("ms"),
                              ms ? QVariant(std::trunc(*ms * 100) / 100) : QVariant()}});
}

void TForm_Main::BtnCancelCheckClick(QObject *)
{
    FCancelled = true;
    HttpCli1->Abort();
    m_deep->cancel();
}

void TForm_Main::TimeroutTimer(QObject *)
{
    Timerout->stop();
    HttpCli1->Abort();
    FTimedOut = true;
}

void TForm_Main::PingCheckDnsLookupDone(QObject *, quint16 Error)
{
    if (Error != 0) {
        FDnsState = 0;
        FDnsError = Error;
    } else {
        FDnsState = 1;
    }
}

void TForm_Main::PingCheckEchoRequest(QObject *, QObject *)
{
    AddResult(2, QStringLiteral("Trying to Ping ") + shownAddress(PingCheck->Address));
    tagRow(QStringLiteral("ping_request"));
}

void TForm_Main::PingCheckEchoReply(QObject *, QObject *, int Status)
{
    // The announcing line is done once the echo is: it no longer shows a step
    // in progress, and it takes the echo's outcome, so the report's word for
    // it matches its icon and the line below.
    const int outcome = Status != 0 ? 1 : 0;
    for (int i = LV->topLevelItemCount() - 1; i >= 0; --i) {
        QTreeWidgetItem *row = LV->topLevelItem(i);
        if (row->data(0, IconIndexRole).toInt() == 2 &&
            row->text(1).startsWith(QLatin1String("Trying to Ping "))) {
            row->setData(0, IconIndexRole, outcome);
            row->setIcon(0, ImageList1.value(outcome));
            break;
        }
    }
    if (Status != 0)
        AddResult(1, QStringLiteral("Server is reachable (") + shownAddress(PingCheck->Address) +
                         QLatin1Char(')'));
    else
        AddResult(0, QStringLiteral("Server is NOT reachable (") +
                         shownAddress(PingCheck->Address) + QLatin1Char(')'));
    tagRow(QStringLiteral("ping"));
}
