#include "deep/rendering.h"

#include "components/probecause.h"

namespace Deep {

void RenderedProbe::apply(const Rendering &r)
{
    for (const Row &row : r.rows)
        addRow(row);
    for (auto it = r.findings.begin(); it != r.findings.end(); ++it)
        setFinding(it.key(), it.value());
    for (const QString &line : r.summary)
        addSummary(line);
}

QString RenderedProbe::targetText() const
{
    const Context &c = context();
    if (c.host.isNull())
        return c.hostName;
    const QString address = c.host.toString();
    if (c.hostName.isEmpty() || c.hostName == address)
        return address;
    return QStringLiteral("%1 (%2)").arg(c.hostName, address);
}

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

QString abandonedDetail(const QString &cause)
{
    return cause == ProbeCause::Cancelled
               ? QStringLiteral("The deep check was cancelled before this check ended.")
               : QStringLiteral("The deep check ran out of time before this check ended.");
}

} // namespace Deep
