/*
 * Two probes send tagged UDP echoes to one host and port and turn the answers into rows, findings
 * and advice. MirrorEcho builds and checks the datagrams for both. LossProbe paces numbered echoes
 * and times them, while SizeProbe sends one echo per packet size and repeats the silent ones. In
 * both, timers and socket signals change the members until conclude() or abandon() closes the
 * sockets, takes a verdict and publishes its rendering. The verdicts are plain data, so the
 * render() functions need no socket or timer, only a verdict filled in consistently.
 */
#include "deep/ip/echo.h"

#include <algorithm>
#include <cmath>

#include <QJsonValue>
#include <QRandomGenerator>
#include <QTimer>

#include "components/probecause.h"
#include "components/socketerror.h"
#include "deep/udpsocket.h"

namespace Deep::Ip {

namespace MirrorEcho {

namespace {

// Both words are five bytes long, so an answer is exactly as large as its request and a size is
// tested in both directions.
const QByteArray kRequestWord = QByteArrayLiteral("PING?");
const QByteArray kAnswerWord = QByteArrayLiteral("PONG!");

} // namespace

// The tag has 1 to 16 hex digits, since leading zeros are not written. It cannot contain '-' or
// '#', the separators that sequenceOf() relies on.
QByteArray newTag()
{
    const quint64 value = QRandomGenerator::global()->generate64();
    return QByteArray::number(value, 16);
}

QByteArray request(const QByteArray &tag, int n, int size)
{
    // Tag "ab" and n 3 give "PING?#ab-3#". With a full 16-digit tag and a four-digit n the header
    // is 28 bytes, well below the smallest size the size probe asks for.
    QByteArray bytes = kRequestWord + '#' + tag + '-' + QByteArray::number(n) + '#';
    // Filler that varies, so an answer that lost or reordered bytes on the way
    // does not pass for the echo.
    bytes.reserve(qMax(size, int(bytes.size())));
    // The filler depends only on the position: after a 28-byte header the first byte is 28 % 26 =
    // 2, a 'c'. The same tag, n and size therefore rebuild the same bytes, which lets the probes
    // check an answer without keeping what they sent.
    for (qsizetype i = bytes.size(); i < size; ++i)
        bytes.append(char('a' + i % 26));
    return bytes;
}

QByteArray answerTo(const QByteArray &request)
{
    // Anything that is not a request gives an empty array; otherwise all bytes after the word are
    // carried over unchanged.
    if (!request.startsWith(kRequestWord))
        return {};
    return kAnswerWord + request.mid(kRequestWord.size());
}

// Reads only the header and does not look at the filler. Callers must still compare the whole
// datagram with answerTo(request(...)) before they count it.
int sequenceOf(const QByteArray &answer, const QByteArray &tag)
{
    const QByteArray head = kAnswerWord + '#' + tag + '-';
    // Without the test for an empty tag, a probe that has no tag yet would accept a header with
    // nothing between '#' and '-'.
    if (tag.isEmpty() || !answer.startsWith(head))
        return -1;
    // For tag "ab" the head "PONG!#ab-" is 9 bytes; in "PONG!#ab-12#" the '#' is found at 11,
    // which leaves the two digits of 12. A missing '#' gives -1 and fails the first half of the
    // test below, as does an empty number.
    const qsizetype end = answer.indexOf('#', head.size());
    // Sequence numbers and sizes have at most a few digits.
    if (end <= head.size() || end - head.size() > 6)
        return -1;
    bool ok = false;
    const int n = answer.mid(head.size(), end - head.size()).toInt(&ok);
    // toInt() also accepts a sign, so a negative number has to be turned away here: callers take
    // any value from 0 up as a sequence number.
    return ok && n >= 0 ? n : -1;
}

} // namespace MirrorEcho

namespace {

QString targetText(const Context &context)
{
    return Deep::targetText(context.hostName, context.host);
}

QString msText(double ms)
{
    // Below 1 ms one decimal would hide too much: 0.42 stays "0.42", while 12.34 becomes "12.3".
    return QString::number(ms, 'f', ms < 1 ? 2 : 1);
}

// A time in ms as a finding: to 0.01 ms, which is finer than anything a
// network shows.
QJsonValue msFinding(double ms)
{
    // For example 12.3456 becomes 1234.56, rounds to 1235 and is reported as 12.35.
    return std::round(ms * 100) / 100;
}

// Quantile p of sorted values, interpolated between neighbours.
double quantile(const QList<double> &sorted, double p)
{
    // Without this the index below would be negative, as size() - 1 is -1 for an empty list.
    if (sorted.isEmpty())
        return 0;
    // With 20 values and p 0.75, h is 19 * 0.75 = 14.25: the result lies a quarter of the way from
    // sorted[14] to sorted[15].
    const double h = (sorted.size() - 1) * p;
    const auto lo = qsizetype(std::floor(h));
    // Kept within the list for a single value or p = 1, where lo is already the last index.
    const auto hi = qMin(lo + 1, sorted.size() - 1);
    return sorted[lo] + (h - double(lo)) * (sorted[hi] - sorted[lo]);
}

QString openFailure(int code)
{
    return QStringLiteral("The UDP socket could not be opened: %1 (%2).")
        .arg(SocketError::text(code))
        .arg(code);
}

} // namespace

// --- loss and jitter -----------------------------------------------------------

Rendering render(const LossVerdict &v)
{
    Rendering r;
    const QString what = QStringLiteral("Packet loss to %1 UDP port %2").arg(v.target).arg(v.port);
    const QJsonValue null(QJsonValue::Null);
    // An unmeasured value is reported as null and not as 0, which would read as a perfect network.
    r.findings[QStringLiteral("loss_percent")] = v.measured ? QJsonValue(v.lossPercent()) : null;
    // Set only from a real measurement; otherwise the path keeps whatever it holds by default.
    if (v.measured)
        r.path.lossPercent = v.lossPercent();
    r.findings[QStringLiteral("rtt_median_ms")] = v.measured ? msFinding(v.medianMs) : null;
    r.findings[QStringLiteral("rtt_spread_ms")] = v.measured ? msFinding(v.spreadMs) : null;
    if (!v.measured) {
        QString how;
        if (v.lookupFailed)
            how = QStringLiteral("the name did not resolve");
        else if (v.cutShort || v.sent == 0)
            how = QStringLiteral("not measured");
        else
            how = QStringLiteral("no answer to %1 echoes").arg(v.sent);
        r.row(QStringLiteral("loss"), 0, what + QStringLiteral(": ") + how, v.cause.key,
              v.cause.detail);
        // Nothing came back, so there is no loss to speak of: only say why.
        if (!v.cutShort && !v.lookupFailed && v.sent > 0) {
            r.summary << QStringLiteral("UDP echoes to %1 port %2 got no answer, so packet loss "
                                        "and packet sizes could not be measured. %3")
                             .arg(v.target)
                             .arg(v.port)
                             .arg(v.cause.detail);
        }
        return r;
    }
    const QString text = what + QStringLiteral(": %1 of %2 echoes lost (%3 %), round trip %4 ms "
                                               "(spread %5 ms)")
                                    .arg(v.lost)
                                    .arg(v.sent)
                                    .arg(v.lossPercent(), 0, 'f', 0)
                                    .arg(msText(v.medianMs), msText(v.spreadMs));
    // One lost echo of 20 is 5 %, which still passes. The row then shows the loss, but no advice
    // is added to the summary.
    if (v.passed()) {
        r.row(QStringLiteral("loss"), 1, text);
        return r;
    }
    r.row(QStringLiteral("loss"), 0, text, v.cause.key, v.cause.detail);
    r.summary << QStringLiteral("About %1 % of the packets to %2 are lost: a VPN over this "
                                "network will be slow and may drop its connection. Try another "
                                "network or a cable instead of Wi-Fi, or ask the network's "
                                "provider.")
                     .arg(v.lossPercent(), 0, 'f', 0)
                     .arg(v.target);
    return r;
}

// The timers are only set up here and start() sets them going. The pace timer repeats until it is
// stopped; the deadline fires once, kWaitMs after the last echo.
LossProbe::LossProbe(const Context &context, QObject *parent)
    : Probe(context, parent), m_pace(new QTimer(this)), m_deadline(new QTimer(this))
{
    m_pace->setInterval(kIntervalMs);
    connect(m_pace, &QTimer::timeout, this, &LossProbe::sendNext);
    m_deadline->setSingleShot(true);
    m_deadline->setInterval(kWaitMs);
    connect(m_deadline, &QTimer::timeout, this, &LossProbe::conclude);
}

void LossProbe::start()
{
    // No socket exists yet on this way out, so release() has to cope with a null m_socket, and
    // verdict() finds the missing address by itself.
    if (context().host.isNull()) {
        conclude();
        return;
    }
    m_socket = new UdpSocket(this);
    int error = 0;
    if (!m_socket->open(context().reach(context().host), context().settings.echoPort,
                        UdpSocket::Fragments::SystemDefault, &error)) {
        // m_sent is still 0 at this point, and that is how verdict() tells a socket that did not
        // open from a send that was refused.
        m_sendError = error;
        conclude();
        return;
    }
    connect(m_socket, &UdpSocket::datagramReceived, this, &LossProbe::received);
    m_tag = MirrorEcho::newTag();
    // Both lists get their full length up front because they are indexed by sequence number, and
    // answers may arrive in any order.
    m_sentNs = QList<qint64>(kEchoes, -1);
    m_rttMs = QList<double>(kEchoes, -1);
    m_clock.start();
    // The first echo leaves at once instead of one interval later, so the 20 echoes span 19 * 50 =
    // 950 ms.
    sendNext();
    // A refused first send has already concluded the probe; starting the timer after that would
    // leave it ticking on a finished probe.
    if (!isFinished())
        m_pace->start();
}

void LossProbe::sendNext()
{
    if (m_sent >= kEchoes || isFinished())
        return;
    // Counted before the send, so a refused first echo leaves m_sent at 1 and verdict() reports
    // the refusal rather than an open failure.
    const int n = m_sent++;
    // The time must be stored before the datagram leaves, as received() subtracts it for this
    // number.
    m_sentNs[n] = m_clock.nsecsElapsed();
    if (const int error = m_socket->send(MirrorEcho::request(m_tag, n))) {
        m_sendError = error;
        // The echo did not leave: this PC has no way there (the route went
        // away, say). Waiting on would only measure our own sends.
        m_stopped = true;
        conclude();
        return;
    }
    // The wait runs from the last echo, not from the start, so that this echo gets the full
    // kWaitMs as well.
    if (m_sent == kEchoes) {
        m_pace->stop();
        m_deadline->start();
    }
}

void LossProbe::received(const QByteArray &datagram)
{
    // Taken first, so that parsing and comparing the datagram do not add to the round trip.
    const qint64 now = m_clock.nsecsElapsed();
    const int n = MirrorEcho::sequenceOf(datagram, m_tag);
    // The range test also protects the list accesses below: only numbers already sent are valid
    // indexes. The full comparison then rejects an answer with a good header but damaged or
    // missing bytes.
    if (n < 0 || n >= m_sent || datagram != MirrorEcho::answerTo(MirrorEcho::request(m_tag, n))) {
        ++m_strangers;
        return;
    }
    // Counting it again would make the loss too small and could end the probe while other echoes
    // are still out. The first time stays.
    if (m_rttMs[n] >= 0)
        return; // a duplicate: the network sent it twice
    m_rttMs[n] = double(now - m_sentNs[n]) / 1e6;
    // Once all echoes are back there is nothing to wait for, so the probe ends before the
    // deadline.
    if (++m_answered == kEchoes)
        conclude();
}

void LossProbe::release()
{
    m_pace->stop();
    m_deadline->stop();
    if (m_socket)
        m_socket->close();
}

// The cases are tested in order and the first that fits returns. Only the last part sets measured,
// so every earlier return leaves the loss and the times unknown.
LossVerdict LossProbe::verdict() const
{
    LossVerdict v;
    v.target = context().host.isNull() ? context().hostName : targetText(context());
    v.port = context().settings.echoPort;
    v.sent = m_sent;
    if (context().host.isNull()) {
        v.lookupFailed = true;
        v.cause = {ProbeCause::Lookup, context().hostError};
        return v;
    }
    // Answers that came before the cut are not evaluated: echoes still under way would otherwise
    // count as lost.
    if (!m_cutShort.isEmpty()) {
        v.cutShort = true;
        v.cause = cutShort(m_cutShort);
        return v;
    }
    if (m_sent == 0) {
        v.cause = {ProbeCause::Error, m_sendError ? openFailure(m_sendError) : QString()};
        return v;
    }
    // A refused send makes the run unmeasured even when some echoes were answered, because the
    // missing ones may never have left this PC.
    if (m_stopped || m_answered == 0) {
        // What the socket saw: our own send refused (no route) first, then
        // the network's word (ICMP), then answers that were not ours, else
        // silence.
        if (m_stopped) {
            v.cause =
                ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply, m_sendError, kWaitMs);
        } else if (m_socket->lastError() != 0) {
            v.cause = ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply,
                                                  m_socket->lastError(), kWaitMs);
        } else if (m_strangers > 0) {
            v.cause = {ProbeCause::BadAnswer,
                       QStringLiteral("%1 answers came, but none was the echo of what was sent: "
                                      "something other than the responder answers on this port.")
                           .arg(m_strangers)};
        } else {
            v.cause = ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply, 0, kWaitMs);
        }
        if (m_stopped && m_answered > 0) {
            v.cause.detail += QStringLiteral(" %1 of %2 echoes had come back before that.")
                                  .arg(m_answered)
                                  .arg(m_sent);
        }
        return v;
    }
    // At least one answer exists here, so the list is not empty. It must be sorted before
    // quantile() reads it.
    QList<double> rtts;
    for (double rtt : std::as_const(m_rttMs)) {
        if (rtt >= 0)
            rtts.append(rtt);
    }
    std::sort(rtts.begin(), rtts.end());
    v.measured = true;
    // An answer that arrives after the deadline counts as lost too.
    v.lost = m_sent - m_answered;
    v.medianMs = quantile(rtts, 0.5);
    // With times of 10, 11, 12, 13 and 30 ms the quartiles are 11 and 13, so the spread is 2 ms
    // although one echo took 30.
    v.spreadMs = quantile(rtts, 0.75) - quantile(rtts, 0.25);
    // The same limit as in passed(), so a measured verdict carries a cause exactly when it fails.
    if (v.lost > LossVerdict::kMaxLost) {
        v.cause = {ProbeCause::Timeout,
                   QStringLiteral("%1 of %2 echoes got no answer within %3 s of the last one: the "
                                  "network loses packets on the way there or back.")
                       .arg(v.lost)
                       .arg(m_sent)
                       .arg(kWaitMs / 1000)};
    }
    return v;
}

