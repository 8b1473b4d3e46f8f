// Dorvak: structured-grid computations on MPI. Including this header brings in the whole
// library; see docs/ARCHITECTURE.md for the layers and how data flows through a run.
#ifndef DORVAK_H
#define DORVAK_H

#include "DV_Version.h"
#include "DV_Common.h"
#include "DV_GeneralMPI.h"
#include "DV_ReproSum.h"
#include "DV_Topology.h"
#include "DV_WaitBound.h"
#include "DV_CommonStencil.h"
#include "DV_Stencils.h"
#include "DV_CommonArray.h"
#include "DV_CommonArray_2D.h"
#include "DV_CommonArray_3D.h"
#include "DV_ParallelArray.h"
#include "DV_ParallelArray_2D.h"
#include "DV_ParallelArray_ND.h"
#include "DV_ParallelArray_3D.h"
#include "DV_ParallelVector_2D.h"
#include "DV_ParallelVector_3D.h"
#include "DV_MatrixDataHolder.h"
#include "DV_CommonMatrix.h"
#include "DV_StencilPlan.h"
#include "DV_PhaseTimers.h"
#include "DV_Solver.h"
#include "DV_Multigrid.h"
#include "DV_Preconditioners.h"
#include "DV_ImageIO.h"

#endif  // DORVAK_H
