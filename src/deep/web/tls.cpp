/*
 * Runs one TLS handshake with the server and judges from the certificate that arrives whether the
 * server itself answered. start() picks how to judge, prepares libssl and connects; socket events
 * then drive step(), which moves bytes between the socket and libssl's memory buffers until the
 * handshake succeeds, fails or runs out of time. conclude() and abandon() end the run. What was
 * seen collects in m_m, which report() passes through judgeTls() and renderTls(); these two work
 * from their arguments alone, with no access to the connection.
 */
#include "deep/web/tls.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonObject>
#include <QTimer>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "components/socketerror.h"
#include "deep/sslcommon.h"
#include "deep/tcpsocket.h"

namespace Deep::Web {

namespace {

QString nameText(const X509_NAME *name)
{
    // The RFC 2253 flags would escape each byte above 127, so a "ü" in a UTF-8 name would read
    // \C3\BC. Clearing that one flag keeps such names readable in rows and summaries.
    return x509NameText(name, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
}

// Hashes the public key with its algorithm header, not the whole certificate, so a renewed
// certificate that keeps its key keeps its pin. Returns an empty string when the key cannot be
// encoded or hashed.
QString pinOf(X509 *certificate)
{
    // Starting from null makes i2d_PUBKEY allocate the buffer itself; it is then ours to release
    // with OPENSSL_free.
    unsigned char *der = nullptr;
    const int length = i2d_PUBKEY(X509_get0_pubkey(certificate), &der);
    if (length <= 0)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The result is kept in ok so that the buffer is freed on both the good and the failed path.
    const bool ok = EVP_Digest(der, size_t(length), digest, &digestLength, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    if (!ok)
        return {};
    // The 32 digest bytes become 44 base64 characters after the prefix. Pins are compared as whole
    // strings, so the configured ones must have exactly this form.
    return QStringLiteral("sha256//") +
           QString::fromLatin1(
               QByteArray(reinterpret_cast<const char *>(digest), digestLength).toBase64());
}

QString stateKey(TlsVerdict::State state)
{
    switch (state) {
    case TlsVerdict::State::Ok:
        return QStringLiteral("ok");
    case TlsVerdict::State::Intercepted:
        return QStringLiteral("intercepted");
    case TlsVerdict::State::Untrusted:
        return QStringLiteral("untrusted");
    case TlsVerdict::State::Blocked:
        return QStringLiteral("blocked");
    case TlsVerdict::State::Unknown:
        // Unknown has no key of its own; the empty string goes through textOrNull() in the
        // findings.
        break;
    }
    return {};
}

// Why a handshake that had gone well so far did not finish; head opens the
// sentence.
ProbeCause::Cause unfinished(const TlsMeasurement &m, const QString &head)
{
    // A reset is told apart from other socket errors because it gets its own cause key; the
    // general error case below would otherwise swallow it.
    if (m.socketError == SocketError::ConnectionReset ||
        m.socketError == SocketError::ConnectionAborted)
        return {ProbeCause::ResetAfterRequest,
                head + QStringLiteral(" then the connection was reset before the handshake "
                                      "finished.")};
    if (m.peerClosed)
        return {ProbeCause::Closed, head + QStringLiteral(" then the connection was closed before "
                                                          "the handshake finished.")};
    if (!m.abandoned.isEmpty())
        return {m.abandoned, head + QStringLiteral(" the deep check ended before the handshake "
                                                   "finished.")};
    if (m.socketError != 0)
        return {ProbeCause::Error, head + QStringLiteral(" then the socket reported: %1 (%2).")
                                              .arg(SocketError::text(m.socketError))
                                              .arg(m.socketError)};
    // The deadline leaves no mark in the measurement, so running out of time ends up here.
    // Dividing by 1000.0 keeps fractions: 2500 ms would read 2.5 s.
    return {ProbeCause::NoReply, head + QStringLiteral(" the handshake did not finish within %1 s.")
                                            .arg(TlsProbe::kWaitMs / 1000.0)};
}

} // namespace

// The order of the tests is the logic: first what prevented any measurement, then a certificate,
// then an early end, and only then the verdict that TLS is blocked. Paths that prove nothing leave
// the state untouched and fill in only the cause.
TlsVerdict judgeTls(const TlsMeasurement &m, const QStringList &pins)
{
    using State = TlsVerdict::State;
    TlsVerdict v;
    v.target = m.target;
    v.mode = m.mode;
    if (!m.setupError.isEmpty()) {
        v.cause = {ProbeCause::Error, m.setupError};
        return v;
    }
    if (!m.lookupError.isEmpty()) {
        v.cause = {ProbeCause::Lookup, m.lookupError};
        return v;
    }
    // A certificate outranks every later test: even if the connection was then reset or the check
    // abandoned, a wrong issuer is still evidence.
    if (m.certificate) {
        v.issuer = m.issuer;
        v.subject = m.subject;
        bool own = false;
        QString why;
        switch (m.mode) {
        case TlsMeasurement::Mode::Pin:
            // In pin mode only the key counts. A self-signed certificate passes if its key is
            // pinned, and one from a public authority fails if it is not.
            own = pins.contains(m.pin);
            why = QStringLiteral("Its public key (%1) is none of the pinned ones.").arg(m.pin);
            break;
        case TlsMeasurement::Mode::Ca:
        case TlsMeasurement::Mode::System:
            own = m.trusted;
            why = QStringLiteral("It does not check out: %1.").arg(m.trustError);
            break;
        // start() finishes before measuring anything in this mode.
        case TlsMeasurement::Mode::None:
            break;
        }
        // Pins or a CA file say what the server's certificate should be, so a mismatch means
        // interception. The system store cannot say that: the server may simply use a private
        // issuer, hence the weaker Untrusted.
        if (!own) {
            // The certificate that came is not the server's: judged on
            // arrival, whether or not the handshake went on to finish.
            v.state = m.mode == TlsMeasurement::Mode::System ? State::Untrusted : State::Intercepted;
            // The three texts are filled in with one arg() call, so a "%2" inside a certificate's
            // name is not taken for a placeholder.
            v.cause = {ProbeCause::BadAnswer,
                       QStringLiteral("A certificate for \"%1\" issued by \"%2\" came. %3")
                           .arg(m.subject, m.issuer, why)};
        } else if (m.handshakeDone) {
            v.state = State::Ok;
        } else {
            // The right certificate, but no finished handshake: nothing
            // proves the other end holds its key, and nothing was found wrong.
            v.cause = unfinished(m, QStringLiteral("The certificate came and checks out, but"));
        }
        return v;
    }
    // No certificate and no socket error: the check was cut short while still waiting, which says
    // nothing about the network.
    if (!m.abandoned.isEmpty() && m.socketError == 0) {
        v.cause = {m.abandoned, abandonedDetail(m.abandoned)};
        return v;
    }
    // For example, 1200 good bytes followed by a reset give "The server's answer began (1200
    // bytes), but then the connection was reset...", and the state is not Blocked. With a
    // handshake error the same 1200 bytes count as a wrong answer below.
    if (m.connected && m.received > 0 && m.handshakeError.isEmpty()) {
        // A TLS answer had begun and nothing in it was wrong when it stopped.
        v.cause = unfinished(
            m, QStringLiteral("The server's answer began (%1 bytes), but").arg(m.received));
        return v;
    }
    v.state = State::Blocked;
    // The cause follows how far it got: no connection, bytes that were not a usable TLS answer, or
    // a connection that brought no bytes at all.
    if (!m.connected) {
        v.cause = ProbeCause::fromSocketError(ProbeCause::Stage::StreamConnect, m.socketError,
                                              TlsProbe::kWaitMs);
    } else if (m.received > 0) {
        v.cause = {ProbeCause::BadAnswer,
                   QStringLiteral("%1 bytes came, but no TLS certificate%2")
                       .arg(m.received)
                       .arg(m.handshakeError.isEmpty()
                                ? QStringLiteral(".")
                                : QStringLiteral(" (%1).").arg(m.handshakeError))};
    } else {
        // peerClosed is passed along because an orderly close has socket error 0, as a plain wait
        // without an answer does.
        v.cause = ProbeCause::fromSocketError(ProbeCause::Stage::StreamReply, m.socketError,
                                              TlsProbe::kWaitMs, m.peerClosed);
    }
    return v;
}

Rendering renderTls(const TlsVerdict &v)
{
    using State = TlsVerdict::State;
    Rendering r;
    // The findings are written for every state, while the summary gets a sentence only for
    // Intercepted, Untrusted and Blocked.
    r.findings[QStringLiteral("tls")] =
        QJsonObject{{QStringLiteral("state"), textOrNull(stateKey(v.state))},
                    {QStringLiteral("issuer"), textOrNull(v.issuer)},
                    {QStringLiteral("subject"), textOrNull(v.subject)}};
    // Untrusted does not set this, since it may come from the server's own choice of issuer.
    r.path.tlsIntercepted = v.state == State::Intercepted;
    const QString what = QStringLiteral("TLS to %1 TCP port %2").arg(v.target).arg(443);
    switch (v.state) {
    case State::Ok:
        // The system's store says only that this PC trusts the chain: an
        // inspection authority installed on this PC is trusted as well.
        r.rows.append({QStringLiteral("tls"),
                       1,
                       what + (v.mode == TlsMeasurement::Mode::System
                                   ? QStringLiteral(": a certificate this PC trusts came (issued "
                                                    "by %1)")
                                   : QStringLiteral(": the server's own certificate came (issued "
                                                    "by %1)"))
                                  .arg(v.issuer),
                       {},
                       {}});
        break;
    case State::Intercepted:
        r.rows.append({QStringLiteral("tls"), 0,
                       what + QStringLiteral(": intercepted, a certificate issued by %1 came "
                                             "instead of the server's own")
                                  .arg(v.issuer),
                       v.cause.key, v.cause.detail});
        r.summary.append(QStringLiteral("Something on this network intercepts TLS to %1: a "
                                        "certificate issued by \"%2\" came instead of the "
                                        "server's own, so whoever holds that issuer's key can "
                                        "read such traffic. A VPN over TCP port 443 or an SSL-VPN "
                                        "will fail its certificate check here: use a VPN over "
                                        "UDP, or ask the network's administrator to let the VPN "
                                        "server through uninspected.")
                             .arg(v.target, v.issuer));
        break;
    case State::Untrusted:
        r.rows.append({QStringLiteral("tls"), 0,
                       what + QStringLiteral(": the certificate that came (issued by %1) is not "
                                             "trusted by this PC")
                                  .arg(v.issuer),
                       v.cause.key, v.cause.detail});
        r.summary.append(QStringLiteral("The certificate from %1 TCP port 443 (issued by \"%2\") "
                                        "is not trusted by this PC: either the server's "
                                        "certificate is not from a public authority, or "
                                        "something on this network intercepts TLS. An SSL-VPN "
                                        "will warn or fail here; set tls_pin or tls_ca in the "
                                        "settings to tell the two apart.")
                             .arg(v.target, v.issuer));
        break;
    case State::Blocked:
        r.rows.append({QStringLiteral("tls"), 0, what + QStringLiteral(": no TLS handshake"),
                       v.cause.key, v.cause.detail});
        r.summary.append(QStringLiteral("No TLS handshake with %1 TCP port 443 came about: an "
                                        "SSL-VPN or a VPN over TCP port 443 will not connect "
                                        "from this network.")
                             .arg(v.target));
        break;
    // The issuer is filled only when a certificate came, so it tells an unfinished handshake from
    // a check that never got that far. Both get a row with the cause but no summary sentence, as
    // nothing was established.
    case State::Unknown:
        r.rows.append(
            {QStringLiteral("tls"), 0,
             what + (v.issuer.isEmpty() ? QStringLiteral(": not measured")
                                        : QStringLiteral(": not measured, the handshake did not "
                                                         "finish (a certificate issued by %1 came)")
                                              .arg(v.issuer)),
             v.cause.key, v.cause.detail});
        break;
    }
    return r;
}

// --- the probe -------------------------------------------------------------------

TlsProbe::TlsProbe(const Context &context, QObject *parent)
    : RenderedProbe(context, parent), m_deadline(new QTimer(this))
{
    // One shot, started in start(), covers connecting and the handshake together; it is not
    // restarted when bytes arrive.
    m_deadline->setSingleShot(true);
    m_deadline->setInterval(kWaitMs);
    connect(m_deadline, &QTimer::timeout, this, &TlsProbe::conclude);
}

TlsProbe::~TlsProbe()
{
    // Both pointers stay null when setUp() never ran, and m_ssl alone when it failed before
    // creating the connection object.
    if (m_ssl)
        SSL_free(m_ssl);
    if (m_ctx)
        SSL_CTX_free(m_ctx);
}

// On false, the reason is in m_m.setupError for report() to show. Whatever was already created
// stays in the members for the destructor to free.
bool TlsProbe::setUp()
{
    const Settings &s = context().settings;
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ctx) {
        m_m.setupError = QStringLiteral("TLS could not be set up: %1").arg(sslErrorText());
        return false;
    }
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
    if (m_m.mode == TlsMeasurement::Mode::Ca) {
        const QString file = besideProgram(s.tlsCa, context().programDir);
        if (SSL_CTX_load_verify_locations(m_ctx, QFile::encodeName(file).constData(), nullptr) !=
            1) {
            m_m.setupError = QStringLiteral("The CA file %1 (tls_ca) cannot be read: %2")
                                 .arg(file, sslErrorText());
            return false;
        }
    } else if (m_m.mode == TlsMeasurement::Mode::System) {
        // The hashed directory is read lazily, one issuer at a time; the
        // bundle file would be parsed whole on every check (tens of ms).
        const char *dir = std::getenv(X509_get_default_cert_dir_env());
        // The environment variable wins over the directory built into libssl, the same precedence
        // libssl itself uses.
        if (!dir)
            dir = X509_get_default_cert_dir();
        // Without a usable directory the default paths, bundle file included, are loaded after
        // all: slower, but the chain can still be checked.
        if (!QFileInfo(QFile::decodeName(dir)).isDir() ||
            SSL_CTX_load_verify_dir(m_ctx, dir) != 1)
            SSL_CTX_set_default_verify_paths(m_ctx);
    }
    // The chain is judged after the handshake, from its result: a certificate
    // that does not check out is what this check wants to see and name.
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX *) { return 1; });

