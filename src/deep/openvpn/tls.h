#pragma once

#include <QByteArray>
#include <QString>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

// The TLS side of OpenVPN's control channel, the client's half, on libssl
// with memory BIOs: bytes in from the server's P_CONTROL_V1 messages, bytes
// out for ours. It stops at the server's certificate: what libssl would send
// next (the client's certificate, or none) is held back. With the client's
// own credentials, and only once the caller has judged the certificate to be
// the provider's, proceed() lets it go and the handshake finishes; then the
// channel carries the client's text (key method 2, the control messages).
namespace Deep::OpenVpn {

// What the provider's profile demands of the server's certificate beyond
// its CA's signature.
struct CertificateRules
{
    bool remoteCertTls = false; // remote-cert-tls server
    QString x509Name;           // verify-x509-name
    QString x509Type;           // "subject" (also when empty), "name" or "name-prefix"
};

// The server's certificate as it came, judged.
struct CertificateFinding
{
    enum class State {
        None,      // no certificate came
        Ok,        // the provider's CA signed it and it meets the rules
        Mismatch,  // the CA did not sign it, or it fails the rules
        Unchecked, // no CA known: it came, nothing more is known
    };
    State state = State::None;
    QString subject; // as OpenVPN prints it: "C=DE, O=Example, CN=vpn1"
    QString issuer;
    QString problem; // Mismatch: what failed, in words

    static QString key(State state); // "ok", "mismatch", "unchecked"; empty for None
};

// Judges a certificate: the chain's result from libssl (X509_V_OK when the
// CA signed it; ignored without a CA), then the rules in OpenVPN's order.
CertificateFinding judgeCertificate(X509 *certificate, bool caKnown, long verifyResult,
                                    const CertificateRules &rules);
// The subject as OpenVPN prints it (what verify-x509-name's "subject" type
// compares with), and its last CN (the "name" types).
QString openVpnSubject(X509 *certificate);
QString commonName(X509 *certificate);

class TlsClient
{
public:
    // The most of the provider's CA file that is read.
    static constexpr qint64 kMaxCaFile = 1024 * 1024;

    enum class State {
        Running,     // waits for the server's bytes
        Certificate, // the server's flight up to its certificate is in and checked
        Failed,      // the handshake failed (an alert, a bad message), or TLS ended later
        Finishing,   // proceed(): our certificate went, the server's last word is awaited
        Established, // the handshake is done: text goes both ways
    };

    TlsClient() = default;
    ~TlsClient();
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    // caPem: the provider's CA (empty: none known). minVersion: "", "1.2" or
    // "1.3". false with a reason when the CA holds no certificate or TLS
    // cannot be set up.
    bool setUp(const QByteArray &caPem, const QString &minVersion, QString *reason);

    // A client on the same context as another one set up before (its CA,
    // its credentials): no new context per connection, so nothing of the
    // set-up is left for after the server's first answer.
    bool setUpFrom(const TlsClient &other, QString *reason);

    // The client's certificate (with its chain) and private key, in PEM; a
    // key that needs a passphrase is refused, never asked for. false with a
    // reason (naming no value) when they cannot be used together. They go on
    // the context: clients set up from this one later send them too.
    bool setCredentials(const QByteArray &certPem, const QByteArray &keyPem, QString *reason);
    bool hasCredentials() const { return m_credentials; }
    // Whether the provider's CA signed the client certificate (and it is in
    // date): a server drops a session whose certificate it refuses without a
    // word, so the check finds out here. true without a CA to check with.
    bool checkOwnCertificate(QString *problem) const;

    // Hands in the server's bytes (none at the start) and returns what goes
    // to the server: the ClientHello first; nothing once the certificate is
    // in or the handshake failed. Established: the server's text is kept for
    // readText(), and what TLS answers by itself is returned.
    QByteArray step(const QByteArray &in);
    // Certificate, with credentials: sends what was held back (our
    // certificate and the end of our handshake).
    QByteArray proceed();
    // Established: the client's text, sealed for the server.
    QByteArray writeText(const QByteArray &text);
    // The server's text that came since the last call.
    QByteArray readText();
    // Failed after proceed(): the server ended TLS once it had our
    // certificate, or closed the session later (its alert, in error()).
    bool failedAfterProceed() const { return m_proceeded && m_state == State::Failed; }
    // Established: the handshake's own keys, for the data channel's.
    SSL *ssl() const { return m_ssl; }

    State state() const { return m_state; }
    QString error() const { return m_error; } // Failed: what libssl said
    QString version() const;                  // "TLSv1.3", once the server chose
    CertificateFinding certificate(const CertificateRules &rules) const;

private:
    SSL_CTX *m_ctx = nullptr;
    SSL *m_ssl = nullptr;
    void drainText();

    bool m_caKnown = false;
    bool m_credentials = false;
    bool m_proceeded = false;
    State m_state = State::Running;
    QString m_error;
    QByteArray m_held; // what libssl wrote after the server's certificate
    QByteArray m_text; // the server's text not yet read
};

// Reads the provider's CA file (a PEM file); false with a reason naming it.
bool readCaFile(const QString &fileName, QByteArray *pem, QString *reason);

} // namespace Deep::OpenVpn