void LossProbe::end(const LossVerdict &verdict)
{
    release();
    publish(render(verdict));
}

void LossProbe::conclude()
{
    // The deadline, a failed send and the last answer all lead here; the test keeps a result from
    // being published twice.
    if (isFinished())
        return;
    // The verdict is taken as the argument, before end() closes the socket, so the socket's last
    // error is read while it is still open.
    end(verdict());
    finish();
}

void LossProbe::abandon(const QString &cause)
{
    // Must be set before verdict() runs, which picks the cut-short case by it. Unlike conclude(),
    // this does not call finish().
    m_cutShort = cause;
    end(verdict());
}

// --- packet sizes --------------------------------------------------------------

SizeProbe::SizeProbe(const Context &context, QObject *parent)
    : Probe(context, parent), m_retry(new QTimer(this)), m_deadline(new QTimer(this))
{
    m_retry->setInterval(kRetryMs);
    connect(m_retry, &QTimer::timeout, this, &SizeProbe::sendRound);
    m_deadline->setSingleShot(true);
    m_deadline->setInterval(kWaitMs);
    connect(m_deadline, &QTimer::timeout, this, &SizeProbe::conclude);
    // The sizes go in from smallest to largest, followed by a single fragmented entry. The
    // rendering depends on both: it takes the first missing size in list order and expects a
    // fragmented entry to be there.
    for (int bytes : kSizes)
        m_sizes.append(Size{bytes, false});
    m_sizes.append(Size{kFragmented, true});
}

