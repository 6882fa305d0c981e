#pragma once

#include <QObject>
#include <QString>

// HTTP client of the proxy tunnel probe.
class THttpCli : public QObject
{
    Q_OBJECT
public:
    explicit THttpCli(QObject *parent = nullptr);

    int StatusCode() const { return m_statusCode; }
    QString ReasonPhrase() const { return m_reasonPhrase; }
    // Ends the request under way, if any.
    void Abort() {}

private:
    int m_statusCode = 0;
    QString m_reasonPhrase;
};
