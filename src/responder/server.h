#pragma once

#include "responder/responder.h"

namespace Responder {

// Binds what it can of options' ports, answers until SIGINT or SIGTERM and
// returns the exit status: 0 after a signal, 1 when no port could be bound.
int serve(const Options &options);

} // namespace Responder
