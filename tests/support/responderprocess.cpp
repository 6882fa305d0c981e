/*
 * Runs the responder as a child process and gathers its stderr in m_log. start() reads until the
 * start line shows up, and log() adds whatever came later to the same buffer, which the next
 * start() clears.
 */
#include "support/responderprocess.h"

#include <QDeadlineTimer>

ResponderProcess::ResponderProcess()
{
    m_process.setProgram(program());
    m_process.setReadChannel(QProcess::StandardError);
}

ResponderProcess::~ResponderProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

QString ResponderProcess::program()
{
    return QStringLiteral(VPNCHECKUP_BIN_DIR "/vpncheckup-responder");
}

bool ResponderProcess::start(const QStringList &arguments, int timeoutMs)
{
    m_log.clear();
    m_process.setArguments(arguments);
    m_process.start();
    if (!m_process.waitForStarted(timeoutMs))
        return false;
    // Counts from here, after the wait for the launch, so the call can take up to about twice
    // timeoutMs.
    QDeadlineTimer deadline(timeoutMs);
    // Searches the whole log, since the line may arrive in pieces.
    while (!m_log.contains("answering on")) {
        if (m_process.state() == QProcess::NotRunning || deadline.hasExpired())
            return false;
        m_process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
        m_log += m_process.readAllStandardError();
    }
    return true;
}

QString ResponderProcess::log(int settleMs)
{
    if (settleMs > 0 && m_process.state() != QProcess::NotRunning)
        m_process.waitForReadyRead(settleMs);
    m_log += m_process.readAllStandardError();
    return QString::fromLocal8Bit(m_log);
}