void SizeProbe::start()
{
    if (context().host.isNull()) {
        publish(render(verdict({})));
        finish();
        return;
    }

    // Opens one socket for one kind of size. On failure it marks just the sizes of that kind as
    // Failed, so the other socket can still measure, and sendRound() skips the marked ones. The
    // socket is returned either way, which leaves both pointers set for sendRound() and release().
    auto open = [this](UdpSocket::Fragments fragments, bool fragmented) -> UdpSocket * {
        auto *socket = new UdpSocket(this);
        int error = 0;
        if (!socket->open(context().reach(context().host), context().settings.echoPort, fragments,
                          &error)) {
            for (Size &size : m_sizes) {
                if (size.fragmented == fragmented) {
                    size.state = State::Failed;
                    size.error = error;
                }
            }
            return socket;
        }
        // The flag is bound to the socket, so received() knows which way an answer came and can
        // match it to the right kind of size.
        connect(socket, &UdpSocket::datagramReceived, this,
                [this, fragmented](const QByteArray &datagram) { received(datagram, fragmented); });
        connect(socket, &UdpSocket::errorReceived, this, [this](int code) {
            // "Fragmentation needed" from a router: the path is smaller than
            // this PC's link; the next try of a larger size is refused locally.
            if (code == SocketError::MessageTooLong)
                m_pathTooSmall = true;
            else
                m_networkError = code;
        });
        return socket;
    };
    // Two sockets are needed because the fragment mode is chosen when a socket is opened.
    m_df = open(UdpSocket::Fragments::DontFragment, false);
    m_frag = open(UdpSocket::Fragments::Allow, true);
    m_tag = MirrorEcho::newTag();
    sendRound();
    // If neither socket opened, or every send was refused, the first round has already concluded
    // the probe.
    if (!isFinished() && m_tries < kTries)
        m_retry->start();
}

