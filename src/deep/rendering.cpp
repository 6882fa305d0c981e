#include "deep/rendering.h"

namespace Deep {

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

} // namespace Deep
