#pragma once

#include <memory>
#include <optional>

#include <QElapsedTimer>
#include <QList>

#include "deep/openvpn/packet.h"
#include "deep/openvpn/tls.h"
#include "deep/probe.h"

class QTcpSocket;
class QTimer;

namespace Deep {
class UdpSocket;
} // namespace Deep

namespace Deep::OpenVpn {

struct Credentials;

// What the OpenVPN handshake measured on one protocol and port, and what it
// proves.
struct OpenVpnPortVerdict
{
    enum class Outcome {
        Answered,     // the server's reset came back for our session
        Acknowledged, // the server acknowledged our reset, but did not answer in time
        NoAnswer,     // silence, or the connection ended without an answer
        Failed,       // the network or this PC said no (closed port, refused, no route)
        BadAnswer,    // something came back that is not the server's answer
        CutShort,     // the deep check ended before an answer came
        NotFound,     // the profile's server name was not found
    };
    QString host;  // the address tried (the name when it was not found)
    // The server's name when the address came from looking it up; with
    // several addresses, each is tried in the lookup's order until one
    // answers, and each tried is a port verdict of its own.
    QString name;
    // The name's addresses after this one that the deep check ended before
    // trying.
    QStringList untried;
    QString proto; // "udp" or "tcp"
    quint16 port = 0;
    Outcome outcome = Outcome::NoAnswer;
    qint64 ms = 0;
    bool acked = false; // the server acknowledged our reset first
    qint64 ackMs = 0;
    ProbeCause::Cause cause; // when not answered
    // UDP: the first packet, and the first after the server's answer, as
    // they went out; empty where none was.
    QByteArray firstSent, firstAfterAnswer;
    // Proven filtering: true only when the check-up's echo passed on this
    // protocol and port while the same server answered the handshake on
    // another one; false when the handshake answered; null otherwise.
    QJsonValue filtered = QJsonValue::Null;

    // The TLS exchange that follows an answered reset.
    enum class Tls {
        NotTried,    // no answered reset, or the deep check ended first
        Unanswered,  // our TLS packets got no answer
        Answered,    // the server's TLS answer came, its certificate not (in time)
        Failed,      // the server's TLS answer came, the handshake failed before the certificate
        Certificate, // the server's certificate came and was checked
    };
    Tls tlsStage = Tls::NotTried;
    qint64 tlsMs = 0;   // when the server's first TLS bytes came
    qint64 certMs = 0;  // when its certificate had come
    QString tlsVersion; // "TLSv1.3"
    QString tlsError;   // Failed: what TLS said
    OpenVpn::CertificateFinding certificate;

    // The connection with the customer's own credentials that follows a
    // certificate of the provider's: TLS with the client's certificate, the
    // login, the server's pushed options, and pings through the data channel.
    enum class Auth { NotTried, Ok, Refused };
    Auth auth = Auth::NotTried;
    QString authReason;              // Refused: the server's reason, or TLS's
    bool certificateRefused = false; // Refused: at our certificate, before the login
    enum class Data {
        NotTried,   // no credentials, a certificate not the provider's, or no time left
        Unanswered, // the login got no answer in time (TLS or the server's options)
        NotSent,    // the server's options leave the check no way to send (a cipher it lacks)
        Dropped,    // pings went through the data channel, none came back
        Passed,     // pings came back through the tunnel
        CutShort,   // the deep check ended while it ran
    };
    Data data = Data::NotTried;
    QString dataDetail; // NotTried, Unanswered, NotSent, CutShort: why
    QString cipher;     // the data channel's, as the server pushed it
    QString pingTarget; // the address pinged inside the tunnel
    int dataSent = 0, dataReceived = 0;
    std::optional<double> rttMedianMs;
    std::optional<qint64> dataMs; // when the first echo came back through the tunnel
    QString compression;          // the server's pushed compression option, if any
    bool keysFromTls = false;     // key-derivation tls-ekm, else OpenVPN's PRF

    QString label() const; // "UDP 1194"
    bool answered() const { return outcome == Outcome::Answered; }
    // true: the server's TLS answer came back through the control channel;
    // false: its reset came back and our TLS packets got no answer; null:
    // not tried.
    QJsonValue tls() const;
    // A way in: the server's certificate came through TLS (whether it is the
    // provider's is the certificate finding's to say), and where the login
    // and data were tried, they went through.
    bool works() const
    {
        return tlsStage == Tls::Certificate && auth != Auth::Refused && data != Data::Dropped &&
               data != Data::Unanswered;
    }
    bool dataTried() const { return auth != Auth::NotTried || data != Data::NotTried; }
};

struct OpenVpnVerdict
{
    QString server; // the address tried
    QString seal;   // "tls-auth", "tls-crypt", "tls-crypt-v2" or empty
    // Why no login and data were tried where the certificate came (no
    // credentials given, or they cannot be used); empty when they were.
    QString dataNotTried;
    bool credentials = false; // the customer's credentials were given (usable or not)
    // The profile's lines the check cannot honour.
    QStringList profileNotes;
    // Set when the handshake was not tried: the row and its cause say why.
    QString notCheckedId, notCheckedText;
    ProbeCause::Cause notChecked;
    QList<OpenVpnPortVerdict> ports;

