// The time server probe.

#include <QLineEdit>

#include "components/sntp.h"
#include "forms/U_main.h"

void TForm_Main::setupSntp()
{
    // The socket exists only while a probe runs.
    IdSNTP1->Port = 123;
    IdSNTP1->SetActive(false);
}

bool TForm_Main::CheckNtp()
{
    bool result = false;
    IdSNTP1->Host = Edt_NTPHost->text();
    const QString prefix = QStringLiteral("NTP port 123 with ");
    try {
        IdSNTP1->SetActive(true);
        const QDateTime time = IdSNTP1->DateTime();
        if (time.isValid()) {
            AddResult(1, prefix + IdSNTP1->Host + QStringLiteral(" : ") + DateTimeToStr(time));
            result = true;
        } else {
            AddResult(0, prefix + IdSNTP1->Host + QStringLiteral(" failed"));
        }
    } catch (...) {
        // Whatever the query raised ends here, as its own result line.
        AddResult(0, prefix + IdSNTP1->Host + QLatin1Char(':') + QString::number(IdSNTP1->Port) +
                         QStringLiteral(" failed."));
        IdSNTP1->SetActive(false);
    }
    IdSNTP1->SetActive(false);
    return result;
}
