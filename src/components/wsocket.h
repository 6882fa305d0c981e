#pragma once

#include <functional>

#include <QObject>

// Line-mode UDP/TCP socket of the echo probes.
class TWSocket : public QObject
{
    Q_OBJECT
public:
    explicit TWSocket(QObject *parent = nullptr);
};
