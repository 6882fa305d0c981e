/*
 * Forms a probe's target text and turns empty text into JSON null.
 */
#include "deep/rendering.h"

namespace Deep {

QString RenderedProbe::targetText() const
{
    // Unqualified, the name would find this member, which takes no arguments.
    return Deep::targetText(context().hostName, context().host);
}

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

} // namespace Deep
