#pragma once

#include <memory>

#include <QElapsedTimer>
#include <QList>

#include "deep/openvpn.h"
#include "deep/probe.h"

class QTcpSocket;
class QTimer;

namespace Deep {

class UdpSocket;

// The real first step of an OpenVPN handshake on every UDP and TCP port of
// the settings, all at once: a client hard reset, sealed with the provider's
// tls-auth or tls-crypt key when one is set. A port counts as answered only
// when the server's reset comes back, acknowledges our session, and (with a
// key) carries the server's own seal. Next to the echo of the check-up on the
// same port, silence here means the network filters OpenVPN by content.
class OpenVpnProbe : public Probe
{
    Q_OBJECT
public:
    // The whole probe ends within this time even when every packet is dropped.
    static constexpr int kWaitMs = 4000;
    // A UDP reset is sent again at this interval until an answer comes.
    static constexpr int kResendMs = 1000;

    explicit OpenVpnProbe(const Context &context, QObject *parent = nullptr);
    ~OpenVpnProbe() override;

    void start() override;

protected:
    void abandon(const QString &cause) override;

private:
    struct Attempt;

    bool loadKey();
    void startUdp(Attempt &a);
    void startTcp(Attempt &a);
    void resend();
    void sendReset(Attempt &a);
    void received(Attempt &a, const QByteArray &wire);
    void tcpReadable(Attempt &a);
    void tcpError(Attempt &a, int qtError);
    void conclude(Attempt &a, const QString &cause, const QString &detail);
    void deadline();
    void checkDone();
    void report();
    void release();
    QString keyHint() const;
    QString label(const Attempt &a) const;

    std::vector<std::unique_ptr<Attempt>> m_attempts;
    OpenVpn::WrapKeys m_keys;
    QString m_sealName; // "tls-auth", "tls-crypt" or empty
    QTimer *m_deadline = nullptr;
    QTimer *m_resend = nullptr;
    QElapsedTimer m_clock;
};

} // namespace Deep
