// The two-dimensional distributed array is a template defined in its header; the
// program's instantiation is compiled here once, so the library build checks it.
#include "DV_ParallelArray_2D.h"

namespace Dorvak {

template class ParArray<double, 2>;
template class ParArray_ND<double, 2, CmArray_2D<double>>;
template class ParArray_2D<double>;

}  // namespace Dorvak