    bool checked() const { return notCheckedId.isEmpty(); }
};
// Fills in each port's proven finding (filtered) from the outcomes and the
// check-up's echoes on the same protocol and port. A reset answered and TLS
// unanswered on the same port proves it by itself.
void proveFiltering(OpenVpnVerdict &verdict, const QList<EchoOutcome> &echoes);
Rendering render(const OpenVpnVerdict &verdict);
// One way per protocol, port and server tried: how far OpenVPN got there.
QList<Way> waysOf(const OpenVpnVerdict &verdict);

// The real first steps of an OpenVPN handshake on every UDP and TCP port of
// the settings, all at once (a server's name with several addresses: one
// address after another, as a client tries them): a client hard reset,
// sealed with the provider's tls-auth or tls-crypt key when one is set. A
// reset counts as answered only when the server's reset comes back,
// acknowledges our session, and (with a key) carries the server's own seal.
// Then the TLS exchange in the control channel, sealed the same way, up to
// the server's certificate, checked against the provider's CA; nothing more
// is sent. Next to the echo of the check-up on the same port, silence means
// the network filters OpenVPN by content; so does a TLS exchange cut after
// an answered reset.
class OpenVpnProbe : public Probe
{
    Q_OBJECT
public:
    // The whole probe ends within this time even when every packet is dropped.
    static constexpr int kWaitMs = 4000;
    // A UDP reset is sent again at this interval until an answer comes.
    static constexpr int kResendMs = 1000;
    // With the customer's credentials, the login and the pings after a
    // certificate: one server and port at a time (a provider may count an
    // account's sessions), all within this time after the certificate stage.
    static constexpr int kDataStageMs = 4000;
    // The login (our certificate, key method 2, the server's options) gets
    // this long; PUSH_REQUEST goes again every kPushRequestMs meanwhile.
    static constexpr int kLoginMs = 2500;
    static constexpr int kPushRequestMs = 1000;
    static constexpr int kPings = 10;
    static constexpr int kPingIntervalMs = 50;
    static constexpr int kReplyWaitMs = 1000; // after the last ping
    // An address of a name that stays silent this long gives way to the
    // name's next address (a client waits longer; this fits two addresses,
    // and a resent reset on each, in kWaitMs). One that refuses gives way
    // at once.
    static constexpr int kAddressMs = 2000;

    explicit OpenVpnProbe(const Context &context, QObject *parent = nullptr);
    ~OpenVpnProbe() override;

    void start() override;

protected:
    void abandon(const QString &cause) override;

private:
    struct Attempt;

    bool loadKey(QString *problem);
    bool loadCa(QString *problem);
    void lookUp(Attempt &a);
    void connectAttempt(Attempt &a);
    void giveWay(Attempt &a);
    void tryNext(Attempt &a);
    ProbeCause::Cause silence(const Attempt &a, int waitedMs) const;
    qint64 sinceStart(const Attempt &a) const; // this address's own time
    void startUdp(Attempt &a);
    void startTcp(Attempt &a);
    void resend();
    void sendReset(Attempt &a);
    void sendPacket(Attempt &a, const QByteArray &plain);
    OpenVpn::Replay nextReplay(Attempt &a);
    void transmit(Attempt &a, const QByteArray &packet);
    void startTls(Attempt &a, const QByteArray &theirSession);
    void tlsReceived(Attempt &a, const OpenVpn::Packet &packet);
    void pump(Attempt &a);
    void endTls(Attempt &a);
    void received(Attempt &a, const QByteArray &wire);
    void tcpReadable(Attempt &a);
    void tcpError(Attempt &a, int qtError);
    void conclude(Attempt &a, const QString &cause, const QString &detail);
    // The connection after the certificate.
    bool loadCredentials(QString *problem);
    void queueLogin(Attempt &a);
    void startNextLogin();
    void loginProgress(Attempt &a);
    void handleControl(Attempt &a, const QByteArray &message);
    void startData(Attempt &a);
    void sendPing(Attempt &a);
    void dataReceived(Attempt &a, const QByteArray &wire);
    void endData(Attempt &a, OpenVpnPortVerdict::Data data, const QString &detail = {});
    void dataStageOver();
    void sendData(Attempt &a, const QByteArray &payload);
    void deadline();
    void checkDone();
    void end();
    void release();
    OpenVpnVerdict verdict() const;

    std::vector<std::unique_ptr<Attempt>> m_attempts;
    OpenVpn::WrapKeys m_keys;
    QString m_sealName;   // "tls-auth", "tls-crypt", "tls-crypt-v2" or empty
    QString m_notChecked; // why the handshake was not tried (the key, the settings)
    QString m_caProblem;  // why the provider's CA cannot be used
    QByteArray m_caPem;   // the provider's CA; empty: none known
    OpenVpn::CertificateRules m_rules;
    QTimer *m_deadline = nullptr;
    QTimer *m_resend = nullptr;
    QTimer *m_dataStage = nullptr; // ends the logins and pings still going
    std::unique_ptr<Credentials> m_credentials;
    // The TLS context every connection is made from: the CA, and the client
    // certificate once it is known to be good.
    std::unique_ptr<TlsClient> m_tls;
    QString m_credentialsProblem; // given but unusable: the rows say why
    bool m_credentialsGiven = false;
    std::vector<Attempt *> m_loginQueue;
    Attempt *m_login = nullptr; // the one attempt that logs in now
    QElapsedTimer m_clock;
};

} // namespace Deep::OpenVpn