// One round over the sizes still waiting. Rounds go out at about 0, 300, 600 and 900 ms, and with
// the final wait the probe takes about 1.9 s at most.
void SizeProbe::sendRound()
{
    ++m_tries;
    bool waiting = false;
    for (Size &size : m_sizes) {
        if (size.state != State::Waiting)
            continue;
        UdpSocket *socket = size.fragmented ? m_frag : m_df;
        // The size doubles as the sequence number, so an answer names the size it belongs to. All
        // tries send the same bytes, and a late answer to an earlier try still counts.
        const int error = socket->send(MirrorEcho::request(m_tag, size.bytes, size.bytes));
        // A refusal by size is final: the state leaves Waiting and later rounds do not try this
        // size again.
        if (error == SocketError::MessageTooLong) {
            size.state = State::TooLarge;
        } else if (error != 0) {
            size.state = State::Failed;
            size.error = error;
        } else {
            waiting = true;
        }
    }
    // All sizes are settled, so neither another round nor the deadline could change the result.
    if (!waiting) {
        conclude();
    } else if (m_tries >= kTries) {
        m_retry->stop();
        m_deadline->start();
    }
}

void SizeProbe::received(const QByteArray &datagram, bool fragmented)
{
    const int n = MirrorEcho::sequenceOf(datagram, m_tag);
    bool ours = false;
    bool waiting = false;
    for (Size &size : m_sizes) {
        // The cheap tests come first, so the expected answer is built only for the size the
        // datagram names.
        if (size.bytes == n && size.fragmented == fragmented &&
            datagram == MirrorEcho::answerTo(MirrorEcho::request(m_tag, n, n))) {
            ours = true;
            // A repeated answer changes nothing here, but it has already been marked as ours and
            // so is not counted as a stranger.
            if (size.state == State::Waiting) {
                size.state = State::Answered;
                // m_tries is the number of rounds sent by now, so any first answer that arrives
                // after the second round has gone out sets this.
                m_lossy = m_lossy || m_tries > 1;
            }
        }
        // The loop runs on after a match because it must also learn whether another size is still
        // waiting.
        waiting = waiting || size.state == State::Waiting;
    }
    if (!ours)
        ++m_strangers;
    if (!waiting)
        conclude();
}

