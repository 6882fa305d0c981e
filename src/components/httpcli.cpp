#include "components/httpcli.h"

THttpCli::THttpCli(QObject *parent) : QObject(parent) {}
