// The two-dimensional distributed vector is a template defined in its header; the
// program's instantiation is compiled here once, so the library build checks it.
#include "DV_ParallelVector_2D.h"

namespace Dorvak {

template class ParVector<double, 2>;
template class ParVector_ND<double, 2, ParArray_2D<double>>;
template class ParVector_2D<double>;

}  // namespace Dorvak
