// Ghost-layer exchange of three-dimensional distributed arrays: over process-grid shapes,
// cyclic flags, the 7-point cross and 27-point box stencils of reach 1 and 2, a point set
// and every exchange form, each ghost the stencil reaches (faces, edges, corners) holds
// its owner's value and every other element is unchanged.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "DV_CommonArray_3D.h"
#include "DV_ParallelArray_3D.h"
#include "DV_ParallelVector_3D.h"
#include "DV_Topology.h"
#include "dv_ghost_check.h"
#include "dv_test.h"

using namespace Dorvak;
using dvtest::ExchangeForm;

namespace {

// Process-grid shapes worth trying on the current world size: the three one-dimensional
// grids, each factorisation into three factors of which at least two exceed 1 in its
// three rotations (so every dimension gets every extent; 2 x 2 x 2 at 8 processes), and
// a grid that leaves a process out.
std::vector<std::array<int, 3>> Shapes3D() {
  const int np = dvtest::WorldSize();
  std::vector<std::array<int, 3>> shapes = {{np, 1, 1}, {1, np, 1}, {1, 1, np}};
  for (int a = 1; a * a * a <= np; ++a)
    for (int b = a; a * b * b <= np; ++b) {
      if (np % (a * b) != 0) continue;
      const int c = np / (a * b);
      if ((a > 1) + (b > 1) + (c > 1) < 2) continue;
      const std::array<int, 3> rotations[3] = {{a, b, c}, {c, a, b}, {b, c, a}};
      for (int r = 0; r < 3; ++r)
        if (r == 0 || rotations[r] != rotations[0]) shapes.push_back(rotations[r]);
    }
  if (np >= 2) shapes.push_back({np - 1, 1, 1});
  return shapes;
}

struct StencilCase3D {
  const char* name;
  std::unique_ptr<CommonStencil<3>> stencil;
};

std::vector<StencilCase3D> Stencils3D() {
  std::vector<StencilCase3D> s;
  s.push_back({"cross1", std::make_unique<CrossStencil_3D>(1, 1, 1, 1, 1, 1)});
  s.push_back({"cross2", std::make_unique<CrossStencil_3D>(2, 2, 2, 2, 2, 2)});
  s.push_back({"box1", std::make_unique<SimpleStencil_3D>(1, 1, 1, 1, 1, 1)});
  s.push_back({"box2", std::make_unique<SimpleStencil_3D>(2, 2, 2, 2, 2, 2)});
  // Asymmetric reaches and single corners and edges.
  auto points = std::make_unique<UniversalStencil_3D>();
  points->AddPoint(1, 1, 1);
  points->AddPoint(-2, 0, 0);
  points->AddPoint(0, 1, -1);
  points->AddPoint(0, 0, 2);
  s.push_back({"points", std::move(points)});
  return s;
}

using ProbeArray3D = dvtest::NeighbourProbe<ParArray_3D<double>>;

std::string Where(const std::array<int, 3>& shape, int cyc, const char* stencil,
                  ExchangeForm form, int g) {
  return "grid " + std::to_string(shape[0]) + "x" + std::to_string(shape[1]) + "x" +
         std::to_string(shape[2]) + " cyclic " + std::to_string(cyc & 1) +
         std::to_string((cyc >> 1) & 1) + std::to_string((cyc >> 2) & 1) + " " + stencil +
         " " + dvtest::ExchangeFormName(form) + " generation " + std::to_string(g);
}

}  // namespace

// The decisive property, with uneven blocks of at least two layers. Each array is
// exchanged twice with new values in between: the persistent requests are reused.
TEST(Exchange3D, GhostsMatchOwnersAfterEveryMode) {
  std::vector<StencilCase3D> stencils = Stencils3D();
  for (const auto& shape : Shapes3D()) {
    Topology_3D topo(shape[0], shape[1], shape[2], true);
    if (!topo.IAmUsed()) continue;  // outside the grid: no part in its operations
    const int size[3] = {2 * shape[0] + 1, 2 * shape[1] + 3, 2 * shape[2] + 2};
    for (int cyc = 0; cyc < 8; ++cyc) {
      const bool cz = (cyc & 1) != 0, cy = (cyc & 2) != 0, cx = (cyc & 4) != 0;
      for (const StencilCase3D& sc : stencils) {
        for (ExchangeForm form : dvtest::kExchangeForms) {
          ParArray_3D<double> a(*sc.stencil, size[0], cz, size[1], cy, size[2], cx, topo);
          for (int g = 0; g < 2; ++g) {
            dvtest::FillOwnersAndSentinels<3>(a, g);
            dvtest::ExchangeIn(a, form);
            std::string first;
            const int wrong = dvtest::CountWrongGhosts<3>(a, *sc.stencil, size, g, first);
            EXPECT_EQ(wrong, 0) << Where(shape, cyc, sc.name, form, g) << ": " << first;
          }
        }
      }
    }
  }
}

