// The UDP and TCP echo probes and the probe socket's handlers.

#include <QByteArrayView>
#include <QTimer>

#include "components/application.h"
#include "components/perfcounter.h"
#include "components/wsocket.h"
#include "forms/U_main.h"

namespace {

const QString kRequest = QStringLiteral("PING?");
const QByteArray kCrLf = QByteArrayLiteral("\r\n");

// Milliseconds between two counter readings, in extended precision. Scaled
// before the division, so an exchange of exactly 8 ms gives 8, not a hair
// below it that the shown whole milliseconds would cut to 7.
long double elapsedMs(qint64 start, qint64 stop, qint64 frequency)
{
    return (static_cast<long double>(stop) - static_cast<long double>(start)) * 1000.0L /
           static_cast<long double>(frequency);
}

} // namespace

void TForm_Main::setupWSocket()
{
    WSocket->LineMode = true;
    WSocket->LineEnd = QByteArrayLiteral("!");
    WSocket->LineLimit = 400;
    WSocket->LingerOnOff = true;
    WSocket->LingerTimeout = 0;
    WSocket->LocalAddr = QStringLiteral("0.0.0.0");
    WSocket->LocalPort = QStringLiteral("0");
    WSocket->OnDataAvailable = [this](QObject *s, quint16 e) { WSocketDataAvailable(s, e); };
    WSocket->OnSessionConnected = [this](QObject *s, quint16 e) { WSocketSessionConnected(s, e); };
    WSocket->OnSessionClosed = [this](QObject *s, quint16 e) { WSocketSessionClosed(s, e); };
}

void TForm_Main::forgetEarlierData()
{
    FRecvCount = 0;
    m_pongReceived = false;
    m_otherReply.clear();
}

bool TForm_Main::CheckUdpPort(int port, const QString &address)
{
    FRecvCount = 0;
    WSocket->Close();
    forgetEarlierData();
    WSocket->SetAddr(reachable(address));
    WSocket->SetPort(QString::number(port));
    WSocket->SetProto(QStringLiteral("udp"));
    WSocket->LineMode = true;
    WSocket->LineEnd = kCrLf;
    WSocket->Connect();
    WSocket->SendLine(kRequest);

    QueryPerformanceFrequency(&FPerfFrequency);
    qint64 start = 0;
    QueryPerformanceCounter(&start);
    FTimedOut = false;
    Timerout->start();
    const bool passed = waitForReply(start, true);

    ProbeCause::Cause cause;
    if (FCancelled)
        cause = {ProbeCause::Cancelled, QStringLiteral("The check-up was cancelled.")};
    else if (FRecvCount > 0)
        cause = {ProbeCause::BadAnswer, QStringLiteral("An answer came, but not \"PONG!\".")};
    else
        cause = ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply,
                                            WSocket->LastReceiveError(), Timerout->interval());
    return echoOutcome(QStringLiteral("udp"), port, passed, cause);
}

bool TForm_Main::echoOutcome(const QString &proto, int port, bool passed,
                             const ProbeCause::Cause &cause)
{
    // What came back where the echo belonged: a proxy's page says who
    // answered the port.
    m_echoes.append(Deep::EchoOutcome{proto, port, passed, m_target, passed ? QString() : cause.key,
                                      m_pongReceived ? QByteArray() : m_otherReply});
    m_lastCause = passed ? ProbeCause::Cause{} : cause;
    return passed;
}

bool TForm_Main::waitForReply(qint64 start, bool pongRequired)
{
    bool passed = false;
    for (;;) {
        bool decided = false;
        if (FTimedOut || FCancelled)
            decided = true;
        // A closed port answers at once (ICMP port unreachable): nothing to
        // wait for.
        if (pongRequired && WSocket->LastReceiveError() != 0)
            decided = true;
        // Tested after the time-out: a reply seen in the same pass still wins.
        // TCP takes any line, or bytes delivered at the close.
        if (FRecvCount > 0 && (m_pongReceived || !pongRequired)) {
            passed = true;
            decided = true;
        }
        if (decided) {
            // The last pump must not wait, or the packet time would hold it.
            Application::ProcessMessages();
            break;
        }
        Application::WaitMessage();
    }

    Timerout->stop();
    qint64 stop = 0;
    QueryPerformanceCounter(&stop);
    FPacketTime = elapsedMs(start, stop, FPerfFrequency);
    return passed;
}

bool TForm_Main::CheckTcpPort(int port, const QString &address)
{
    FRecvCount = 0;
    WSocket->Close();
    forgetEarlierData();
    WSocket->SetAddr(reachable(address));
    WSocket->SetPort(QString::number(port));
    WSocket->SetProto(QStringLiteral("tcp"));
    WSocket->LineMode = true;
    WSocket->LineEnd = kCrLf;
    m_connectError = 0;
    m_closeError = 0;
    m_closed = false;
    WSocket->Connect();

    FTimedOut = false;
    Timerout->start();
    // The connection, its refusal (an error with the report, which the close
    // follows at once), the time-out or a cancel ends the wait: a refused
    // connection is certain and waits for nothing more.
    while (!FConnected && !FTimedOut && m_connectError == 0 && !FCancelled)
        Application::WaitMessage();
    if (FTimedOut || !FConnected) {
        // no request, FPacketTime untouched
        Timerout->stop();
        ProbeCause::Cause cause =
            FCancelled && !FTimedOut && m_connectError == 0
                ? ProbeCause::Cause{ProbeCause::Cancelled,
                                    QStringLiteral("The check-up was cancelled.")}
                : ProbeCause::fromSocketError(ProbeCause::Stage::StreamConnect, m_connectError,
                                              Timerout->interval());
        return echoOutcome(QStringLiteral("tcp"), port, false, cause);
    }

    QueryPerformanceFrequency(&FPerfFrequency);
    qint64 start = 0;
    QueryPerformanceCounter(&start);
    WSocket->SendLine(kRequest);
    FTimedOut = false;
    Timerout->stop();
    Timerout->start(); // the reply gets the full interval from the send
    const bool passed = waitForReply(start, false);

    ProbeCause::Cause cause;
    if (FCancelled)
        cause = {ProbeCause::Cancelled, QStringLiteral("The check-up was cancelled.")};
    else
        cause = ProbeCause::fromSocketError(ProbeCause::Stage::StreamReply, m_closeError,
                                            Timerout->interval(), m_closed);
    return echoOutcome(QStringLiteral("tcp"), port, passed, cause);
}

void TForm_Main::WSocketDataAvailable(QObject *, quint16)
{
    FRecvCount = WSocket->Receive(FRecvBuffer, sizeof FRecvBuffer - 1);
    if (FRecvCount <= 0)
        return;
    // The reply is read up to its first zero byte. "PONG!" is plain ASCII, so
    // looking for its bytes gives the same answer in any ASCII-keeping code
    // page as decoding the text first would.
    QByteArrayView line(FRecvBuffer, FRecvCount);
    const qsizetype zero = line.indexOf('\0');
    if (zero >= 0)
        line = line.first(zero);
    if (line.contains(QByteArrayView("PONG!")))
        m_pongReceived = true;
    else if (m_otherReply.isEmpty())
        m_otherReply = line.first(std::min<qsizetype>(line.size(), 200)).toByteArray().trimmed();
}

void TForm_Main::WSocketSessionConnected(QObject *, quint16 ErrCode)
{
    FConnected = true;
    if (ErrCode != 0)
        m_connectError = ErrCode;
}

void TForm_Main::WSocketSessionClosed(QObject *, quint16 ErrCode)
{
    FConnected = false;
    m_closed = true;
    m_closeError = ErrCode;
}
