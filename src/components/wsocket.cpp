/*
 * Runs one TCP or UDP session at a time on Qt's event loop and reports it through callbacks.
 * Connect resolves the address, opens the socket and arms a notifier. Incoming bytes go from
 * readReady through consume, which cuts lines in LineMode, to deliver, which exposes them to
 * Receive while OnDataAvailable runs. Outgoing lines go straight to the system, and what it does
 * not take waits in m_pending for writeReady. A running session ends in release, which raises
 * m_generation; methods with work left after a handler compare that counter, since the handler may
 * have closed or replaced the session.
 */
#include "components/wsocket.h"

#include <cstring>
#include <utility>

#include <QMetaObject>
#include <QSocketNotifier>

#include "components/application.h"
#include "components/exceptions.h"
#include "components/netaddress.h"
#include "components/resolver.h"
#include "components/socketerror.h"
#include "components/wsocket_sys.h"

namespace {

// A datagram can be this large; a stream read takes at most this much at once.
constexpr qsizetype kReadChunk = 65536;

QString errorMessage(const char *function, int code)
{
    return QString::fromLatin1(function) + QStringLiteral(": ") + SocketError::text(code) +
           QStringLiteral(" (#") + QString::number(code) + QLatin1Char(')');
}

} // namespace

namespace LineSplitter {

// Cuts data into lines, passes each to deliver with its line end included, and keeps the
// unfinished tail in held for the next call. With CR LF as the line end, "ab" held and "c CR LF
// de" arriving, it delivers "abc CR LF" and holds "de". Returns false as soon as deliver does; the
// remaining bytes are then dropped.
bool split(QByteArray &held, QByteArrayView data, QByteArrayView lineEnd, qsizetype limit,
           const std::function<bool(QByteArrayView line)> &deliver)
{
    // Lines are cut from the new bytes themselves when nothing is held, so a
    // whole reply in one datagram is delivered without copying it.
    QByteArray joined;
    if (!held.isEmpty()) {
        // held is emptied before deliver runs, so a handler that closes the socket does not
        // deliver the same bytes again. joined must outlive the loop, because data now points into
        // it.
        joined = std::exchange(held, {});
        joined.append(data);
        data = joined;
    }
    qsizetype from = 0;
    // An empty line end would match everywhere without advancing, so no line is cut then and the
    // bytes only collect up to the limit.
    while (!lineEnd.isEmpty()) {
        const qsizetype at = data.sliced(from).indexOf(lineEnd);
        if (at < 0)
            break;
        const qsizetype length = at + lineEnd.size();
        if (!deliver(data.sliced(from, length)))
            return false;
        from += length;
    }
    // Held bytes beyond the limit without a line end are dropped, no event.
    if (data.size() - from <= limit)
        held.append(data.sliced(from));
    return true;
}

} // namespace LineSplitter

TWSocket::TWSocket(QObject *parent) : QObject(parent)
{
    // The notifiers start without a socket and do nothing until Connect or a later step gives them
    // one.
    m_readNotifier = new QSocketNotifier(QSocketNotifier::Read, this);
    m_writeNotifier = new QSocketNotifier(QSocketNotifier::Write, this);
    // Qt calls these: nothing may leave them through the event loop.
    connect(m_readNotifier, &QSocketNotifier::activated, this,
            [this] { Application::Guarded([this] { readReady(); }); });
    connect(m_writeNotifier, &QSocketNotifier::activated, this,
            [this] { Application::Guarded([this] { writeReady(); }); });
}

TWSocket::~TWSocket()
{
    // Releases the handle without calling OnSessionClosed or delivering held bytes.
    if (m_state != State::Closed)
        release(false);
}

void TWSocket::requireClosed(const char *what) const
{
    if (m_state != State::Closed)
        throw ESocketException(QStringLiteral("Cannot change ") + QString::fromLatin1(what) +
                               QStringLiteral(" if not closed"));
}

void TWSocket::SetAddr(const QString &addr)
{
    requireClosed("Addr");
    m_addr = addr.trimmed();
}

void TWSocket::SetPort(const QString &port)
{
    requireClosed("Port");
    m_port = port.trimmed();
}

void TWSocket::SetProto(const QString &proto)
{
    requireClosed("Proto");
    m_proto = proto.trimmed().toLower();
}

