// The proxy tunnel probe.

#include <QTimer>

#include "components/exceptions.h"
#include "components/httpcli.h"
#include "components/perfcounter.h"
#include "forms/U_main.h"

// Tests whether a tunnel to one port of the target opens through the proxy named in the form, and
// words the reason when it does not. The fixed client settings are made once; each probe then
// fills in target and proxy, runs one blocking request and leaves m_lastCause and, if the request
// returned, FPacketTime. The verdict and the cause are both read from the state the request left
// in HttpCli1, so they must be asked for before the next probe starts.
void TForm_Main::setupHttpCli()
{
    HttpCli1->Agent = QStringLiteral("Mozilla/4.0 (compatible; ICS)");
    HttpCli1->NoCache = false;
    HttpCli1->FollowRelocation = false;
    HttpCli1->LocalAddr = QStringLiteral("0.0.0.0");
    HttpCli1->Timeout = 30;
    HttpCli1->ProxyPort = QStringLiteral("80");
    HttpCli1->SetRequestVer(QStringLiteral("1.0"));
}

// True means only that the request returned, not that the tunnel opened: a 407 answer that raises
// nothing gives true here and fails in proxyProbePassed. When the request throws, FPacketTime
// keeps its earlier value.
bool TForm_Main::CheckProxyPort(int port, const QString &address)
{
    QueryPerformanceFrequency(&FPerfFrequency);
    qint64 startCount = 0;
    QueryPerformanceCounter(&startCount);

    // OnlyProxyConnect is true only while the request call runs, whichever
    // way the probe is left.
    struct OnlyProxyConnectOff
    {
        THttpCli *cli;
        // Needed for an exception that is not an Exception: it passes the catch below, and this
        // still clears the flag.
        ~OnlyProxyConnectOff() { cli->OnlyProxyConnect = false; }
    } onlyProxyConnectOff{HttpCli1};

    HttpCli1->URL = QStringLiteral("https://") + address + QLatin1Char(':') + QString::number(port);
    HttpCli1->ProxyUsername = Edtusername->text();
    HttpCli1->ProxyPassword = EdtPassword->text();
    HttpCli1->Proxy = Edt_Proxyname->text();
    HttpCli1->ProxyPort = EdtProxyport->text();
    HttpCli1->Connection = QStringLiteral("Keep-Alive");
    HttpCli1->SetRequestVer(QStringLiteral("1.0"));
    HttpCli1->RcvdStream = nullptr;
    HttpCli1->ModifiedSince = 0;
    HttpCli1->AcceptLanguage = QStringLiteral("en, de");

    // Cleared before the timer starts, or a time-out of the previous port would be reported as the
    // cause for this one. When the timer fires, its handler aborts the request and sets the flag.
    FTimedOut = false;
    Timerout->start();

    HttpCli1->OnlyProxyConnect = true;
    try {
        HttpCli1->Head();
    } catch (const Exception &) {
        Timerout->stop();
        HttpCli1->OnlyProxyConnect = false;
        m_lastCause = proxyCause();
        return false;
    }
    HttpCli1->OnlyProxyConnect = false;
    Timerout->stop();
    m_lastCause = proxyProbePassed(true) ? ProbeCause::Cause{} : proxyCause();
    qint64 stopCount = 0;
    QueryPerformanceCounter(&stopCount);
    // Scaled before the division: exactly 8 ms gives 8, not a hair below it.
    FPacketTime = static_cast<long double>(stopCount - startCount) * 1000.0L /
                  static_cast<long double>(FPerfFrequency);
    return true;
}

// The order matters: a cancel and a time-out both abort the request, so they are named before the
// status or socket error the abort may leave behind.
ProbeCause::Cause TForm_Main::proxyCause() const
{
    if (FCancelled)
        return {ProbeCause::Cancelled, QStringLiteral("The check-up was cancelled.")};
    if (FTimedOut) {
        return {ProbeCause::Timeout, QStringLiteral("The proxy did not open the tunnel within "
                                                    "%1 s.")
                                         .arg(Timerout->interval() / 1000)};
    }
    const int status = HttpCli1->StatusCode();
    if (HttpCli1->StatusFromPeer()) {
        QString detail =
            QStringLiteral("The proxy answered %1 %2.").arg(status).arg(HttpCli1->ReasonPhrase());
        if (status == 407)
            detail += QStringLiteral(" It asks for a login: the user name or password is missing "
                                     "or wrong, or it wants a login method that was not offered.");
        else if (status == 403)
            detail += QStringLiteral(" It does not allow tunnels to this server or port.");
        return {ProbeCause::ProxyStatus, detail};
    }
    // The stage tells a proxy that could not be reached from one that was reached but failed
    // before it answered.
    if (const int code = HttpCli1->SocketErrorCode()) {
        ProbeCause::Cause cause =
            ProbeCause::fromSocketError(HttpCli1->WasConnected() ? ProbeCause::Stage::StreamReply
                                                                 : ProbeCause::Stage::StreamConnect,
                                        code, Timerout->interval(), HttpCli1->WasConnected());
        cause.detail =
            QStringLiteral("The proxy %1: %2").arg(HttpCli1->Proxy.trimmed(), cause.detail);
        return cause;
    }
    if (HttpCli1->PeerClosed()) {
        return {ProbeCause::Closed,
                QStringLiteral("The proxy closed the connection before it answered.")};
    }
    if (HttpCli1->ProxyNamed() && status == 0)
        return {ProbeCause::BadAnswer, QStringLiteral("The proxy did not answer in HTTP.")};
    return {ProbeCause::Error, HttpCli1->ReasonPhrase()};
}

bool TForm_Main::proxyProbePassed(bool returned) const
{
    // A request that threw fails, whatever status code the client still holds.
    if (!returned)
        return false;
    const int status = HttpCli1->StatusCode();
    // Only an agreed tunnel passes. Status 0 means no status line came: with
    // a proxy named that is a proxy that did not answer in HTTP, not a
    // tunnel; without a proxy it is the bare connection to the target.
    return status == 200 || (status == 0 && !HttpCli1->ProxyNamed());
}
