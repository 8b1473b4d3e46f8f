// The operators the multigrid preconditioner refuses at set-up (DV_Multigrid.h): every
// process throws, with a message that names the cause; an operator symmetric to rounding
// is taken.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <string>

#include "Model3D.h"
#include "Model2D.h"
#include "dv_test.h"

using namespace Dorvak;

namespace {

// A row's couplings: c(g, o) for global position g (0-based) and neighbour offset o, and
// the diagonal; assembled for every neighbour that lies in the column box.
struct Operator {
  const char* name;
  double (*coupling)(const int* g, const int* o);
  double (*diagonal)(const int* g);
};

double Laplace(const int*, const int*) { return -1.0; }
double Four(const int*) { return 4.0; }
double Six(const int*) { return 6.0; }
// Upwind convection along the last dimension (x), along the first (y or z).
double UpwindLast(const int*, const int* o) { return o[1] != 0 ? -1.0 + 0.5 * o[1] : -1.0; }
double UpwindFirst(const int*, const int* o) { return o[0] != 0 ? -1.0 + 0.5 * o[0] : -1.0; }
// One coupling of one row changed (its transpose not): (5, 7) to (5, 8).
double OneChanged(const int* g, const int* o) {
  return g[0] == 5 && g[1] == 7 && o[0] == 0 && o[1] == 1 ? -1.2 : -1.0;
}
// Every east coupling off by 1e-13 relative: symmetric to rounding.
double NearlySymmetric(const int*, const int* o) { return o[1] == 1 ? -1.0 - 1e-13 : -1.0; }
double ZeroAt57(const int* g) { return g[0] == 5 && g[1] == 7 ? 0.0 : 4.0; }

template <int D, class Vector, class Matrix>
void Assemble(const Vector& U, Matrix& A, const Operator& op) {
  int pos[D], g[D];
  for (int d = 0; d < D; ++d) pos[d] = U.m_StartLocal[d];
  while (true) {
    for (int d = 0; d < D; ++d) g[d] = pos[d] - U.StartGlobal(d);
    for (int d = 0; d < D; ++d)
      for (int s = -1; s <= 1; s += 2) {
        int o[D] = {}, col[D];
        o[d] = s;
        bool inside = true;
        for (int e = 0; e < D; ++e) {
          col[e] = pos[e] + o[e];
          if (col[e] < A.X.m_Start[e] || col[e] > A.X.m_Finish[e]) inside = false;
        }
        if (inside) A.SetElem(pos, col, op.coupling(g, o));
      }
    A.SetElem(pos, pos, op.diagonal(g));
    int d = D - 1;
    for (; d >= 0 && pos[d] == U.m_FinishLocal[d]; --d) pos[d] = U.m_StartLocal[d];
    if (d < 0) return;
    ++pos[d];
  }
}

// Set-up on every process: the message of the DV_Exception it throws ("" when none).
template <class MG, class Matrix, class Vector>
std::string SetupMessage(const Matrix& A, const Vector& U) {
  MG mg;
  try {
    mg.Setup(A, U);
  } catch (const DV_Exception& e) {
    return e.Message();
  }
  return "";
}

}  // namespace

// A table of operators: an upwind convection-diffusion operator (along x, along y, along
// z in 3-D), one coupling of one row changed, a non-positive diagonal at one point, a
// coupling two points away; each refused on every process with its cause, and an
// operator symmetric to rounding, a cyclic y and a cyclic x (split across processes on
// the default grid, with the default smoother: its periodic lines pipelined) taken
// (test_solver_multigrid_cyclic.cpp has the periodic grids' refusals).
TEST(Multigrid, RefusesOperatorsItCannotTakeWithTheirCause) {
  const char* const kSymmetric = "Multigrid: the operator is not symmetric";
  struct Case {
    Operator op;
    bool cyclicY, cyclicX;
    int reach;  // the stencil's reach (2: room for a coupling two points away)
    const char* message;  // the start of the message; "" accepted
  };
  const Case cases[] = {
      {{"upwind along x", UpwindLast, Four}, false, false, 1, kSymmetric},
      {{"upwind along y", UpwindFirst, Four}, false, false, 1, kSymmetric},
      {{"one coupling changed", OneChanged, Four}, false, false, 1, kSymmetric},
      {{"symmetric to rounding", NearlySymmetric, Four}, false, false, 1, ""},
      {{"zero diagonal", Laplace, ZeroAt57}, false, false, 1,
       "Multigrid: a diagonal entry is not positive"},
      {{"two points away", Laplace, Four}, false, false, 2,
       "Multigrid: a matrix row couples beyond its neighbouring positions"},
      {{"cyclic y", Laplace, Four}, true, false, 1, ""},
      {{"cyclic x", Laplace, Four}, false, true, 1, ""},
  };
  Topology_2D topo(true);
  for (const Case& c : cases) {
    CrossStencil_2D stencil(c.reach, c.reach, c.reach, c.reach);
    GridVector U(stencil, 20, c.cyclicY, 30, c.cyclicX, topo);
    SystemMatrix A(U);
    Assemble<2>(U, A, c.op);
    if (c.reach == 2 && U.m_StartLocal[0] == U.StartGlobal(0) &&
        U.m_StartLocal[1] == U.StartGlobal(1)) {
      const int row[2] = {U.StartGlobal(0), U.StartGlobal(1)};
      const int col[2] = {row[0], row[1] + 2};
      A.SetElem(row, col, -0.5);
    }
    const std::string got = SetupMessage<Multigrid<SystemMatrix, GridVector>>(A, U);
    const char* message = c.message;
    EXPECT_EQ(got.compare(0, std::string(message).size(), message), 0)
        << c.op.name << ": " << got;
    if (message[0] == '\0') {
      EXPECT_EQ(got, "") << c.op.name;
    }
  }
  // 3-D: convection along z, across the planes (and the processes of a grid split in z).
  Topology_3D topo3(true);
  CrossStencil_3D stencil3(1, 1, 1, 1, 1, 1);
  GridVector3D U3(stencil3, 8, false, 9, false, 10, false, topo3);
  SystemMatrix3D A3(U3);
  Assemble<3>(U3, A3, Operator{"upwind along z", UpwindFirst, Six});
  const std::string got = SetupMessage<Multigrid<SystemMatrix3D, GridVector3D>>(A3, U3);
  EXPECT_EQ(got.compare(0, std::string(kSymmetric).size(), kSymmetric), 0) << got;
}
