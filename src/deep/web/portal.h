#pragma once

#include <optional>

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include "components/probecause.h"
#include "deep/rendering.h"
#include "deep/web/httpreply.h"

class QTcpSocket;
class QTimer;

namespace Deep::Web {

// What the web check measured: one HTTP request with a fresh challenge to the
// check-up server's TCP port 80, and one lookup of a name that cannot exist
// beside the server's name. Filled by the probe; judged by judgePortal().
struct PortalMeasurement
{
    QString target;   // "checkup.example.net (203.0.113.5)"
    QString hostName; // as the settings name it
    QString hostAddress;
    QString lookupError; // the server's name did not resolve: nothing was sent
    QString proxy;       // "host:port" of the HTTP proxy asked; empty: asked directly

    // The HTTP exchange.
    QString abandoned;      // the deep check ended it ("timeout", "cancelled"); empty: it ended
    bool connected = false;
    int socketError = 0;    // classic socket error code the socket reported; 0: none
    bool peerClosed = false;
    bool timedOut = false;  // our own wait ran out
    qint64 received = 0;    // bytes of answer
    bool isHttp = false;    // a status line came
    bool headerComplete = false;
    int status = 0;
    QByteArray location;
    QByteArray proxyHeader; // "Via: ..." or "X-Cache: ..." as it came; empty: none
    QByteArray challenge;       // sent in the request
    QByteArray responseHeader;  // the answer's response header; null: none came
    QByteArray body;
    bool bodyComplete = false;
    bool bodyCapped = false;
    QString localAddress;        // this PC's own address on that connection
    QStringList localAddresses;  // this PC's own addresses, IPv4 and IPv6 (OwnAddresses)
    // The first line the check-up's own TCP echo on port 80 got back where
    // that was not the echo; empty: none known.
    QByteArray echoReply;

    // The made-up name.
    QString wildcardName; // empty: not looked up (the server is named by address)
    enum class Lookup { Pending, NotFound, Found, Failed };
    Lookup wildcard = Lookup::Pending;
    QStringList wildcardAddresses;
    QString wildcardError;
    // A made-up name under a domain that answers no such name anywhere: what
    // this network's name server makes of a name that does not exist.
    QString controlName;
    Lookup control = Lookup::Pending;
    QStringList controlAddresses;
};

// What the measurement proves. Null (nullopt, empty) where it proves nothing.
struct PortalVerdict
{
    enum class State { Unknown, None, Portal, Proxy, Other, Blocked };
    State state = State::Unknown;
    int status = 0;   // 0: no status line came
    QString location; // a redirect's target; empty: none
    bool capped = false;
    QString proxyHeader;
    ProbeCause::Cause cause; // why not None: what the socket saw

    QString publicAddress; // as the responder saw this PC; empty: no answer of ours
    int publicPort = 0;
    QString localAddress;
    QStringList localAddresses;
    std::optional<bool> nat;

    QString wildcardName;
    std::optional<bool> wildcard;
    QStringList wildcardAddresses;
    QString wildcardError;
    // This network's name server answers names that do not exist (it also
    // answered the control name); null: not known.
    std::optional<bool> rewrites;
    QString controlName;
    QStringList controlAddresses;
    std::optional<bool> serverAnswers; // the server's address answered as our responder
    bool viaHidden = false;            // a proxy on the way, seen only in the check-up's echo

    QString target, hostName, hostAddress;
    QString proxy; // the proxy the check-up uses, asked in its place; empty: none
};

PortalVerdict judgePortal(const PortalMeasurement &m);

Rendering renderPortal(const PortalVerdict &v);

// The web check: captive portal, transparent proxy, the public address and
// the resolver. Rows "portal", "public_address" (only when the responder's
// answer named it) and "dns" (only when the server has a name); findings
// portal, public_address, nat and dns.
class PortalProbe : public RenderedProbe
{
    Q_OBJECT
public:
    static constexpr int kPort = 80;
    static constexpr int kWaitMs = 3000;

    explicit PortalProbe(const Context &context, QObject *parent = nullptr);
    ~PortalProbe() override;
    void start() override;

    // "GET /vpncheckup/probe?c=... HTTP/1.1" with Host and Connection: close;
    // to a proxy the target is the whole URL.
    static QByteArray request(const QString &hostName, const QByteArray &challenge,
                              bool toProxy = false);
    // A fresh challenge: 32 hex digits from the system's random source.
    static QByteArray newChallenge();
    // A name no name server may answer: a random label under "example.",
    // a top-level domain that is reserved and has no servers.
    static QString controlName();
    // The name beside the server's that cannot exist: a random label in
    // place of its first one ("x.example.net" -> "vpncheckup-<hex>.example.net"),
    // or in front of it when it has only two labels. Empty for an address or
    // a single label.
    static QString madeUpName(const QString &hostName);

protected:
    void abandon(const QString &cause) override;

private:
    void onReadyRead();
    void onClosed();
    void conclude();
    bool httpDone() const;
    void release();
    void report();
    void abortLookups();

    QTcpSocket *m_socket = nullptr;
    QTimer *m_deadline = nullptr;
    int m_lookupId = -1, m_controlId = -1;
    QByteArray m_challenge;
    HttpReply::Reader m_reader;
    PortalMeasurement m_m;
};

} // namespace Deep::Web
