#pragma once

#include <exception>

#include <QByteArray>
#include <QString>

// Errors that components raise from calls our own code makes. They never cross
// Qt's event loop: whatever Qt calls catches them at its boundary and hands them
// to Application::ShowException.
class Exception : public std::exception
{
public:
    explicit Exception(const QString &message) : m_message(message), m_utf8(message.toUtf8()) {}
    const QString &Message() const { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

class ESocketException : public Exception
{
public:
    explicit ESocketException(const QString &message, int errorCode = 0)
        : Exception(message), m_errorCode(errorCode)
    {
    }
    int ErrorCode() const { return m_errorCode; }

private:
    int m_errorCode;
};

class EHttpException : public Exception
{
public:
    EHttpException(const QString &message, int errorCode)
        : Exception(message), m_errorCode(errorCode)
    {
    }
    int ErrorCode() const { return m_errorCode; }

private:
    int m_errorCode;
};
