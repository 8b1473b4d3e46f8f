// Trips one assertion of the MPI layer, chosen by the first argument, to show that
// assertions stay active in release builds and name their condition and source family.
//   before-init     a cached datatype requested before MPI starts
//   after-finalize  a cached datatype requested after the library ended MPI (started
//                   and ended by MPI_Environment())
//   copy-held       a datatype holder copied while it holds a type
#include <mpi.h>

#include <cstdio>
#include <cstring>

#include "DV_GeneralMPI.h"

using namespace Dorvak;

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[argc - 1] : "";
  if (std::strcmp(mode, "before-init") == 0) {
    Internal::MPI_DatatypeOfSize(12);
  } else if (std::strcmp(mode, "after-finalize") == 0) {
    { MPI_Environment env; }  // the form without a command line starts and ends MPI
    Internal::MPI_DatatypeOfSize(12);
  } else if (std::strcmp(mode, "copy-held") == 0) {
    MPI_Environment env(argc, argv);
    DV_MPI_Datatype held;
    MPI_Type_contiguous(2, MPI_INT, &static_cast<MPI_Datatype&>(held));
    DV_MPI_Datatype copy(held);
  }
  std::printf("no assertion tripped for mode '%s'\n", mode);
  return 0;
}