    // libssl gets memory buffers instead of a socket, so it never blocks; step() and flush() carry
    // the bytes.
    m_ssl = newMemoryClient(m_ctx, &m_m.setupError);
    if (!m_ssl)
        return false;
    const QString name = context().hostName;
    const QByteArray ascii = name.toLatin1();
    // An address is checked against the certificate's IP entries and is not sent as a server name,
    // because SNI allows only host names.
    if (QHostAddress literal; literal.setAddress(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), ascii.constData());
    } else {
        // The server name lets a host with several certificates choose the right one; set1_host
        // then makes a mismatch part of the verify result that takeCertificate() reads.
        SSL_set_tlsext_host_name(m_ssl, ascii.constData());
        SSL_set1_host(m_ssl, ascii.constData());
    }
    return true;
}

void TlsProbe::start()
{
    const Context &c = context();
    const Settings &s = c.settings;
    // The most specific setting wins: with both pins and a CA file configured, only the pins are
    // used and the CA file is not even loaded.
    m_m.mode = !s.tlsPins.isEmpty()  ? TlsMeasurement::Mode::Pin
               : !s.tlsCa.isEmpty() ? TlsMeasurement::Mode::Ca
               : s.tlsSystem        ? TlsMeasurement::Mode::System
                                    : TlsMeasurement::Mode::None;
    if (m_m.mode == TlsMeasurement::Mode::None) {
        // Not configured is not failed: no row, and nothing measured.
        setFinding(QStringLiteral("tls"), QJsonValue::Null);
        finish();
        return;
    }
    m_m.target = targetText();
    if (c.host.isNull()) {
        m_m.lookupError = c.hostError;
        report();
        finish();
        return;
    }
    if (!setUp()) {
        report();
        finish();
        return;
    }
    m_socket = new TcpSocket(this);
    // The client speaks first: this step() produces the opening handshake message, and flush()
    // sends it.
    connect(m_socket, &TcpSocket::connected, this, [this] {
        m_m.connected = true;
        step();
    });
    // The bytes must be in libssl's read buffer before step() runs, or the handshake would find
    // nothing new and go on waiting.
    connect(m_socket, &TcpSocket::bytesReceived, this, [this](const QByteArray &bytes) {
        m_m.received += bytes.size();
        BIO_write(SSL_get_rbio(m_ssl), bytes.constData(), int(bytes.size()));
        step();
    });
    connect(m_socket, &TcpSocket::ended, this, [this](int code) {
        // What came before the end is taken first: a certificate, or
        // libssl's word on what was wrong.
        step();
        // That last step() may have concluded by itself, with the result already reported; the end
        // of the connection must not change it.
        if (isFinished())
            return;
        // Code 0 means the other side closed in an orderly way, which is kept apart from an error.
        m_m.socketError = code;
        m_m.peerClosed = code == 0;
        conclude();
    });
    m_deadline->start();
    int error = 0;
    // A failure known at once is handled here, through the same conclude() as later ones, which
    // also stops the deadline just started.
    if (!m_socket->connectTo(c.reach(c.host), kPort, &error)) {
        m_m.socketError = error;
        conclude();
    }
}

