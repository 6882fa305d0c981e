#pragma once

#include "deep/probe.h"

namespace Deep {

class LossProbe;
class SizeProbe;

} // namespace Deep
