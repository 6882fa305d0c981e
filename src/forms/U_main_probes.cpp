// The UDP and TCP echo probes and the probe socket's handlers.

#include "components/wsocket.h"
#include "forms/U_main.h"

void TForm_Main::setupWSocket() {}

bool TForm_Main::CheckUdpPort(int, const QString &)
{
    return false;
}

bool TForm_Main::CheckTcpPort(int, const QString &)
{
    return false;
}

void TForm_Main::WSocketDataAvailable(QObject *, quint16) {}

void TForm_Main::WSocketSessionConnected(QObject *, quint16)
{
    FConnected = true;
}

void TForm_Main::WSocketSessionClosed(QObject *, quint16)
{
    FConnected = false;
}
