// Writes the files that VTK's own reader checks (tests/io/check_vti.py): a 37 x 23
// distributed field U (Float64) and K (Int32) over all processes with field data, and a
// 9 x 6 x 5 distributed 3-D field C (Float64) into a second file.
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

      Topology_3D topo3(0, 0, 0, true);
      CrossStencil_3D cross3(1, 1, 1, 1, 1, 1);
      ParVector_3D<double> c(cross3, 9, false, 6, true, 5, false, topo3);
      c = -1.0;
      for (int z = c.m_StartLocal[0]; z <= c.m_FinishLocal[0]; ++z)
        for (int y = c.m_StartLocal[1]; y <= c.m_FinishLocal[1]; ++y)
          for (int x = c.m_StartLocal[2]; x <= c.m_FinishLocal[2]; ++x)
            c(z, y, x) = 100.0 * z + 10.0 * y + x + 0.5;
      WriteVTI(argv[2], {{"C", &c}});
    } catch (const DV_Exception&) {
      status = 1;  // the library has written the message
    }
  }
  return status;
}
