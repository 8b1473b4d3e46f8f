// Ghost-layer exchange of distributed arrays: after every exchange form, each ghost the
// current stencil reaches holds its owner's value and every other element is unchanged.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DV_CommonArray_2D.h"
#include "DV_ParallelArray_2D.h"
#include "DV_Stencils.h"
#include "DV_Topology.h"
#include "dv_test.h"

using namespace Dorvak;

namespace {

// Gives tests read access to the neighbour records.
class ProbeArray : public ParArray_2D<double> {
 public:
  using ParArray_2D<double>::ParArray_2D;
  const Neighbour& Nb(int i) const { return m_Neighbours[i]; }
};

// The value the owner of nominal position (y, x) holds in generation g.
double OwnerValue(int y, int x, int g) { return 1.0 + 1000.0 * y + x + 0.25 * g; }
// What a ghost element holds before the exchange: unique, never an owner value.
double Sentinel(int n) { return -1.0 - n; }

// Local elements get their owner values, ghost elements their sentinels.
void Fill(ParArray_2D<double>& a, int g) {
  for (int n = 0; n < a.RealCount(); ++n) {
    const int y = a.m_StartReal[0] + n / a.m_SizeReal[1];
    const int x = a.m_StartReal[1] + n % a.m_SizeReal[1];
    const bool local = y >= a.m_StartLocal[0] && y <= a.m_FinishLocal[0] &&
                       x >= a.m_StartLocal[1] && x <= a.m_FinishLocal[1];
    a.m_Data[n] = local ? OwnerValue(y, x, g) : Sentinel(n);
  }
}

int Wrap(int i, int size) { return ((i % size) + size) % size; }

// Checks every real element against the exchange contract for `stencil` (the stencil
// in force during the exchange) over the nominal box sizeY x sizeX starting at 0.
// Returns the number of wrong elements and describes the first one in `first`.
int CountWrong(const ParArray_2D<double>& a, const CommonStencil<2>& stencil, int sizeY,
               int sizeX, int g, std::string& first) {
  int wrong = 0;
  for (int n = 0; n < a.RealCount(); ++n) {
    const int pos[2] = {a.m_StartReal[0] + n / a.m_SizeReal[1],
                        a.m_StartReal[1] + n % a.m_SizeReal[1]};
    NeighbourPos np[2];
    int off[2];
    for (int d = 0; d < 2; ++d) {
      off[d] = pos[d] > a.m_FinishLocal[d]  ? pos[d] - a.m_FinishLocal[d]
               : pos[d] < a.m_StartLocal[d] ? pos[d] - a.m_StartLocal[d]
                                            : 0;
      np[d] = off[d] > 0 ? Next : off[d] < 0 ? Prev : Same;
    }
    bool reached = true;
    for (int d = 0; d < 2; ++d) {
      if (off[d] > 0 && stencil.GetStencilMaxPos(d, np) < off[d]) reached = false;
      if (off[d] < 0 && stencil.GetStencilMinPos(d, np) < -off[d]) reached = false;
    }
    const bool local = np[0] == Same && np[1] == Same;
    const double expected = (local || reached)
                                ? OwnerValue(Wrap(pos[0], sizeY), Wrap(pos[1], sizeX), g)
                                : Sentinel(n);
    if (a.m_Data[n] != expected) {
      if (wrong == 0) {
        std::ostringstream os;
        os << "element [" << pos[0] << "," << pos[1] << "] holds " << a.m_Data[n]
           << ", expected " << expected;
        first = os.str();
      }
      ++wrong;
    }
  }
  return wrong;
}

// Process-grid shapes worth trying on the current world size: both one-dimensional
// grids, the two-dimensional factorisations, and a grid that leaves a process out.
std::vector<std::pair<int, int>> Shapes() {
  const int np = dvtest::WorldSize();
  std::vector<std::pair<int, int>> shapes = {{np, 1}, {1, np}};
  for (int p = 2; p < np; ++p)
    if (np % p == 0) shapes.push_back({p, np / p});
  if (np >= 2) shapes.push_back({np - 1, 1});
  return shapes;
}

struct StencilCase {
  const char* name;
  std::unique_ptr<CommonStencil<2>> stencil;
};

std::vector<StencilCase> Stencils() {
  std::vector<StencilCase> s;
  s.push_back({"cross1", std::make_unique<CrossStencil_2D>(1, 1, 1, 1)});
  s.push_back({"cross2", std::make_unique<CrossStencil_2D>(2, 2, 2, 2)});
  s.push_back({"crossAsym", std::make_unique<CrossStencil_2D>(2, 1, 1, 2)});
  s.push_back({"box1", std::make_unique<SimpleStencil_2D>(1, 1, 1, 1)});
  s.push_back({"box2", std::make_unique<SimpleStencil_2D>(2, 2, 2, 2)});
  auto points = std::make_unique<UniversalStencil_2D>();
  points->AddPoint(2, 1);
  points->AddPoint(-1, 0);
  points->AddPoint(0, -2);
  points->AddPoint(-1, 1);
  s.push_back({"points", std::move(points)});
  return s;
}

enum class Form { Mode0, Mode1, Mode2, SplitPhase };
const Form kForms[] = {Form::Mode0, Form::Mode1, Form::Mode2, Form::SplitPhase};
const char* FormName(Form f) {
  switch (f) {
    case Form::Mode0: return "mode 0";
    case Form::Mode1: return "mode 1";
    case Form::Mode2: return "mode 2";
    default: return "split phase";
  }
}

void Exchange(ParArray_2D<double>& a, Form f) {
  switch (f) {
    case Form::Mode0:
    case Form::Mode1:
    case Form::Mode2:
      a.DataExType() = static_cast<int>(f);
      a.ExchangeData();
      break;
    case Form::SplitPhase:
      a.ExData_Init();
      a.ExData_Init();  // a second start starts nothing again
      a.ExData_Finish();
      break;
  }
}

}  // namespace

