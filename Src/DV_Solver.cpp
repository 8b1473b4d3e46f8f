/*
 * Instantiates the double-precision stencil plans that DV_Solver.h declares extern, for its
 * includers to link against.
 */
#include "DV_Solver.h"

namespace Dorvak {

template class Internal::StencilPlanLayout<double, 2>;
template class Internal::StencilPlanLayout<double, 3>;
template class StencilPlan_2D<double>;
template class StencilPlan_3D<double>;

}  // namespace Dorvak
