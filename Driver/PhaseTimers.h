// The per-phase timers of a solve under the names the program's older callers (the
// solver benchmark, the --log table) use: they live in the library's solver family
// (Src/DV_PhaseTimers.h, namespace Dorvak); this header brings them into namespace
// Driver with the same names. Kept for those callers; new code includes DV_PhaseTimers.h.
#ifndef DV_DRIVER_PHASETIMERS_H
#define DV_DRIVER_PHASETIMERS_H

#include "DV_PhaseTimers.h"

namespace Driver {

using Dorvak::Phase;
using Dorvak::PhaseName;
using Dorvak::PhaseTimers;
using Dorvak::ScopedPhase;
using Dorvak::kExchange;
using Dorvak::kIO;
using Dorvak::kPhases;
using Dorvak::kPrecond;
using Dorvak::kProduct;
using Dorvak::kReductions;
using Dorvak::kUpdates;

}  // namespace Driver

#endif  // DV_DRIVER_PHASETIMERS_H