void TWSocket::Close()
{
    if (m_state == State::Closed)
        return;
    // Taken before the handler runs, to tell afterwards whether this session is still the current
    // one.
    const quint64 generation = m_generation;
    // An unfinished last line is still handed over, as a final data event while the socket is
    // open.
    if (m_state == State::Connected && !m_held.isEmpty()) {
        const QByteArray rest = std::exchange(m_held, {});
        if (!deliver(rest.constData(), rest.size()) || generation != m_generation)
            return; // the handler closed the socket itself
    }
    const int error = release(true);
    // Cleared before OnSessionClosed, so that values the handler sets for a next session survive.
    // A close from the peer's side goes through closeFromPump, which keeps them.
    m_addr.clear();
    m_port.clear();
    m_proto.clear();
    if (OnSessionClosed)
        OnSessionClosed(this, 0);
    // Raised last: by now the state is Closed and the handler has been told, whatever the system's
    // close reported.
    if (error != 0)
        throw ESocketException(errorMessage("close", error), error);
}

void TWSocket::Connect()
{
    if (m_state != State::Closed)
        throw ESocketException(errorMessage("connect", 10056), 10056);
    m_lastReceiveError = 0;
    if (m_addr.isEmpty())
        throw ESocketException(QStringLiteral("Connect: No IP Address Specified"));

    const QString proto = m_proto.isEmpty() ? QStringLiteral("tcp") : m_proto;
    if (proto != QLatin1String("udp") && proto != QLatin1String("tcp"))
        throw ESocketException(QStringLiteral("connect: Unknown protocol \"") + m_proto +
                                   QLatin1Char('"'),
                               SocketError::InvalidArgument);
    bool ok = false;
    const uint port = m_port.toUInt(&ok);
    // Only numbers from 1 to 65535 pass. Service names such as "http" fail the conversion and are
    // refused like "0" or "65536".
    if (!ok || port == 0 || port > 65535)
        throw ESocketException(QStringLiteral("connect: Invalid port \"") + m_port +
                                   QLatin1Char('"'),
                               SocketError::InvalidArgument);
    // An IPv6 literal is its own address (a NAT64 one among them); anything
    // else is looked up as ever.
    Resolver::Result target;
    const bool ipv6 = NetAddress::isIPv6Literal(m_addr);
    if (ipv6)
        target.address = m_addr.trimmed();
    else
        target = Resolver::lookup(m_addr);
    if (target.error != 0)
        throw ESocketException(errorMessage("connect", target.error), target.error);

    m_udp = proto == QLatin1String("udp");
    int error = 0;
    const qintptr fd = WSocketSys::open(m_udp, ipv6, &error);
    if (fd == WSocketSys::InvalidHandle)
        throw ESocketException(errorMessage("socket", error), error);
    m_fd = fd;
    m_held.clear();
    m_pending.clear();

    QString local = LocalAddr.isEmpty() ? QStringLiteral("0.0.0.0") : LocalAddr;
    if (ipv6 && local == QLatin1String("0.0.0.0"))
        local = QStringLiteral("::"); // "any" in the target's family
    // With the default address and port no bind is made, and the system picks both when it
    // connects.
    const bool localDefault = local == (ipv6 ? QLatin1String("::") : QLatin1String("0.0.0.0")) &&
                              (LocalPort.isEmpty() || LocalPort == QLatin1String("0"));
    if (!localDefault) {
        error = WSocketSys::bindTo(fd, local, quint16(LocalPort.toUInt()));
        if (error != 0) {
            WSocketSys::close(fd, false, 0);
            m_fd = -1;
            throw ESocketException(errorMessage("bind", error), error);
        }
    }

    error = WSocketSys::connectTo(fd, target.address, quint16(port));
    // Connecting a datagram socket only fixes the peer, so the result is known at once and
    // OnSessionConnected runs inside Connect, unlike for TCP.
    if (m_udp) {
        if (error != 0) {
            WSocketSys::close(fd, false, 0);
            m_fd = -1;
            throw ESocketException(errorMessage("connect", error), error);
        }
        m_state = State::Connected;
        m_readNotifier->setSocket(fd);
        m_readNotifier->setEnabled(true);
        if (OnSessionConnected)
            OnSessionConnected(this, 0);
        return;
    }

    switch (error) {
    case 0:     // at once: still reported through the event loop, as ever
    case 10035: // would block
    case 10036: // in progress
        // Writability marks the end of the attempt, good or bad; writeReady then asks for the
        // outcome.
        m_state = State::Connecting;
        m_writeNotifier->setSocket(fd);
        m_writeNotifier->setEnabled(true);
        return;
    case SocketError::ConnectionRefused:
    case SocketError::NetworkUnreachable:
    case SocketError::HostUnreachable:
    case SocketError::TimedOut: {
        // The attempt was made and failed at once; its outcome is still an
        // event, delivered through the loop like any other.
        m_state = State::Connecting;
        // The queued call may run after Close, or after a new Connect. The generation tells this
        // attempt from a later one that is also in state Connecting.
        const quint64 generation = m_generation;
        QMetaObject::invokeMethod(
            this,
            [this, generation, error] {
                if (generation == m_generation && m_state == State::Connecting)
                    connectFailed(error);
            },
            Qt::QueuedConnection);
        return;
    }
    default:
        WSocketSys::close(fd, false, 0);
        m_fd = -1;
        throw ESocketException(errorMessage("connect", error), error);
    }
}