// The decisive property, over grid shapes, cyclic flags, stencils and exchange forms,
// with uneven block sizes (every block at least two layers for the reach-2 stencils).
// Each array is exchanged twice with new values in between: the persistent requests are
// reused.
TEST(Exchange, GhostsMatchOwnersAfterEveryMode) {
  std::vector<StencilCase> stencils = Stencils();
  for (const auto& shape : Shapes()) {
    Topology_2D topo(shape.first, shape.second, true);
    if (!topo.IAmUsed()) continue;  // outside the grid: no part in its operations
    const int sizeY = 2 * shape.first + 3;
    const int sizeX = 2 * shape.second + 5;
    for (int cyc = 0; cyc < 4; ++cyc) {
      const bool cyclicY = (cyc & 1) != 0, cyclicX = (cyc & 2) != 0;
      for (const StencilCase& sc : stencils) {
        for (Form form : kForms) {
          ProbeArray a(*sc.stencil, sizeY, cyclicY, sizeX, cyclicX, topo);
          for (int g = 0; g < 2; ++g) {
            Fill(a, g);
            Exchange(a, form);
            std::string first;
            const int wrong = CountWrong(a, *sc.stencil, sizeY, sizeX, g, first);
            EXPECT_EQ(wrong, 0) << "grid " << shape.first << "x" << shape.second
                                << " cyclic " << cyclicY << cyclicX << " " << sc.name
                                << " " << FormName(form) << " generation " << g << ": "
                                << first;
          }
        }
      }
    }
  }
}

// A temporary stencil narrows what is exchanged; going back to the default stencil
// restores the full exchange. A re-initialised array exchanges correctly after
// RegenerateSendRecv.
TEST(Exchange, TemporaryStencilAndRegenerationFollowTheStencilAndLayout) {
  SimpleStencil_2D box(2, 2, 2, 2);
  CrossStencil_2D cross(1, 1, 1, 1);
  for (const auto& shape : Shapes()) {
    Topology_2D topo(shape.first, shape.second, true);
    if (!topo.IAmUsed()) continue;
    const int sizeY = 2 * shape.first + 1, sizeX = 3 * shape.second + 2;
    ProbeArray a(box, sizeY, true, sizeX, false, topo);
    for (Form form : kForms) {
      std::string first;
      a.SetTemporaryStencil(cross);
      Fill(a, 0);
      Exchange(a, form);
      EXPECT_EQ(CountWrong(a, cross, sizeY, sizeX, 0, first), 0)
          << "temporary, " << FormName(form) << ": " << first;
      a.ResetStencilToDefault();
      Fill(a, 1);
      Exchange(a, form);
      EXPECT_EQ(CountWrong(a, box, sizeY, sizeX, 1, first), 0)
          << "default again, " << FormName(form) << ": " << first;
    }
    // New layout (new buffer): the neighbours must be rebuilt before exchanging.
    const int newY = 3 * shape.first + 2, newX = 2 * shape.second + 3;
    a.SimpleInit2DCyclic(newY, true, newX, false);  // same cyclic flags: existence stays
    a.RegenerateSendRecv();
    for (Form form : kForms) {
      std::string first;
      Fill(a, 2);
      Exchange(a, form);
      EXPECT_EQ(CountWrong(a, box, newY, newX, 2, first), 0)
          << "re-initialised, " << FormName(form) << ": " << first;
    }
  }
}