void SizeProbe::release()
{
    m_retry->stop();
    m_deadline->stop();
    for (UdpSocket *socket : {m_df, m_frag}) {
        // Both pointers are null until start() has opened the sockets, and stay so when the name
        // did not resolve.
        if (socket)
            socket->close();
    }
}

void SizeProbe::conclude()
{
    if (isFinished())
        return;
    // Closing first is fine here, since verdict() reads only the probe's own members and the
    // context.
    release();
    publish(render(verdict({})));
    finish();
}

void SizeProbe::abandon(const QString &cause)
{
    release();
    publish(render(verdict(cause)));
}

SizeVerdict SizeProbe::verdict(const QString &cutShortCause) const
{
    SizeVerdict v;
    v.port = context().settings.echoPort;
    // The sizes stay empty in this case, and a set lookup key tells render() not to look for them.
    if (context().host.isNull()) {
        v.target = context().hostName;
        v.lookup = {ProbeCause::Lookup, context().hostError};
        return v;
    }
    v.target = targetText(context());
    v.sizes = m_sizes;
    v.complete = cutShortCause.isEmpty();
    v.cutShortCause = cutShortCause;
    v.networkError = m_networkError;
    v.pathTooSmall = m_pathTooSmall;
    v.lossy = m_lossy;
    v.strangers = m_strangers;
    v.translated = context().translated(context().host);
    return v;
}