// Returns the full length of the line with its line end, even when some of it is only queued. A
// failure that shows up while the queue is flushed comes as OnSessionClosed, not as an exception.
int TWSocket::SendLine(const QString &text)
{
    if (m_state != State::Connected)
        throw ESocketException(errorMessage("send", SocketError::NotConnected),
                               SocketError::NotConnected);
    const QByteArray data = text.toLocal8Bit() + LineEnd;
    // Earlier bytes are still waiting, so sending now would overtake them; the line joins the end
    // of the queue.
    if (!m_pending.isEmpty()) {
        m_pending += data;
        return int(data.size());
    }
    int error = 0;
    const qint64 sent = WSocketSys::send(m_fd, data.constData(), data.size(), &error);
    if (sent < 0 && error != SocketError::WouldBlock)
        throw ESocketException(errorMessage("send", error), error);
    if (sent < data.size()) {
        // If the system takes 4 of 10 bytes, the last 6 are queued; if it would block, sent is
        // negative and all 10 are.
        m_pending = data.mid(sent < 0 ? 0 : sent);
        m_writeNotifier->setSocket(m_fd);
        m_writeNotifier->setEnabled(true);
    }
    return int(data.size());
}

int TWSocket::Receive(void *buffer, int len)
{
    // Works only inside OnDataAvailable. Reading a 10-byte line with len 4 returns 4, 4, 2 and
    // then -1.
    if (!m_inDataEvent || len <= 0 || m_currentRead >= m_currentSize)
        return -1;
    const qsizetype n = qMin<qsizetype>(len, m_currentSize - m_currentRead);
    std::memcpy(buffer, m_current + m_currentRead, size_t(n));
    m_currentRead += n;
    return int(n);
}

void TWSocket::readReady()
{
    // m_reading stops a second read when a handler runs an event loop of its own: it would
    // overwrite m_rxBuffer while its bytes are still being delivered.
    if (m_state != State::Connected || m_reading)
        return;
    if (m_rxBuffer.size() < kReadChunk)
        m_rxBuffer.resize(kReadChunk);
    // One read per notification: the notifier fires again while more is
    // there, and a reply costs no second, empty read.
    int error = 0;
    const qint64 n = WSocketSys::recv(m_fd, m_rxBuffer.data(), m_rxBuffer.size(), &error);
    if (n < 0) {
        // A datagram socket reports a closed port or an unreachable host
        // here; a failed receive raises no event and the socket stays.
        if (error != SocketError::WouldBlock && !m_udp)
            closeFromPump(error);
        else if (error != SocketError::WouldBlock)
            m_lastReceiveError = error;
        return;
    }
    if (n == 0 && !m_udp) {
        closeFromPump(0); // the peer closed; held bytes go out first
        return;
    }
    m_reading = true;
    consume(m_rxBuffer.constData(), n);
    m_reading = false;
}

