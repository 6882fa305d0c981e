#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QElapsedTimer>
#include <QList>
#include <QStringList>

#include "deep/probe.h"

class QTimer;

namespace Deep::WireGuard {

// The time an initiation is stamped with. A server keeps the greatest
// stamp it saw per key and ignores anything older, so a stamp ahead of the
// true time locks the key out (the customer's own tunnel too) until the
// clock passes it. Never ahead of the true time (this PC's clock corrected by
// the time server's offset when it runs fast), and never ahead of this PC's
// clock either, which the customer's own client will stamp with.
qint64 initiationTimeMs(qint64 thisPcMs, std::optional<double> clockOffsetMs);

// What the WireGuard probe measured at one endpoint of a profile.
struct WireGuardEndpointVerdict
{
    QString endpoint; // "host:port", as the profile names it
    QString address;  // the address tried; empty when the name did not resolve
    quint16 port = 0;
    std::optional<bool> handshake; // null: not tried, or ended before its time was up
    std::optional<int> handshakeMs;
    bool cookieReply = false; // the server answered "under load" with a cookie
    QString handshakeCause;   // ProbeCause key when the handshake did not pass
    QString handshakeDetail;  // what the socket saw
    bool lookupUnanswered = false; // the name server never answered the endpoint's name
    QString pingAddress;      // inside the tunnel; empty: none known
    int dataSent = 0, dataReceived = 0;
    std::optional<double> rttMedianMs;
    QString dataCause, dataDetail; // when data was not measured in full
    // The last handshake initiation as it went out (a path trace sends it
    // again); empty when none did.
    QByteArray lastInitiation;
    // The check-up's UDP echo on the same port: null when none ran there.
    std::optional<bool> udpEchoPassed;
};

// What the whole probe measured: one entry per endpoint, and the profiles
// that could not be used.
struct WireGuardVerdict
{
    QStringList profileErrors; // one per unusable profile, naming the line
    QList<WireGuardEndpointVerdict> endpoints;
};

// The renderings of a verdict: rows, the findings "wireguard" and
// "wireguard_endpoints", and the summary lines. Pure functions of the verdict.
QList<Row> wireGuardRows(const WireGuardVerdict &verdict);
QJsonObject wireGuardFindings(const WireGuardVerdict &verdict);
QStringList wireGuardSummary(const WireGuardVerdict &verdict);
// One way per endpoint: how far WireGuard got there.
QList<Way> waysOf(const WireGuardVerdict &verdict);

// The profiles the settings and the command line name as WireGuard ones
// (wireguard_config always; --profile files whose content is WireGuard).
QStringList wireGuardProfiles(const Context &context);

// A real WireGuard handshake with every endpoint of the provider's profiles,
// then 20 pings through the tunnel, all endpoints at once. The handshake
// alone does not prove WireGuard works: some networks let it through and drop
// the data after it, so a client says "connected" and nothing flows.
class WireGuardProbe : public Probe
{
    Q_OBJECT
public:
    static constexpr int kResendMs = 1000;    // an unanswered initiation is sent once more
    static constexpr int kHandshakeMs = 2500; // then the handshake has failed
    static constexpr int kPings = 20;
    static constexpr int kPingIntervalMs = 50;
    static constexpr int kReplyWaitMs = 1000; // after the last ping
    // The whole probe ends within this time even when every packet is dropped.
    static constexpr int kWaitMs = 4300;

    explicit WireGuardProbe(const Context &context, QObject *parent = nullptr);
    ~WireGuardProbe() override;

    void start() override;
    const WireGuardVerdict &verdict() const { return m_verdict; }

protected:
    void abandon(const QString &cause) override;

private:
    struct Attempt;

    void addProfile(const QString &fileName);
    void open(Attempt &a);
    void sendInitiation(Attempt &a, const QByteArray &cookie = {});
    void received(Attempt &a, const QByteArray &datagram);
    void handshakeDone(Attempt &a, int index);
    void sendPing(Attempt &a);
    void concludeHandshake(Attempt &a, const QString &cause, const QString &detail);
    void concludeData(Attempt &a, const QString &cause = {}, const QString &detail = {});
    void deadline();
    void checkDone();
    void conclude();
    void release();

    std::vector<std::unique_ptr<Attempt>> m_attempts;
    QStringList m_profileErrors;
    QTimer *m_deadline = nullptr;
    QElapsedTimer m_clock;
    WireGuardVerdict m_verdict;
};

} // namespace Deep::WireGuard
