// Writes the files that VTK's own reader checks (tests/io/check_vti.py): a 37 x 23
// distributed field U (Float64) and K (Int32) over all processes with field data, and,
// from world rank 0 alone, a plain 3-D array (5 x 4 x 3, Float64) into a second file.
// Values follow formulas the checking script recomputes bit for bit.
//   vti_writer <file2d.vti> <file3d.vti>
#include <mpi.h>

#include <cstdio>
#include <string>

#include "Dorvak.h"

using namespace Dorvak;

int main(int argc, char** argv) {
  int status = 0;
  {
    MPI_Environment env(argc, argv);
    if (argc != 3) {
      if (env.MyRank() == 0) std::fprintf(stderr, "usage: vti_writer FILE2D FILE3D\n");
      return 2;
    }
    try {
      const int ny = 37, nx = 23;
      Topology_2D topo(0, 0, true);
      CrossStencil_2D cross(1, 1, 1, 1);
      ParVector_2D<double> u(cross, ny, false, nx, false, topo);
      ParArray_2D<int> k(cross, ny, false, nx, false, topo);
      u = -1.0;  // ghosts must not reach the file
      k = -1;
      for (int y = u.m_StartLocal[0]; y <= u.m_FinishLocal[0]; ++y)
        for (int x = u.m_StartLocal[1]; x <= u.m_FinishLocal[1]; ++x) {
          u(y, x) = (y * nx + x) / 7.0 - y / 3.0;
          k(y, x) = (y - 20) * 1000 + x;
        }
      VTIFieldData fd;
      fd.SetDouble("rho", 0.1);
      fd.SetInt("iterations", 42);
      WriteVTI(argv[1], {{"U", &u}, {"K", &k}}, fd);

      if (env.MyRank() == 0) {
        int mn[3] = {1, 1, 1}, mx[3] = {1, 1, 1};
        SimpleStencil<3> s(mn, mx);
        CmArray<double, 3> c(s);
        const int start[3] = {0, 0, 0}, size[3] = {5, 4, 3};
        c.SimpleInit(start, size);
        for (int z = 0; z < 5; ++z)
          for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 3; ++x) c(z, y, x) = 100.0 * z + 10.0 * y + x + 0.5;
        WriteVTI(argv[2], {{"C", &c}});
      }
    } catch (const DV_Exception&) {
      status = 1;  // the library has written the message
    }
  }
  return status;
}
