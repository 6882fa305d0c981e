// The proxy tunnel probe.

#include "components/httpcli.h"
#include "forms/U_main.h"

void TForm_Main::setupHttpCli() {}

bool TForm_Main::CheckProxyPort(int, const QString &)
{
    return false;
}