// The vector, its copy and a temporary stencil exchange by the same contract; a copy has
// its own channel, and a re-initialised array exchanges correctly after
// RegenerateSendRecv.
TEST(Exchange3D, CopiesTemporaryStencilAndRegenerationFollowTheContract) {
  SimpleStencil_3D box(2, 2, 2, 2, 2, 2);
  CrossStencil_3D cross(1, 1, 1, 1, 1, 1);
  Topology_3D topo(0, 0, 0, true);  // the automatic factorisation
  if (!topo.IAmUsed()) return;
  const int size[3] = {2 * topo.DimSize(0) + 2, 2 * topo.DimSize(1) + 1,
                       3 * topo.DimSize(2) + 1};
  ParVector_3D<double> v(box, size[0], true, size[1], false, size[2], true, topo);
  ParVector_3D<double> w(v);
  EXPECT_NE(v.Channel(), w.Channel());
  for (ExchangeForm form : dvtest::kExchangeForms) {
    std::string first;
    dvtest::FillOwnersAndSentinels<3>(w, 0);
    dvtest::ExchangeIn(w, form);
    EXPECT_EQ(dvtest::CountWrongGhosts<3>(w, box, size, 0, first), 0)
        << "copy, " << dvtest::ExchangeFormName(form) << ": " << first;
    v.SetTemporaryStencil(cross);
    dvtest::FillOwnersAndSentinels<3>(v, 1);
    dvtest::ExchangeIn(v, form);
    EXPECT_EQ(dvtest::CountWrongGhosts<3>(v, cross, size, 1, first), 0)
        << "temporary, " << dvtest::ExchangeFormName(form) << ": " << first;
    v.ResetStencilToDefault();
    dvtest::FillOwnersAndSentinels<3>(v, 2);
    dvtest::ExchangeIn(v, form);
    EXPECT_EQ(dvtest::CountWrongGhosts<3>(v, box, size, 2, first), 0)
        << "default again, " << dvtest::ExchangeFormName(form) << ": " << first;
  }
  const int newSize[3] = {3 * topo.DimSize(0) + 1, 2 * topo.DimSize(1) + 2,
                          2 * topo.DimSize(2) + 3};
  v.SimpleInit3DCyclic(newSize[0], true, newSize[1], false, newSize[2], true);
  v.RegenerateSendRecv();
  for (ExchangeForm form : dvtest::kExchangeForms) {
    std::string first;
    dvtest::FillOwnersAndSentinels<3>(v, 3);
    dvtest::ExchangeIn(v, form);
    EXPECT_EQ(dvtest::CountWrongGhosts<3>(v, box, newSize, 3, first), 0)
        << "re-initialised, " << dvtest::ExchangeFormName(form) << ": " << first;
  }
}

