/*
 * Parses one HTTP/1.x answer piece by piece, keeping its place between calls in m_phase. feed() is
 * the loop: in the line phases takeLine() gathers bytes in m_line until a line feed and lineDone()
 * acts on the finished line, while body bytes go straight to takeBody(). headerDone() picks how
 * the body is framed and so the next phase. An answer without a length ends only when the caller
 * reports the close through closed(), so that call must follow the last feed().
 */
#include "deep/web/httpreply.h"

#include "components/httpcli.h"

namespace Deep::Web::HttpReply {

namespace {

// Digits only, within 18 of them (no overflow); -1 otherwise.
qint64 parseLength(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > 18)
        return -1;
    qint64 value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return -1;
        value = value * 10 + (ch - '0');
    }
    return value;
}

// A chunk-size line: hex digits, then perhaps ";extensions". -1 when not.
qint64 parseChunkSize(const QByteArray &line)
{
    const qsizetype semicolon = line.indexOf(';');
    const QByteArray digits = (semicolon < 0 ? line : line.left(semicolon)).trimmed();
    // Fifteen hex digits are 60 bits, so the value fits a qint64. "1A;x=1" is cut to "1A" and
    // gives 1 * 16 + 10 = 26.
    if (digits.isEmpty() || digits.size() > 15)
        return -1;
    qint64 value = 0;
    for (char ch : digits) {
        int d = -1;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            d = ch - 'A' + 10;
        if (d < 0)
            return -1;
        value = value * 16 + d;
    }
    return value;
}

} // namespace

QByteArray Reader::header(QByteArrayView name) const
{
    for (const auto &[n, v] : m_headers) {
        // An empty value is returned as a non-null "", because hasHeader() and headerDone() take a
        // null array to mean that the field is absent.
        if (QByteArrayView(n).compare(name, Qt::CaseInsensitive) == 0)
            return v.isNull() ? QByteArray("") : v;
    }
    return {};
}

void Reader::fail(Failure failure)
{
    m_state = State::Failed;
    m_failure = failure;
}

void Reader::done()
{
    m_phase = Phase::End;
    m_state = State::Done;
}

// Returns true with a whole line, its ending removed. False means either that the line goes on in
// the next piece, with *pos at the end of data, or that a cap was passed and the state is Failed.
bool Reader::takeLine(QByteArrayView data, qsizetype *pos, QByteArray *line)
{
    const qsizetype lf = data.indexOf('\n', *pos);
    const qsizetype end = lf < 0 ? data.size() : lf + 1;
    const qsizetype n = end - *pos;
    const bool inHeader = m_phase <= Phase::Header || m_phase == Phase::Trailer;
    // Checked before the append, so m_line stays bounded even when no line feed comes; the 2 is
    // room for CR LF. m_headerBytes is not reset after an interim answer, so those headers, the
    // real one and the trailer share one budget.
    if (m_line.size() + n > kMaxLineBytes + 2 ||
        (inHeader && m_headerBytes + n > kMaxHeaderBytes)) {
        fail(Failure::HeaderTooLarge);
        return false;
    }
    m_line.append(data.sliced(*pos, n));
    if (inHeader)
        m_headerBytes += n;
    *pos = end;
    if (lf < 0)
        return false;
    *line = m_line;
    m_line.clear();
    // The line feed goes first, then a carriage return if there is one: lines ended by a bare line
    // feed are accepted too.
    line->chop(1);
    if (line->endsWith('\r'))
        line->chop(1);
    return true;
}

void Reader::feed(QByteArrayView data)
{
    qsizetype pos = 0;
    while (m_state == State::Reading && pos < data.size()) {
        const qsizetype before = pos;
        if (m_phase == Phase::Body || m_phase == Phase::ChunkData) {
            const qsizetype n = m_left < 0 ? data.size() - pos
                                           : qsizetype(qMin<qint64>(m_left, data.size() - pos));
            const qsizetype kept = takeBody(data.sliced(pos, n));
            pos += kept;
            // When takeBody() hits the cap it keeps fewer bytes than offered, so m_left stays
            // above zero and done() is not called; the state is Done already.
            if (m_left >= 0) {
                m_left -= kept;
                if (m_left == 0 && m_state == State::Reading) {
                    if (m_phase == Phase::Body)
                        done();
                    else
                        m_phase = Phase::ChunkEnd;
                }
            }
        } else {
            QByteArray line;
            if (takeLine(data, &pos, &line))
                lineDone(line);
        }
        m_taken += pos - before;
    }
}

