#pragma once

#include <optional>

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include "deep/probe.h"

namespace Deep {

// A probe that renders its verdict once, when it ends or is abandoned
// (Probe::publish), and names its target the way the rows do.
class RenderedProbe : public Probe
{
    Q_OBJECT
public:
    using Probe::Probe;

protected:
    void apply(const Rendering &r) { publish(r); }
    // "checkup.example.net (203.0.113.5)", the address alone when the
    // settings named one, the name alone when it did not resolve.
    QString targetText() const;
};

// Text as a finding: null when empty.
QJsonValue textOrNull(const QString &text);
// A value as a finding: null where nothing was measured.
template <typename T> QJsonValue orNull(const std::optional<T> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}
// The detail of a check the deep check ended ("cancelled", "timeout").
inline QString abandonedDetail(const QString &cause)
{
    return cutShort(cause).detail;
}

} // namespace Deep
