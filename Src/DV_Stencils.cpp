#include "DV_Stencils.h"

namespace Dorvak {

// The program's dimension count; compiling the instantiations here checks every member
// of the templates, also those the program never calls.
template class SimpleStencil<2>;
template class CrossStencil<2>;
template class UniversalStencil<2>;

}  // namespace Dorvak
