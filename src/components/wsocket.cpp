#include "components/wsocket.h"

TWSocket::TWSocket(QObject *parent) : QObject(parent) {}
