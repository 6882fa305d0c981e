// The time server probe.

#include "components/sntp.h"
#include "forms/U_main.h"

void TForm_Main::setupSntp() {}

bool TForm_Main::CheckNtp()
{
    return false;
}
