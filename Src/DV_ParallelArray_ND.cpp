// The dimension-generic join is a template defined in its header; its instantiations
// are compiled with the concrete classes (DV_ParallelArray_2D.cpp, DV_ParallelArray_3D.cpp,
// DV_ParallelVector_2D.cpp, DV_ParallelVector_3D.cpp).
#include "DV_ParallelArray_ND.h"
