#include "DV_CommonStencil.h"

namespace Dorvak {

const char* NeighbourPosName(NeighbourPos pos) {
  switch (pos) {
    case Prev:
      return "Prev";
    case Same:
      return "Same";
    case Next:
      return "Next";
  }
  DV_ASSERT(false, "DV_CommonStencil");
  return "";  // not reached: the assertion aborts
}

// The program's dimension count; compiling it here checks the template in full.
template class CommonStencil<2>;

}  // namespace Dorvak
