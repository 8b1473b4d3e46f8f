// DV_CommonArray: the array and vector templates are defined in the header. This unit
// instantiates them for the element types and dimension counts the library ships with,
// so every member is compiled (and checked) once with the library itself.
#include "DV_CommonArray.h"

namespace Dorvak {

template class CmArray<double, 1>;
template class CmArray<double, 2>;
template class CmArray<double, 3>;
template class CmArray<int, 2>;
template class CmVector<double, 1>;
template class CmVector<double, 2>;
template class CmVector<double, 3>;
template class CmVector<int, 2>;

}  // namespace Dorvak
