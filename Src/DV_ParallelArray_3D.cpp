// The three-dimensional distributed array is a template defined in its header; the
// double instantiation is compiled here once, so the library build checks it.
#include "DV_ParallelArray_3D.h"

namespace Dorvak {

template class ParArray<double, 3>;
template class ParArray_ND<double, 3, CmArray_3D<double>>;
template class ParArray_3D<double>;

}  // namespace Dorvak
