#include "deep/trace/hopsocket.h"

// Windows hands the routers' ICMP answers ("time exceeded") only to a raw
// socket, which needs administrator rights, or to the IP helper's own echo
// (ICMP, not the way's packet). The trace is not measured here, and the row
// says so; nothing is sent.

namespace Deep::Trace {

HopSocket::HopSocket(QObject *parent) : QObject(parent) {}

HopSocket::~HopSocket() = default;

QString HopSocket::unavailable()
{
    return QStringLiteral("Windows hands a program without administrator rights no router's "
                          "answer to the way's own packets");
}

bool HopSocket::open(Kind, const QHostAddress &, quint16, QString *problem)
{
    *problem = unavailable();
    return false;
}

void HopSocket::close() {}

bool HopSocket::send(int, const QByteArray &, QString *problem)
{
    *problem = unavailable();
    return false;
}

void HopSocket::readable() {}

int HopSocket::drainErrors()
{
    return 0;
}

void HopSocket::closeAttempt() {}

QHostAddress gatewayFor(const QHostAddress &)
{
    return {};
}

} // namespace Deep::Trace