void Reader::closed()
{
    if (m_state != State::Reading)
        return;
    // A close is a proper end only for a body framed by it. Anywhere else, even before the first
    // byte, the answer counts as cut short.
    if (m_phase == Phase::Body && m_left < 0)
        done();
    else
        fail(Failure::Truncated);
}

qsizetype Reader::takeBody(QByteArrayView bytes)
{
    const qsizetype room = kMaxBodyBytes - m_body.size();
    if (bytes.size() > room) {
        m_body.append(bytes.first(room));
        m_capped = true;
        m_state = State::Done; // no more is read: the rest could be endless
        return room;
    }
    m_body.append(bytes);
    return bytes.size();
}

void Reader::lineDone(const QByteArray &line)
{
    switch (m_phase) {
    case Phase::Status: {
        QByteArray reason;
        if (!HttpAnswer::parseStatusLine(line, &m_status, &reason)) {
            fail(Failure::NotHttp);
            return;
        }
        m_reason = reason;
        m_phase = Phase::Header;
        return;
    }
    case Phase::Header:
        if (!line.isEmpty()) {
            QByteArray name, value;
            // A line that does not split into name and value is skipped; it does not fail the
            // answer.
            if (HttpAnswer::splitHeaderLine(line, &name, &value))
                m_headers.append({name, value});
            return;
        }
        headerDone();
        return;
    case Phase::ChunkSize: {
        const qint64 size = parseChunkSize(line);
        if (size < 0) {
            fail(Failure::BadFraming);
        } else if (size == 0) {
            m_phase = Phase::Trailer;
        } else {
            m_left = size;
            m_phase = Phase::ChunkData;
        }
        return;
    }
    case Phase::ChunkEnd:
        if (!line.isEmpty())
            fail(Failure::BadFraming);
        else
            m_phase = Phase::ChunkSize;
        return;
    case Phase::Trailer:
        if (line.isEmpty())
            done();
        return;
    case Phase::Body:
    case Phase::ChunkData:
    case Phase::End:
        return;
    }
}

void Reader::headerDone()
{
    // An interim answer (100 Continue and the like) precedes the real one.
    if (m_status >= 100 && m_status < 200 && m_status != 101 && ++m_interim <= kMaxInterim) {
        m_phase = Phase::Status;
        m_headers.clear();
        m_reason.clear();
        m_status = 0;
        return;
    }
    // These statuses have no body, whatever length their header gives. The fifth interim answer
    // also lands here, as m_interim is then 5, and ends the reading with its 1xx status.
    if ((m_status >= 100 && m_status < 200) || m_status == 204 || m_status == 304) {
        done();
        return;
    }
    const QByteArray coding = header("Transfer-Encoding").trimmed().toLower();
    // Transfer-Encoding is looked at first, so a Content-Length beside it is ignored.
    if (!coding.isNull() && !coding.isEmpty()) {
        if (!coding.endsWith("chunked")) {
            m_left = -1; // another coding: the body runs until the close
            m_phase = Phase::Body;
        } else {
            m_phase = Phase::ChunkSize;
        }
        return;
    }
    const QByteArray lengthText = header("Content-Length");
    if (lengthText.isNull()) {
        m_left = -1;
        m_phase = Phase::Body;
        return;
    }
    const qint64 length = parseLength(lengthText);
    if (length < 0) {
        fail(Failure::BadFraming);
        return;
    }
    // Ended here because feed() would do it only when more bytes came, and a close before that
    // would count as Truncated.
    if (length == 0) {
        done();
        return;
    }
    m_left = length;
    m_phase = Phase::Body;
}

} // namespace Deep::Web::HttpReply
