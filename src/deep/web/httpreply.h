#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>

// Reading one HTTP/1.x answer from whoever answers on a server's port: our
// responder, or a captive portal, a proxy, anything. Pure: bytes in, in
// pieces of any size, as a socket hands them over. Every byte is untrusted:
// the header and the body kept are capped, a body that goes on past its cap
// ends the reading (the caller closes the connection), and a redirect is
// only read, never followed.
namespace Deep::Web::HttpReply {

constexpr qsizetype kMaxLineBytes = 4096;
constexpr qsizetype kMaxHeaderBytes = 16 * 1024;
constexpr qsizetype kMaxBodyBytes = 16 * 1024;
constexpr int kMaxInterim = 4; // 1xx answers passed over before the real one

class Reader
{
public:
    enum class State {
        Reading,
        Done,   // the whole answer, or its body up to the cap (bodyCapped)
        Failed, // see failure()
    };
    enum class Failure {
        None,
        NotHttp,        // the first line is no HTTP status line
        HeaderTooLarge, // a line or the whole header over its cap
        BadFraming,     // a length or a chunk that does not parse
        Truncated,      // the peer closed before the answer was complete
    };

    // Takes all of data (nothing once the state is no longer Reading).
    void feed(QByteArrayView data);
    // The peer closed its side: a body without length ends here.
    void closed();

    State state() const { return m_state; }
    Failure failure() const { return m_failure; }
    // Whether the status line and the whole header have been read.
    bool headerComplete() const { return m_phase > Phase::Header; }

    int status() const { return m_status; }
    const QByteArray &reason() const { return m_reason; }
    // Header fields in order, names as sent, values without outer blanks.
    const QList<QPair<QByteArray, QByteArray>> &headers() const { return m_headers; }
    // The first field of this name (any case), or a null array.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const { return !header(name).isNull(); }
    const QByteArray &body() const { return m_body; }
    // The body went on past kMaxBodyBytes: body() holds its beginning.
    bool bodyCapped() const { return m_capped; }
    // Bytes of the answer read so far (up to the end, or the body's cap).
    qint64 bytesTaken() const { return m_taken; }

private:
    enum class Phase { Status, Header, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, End };

    bool takeLine(QByteArrayView data, qsizetype *pos, QByteArray *line);
    void lineDone(const QByteArray &line);
    void headerDone();
    qsizetype takeBody(QByteArrayView bytes); // how many it took
    void fail(Failure failure);
    void done();

    State m_state = State::Reading;
    Failure m_failure = Failure::None;
    Phase m_phase = Phase::Status;
    QByteArray m_line;
    qsizetype m_headerBytes = 0;
    int m_interim = 0;
    int m_status = 0;
    QByteArray m_reason;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    QByteArray m_body;
    bool m_capped = false;
    qint64 m_left = -1; // bytes of the body or of the chunk still to come; -1: until close
    qint64 m_taken = 0;
};

} // namespace Deep::Web::HttpReply
