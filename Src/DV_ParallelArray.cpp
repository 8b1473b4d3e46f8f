// Block partition of an index range over the processes of one grid dimension; the
// distributed array templates live in the header.
#include "DV_ParallelArray.h"

namespace Dorvak {

int StartOfPart(int total, int parts, int index) {
  if (index < 0) return 0;
  const int q = total / parts;
  const int r = total % parts;
  return index <= r ? (q + 1) * index : (q + 1) * r + q * (index - r);
}

int SizeOfPart(int total, int parts, int index) {
  if (index < 0) return total;
  const int q = total / parts;
  const int r = total % parts;
  return index < r ? q + 1 : q;
}

}  // namespace Dorvak
