// The preconditioned conjugate-gradient iteration under the names the program's older
// callers (tests, benchmarks) use: the iteration, its controls and results live in the
// library's solver family (Src/DV_Solver.h, namespace Dorvak); this header only brings
// them into namespace Driver with the same names and signatures, so that
// Driver::ConjGradSolve<LocalMatrix>(A, U, F, control) compiles and gives the same bits.
// Kept for those callers; new code includes DV_Solver.h (or Dorvak.h).
#ifndef DV_DRIVER_CONJGRAD_H
#define DV_DRIVER_CONJGRAD_H

#include "DV_Solver.h"
#include "Dorvak.h"
#include "PhaseTimers.h"

namespace Driver {

using Dorvak::CGControl;
using Dorvak::CGResult;
using Dorvak::CGResume;
using Dorvak::CGScalars;
using Dorvak::CGState;
using Dorvak::ConjGradSolve;
using Dorvak::kDefaultMaxIterations;

}  // namespace Driver

#endif  // DV_DRIVER_CONJGRAD_H