// Modes 1 and 2 where the process is its own neighbour (a cyclic dimension of one
// process) or the two end blocks of an odd cyclic dimension share a parity, with
// messages far beyond any eager limit: no deadlock, correct ghosts.
TEST(Exchange, WalkingModesCompleteWithSelfAndOddWrapNeighbours) {
  SimpleStencil_2D box(2, 2, 2, 2);
  const int np = dvtest::WorldSize();
  for (const auto& shape : Shapes()) {
    Topology_2D topo(shape.first, shape.second, true);
    if (!topo.IAmUsed()) continue;
    // About 40000 elements per block edge in one dimension, a few layers in the other.
    const bool longX = shape.first >= shape.second;
    const int sizeY = longX ? 3 * shape.first : 20000 * shape.first;
    const int sizeX = longX ? 20000 * shape.second : 3 * shape.second;
    ProbeArray a(box, sizeY, true, sizeX, true, topo);
    for (Form form : {Form::Mode1, Form::Mode2, Form::Mode0}) {
      std::string first;
      Fill(a, 3);
      Exchange(a, form);
      EXPECT_EQ(CountWrong(a, box, sizeY, sizeX, 3, first), 0)
          << "grid " << shape.first << "x" << shape.second << " of " << np << ", "
          << FormName(form) << ": " << first;
    }
  }
}

// Mode values other than 0, 1 and 2 exchange nothing; ExData_Finish without ExData_Init
// waits for nothing.
TEST(Exchange, OtherModesAndLoneFinishLeaveGhostsUnchanged) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Topology_2D topo(dvtest::WorldSize(), 1, true);
  ProbeArray a(cross, 3 * dvtest::WorldSize(), true, 7, true, topo);
  for (int mode : {3, -1}) {
    Fill(a, 0);
    std::vector<double> before(a.m_Data, a.m_Data + a.RealCount());
    a.DataExType() = mode;
    a.ExchangeData();
    EXPECT_EQ(std::vector<double>(a.m_Data, a.m_Data + a.RealCount()), before) << mode;
  }
  a.ExData_Finish();
  EXPECT_EQ(a.m_Data[0], Sentinel(0));
  MPI_Barrier(MPI_COMM_WORLD);
}

// A split-phase exchange in progress refuses regeneration (sending is reported first,
// as every receiving neighbour also sends under the cross stencil); after the finish the
// regeneration succeeds. Installing a temporary stencil meanwhile fails the same way,
// after the local array has taken the stencil.
TEST(Exchange, RegenerationIsRefusedWhileASplitExchangeIsInProgress) {
  CrossStencil_2D cross(1, 1, 1, 1);
  CrossStencil_2D small(1, 0, 1, 0);
  Topology_2D topo(dvtest::WorldSize(), 1, true);
  ProbeArray a(cross, 2 * dvtest::WorldSize(), true, 6, true, topo);
  Fill(a, 0);
  a.ExData_Init();
  std::string out = dvtest::CaptureCout([&] {
    try {
      a.RegenerateSendRecv();
      ADD_FAILURE() << "regeneration during a split exchange was accepted";
    } catch (const DV_ParException& e) {
      EXPECT_STREQ(e.Message(), "Will not regenerate send/recv info while sending in progress !!!");
    }
    try {
      a.SetTemporaryStencil(small);
      ADD_FAILURE() << "temporary stencil during a split exchange was accepted";
    } catch (const DV_ParException& e) {
      EXPECT_STREQ(e.Message(), "Will not regenerate send/recv info while sending in progress !!!");
    }
  });
  EXPECT_NE(out.find("*** DV err: Will not regenerate send/recv info while sending in progress !!! {"),
            std::string::npos);
  EXPECT_TRUE(a.TemporaryStencilNow());
  a.ExData_Finish();
  std::string first;
  EXPECT_EQ(CountWrong(a, cross, 2 * dvtest::WorldSize(), 6, 0, first), 0) << first;
  a.ResetStencilToDefault();  // regenerates: allowed now
  Fill(a, 1);
  a.ExchangeData();
  EXPECT_EQ(CountWrong(a, cross, 2 * dvtest::WorldSize(), 6, 1, first), 0) << first;
}

// For the program's 100 x 200 array on 2 x 2 processes: the process at (0, 0) gets line
// 50 from (1, 0) and column 100 from (0, 1); the diagonal corner stays untouched.
TEST(Exchange, ProgramArrayOnTwoByTwoFillsFaceGhosts) {
  DV_REQUIRE_MIN_NP(4);
  CrossStencil_2D cross(1, 1, 1, 1);
  Topology_2D topo(2, 2, true);
  if (!topo.IAmUsed()) return;
  ProbeArray a(cross, 100, false, 200, false, topo);
  Fill(a, 0);
  a.ExchangeData();
  if (topo.DimRank(0) == 0 && topo.DimRank(1) == 0) {
    for (int x = 0; x <= 99; ++x) EXPECT_EQ(a(50, x), OwnerValue(50, x, 0));
    for (int y = 0; y <= 49; ++y) EXPECT_EQ(a(y, 100), OwnerValue(y, 100, 0));
    EXPECT_LT(a(50, 100), 0.0);
  }
}