Rendering render(const SizeVerdict &v)
{
    using State = SizeVerdict::State;
    using Size = SizeVerdict::Size;
    constexpr auto &kSizes = SizeProbe::kSizes;
    constexpr int kFragmented = SizeProbe::kFragmented;
    constexpr int kWaitMs = SizeProbe::kWaitMs;
    constexpr int kPassingSize = SizeProbe::kPassingSize;
    Rendering r;
    const QString target = v.target;
    const QString port = QString::number(v.port);
    // This return has to come before the sizes are read: the list is empty here, and the pointer
    // to the fragmented entry would stay null.
    if (!v.lookup.key.isEmpty()) {
        const QString what = QStringLiteral("%1: the name did not resolve");
        r.row(QStringLiteral("udp_sizes"), 0,
              what.arg(QStringLiteral("Largest UDP packet to %1").arg(target)), v.lookup.key,
              v.lookup.detail);
        r.row(QStringLiteral("fragments"), 0,
              what.arg(QStringLiteral("IP fragments to %1").arg(target)), v.lookup.key,
              v.lookup.detail);
        r.findings[QStringLiteral("largest_udp_bytes")] = QJsonValue::Null;
        r.findings[QStringLiteral("fragments_pass")] = QJsonValue::Null;
        return r;
    }
    const QString openCause = v.cutShortCause;
    const bool complete = v.complete;
    const Size *fragmented = nullptr;
    int largest = 0;
    bool anyAnswered = false;
    bool dfOpen = false; // a don't-fragment size still unanswered when abandoned
    for (const Size &size : std::as_const(v.sizes)) {
        anyAnswered = anyAnswered || size.state == State::Answered;
        if (size.fragmented) {
            fragmented = &size;
        } else {
            if (size.state == State::Answered)
                largest = qMax(largest, size.bytes);
            // Also true for a size that stayed silent in a full run, so it is tested together with
            // abandoned wherever it is used.
            dfOpen = dfOpen || size.state == State::Waiting;
        }
    }
    const bool abandoned = !complete;

    // The cause when nothing came back at all: what the sockets saw.
    auto transportCause = [&]() -> ProbeCause::Cause {
        // The order matters: being cut short explains silence better than anything the sockets
        // saw, then comes an error from the network, then foreign answers, and plain silence is
        // what remains.
        if (abandoned)
            return {openCause, cutShort(openCause).detail};
        if (v.networkError != 0) {
            return ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply, v.networkError,
                                               kWaitMs);
        }
        if (v.strangers > 0) {
            return {ProbeCause::BadAnswer,
                    QStringLiteral("Answers came, but none was the echo of what was sent: "
                                   "something other than the responder answers on this port.")};
        }
        return ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply, 0, kWaitMs);
    };
    const QString tooLargeText =
        v.pathTooSmall ? QStringLiteral("refused: a router on the way said it is larger than the "
                                        "path allows")
                       : QStringLiteral("refused by this PC before sending: larger than this PC's "
                                        "own link");
    auto outcome = [&](const Size &size) {
        switch (size.state) {
        case State::Answered:
            return QStringLiteral("answered");
        case State::TooLarge:
            return tooLargeText;
        case State::Failed:
            return QStringLiteral("not sent (%1)").arg(SocketError::text(size.error));
        case State::Waiting:
            break;
        }
        // A waiting size means two things: in a full run it got no answer, in an abandoned one it
        // might still have been answered.
        return abandoned ? QStringLiteral("still open") : QStringLiteral("no answer");
    };

    // Don't-fragment sizes.
    QStringList outcomes;
    const Size *firstMissing = nullptr;
    for (const Size &size : std::as_const(v.sizes)) {
        if (size.fragmented)
            continue;
        outcomes << QStringLiteral("%1 bytes: %2").arg(size.bytes).arg(outcome(size));
        // Finds the smallest size above the largest answered one. If 1280 is lost but 1400
        // answered and 1472 did not, the result is 1472, as 1280 evidently fits. It is null only
        // when the largest size was answered.
        if (size.state != State::Answered && !firstMissing && size.bytes > largest)
            firstMissing = &size;
    }
    const QString sizesDetail =
        QStringLiteral("Sent with don't-fragment%1: %2.")
            .arg(v.translated ? QStringLiteral(" through the NAT64 translator (an IPv6 header, 20 "
                                               "bytes bigger than IPv4's, on the way to it)")
                              : QString(),
                 outcomes.join(QStringLiteral("; ")));
    const QString sizesWhat = QStringLiteral("Largest UDP packet to %1 port %2").arg(target, port);
    // When the probe was cut short with a size open, a larger one might yet have answered, so the
    // finding is null. The row can still pass: 1400 answered is enough, whatever becomes of 1472.
    const bool sizesKnown = !(abandoned && dfOpen);
    r.findings[QStringLiteral("largest_udp_bytes")] =
        (largest > 0 && sizesKnown ? QJsonValue(largest) : QJsonValue(QJsonValue::Null));
    if (largest >= kPassingSize) {
        r.row(QStringLiteral("udp_sizes"), 1, sizesWhat + QStringLiteral(": %1 bytes").arg(largest),
              {}, sizesDetail);
    } else {
        // The first missing size decides the cause. If 576 and 1280 answered and 1400 stayed
        // silent, no early case fits: the path limit becomes 1280, the key stays empty, and the
        // timeout text below names 1400 bytes and more.
        ProbeCause::Cause cause;
        if (abandoned && dfOpen)
            cause = {openCause, cutShort(openCause).detail};
        else if (firstMissing && firstMissing->state == State::TooLarge)
            cause = {ProbeCause::TooLarge, sizesDetail};
        else if (firstMissing && firstMissing->state == State::Failed)
            cause = ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply,
                                                firstMissing->error, kWaitMs);
        else if (!anyAnswered)
            cause = transportCause();
        else if (firstMissing)
            r.path.udpLimitBytes = largest;
        if (cause.key.isEmpty() && anyAnswered)
            cause = {ProbeCause::Timeout,
                     QStringLiteral("Packets of %1 bytes and more got no answer within %2 s while "
                                    "smaller ones did: the path drops larger packets without "
                                    "saying so.")
                         .arg(firstMissing ? firstMissing->bytes : kSizes[0])
                         .arg(kWaitMs / 1000)};
        const QString text = largest > 0
                                 ? sizesWhat + QStringLiteral(": %1 bytes").arg(largest)
                                 : sizesWhat + QStringLiteral(": none of %1 to %2 bytes answered")
                                                   .arg(kSizes[0])
                                                   .arg(kSizes[std::size(kSizes) - 1]);
        // The outcome of each size is part of the detail in any case. For a refused size the
        // cause's detail is that same text, and the comparison keeps it from appearing twice.
        r.row(QStringLiteral("udp_sizes"), 0, text, cause.key,
              cause.detail.isEmpty() || cause.detail == sizesDetail
                  ? sizesDetail
                  : sizesDetail + QLatin1Char(' ') + cause.detail);
    }

    // IP fragments.
    const QString fragWhat = QStringLiteral("IP fragments to %1 port %2").arg(target, port);
    // Silence proves that fragments are dropped only if other echoes came back and the probe ran
    // its full time. A packet that was not sent proves nothing, so the finding is null then.
    const bool fragmentsMeasured =
        fragmented->state == State::Answered ||
        (anyAnswered && fragmented->state == State::Waiting && !abandoned);
    r.findings[QStringLiteral("fragments_pass")] =
        (fragmentsMeasured ? QJsonValue(fragmented->state == State::Answered)
                           : QJsonValue(QJsonValue::Null));
    if (fragmented->state == State::Answered) {
        r.row(QStringLiteral("fragments"), 1,
              fragWhat +
                  QStringLiteral(": a %1-byte packet got through in fragments").arg(kFragmented));
    } else {
        ProbeCause::Cause cause;
        // sendRound() stores no error code for a size that was too large, so the matching code is
        // put in here.
        if (fragmented->state == State::Failed || fragmented->state == State::TooLarge) {
            cause = ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply,
                                                fragmented->state == State::TooLarge
                                                    ? int(SocketError::MessageTooLong)
                                                    : fragmented->error,
                                                kWaitMs);
        } else if (abandoned || !anyAnswered) {
            cause = transportCause();
        } else {
            cause = {ProbeCause::Timeout,
                     QStringLiteral("A %1-byte packet sent in IP fragments got no answer within "
                                    "%2 s while smaller packets did: IP fragments are dropped on "
                                    "the way.")
                         .arg(kFragmented)
                         .arg(kWaitMs / 1000)};
        }
        r.row(QStringLiteral("fragments"), 0,
              fragWhat +
                  QStringLiteral(": a %1-byte packet in fragments got no answer").arg(kFragmented),
              cause.key, cause.detail);
    }

    if (abandoned)
        return r;
    // Plain words for what to do.
    if (!anyAnswered) {
        // The port closed or answered by someone else: the loss probe on the
        // same port has said so, and that sizes went unmeasured.
        if (v.networkError != 0 || v.strangers > 0)
            return r;
        r.summary.append(
            QStringLiteral("No UDP echo of %1 bytes or more came back from %2 port %3, so "
                           "the packet sizes the network carries are unknown.")
                .arg(kSizes[0])
                .arg(target, port));
        return r;
    }
    // Stricter than the row, which passes from 1400 bytes: with 1400 answered and 1472 not, the
    // row passes but the advice on the MTU is still given.
    if (largest < kSizes[std::size(kSizes) - 1]) {
        // Sizes on the wire: UDP data plus 8 bytes of UDP and 20 of IP
        // header, or 40 of IPv6 header on the way to a translator.
        const int headers = v.translated ? 48 : 28;
        // A missing 1472 is reported as 1472 + 28 = 1500 bytes, next to 1400 + 28 = 1428 that got
        // through; by way of a translator these are 1520 and 1448.
        const int refused = firstMissing ? firstMissing->bytes + headers : kSizes[0] + headers;
        const QString passed =
            largest > 0
                ? QStringLiteral("the largest that got through: %1 bytes").arg(largest + headers)
                : QStringLiteral("none of the sizes got through");
        // Only a local refusal with no word from a router points to this PC's link; silence or a
        // router's message points to the path.
        const QString where =
            firstMissing && firstMissing->state == State::TooLarge && !v.pathTooSmall
                ? QStringLiteral("This PC's own network link")
                : QStringLiteral("The path to %1").arg(target);
        QString line =
            QStringLiteral("%1 does not carry packets of %2 bytes (%3): lower the "
                           "VPN's MTU to fit (for OpenVPN tun-mtu or mssfix, for IPSec "
                           "the tunnel interface's MTU), or large transfers over the VPN "
                           "will stall.")
                .arg(where)
                .arg(refused)
                .arg(passed);
        // The doubt applies to silence alone. A size that was refused outright is not explained by
        // lost packets.
        if (v.lossy && firstMissing && firstMissing->state == State::Waiting) {
            line += QStringLiteral(" Some packets had to be sent more than once, so this may be "
                                   "packet loss rather than a size limit: repeat the check first.");
        }
        if (v.translated) {
            line += QStringLiteral(" These packets went through this network's NAT64 translator: "
                                   "from this PC to it they carry an IPv6 header, 20 bytes bigger "
                                   "than IPv4's, so the same data needs 20 bytes more of the "
                                   "link than on an IPv4 network.");
        }
        r.summary.append(line);
    }
    // After the returns above, waiting means that the probe ran to its end and some other echo was
    // answered, the same condition under which fragments_pass is false.
    if (fragmented->state == State::Waiting) {
        QString line =
            QStringLiteral("IP fragments do not get through to %1: an IPSec VPN with "
                           "certificate login may fail, as its large login messages "
                           "travel as fragments. Turn on IKE fragmentation on both ends, "
                           "or lower the VPN's MTU.")
                .arg(target);
        if (v.lossy) {
            line += QStringLiteral(" Some packets had to be sent more than once, so this may be "
                                   "packet loss instead: repeat the check first.");
        }
        r.summary.append(line);
    }
    return r;
}

} // namespace Deep::Ip
