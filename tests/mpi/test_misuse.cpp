// Misuse of the library ends in the library's own exception with a message, on every
// process, never in a silent result or a foreign exception: a temporary stencil bigger
// than the array's, a zero ILU(0) pivot and a non-finite matrix entry on one process (the
// others learn of it from the set-up's agreement), a NaN in the solve's start, an exchange
// in another mode while a split-phase exchange is in flight; and an array destroyed
// during its split-phase exchange says so before it completes the transfers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Dorvak.h"
#include "dv_test.h"

using namespace Dorvak;

namespace {

using MisuseVector = ParVector_2D<double>;
using MisuseMatrix = CmMatrixSquare<double, 2, PM_Sparse, MAM_CalcCache>;

// A diagonal matrix of 4 over v, with `value` instead at the last grid process's first
// owned point.
void FillDiagonal(MisuseMatrix& a, const MisuseVector& v, const CustomTopology& topo,
                  double value) {
  const bool last = topo.MPI_MyRank() == topo.MPI_MySize() - 1;
  for (int i = v.m_StartLocal[0]; i <= v.m_FinishLocal[0]; ++i)
    for (int j = v.m_StartLocal[1]; j <= v.m_FinishLocal[1]; ++j) {
      const int pos[2] = {i, j};
      const bool first = i == v.m_StartLocal[0] && j == v.m_StartLocal[1];
      a.SetElem(pos, pos, last && first ? value : 4.0);
    }
}

}  // namespace

// Each case raises on every grid process; `own` is the message of the process where the
// misuse is (the last one) and of every process when `peer` is empty, `peer` the others'.
// A message ending in "(" is a prefix (the rest names a NaN's sign).
TEST(Misuse, EveryCaseRaisesTheLibrarysExceptionOnEveryProcess) {
  const int np = dvtest::WorldSize();
  Topology_2D topo(np, 1, true);
  CrossStencil_2D cross(1, 1, 1, 1);
  SimpleStencil_2D box(1, 1, 1, 1);
  const std::string lastRank = std::to_string(np - 1);
  const double inf = std::numeric_limits<double>::infinity();
  MisuseVector v(cross, 3 * np, false, 4, false, topo);
  const int firstPos[2] = {v.m_StartLocal[0], v.m_StartLocal[1]};
  struct Case {
    const char* name;
    bool parallel;     // DV_ParException (else DV_Exception) where the misuse is
    std::string own;   // the message there (and everywhere when `peer` is empty)
    std::string peer;  // the others' DV_ParException message
    std::function<void()> run;
  };
  std::vector<Case> cases = {
      {"temporary stencil bigger than the array's", true, "Temporary stencil can't be bigger !!!",
       "", [&] { v.SetTemporaryStencil(box); }},
      {"zero ILU(0) pivot", false,
       "BlockJacobiILU0: ILU(0) pivot 0 in row 0 (of the process's block) is zero or not "
       "finite !!!",
       "BlockJacobiILU0 set-up failed on grid rank(s) " + lastRank + " !!!",
       [&] {
         MisuseMatrix a(v);
         FillDiagonal(a, v, topo, 0.0);
         BlockJacobiILU0<MisuseMatrix, MisuseVector> pc;
         pc.Setup(a, v);
       }},
      {"infinite matrix entry", false,
       "BlockJacobiILU0: matrix entry inf in row 0, column " +
           std::to_string(MisuseMatrix(v).X.Index(firstPos)) + " is not finite !!!",
       "BlockJacobiILU0 set-up failed on grid rank(s) " + lastRank + " !!!",
       [&] {
         MisuseMatrix a(v);
         FillDiagonal(a, v, topo, inf);
         BlockJacobiILU0<MisuseMatrix, MisuseVector> pc;
         pc.Setup(a, v);
       }},
      {"NaN in the solve's start", true,
       "ConjGradSolve: rho = (z, r) of the set-up is not finite (", "",
       [&] {
         MisuseMatrix a(v);
         FillDiagonal(a, v, topo, 4.0);
         MisuseVector u(v), f(v);
         u = 1.0;
         f = 1.0;
         if (topo.MPI_MyRank() == np - 1) u.Elem(firstPos) = std::nan("");
         BlockJacobiILU0<MisuseMatrix, MisuseVector> pc;
         pc.Setup(a, u);
         ConjGradSolve(a, u, f, pc, CGControl<MisuseVector>());
       }},
  };
  // (One process alone has no transfer to be in flight.)
  if (np > 1)
    cases.push_back(
        {"exchange mode 1 during the split-phase exchange", true,
         "ExchangeData (mode 1) while the split-phase exchange is in flight (ExData_Init "
         "without ExData_Finish) !!!",
         "", [&] {
           v.ExData_Init();
           v.DataExType() = 1;
           struct Finish {  // completes the exchange on every process, in mode 0
             MisuseVector& v;
             ~Finish() {
               v.DataExType() = 0;
               v.ExData_Finish();
             }
           } finish{v};
           v.ExchangeData();
         }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool here = topo.MPI_MyRank() == np - 1 || c.peer.empty();
    std::string message = dvtest::kNothingThrown;
    bool parallel = false;
    try {
      dvtest::CaptureCout(c.run);
    } catch (const DV_ParException& e) {
      message = e.Message();
      parallel = true;
    } catch (const DV_Exception& e) {
      message = e.Message();
    }
    const std::string& want = here ? c.own : c.peer;
    if (!want.empty() && want.back() == '(')
      EXPECT_EQ(message.compare(0, want.size(), want), 0) << message;
    else
      EXPECT_EQ(message, want);
    EXPECT_EQ(parallel, here ? c.parallel : true);
  }
}

// Destroyed during its split-phase exchange (every process started it): the destructor
// writes the line, then completes the transfers with the partners' (one process alone
// has none in flight).
TEST(Misuse, DestroyDuringTheSplitPhaseExchangeSaysSo) {
  if (WaitTimeout() > 0) GTEST_SKIP() << "the line is written only without the wait bound";
  const int np = dvtest::WorldSize();
  Topology_2D topo(np, 1, true);
  CrossStencil_2D cross(1, 1, 1, 1);
  testing::internal::CaptureStderr();
  {
    MisuseVector v(cross, 3 * np, false, 4, false, topo);
    v.ExData_Init();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  if (np > 1) {
    EXPECT_NE(err.find("is destroyed during its split-phase exchange (ExData_Init without "
                       "ExData_Finish); completing its transfers waits for the partners' "
                       "matching exchange"),
              std::string::npos)
        << err;
  }
}
