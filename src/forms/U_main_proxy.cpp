// The proxy tunnel probe.

#include <QTimer>

#include "components/exceptions.h"
#include "components/httpcli.h"
#include "components/perfcounter.h"
#include "forms/U_main.h"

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

    FTimedOut = false;
    Timerout->start();

    HttpCli1->OnlyProxyConnect = true;
    try {
        HttpCli1->Head();
    } catch (const Exception &) {
        Timerout->stop();
        HttpCli1->OnlyProxyConnect = false;
        return false;
    }
    HttpCli1->OnlyProxyConnect = false;
    Timerout->stop();
    qint64 stopCount = 0;
    QueryPerformanceCounter(&stopCount);
    // Scaled before the division: exactly 8 ms gives 8, not a hair below it.
    FPacketTime = static_cast<long double>(stopCount - startCount) * 1000.0L /
                  static_cast<long double>(FPerfFrequency);
    return true;
}

bool TForm_Main::proxyProbePassed(bool returned) const
{
    if (!returned)
        return false;
    const int status = HttpCli1->StatusCode();
    // Only an agreed tunnel passes. Status 0 means no status line came: with
    // a proxy named that is a proxy that did not answer in HTTP, not a
    // tunnel; without a proxy it is the bare connection to the target.
    return status == 200 || (status == 0 && !HttpCli1->ProxyNamed());
}
