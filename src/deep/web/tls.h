#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "components/probecause.h"
#include "deep/probe.h"
#include "deep/rendering.h"

class QTimer;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace Deep {
class TcpSocket;
}

namespace Deep::Web {

// What the TLS check measured: a handshake to the check-up server's TCP 443
// with the server's name, and the certificate that came.
struct TlsMeasurement
{
    enum class Mode { None, Pin, Ca, System }; // how the server's own certificate is known
    Mode mode = Mode::None;
    QString target;
    QString setupError;  // a local problem (the CA file); nothing was sent
    QString lookupError; // the server's name did not resolve

    QString abandoned; // the deep check ended it; empty: it ended
    bool connected = false;
    int socketError = 0;     // how the connection attempt failed, or ConnectionReset after it stood
    bool peerClosed = false; // the other end closed in order
    qint64 received = 0;
    bool handshakeDone = false;
    QString handshakeError; // libssl's words when the handshake failed

    bool certificate = false; // a certificate came (and its chain was checked on arrival)
    QString issuer, subject;  // of that certificate, as RFC 2253 names
    QString pin;              // "sha256//BASE64" of its public key
    bool trusted = false;     // the chain and the name check out against the CA or the system
    QString trustError;       // why not, in libssl's words
};

struct TlsVerdict
{
    enum class State { Unknown, Ok, Intercepted, Untrusted, Blocked };
    State state = State::Unknown;
    QString issuer, subject;
    ProbeCause::Cause cause;
    QString target;
    TlsMeasurement::Mode mode = TlsMeasurement::Mode::None;
};

TlsVerdict judgeTls(const TlsMeasurement &m, const QStringList &pins);
Rendering renderTls(const TlsVerdict &v);

// The TLS check: runs only when the settings say how the server's own
// certificate is known (tls_pin, tls_ca or tls=system); otherwise it adds no
// row and findings.tls is null. TLS comes from libssl over memory buffers on a
// TCP socket; no data is sent inside it, before or after the check. Row "tls",
// finding tls {state, issuer, subject}.
class TlsProbe : public RenderedProbe
{
    Q_OBJECT
public:
    static constexpr int kPort = 443;
    static constexpr int kWaitMs = 3000;

    explicit TlsProbe(const Context &context, QObject *parent = nullptr);
    ~TlsProbe() override;
    void start() override;

protected:
    void abandon(const QString &cause) override;

private:
    bool setUp();
    void step();
    void flush();
    void takeCertificate();
    void conclude();
    void release();
    void report();

    TcpSocket *m_socket = nullptr;
    QTimer *m_deadline = nullptr;
    SSL_CTX *m_ctx = nullptr;
    SSL *m_ssl = nullptr;
    TlsMeasurement m_m;
};

} // namespace Deep::Web