void TlsProbe::flush()
{
    char buffer[4096];
    int n = 0;
    // The buffer is emptied in pieces: 5000 waiting bytes go out as 4096 and 904. An empty memory
    // buffer makes BIO_read return a value that is not positive, which ends the loop.
    while (m_socket && (n = BIO_read(SSL_get_wbio(m_ssl), buffer, sizeof buffer)) > 0)
        m_socket->write(QByteArray(buffer, n));
}

// Called on connect, on arriving bytes and at the end of the connection; each call takes the
// handshake as far as the bytes at hand allow.
void TlsProbe::step()
{
    if (!m_ssl || isFinished())
        return;
    // SSL_get_error also looks at this thread's error queue, so a stale entry could turn a plain
    // wait for more data into a fatal error.
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl);
    // Sent before the result is looked at: even a finished or failed handshake may leave a last
    // message or alert in the buffer, and conclude() drops the socket.
    flush();
    if (result == 1) {
        m_m.handshakeDone = true;
        conclude();
        return;
    }
    const int error = SSL_get_error(m_ssl, result);
    // The normal case between messages: return and let the next bytesReceived call in again. The
    // deadline limits how long this can go on.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return;
    m_m.handshakeError = sslErrorText();
    conclude();
}

// Copies what judgeTls() needs out of libssl. The certificate pointer is only borrowed, so it is
// not freed here.
void TlsProbe::takeCertificate()
{
    X509 *certificate = m_ssl ? SSL_get0_peer_certificate(m_ssl) : nullptr;
    if (!certificate)
        return;
    m_m.certificate = true;
    m_m.issuer = nameText(X509_get_issuer_name(certificate));
    m_m.subject = nameText(X509_get_subject_name(certificate));
    m_m.pin = pinOf(certificate);
    // libssl checks the chain and the name as soon as the certificate
    // arrives, before it hands the certificate out: the result stands even
    // when the handshake goes no further.
    const long verify = SSL_get_verify_result(m_ssl);
    // The verify callback lets the handshake continue but does not clear the error. A self-signed
    // certificate thus still gives a code other than X509_V_OK, and trustError becomes its text.
    m_m.trusted = verify == X509_V_OK;
    m_m.trustError = QString::fromLatin1(X509_verify_cert_error_string(verify));
}

void TlsProbe::release()
{
    m_deadline->stop();
    // Nothing goes out inside TLS: the connection ends without a word.
    if (m_socket) {
        // Disconnecting first keeps an end signal caused by abort() from running the handlers
        // again. Deletion is deferred because this may be running inside one of the socket's own
        // signals.
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        // flush() tests this pointer, and a second release() finds nothing left to do.
        m_socket = nullptr;
    }
}

void TlsProbe::report()
{
    apply(renderTls(judgeTls(m_m, context().settings.tlsPins)));
}

// The deadline, the end of the connection and the handshake result all lead here; the first to
// arrive wins and later ones return at once. The certificate is taken before report(), which
// judges by it.
void TlsProbe::conclude()
{
    if (isFinished())
        return;
    takeCertificate();
    release();
    report();
    finish();
}

// Reports what is known so far, so a certificate that already came is still judged. Unlike
// conclude(), it does not call finish().
void TlsProbe::abandon(const QString &cause)
{
    // The cause is recorded only while a connection is under way; without a socket there was no
    // exchange to cut short.
    if (m_socket)
        m_m.abandoned = cause;
    takeCertificate();
    release();
    report();
}

} // namespace Deep::Web
