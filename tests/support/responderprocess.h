#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// The built vpncheckup-responder as a child process, for tests and benchmarks.
class ResponderProcess
{
public:
    ResponderProcess();
    ~ResponderProcess(); // ends it with SIGTERM if it still runs

    static QString program();

    // Starts the program and waits for its start line; false when it exited
    // or said nothing within timeoutMs (its log tells why).
    bool start(const QStringList &arguments, int timeoutMs = 5000);
    // Everything it wrote to stderr so far, after waiting settleMs for more.
    QString log(int settleMs = 0);
    qint64 pid() const { return m_process.processId(); }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_log;
};
