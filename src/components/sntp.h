#pragma once

#include <QObject>
#include <QString>

// SNTP client of the time server probe.
class TIdSNTP : public QObject
{
    Q_OBJECT
public:
    explicit TIdSNTP(QObject *parent = nullptr);

    QString Host = QStringLiteral("pool.ntp.org");
    quint16 Port = 123;
};
