// Ghost-layer exchange of distributed arrays: after every exchange form, each ghost the
// current stencil reaches holds its owner's value and every other element is unchanged.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DV_CommonArray_2D.h"
#include "DV_ParallelArray_2D.h"
#include "DV_Stencils.h"
#include "DV_Topology.h"
#include "dv_ghost_check.h"
#include "dv_test.h"

using namespace Dorvak;
using dvtest::ExchangeForm;
using dvtest::ExchangeFormName;
using dvtest::ExchangeIn;
using dvtest::kExchangeForms;

namespace {

// Process-grid shapes worth trying on the current world size: both one-dimensional
// grids, the two-dimensional factorisations, and a grid that leaves a process out.
std::vector<std::pair<int, int>> ExchangeShapes() {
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

}  // namespace

// The decisive property, over grid shapes, cyclic flags, stencils and exchange forms,
// with uneven block sizes (every block at least two layers for the reach-2 stencils).
// Each array is exchanged twice with new values in between: the persistent requests are
// reused.
TEST(Exchange, GhostsMatchOwnersAfterEveryMode) {
  std::vector<StencilCase> stencils = Stencils();
  for (const auto& shape : ExchangeShapes()) {
    Topology_2D topo(shape.first, shape.second, true);
    if (!topo.IAmUsed()) continue;  // outside the grid: no part in its operations
    const int sizeY = 2 * shape.first + 3;
    const int sizeX = 2 * shape.second + 5;
    const int size[2] = {sizeY, sizeX};
    for (int cyc = 0; cyc < 4; ++cyc) {
      const bool cyclicY = (cyc & 1) != 0, cyclicX = (cyc & 2) != 0;
      for (const StencilCase& sc : stencils) {
        for (ExchangeForm form : kExchangeForms) {
          ParArray_2D<double> a(*sc.stencil, sizeY, cyclicY, sizeX, cyclicX, topo);
          for (int g = 0; g < 2; ++g) {
            dvtest::FillOwnersAndSentinels<2>(a, g);
            ExchangeIn(a, form);
            std::string first;
            const int wrong = dvtest::CountWrongGhosts<2>(a, *sc.stencil, size, g, first);
            EXPECT_EQ(wrong, 0) << "grid " << shape.first << "x" << shape.second
                                << " cyclic " << cyclicY << cyclicX << " " << sc.name
                                << " " << ExchangeFormName(form) << " generation " << g << ": "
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
  for (const auto& shape : ExchangeShapes()) {
    Topology_2D topo(shape.first, shape.second, true);
    if (!topo.IAmUsed()) continue;
    const int sizeY = 2 * shape.first + 1, sizeX = 3 * shape.second + 2;
    const int size[2] = {sizeY, sizeX};
    ParArray_2D<double> a(box, sizeY, true, sizeX, false, topo);
    for (ExchangeForm form : kExchangeForms) {
      std::string first;
      a.SetTemporaryStencil(cross);
      dvtest::FillOwnersAndSentinels<2>(a, 0);
      ExchangeIn(a, form);
      EXPECT_EQ(dvtest::CountWrongGhosts<2>(a, cross, size, 0, first), 0)
          << "temporary, " << ExchangeFormName(form) << ": " << first;
      a.ResetStencilToDefault();
      dvtest::FillOwnersAndSentinels<2>(a, 1);
      ExchangeIn(a, form);
      EXPECT_EQ(dvtest::CountWrongGhosts<2>(a, box, size, 1, first), 0)
          << "default again, " << ExchangeFormName(form) << ": " << first;
    }
    // New layout (new buffer): the neighbours must be rebuilt before exchanging.
    const int newY = 3 * shape.first + 2, newX = 2 * shape.second + 3;
    const int newSize[2] = {newY, newX};
    a.SimpleInit2DCyclic(newY, true, newX, false);  // same cyclic flags: existence stays
    a.RegenerateSendRecv();
    for (ExchangeForm form : kExchangeForms) {
      std::string first;
      dvtest::FillOwnersAndSentinels<2>(a, 2);
      ExchangeIn(a, form);
      EXPECT_EQ(dvtest::CountWrongGhosts<2>(a, box, newSize, 2, first), 0)
          << "re-initialised, " << ExchangeFormName(form) << ": " << first;
    }
  }
}

// Modes 1 and 2 where the process is its own neighbour (a cyclic dimension of one
// process) or the two end blocks of an odd cyclic dimension share a parity, with
// messages far beyond any eager limit: no deadlock, correct ghosts.
TEST(Exchange, WalkingModesCompleteWithSelfAndOddWrapNeighbours) {
  SimpleStencil_2D box(2, 2, 2, 2);
  const int np = dvtest::WorldSize();
  for (const auto& shape : ExchangeShapes()) {
    Topology_2D topo(shape.first, shape.second, true);
    if (!topo.IAmUsed()) continue;
    // About 40000 elements per block edge in one dimension, a few layers in the other.
    const bool longX = shape.first >= shape.second;
    const int sizeY = longX ? 3 * shape.first : 20000 * shape.first;
    const int sizeX = longX ? 20000 * shape.second : 3 * shape.second;
    const int size[2] = {sizeY, sizeX};
    ParArray_2D<double> a(box, sizeY, true, sizeX, true, topo);
    for (ExchangeForm form : {ExchangeForm::Mode1, ExchangeForm::Mode2, ExchangeForm::Mode0}) {
      std::string first;
      dvtest::FillOwnersAndSentinels<2>(a, 3);
      ExchangeIn(a, form);
      EXPECT_EQ(dvtest::CountWrongGhosts<2>(a, box, size, 3, first), 0)
          << "grid " << shape.first << "x" << shape.second << " of " << np << ", "
          << ExchangeFormName(form) << ": " << first;
    }
  }
}

// Mode values other than 0, 1 and 2 exchange nothing; ExData_Finish without ExData_Init
// waits for nothing.
TEST(Exchange, OtherModesAndLoneFinishLeaveGhostsUnchanged) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Topology_2D topo(dvtest::WorldSize(), 1, true);
  ParArray_2D<double> a(cross, 3 * dvtest::WorldSize(), true, 7, true, topo);
  for (int mode : {3, -1}) {
    dvtest::FillOwnersAndSentinels<2>(a, 0);
    std::vector<double> before(a.m_Data, a.m_Data + a.RealCount());
    a.DataExType() = mode;
    a.ExchangeData();
    EXPECT_EQ(std::vector<double>(a.m_Data, a.m_Data + a.RealCount()), before) << mode;
  }
  a.ExData_Finish();
  EXPECT_EQ(a.m_Data[0], dvtest::Sentinel(0));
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
  const int size[2] = {2 * dvtest::WorldSize(), 6};
  ParArray_2D<double> a(cross, size[0], true, size[1], true, topo);
  dvtest::FillOwnersAndSentinels<2>(a, 0);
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
  EXPECT_EQ(dvtest::CountWrongGhosts<2>(a, cross, size, 0, first), 0) << first;
  a.ResetStencilToDefault();  // regenerates: allowed now
  dvtest::FillOwnersAndSentinels<2>(a, 1);
  a.ExchangeData();
  EXPECT_EQ(dvtest::CountWrongGhosts<2>(a, cross, size, 1, first), 0) << first;
}

// For the program's 100 x 200 array on 2 x 2 processes: the process at (0, 0) gets line
// 50 from (1, 0) and column 100 from (0, 1); the diagonal corner stays untouched.
TEST(Exchange, ProgramArrayOnTwoByTwoFillsFaceGhosts) {
  DV_REQUIRE_MIN_NP(4);
  CrossStencil_2D cross(1, 1, 1, 1);
  Topology_2D topo(2, 2, true);
  if (!topo.IAmUsed()) return;
  ParArray_2D<double> a(cross, 100, false, 200, false, topo);
  dvtest::FillOwnersAndSentinels<2>(a, 0);
  a.ExchangeData();
  if (topo.DimRank(0) == 0 && topo.DimRank(1) == 0) {
    for (int x = 0; x <= 99; ++x) {
      const int pos[2] = {50, x};
      EXPECT_EQ(a(50, x), dvtest::OwnerValue<2>(pos, 0));
    }
    for (int y = 0; y <= 49; ++y) {
      const int pos[2] = {y, 100};
      EXPECT_EQ(a(y, 100), dvtest::OwnerValue<2>(pos, 0));
    }
    EXPECT_LT(a(50, 100), 0.0);
  }
}
