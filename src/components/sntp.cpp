#include "components/sntp.h"

TIdSNTP::TIdSNTP(QObject *parent) : QObject(parent) {}
