#pragma once

#include <QElapsedTimer>
#include <QHash>

#include "deep/ikev2.h"
#include "deep/probe.h"

class QTimer;

namespace Deep {

class UdpSocket;

// The IPsec part of the deep check: a real IKE_SA_INIT to the gateway on UDP
// 500 and, behind the non-ESP marker, on UDP 4500, both at once. The
// gateway's own answer shows whether the path lets IKE through, whether a NAT
// is in the way (the NAT detection hashes), and, with a second request padded
// to travel as IP fragments, whether large IKE messages arrive. Nothing on
// the gateway needs to know about the check: it never gets past the first
// exchange.
class IkeProbe : public Probe
{
    Q_OBJECT
public:
    // How long one request waits for its answer, and the latest moment,
    // counted from start(), at which any wait ends.
    static constexpr int kWaitMs = 2500;
    static constexpr int kDeadlineMs = 4000;
    // Size of the large request as it leaves: more than any link carries in
    // one IP packet.
    static constexpr int kLargeSize = 3000;

    explicit IkeProbe(const Context &context, QObject *parent = nullptr);
    ~IkeProbe() override;

    void start() override;

    // The gateway's ports; a test on loopback moves them.
    void setPorts(quint16 ike, quint16 natTraversal);

protected:
    void abandon(const QString &cause) override;

private:
    enum Kind { Ike500, Ike4500, Large, kExchanges };
    struct Exchange
    {
        quint16 port = 0;
        bool marker = false; // UDP 4500: the non-ESP marker goes in front
        UdpSocket *socket = nullptr;
        QTimer *timer = nullptr;
        Ike::InitRequest request;
        QElapsedTimer clock; // since the first request went out
        bool sent = false, waiting = false, answered = false;
        bool retriedGroup = false, retriedCookie = false;
        bool cutShort = false; // ended by abort(), not by its own wait
        int socketError = 0;
        QString badAnswer; // why the last datagram of ours was refused
        Ike::InitResponse response;
        qint64 ms = 0;
        QString cause, detail; // when it ended without an answer
    };

    bool begin(Kind kind, quint16 port, const Ike::InitRequest &request);
    bool send(Kind kind);
    void arm(Kind kind);
    void received(Kind kind, const QByteArray &datagram);
    void socketError(Kind kind, int code);
    void timedOut(Kind kind);
    void answered(Kind kind, const Ike::InitResponse &response);
    void ended(Kind kind, const QString &cause, const QString &detail);
    void dropSocket(Exchange &x);
    void startLarge(Kind from);
    QByteArray publicValue(quint16 group, QString *error);
    void checkDone();
    void report();
    QString target() const;

    Exchange m_x[kExchanges];
    quint16 m_ports[2] = {500, 4500};
    QElapsedTimer m_clock;
    QHash<quint16, QByteArray> m_keys; // public values by group, made once per check
    QByteArray m_nonce;
};

} // namespace Deep