// The 26 neighbour records on a 2 x 2 x 2 grid without cyclic dimensions: each process
// has exactly 7 (3 faces, 3 edges, 1 corner), the partners agree on the record index,
// and the tags pair up. Under the cross stencil only the 3 faces hold requests.
TEST(Exchange3D, TwoByTwoByTwoHasSevenNeighboursThatPairUp) {
  DV_REQUIRE_NP(8);
  SimpleStencil_3D box(1, 1, 1, 1, 1, 1);
  Topology_3D topo(2, 2, 2, true);
  ProbeArray3D a(box, 6, false, 5, false, 4, false, topo);
  int exists = 0;
  for (int i = 0; i < ProbeArray3D::NeighbourCount; ++i) {
    const auto& nb = a.Nb(i);
    if (!nb.m_Exists) continue;
    ++exists;
    // The partner's index is the same: it sends with the tag this process receives.
    int partnerSendTag = 0;
    MPI_Request reqs[2];
    MPI_Isend(&nb.m_SendTag, 1, MPI_INT, nb.m_Rank, 77, topo.MPI_MyComm(), &reqs[0]);
    MPI_Irecv(&partnerSendTag, 1, MPI_INT, nb.m_Rank, 77, topo.MPI_MyComm(), &reqs[1]);
    MPI_Waitall(2, reqs, MPI_STATUSES_IGNORE);
    EXPECT_EQ(partnerSendTag, nb.m_RecvTag) << "record " << i;
  }
  EXPECT_EQ(exists, 7);

  CrossStencil_3D cross(1, 1, 1, 1, 1, 1);
  ProbeArray3D c(cross, 6, false, 5, false, 4, false, topo);
  int sending = 0, receiving = 0;
  for (int i = 0; i < ProbeArray3D::NeighbourCount; ++i) {
    sending += c.Nb(i).m_SendRequest != MPI_REQUEST_NULL;
    receiving += c.Nb(i).m_RecvRequest != MPI_REQUEST_NULL;
  }
  EXPECT_EQ(sending, 3);
  EXPECT_EQ(receiving, 3);
}

// Local copies (the transfers between a process and itself across a cyclic dimension
// with one process) against the persistent requests they replace: over grid shapes, two
// stencils and every exchange form, both fill the same elements bit for bit, and the
// requests' result keeps the ghost contract. The box stencil copies faces, edges and
// one-element corners; the thin one (no reach along X, two layers along Z) gives boxes of
// whole rows, whose datatype merges rows into one run. Switching is refused while a
// split-phase exchange is in progress.
TEST(Exchange3D, LocalCopiesFillWhatTheRequestsFill) {
  std::vector<StencilCase3D> stencils;
  stencils.push_back({"box1", std::make_unique<SimpleStencil_3D>(1, 1, 1, 1, 1, 1)});
  stencils.push_back({"thin", std::make_unique<CrossStencil_3D>(0, 1, 2, 0, 1, 2)});
  for (const auto& shape : Shapes3D()) {
    Topology_3D topo(shape[0], shape[1], shape[2], true);
    if (!topo.IAmUsed()) continue;
    const int size[3] = {2 * shape[0] + 3, 2 * shape[1] + 2, 2 * shape[2] + 1};
    const int cyc = 7;  // every dimension cyclic: a self-partner in each one-process one
    for (const StencilCase3D& sc : stencils) {
      for (ExchangeForm form : dvtest::kExchangeForms) {
        ParArray_3D<double> viaCopies(*sc.stencil, size[0], true, size[1], true, size[2], true,
                                      topo);
        ParArray_3D<double> viaRequests(viaCopies);
        viaRequests.SetLocalCopies(false);
        EXPECT_TRUE(viaCopies.LocalCopies());
        dvtest::FillOwnersAndSentinels<3>(viaCopies, 1);
        dvtest::FillOwnersAndSentinels<3>(viaRequests, 1);
        dvtest::ExchangeIn(viaCopies, form);
        dvtest::ExchangeIn(viaRequests, form);
        int differ = 0;
        for (int n = 0; n < viaCopies.RealCount(); ++n)
          if (!dvtest::SameBits(viaCopies.m_Data[n], viaRequests.m_Data[n])) ++differ;
        EXPECT_EQ(differ, 0) << Where(shape, cyc, sc.name, form, 1);
        std::string first;
        EXPECT_EQ(dvtest::CountWrongGhosts<3>(viaRequests, *sc.stencil, size, 1, first), 0)
            << Where(shape, cyc, sc.name, form, 1) << ": " << first;
      }
    }
    ParArray_3D<double> a(*stencils[0].stencil, size[0], true, size[1], true, size[2], true,
                          topo);
    a.ExData_Init();
    EXPECT_EQ(dvtest::ThrownMessage<DV_ParException>([&] { a.SetLocalCopies(false); }),
              "Will not switch local copies while an exchange is in progress !!!");
    a.ExData_Finish();
    EXPECT_TRUE(a.LocalCopies());
  }
}