void TWSocket::writeReady()
{
    if (m_state == State::Connecting) {
        // Switched off before OnSessionConnected, because a SendLine in that handler may switch it
        // on again for queued bytes.
        m_writeNotifier->setEnabled(false);
        const int error = WSocketSys::pendingError(m_fd);
        if (error != 0) {
            connectFailed(error);
            return;
        }
        m_state = State::Connected;
        // Reading starts only now, so the connect report always comes before
        // any data or the peer's close.
        m_readNotifier->setSocket(m_fd);
        m_readNotifier->setEnabled(true);
        if (OnSessionConnected)
            OnSessionConnected(this, 0);
        return;
    }
    if (m_state == State::Connected && !flushPending())
        return;
    // A socket with room to send is reported writable again and again, so the notifier stays on
    // only while bytes are queued.
    if (m_pending.isEmpty())
        m_writeNotifier->setEnabled(false);
}

// Returns false only when the send failed and the session was closed. A partial send, or one that
// would block, leaves the rest queued for the next notification.
bool TWSocket::flushPending()
{
    int error = 0;
    const qint64 sent = WSocketSys::send(m_fd, m_pending.constData(), m_pending.size(), &error);
    if (sent < 0) {
        if (error == SocketError::WouldBlock)
            return true;
        closeFromPump(error);
        return false;
    }
    m_pending.remove(0, sent);
    return true;
}

// Reports a failed attempt twice: first as OnSessionConnected with the error, while the socket is
// still held, then as OnSessionClosed. If the first handler calls Close, that has already raised
// OnSessionClosed and the second report is skipped.
void TWSocket::connectFailed(int error)
{
    const quint64 generation = m_generation;
    if (OnSessionConnected)
        OnSessionConnected(this, quint16(error));
    if (generation != m_generation || m_state == State::Closed)
        return;
    release(false);
    if (OnSessionClosed)
        OnSessionClosed(this, quint16(error));
}

// Ends the session after the peer's close (error 0) or a failed read or write. Held bytes are
// delivered while the state is still Connected, so the handler can read them; if it closes the
// socket itself, nothing more is reported here.
void TWSocket::closeFromPump(int error)
{
    const quint64 generation = m_generation;
    if (!m_held.isEmpty()) {
        const QByteArray rest = std::exchange(m_held, {});
        if (!deliver(rest.constData(), rest.size()) || generation != m_generation)
            return;
    }
    release(error == 0);
    if (OnSessionClosed)
        OnSessionClosed(this, quint16(error));
}

bool TWSocket::consume(const char *data, qint64 size)
{
    // An empty UDP datagram raises no data event.
    if (size == 0)
        return true;
    if (!LineMode)
        return deliver(data, size);
    const quint64 generation = m_generation;
    const bool open = LineSplitter::split(
        m_held, QByteArrayView(data, size), LineEnd, LineLimit,
        [this](QByteArrayView line) { return deliver(line.data(), line.size()); });
    // closed by the handler: the rest goes with the socket
    return open && generation == m_generation;
}

// Makes data readable through Receive for the length of one OnDataAvailable call; what the handler
// leaves unread is lost. Returns whether the same session is still connected. The state alone
// would not show that, as the handler may have closed it and connected again over UDP.
bool TWSocket::deliver(const char *data, qsizetype size)
{
    const quint64 generation = m_generation;
    // The outer values are kept because deliveries can nest: a handler that calls Close may set
    // off another one for held bytes, and must find its own data and read position again
    // afterwards.
    const char *outer = std::exchange(m_current, data);
    const qsizetype outerSize = std::exchange(m_currentSize, size);
    const qsizetype outerRead = std::exchange(m_currentRead, 0);
    const bool outerIn = std::exchange(m_inDataEvent, true);
    if (OnDataAvailable)
        OnDataAvailable(this, 0);
    m_current = outer;
    m_currentSize = outerSize;
    m_currentRead = outerRead;
    m_inDataEvent = outerIn;
    return generation == m_generation && m_state == State::Connected;
}

int TWSocket::release(bool graceful)
{
    // The notifiers are switched off before the handle is closed, so that they do not watch a dead
    // or reused one.
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    // Read before the state changes below. Lingering applies only to a connected TCP stream that
    // is closed gracefully.
    const bool connectedStream = !m_udp && m_state == State::Connected;
    int error = 0;
    if (m_fd != WSocketSys::InvalidHandle)
        error = WSocketSys::close(m_fd, graceful && connectedStream && LingerOnOff, LingerTimeout);
    m_fd = WSocketSys::InvalidHandle;
    m_state = State::Closed;
    m_held.clear();
    m_pending.clear();
    // Tells callers further up the stack, and a queued connect failure, that their session is
    // over.
    ++m_generation;
    return error;
}
