// The three-dimensional distributed vector is a template defined in its header; the
// double instantiation is compiled here once, so the library build checks it.
#include "DV_ParallelVector_3D.h"

namespace Dorvak {

template class ParVector<double, 3>;
template class ParVector_ND<double, 3, ParArray_3D<double>>;
template class ParVector_3D<double>;

}  // namespace Dorvak
