// The time server probe.

#include <cmath>

#include <QLineEdit>
#include <QTreeWidgetItem>

#include "components/application.h"
#include "components/exceptions.h"
#include "components/socketerror.h"
#include "components/sntp.h"
#include "forms/U_main.h"

void TForm_Main::setupSntp()
{
    // The socket exists only while a probe runs.
    IdSNTP1->Port = 123;
    IdSNTP1->SetActive(false);
    // The window stays live while the time server is awaited, and "Cancel
    // Checkup" ends the wait.
    IdSNTP1->OnWait = [this] {
        Application::ProcessMessages();
        return FCancelled;
    };
}

bool TForm_Main::CheckNtp()
{
    bool result = false;
    // The lines name the time server as typed; on an IPv6-only network it is
    // asked over IPv6 (reachableHost).
    const QString shown = Edt_NTPHost->text();
    IdSNTP1->Host = reachableHost(shown);
    m_clockOffset.reset();
    const QString prefix = QStringLiteral("NTP port 123 with ");
    // The time line's id and port; its time is the exchange's round trip.
    auto tagNtp = [&](bool passed) {
        tagRow(QStringLiteral("ntp"), QStringLiteral("udp"), IdSNTP1->Port,
               passed && m_clockOffset ? std::optional<double>(m_clockOffset->delayMs)
                                       : std::nullopt);
    };
    // Whatever the query raised ends here, as its own result line.
    auto raised = [&](const ProbeCause::Cause &cause) {
        m_lastCause = cause;
        AddResult(0, prefix + shown + QLatin1Char(':') + QString::number(IdSNTP1->Port) +
                         QStringLiteral(" failed."));
        tagNtp(false);
        IdSNTP1->SetActive(false);
    };
    try {
        IdSNTP1->SetActive(true);
        const QDateTime time = IdSNTP1->DateTime();
        if (time.isValid()) {
            m_clockOffset = IdSNTP1->LastOffset();
            AddResult(1, prefix + shown + QStringLiteral(" : ") + DateTimeToStr(time));
            tagNtp(true);
            LV->topLevelItem(LV->topLevelItemCount() - 1)
                ->setToolTip(1, clockLines().join(QLatin1Char('\n')));
            result = true;
            // A clock far off is a failure of its own, in words the user can act on.
            if (m_clockOffset) {
                if (const QString clock = Deep::clockProblem(m_clockOffset->offsetMs);
                    !clock.isEmpty()) {
                    m_lastCause = {QStringLiteral("clock"), clockLines().join(QLatin1Char('\n'))};
                    AddResult(0, clock);
                    tagRow(QStringLiteral("clock"));
                    QTreeWidgetItem *row = LV->topLevelItem(LV->topLevelItemCount() - 1);
                    if (m_deepSettings.enabled)
                        row->setData(0, DeepIdRole, QStringLiteral("clock"));
                }
            }
        } else if (FCancelled) {
            AddNotTested(prefix + shown);
            tagNtp(false);
        } else {
            if (IdSNTP1->LastReason() != SntpPacket::Reason::None) {
                m_lastCause = {ProbeCause::BadAnswer,
                               QStringLiteral("The time server answered, but the answer was "
                                              "rejected: %1.")
                                   .arg(SntpPacket::reasonText(IdSNTP1->LastReason()))};
            } else {
                m_lastCause = ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply, 0,
                                                          IdSNTP1->ReceiveTimeout);
            }
            AddResult(0, prefix + shown + QStringLiteral(" failed"));
            tagNtp(false);
        }
    } catch (const ESocketException &e) {
        raised(ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply, e.ErrorCode(),
                                           IdSNTP1->ReceiveTimeout));
    } catch (const Exception &e) {
        raised({ProbeCause::Error, e.Message()});
    } catch (...) {
        raised({ProbeCause::Error, QStringLiteral("The time query failed.")});
    }
    IdSNTP1->SetActive(false);
    return result;
}

QStringList TForm_Main::clockLines() const
{
    if (!m_clockOffset)
        return {};
    const double offset = m_clockOffset->offsetMs;
    // The offset is what the clock must add: positive means it runs behind.
    const QString direction = offset >= 0 ? QStringLiteral("behind") : QStringLiteral("ahead of");
    QStringList lines{QStringLiteral("This PC's clock is %1 ms %2 the time server's (round trip "
                                     "%3 ms).")
                          .arg(QString::number(std::abs(offset), 'f', 0), direction,
                               QString::number(m_clockOffset->delayMs, 'f', 0))};
    if (std::abs(offset) > kClockWarningMs) {
        lines << QStringLiteral("Warning: this PC's clock is off by more than 5 minutes. A VPN's "
                                "certificate and login checks fail on such a clock: set the "
                                "clock right (or let the system set it from a time server).");
    }
    return lines;
}
