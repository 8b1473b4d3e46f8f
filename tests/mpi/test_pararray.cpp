// Distributed arrays: block layout, channels, neighbour geometry and tags, Identify
// lines, safe box, layout errors, copies, assignment, temporary stencils and dumps.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "DV_CommonArray_2D.h"
#include "DV_ParallelArray_2D.h"
#include "DV_Stencils.h"
#include "DV_Topology.h"
#include "dv_array_probe.h"
#include "dv_test.h"

using namespace Dorvak;

namespace {

using ProbeArray = dvtest::NeighbourProbe<ParArray_2D<double>>;

std::string IdentifyLine(const ProbeArray& a, int i) {
  std::ostringstream os;
  a.Nb(i).Identify(os);
  return os.str();
}

// Grid rank of the process at coordinates (c0, c1).
int RankAt(const CustomTopology& t, int c0, int c1) {
  int c[2] = {c0, c1};
  return t.RankOf(c);
}

}  // namespace

TEST(ParArray, ProgramArrayOnTwoByTwoHasDescribedBlocksAndIdentifyLines) {
  DV_REQUIRE_MIN_NP(4);
  CrossStencil_2D cross(1, 1, 1, 1);
  Topology_2D topo(2, 2, true);
  if (!topo.IAmUsed()) return;
  ProbeArray a(cross, 100, false, 200, false, topo);
  const int c0 = topo.DimRank(0), c1 = topo.DimRank(1);
  EXPECT_EQ(a.m_StartLocal[0], 50 * c0);
  EXPECT_EQ(a.m_FinishLocal[0], 50 * c0 + 49);
  EXPECT_EQ(a.m_StartLocal[1], 100 * c1);
  EXPECT_EQ(a.m_FinishLocal[1], 100 * c1 + 99);

  if (c0 == 0 && c1 == 0) {
    const int r10 = RankAt(topo, 1, 0), r01 = RankAt(topo, 0, 1), r11 = RankAt(topo, 1, 1);
    EXPECT_EQ(a.m_StartReal[0], 0);
    EXPECT_EQ(a.m_SizeReal[0], 51);
    EXPECT_EQ(a.m_SizeReal[1], 101);
    const std::vector<std::string> lines = {
        "Neighbour 0 [-1,-1]\n",
        "Neighbour 1 [-1,0]\n",
        "Neighbour 2 [-1,1]\n",
        "Neighbour 3 [0,-1]\n",
        "Neighbour 4 [0,0]\n",
        "Neighbour 5 [0,1] Rank=" + std::to_string(r01) +
            " S-Min=[0,99] S-Max=[49,99] R-Min=[0,100] R-Max=[49,100]\n",
        "Neighbour 6 [1,-1]\n",
        "Neighbour 7 [1,0] Rank=" + std::to_string(r10) +
            " S-Min=[49,0] S-Max=[49,99] R-Min=[50,0] R-Max=[50,99]\n",
        "Neighbour 8 [1,1] Rank=" + std::to_string(r11) + " NO_SENDING NO_RECEIVING\n",
    };
    for (int i = 0; i < 9; ++i) EXPECT_EQ(IdentifyLine(a, i), lines[i]);
    // Tags with channel K: to (Next, Same) K + 5, from it K + 3; to (Same, Next) K + 7,
    // from it K + 1.
    const int k = a.Channel();
    EXPECT_EQ(a.Nb(7).m_SendTag, k + 5);
    EXPECT_EQ(a.Nb(7).m_RecvTag, k + 3);
    EXPECT_EQ(a.Nb(5).m_SendTag, k + 7);
    EXPECT_EQ(a.Nb(5).m_RecvTag, k + 1);
    // Safe box: no neighbour before, neighbours after in both dimensions.
    EXPECT_EQ(a.SafeMin(0), 0);
    EXPECT_EQ(a.SafeMax(0), 47);
    EXPECT_EQ(a.SafeMin(1), 0);
    EXPECT_EQ(a.SafeMax(1), 97);
  }
  if (c0 == 1 && c1 == 1) {
    // Mirrored walk: index 0 is (Next, Next), which does not exist; index 8 is
    // (Prev, Prev), the process at (0, 0), which also calls it 8.
    EXPECT_EQ(IdentifyLine(a, 0), "Neighbour 0 [1,1]\n");
    EXPECT_EQ(IdentifyLine(a, 8), "Neighbour 8 [-1,-1] Rank=" +
                                      std::to_string(RankAt(topo, 0, 0)) +
                                      " NO_SENDING NO_RECEIVING\n");
    EXPECT_EQ(IdentifyLine(a, 7), "Neighbour 7 [-1,0] Rank=" +
                                      std::to_string(RankAt(topo, 0, 1)) +
                                      " S-Min=[50,100] S-Max=[50,199] R-Min=[49,100] R-Max=[49,199]\n");
    EXPECT_EQ(a.Nb(7).m_SendTag, a.Channel() + 3);
    EXPECT_EQ(a.Nb(7).m_RecvTag, a.Channel() + 5);
  }
}

// Partners agree: the index under which a process knows its neighbour is the index under
// which the neighbour knows it, and its send tag is the neighbour's receive tag. Checked
// by a gather over the grid for every shape, including cyclic wrap with two processes.
TEST(ParArray, PartnersShareIndexAndMatchingTags) {
  const int np = dvtest::WorldSize();
  CrossStencil_2D cross(1, 1, 1, 1);
  std::vector<std::pair<int, int>> shapes = {{np, 1}, {1, np}};
  if (np == 4) shapes.push_back({2, 2});
  if (np == 6) shapes.push_back({2, 3});
  for (const auto& shape : shapes) {
    Topology_2D topo(shape.first, shape.second, true);
    const bool evenWrap = shape.first % 2 == 0 && shape.second % 2 == 0;
    ProbeArray a(cross, 4 * shape.first, evenWrap, 4 * shape.second, evenWrap, topo);
    // Per neighbour index: rank, send tag, receive tag (-1 when absent).
    std::vector<int> mine(27, -1);
    for (int i = 0; i < 9; ++i) {
      if (!a.Nb(i).m_Exists) continue;
      mine[3 * i] = a.Nb(i).m_Rank;
      mine[3 * i + 1] = a.Nb(i).m_SendTag;
      mine[3 * i + 2] = a.Nb(i).m_RecvTag;
    }
    std::vector<int> all(27 * topo.MPI_MySize());
    MPI_Allgather(mine.data(), 27, MPI_INT, all.data(), 27, MPI_INT, topo.MPI_MyComm());
    const int me = topo.MPI_MyRank();
    for (int i = 0; i < 9; ++i) {
      if (!a.Nb(i).m_Exists) continue;
      const int* other = &all[27 * a.Nb(i).m_Rank + 3 * i];
      // With two processes along a cyclic dimension both sides may be the same process.
      EXPECT_EQ(other[0], me) << "index " << i;
      EXPECT_EQ(other[2], mine[3 * i + 1]) << "index " << i;
      EXPECT_EQ(other[1], mine[3 * i + 2]) << "index " << i;
    }
  }
}

TEST(ParArray, ChannelsAreDrawnNineApartAndCopiesGetTheirOwn) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Topology_2D topo(dvtest::WorldSize(), 1, true);
  EXPECT_EQ(topo.NextChannel(), 1000);
  ProbeArray a(cross, 3 * dvtest::WorldSize(), false, 5, false, topo);
  ProbeArray b(cross, 3 * dvtest::WorldSize(), false, 5, false, topo);
  EXPECT_EQ(a.Channel(), 1009);
  EXPECT_EQ(b.Channel(), 1018);
  a.DataExType() = 2;
  ProbeArray c(a);
  EXPECT_EQ(c.Channel(), 1027);
  EXPECT_EQ(c.DataExType(), 0);
  EXPECT_EQ(topo.NextChannel(), 1027);
}

// Uneven sizes, 10 over 4 blocks: 0..2, 3..5, 6..7, 8..9. A cyclic dimension of 10 with
// reach 1 is widened to -1..10.
TEST(ParArray, BlocksFollowThePartitionAndCyclicRangesAreWidened) {
  DV_REQUIRE_MIN_NP(4);
  CrossStencil_2D cross(1, 1, 1, 1);
  Topology_2D topo(4, 1, true);
  if (!topo.IAmUsed()) return;
  ProbeArray a(cross, 10, true, 6, false, topo);
  const int starts[] = {0, 3, 6, 8}, finishes[] = {2, 5, 7, 9};
  const int c = topo.DimRank(0);
  EXPECT_EQ(a.m_StartLocal[0], starts[c]);
  EXPECT_EQ(a.m_FinishLocal[0], finishes[c]);
  EXPECT_EQ(a.StartGlobal(0), -1);
  EXPECT_EQ(a.FinishGlobal(0), 10);
  EXPECT_EQ(a.m_StartReal[0], starts[c] - 1);
  EXPECT_EQ(a.m_StartReal[0] + a.m_SizeReal[0] - 1, finishes[c] + 1);
  EXPECT_EQ(a.StartGlobal(1), 0);
  EXPECT_EQ(a.m_SizeReal[1], 6);
  // Cyclic in dimension 0: both Prev and Next exist on every block, so the safe box is
  // two layers in from each end (empty for blocks of two).
  EXPECT_EQ(a.SafeMin(0), starts[c] + 2);
  EXPECT_EQ(a.SafeMax(0), finishes[c] - 2);
  EXPECT_EQ(a.SafeMin(1), 0);
  EXPECT_EQ(a.SafeMax(1), 5);
}

TEST(ParArray, ProcessOutsideTheGridHasAnEmptyPartAndNoNeighbours) {
  DV_REQUIRE_MIN_NP(2);
  CrossStencil_2D cross(1, 1, 1, 1);
  Topology_2D topo(dvtest::WorldSize() - 1, 1, true);
  ProbeArray a(cross, 20, false, 8, true, topo);
  if (topo.IAmUsed()) return;
  for (int d = 0; d < 2; ++d) {
    EXPECT_EQ(a.m_StartLocal[d], 0);
    EXPECT_EQ(a.m_FinishLocal[d], -1);
    EXPECT_EQ(a.SafeMin(d), 0);
    EXPECT_EQ(a.SafeMax(d), -1);
  }
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(a.Nb(i).m_Exists) << i;
  a.ExchangeData();  // nothing to do, nothing to wait for
}

TEST(ParArray, SingleProcessWithoutNeighboursKeepsTheWholeSafeBox) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Topology_2D topo(1, 1, true);
  if (!topo.IAmUsed()) return;
  ProbeArray a(cross, 7, false, 9, false, topo);
  EXPECT_EQ(a.SafeMin(0), 0);
  EXPECT_EQ(a.SafeMax(0), 6);
  EXPECT_EQ(a.SafeMin(1), 0);
  EXPECT_EQ(a.SafeMax(1), 8);
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(a.Nb(i).m_Exists) << i;
  // Cyclic in X with one process: the process is its own neighbour on both sides.
  ProbeArray c(cross, 7, false, 9, true, topo);
  EXPECT_TRUE(c.Nb(3).m_Exists);
  EXPECT_TRUE(c.Nb(5).m_Exists);
  EXPECT_EQ(c.Nb(3).m_Rank, topo.MPI_MyRank());
  EXPECT_EQ(IdentifyLine(c, 5), "Neighbour 5 [0,1] Rank=" + std::to_string(topo.MPI_MyRank()) +
                                    " S-Min=[0,8] S-Max=[6,8] R-Min=[0,9] R-Max=[6,9]\n");
  EXPECT_EQ(IdentifyLine(c, 3), "Neighbour 3 [0,-1] Rank=" + std::to_string(topo.MPI_MyRank()) +
                                    " S-Min=[0,0] S-Max=[6,0] R-Min=[0,-1] R-Max=[6,-1]\n");
}

// A block thinner than the reach towards a neighbour cannot supply it.
TEST(ParArray, TooThinBlocksAreRefusedWithTheSideThatFails) {
  DV_REQUIRE_MIN_NP(2);
  CrossStencil_2D reach2(1, 2, 1, 2);
  const int np = dvtest::WorldSize();
  Topology_2D topo(np, 1, true);
  const int c = topo.DimRank(0);
  std::string message;
  std::string out = dvtest::CaptureCout([&] {
    try {
      ProbeArray a(reach2, np, false, 6, false, topo);  // one row per block
      ADD_FAILURE() << "a one-row block was accepted for reach 2";
    } catch (const DV_ParException& e) {
      message = e.Message();
    }
  });
  if (c == 0) {
    EXPECT_EQ(message, "DefineSendBounds: Next -- a local part is too small !");
  }
  if (c == np - 1) {
    EXPECT_EQ(message, "DefineSendBounds: Prev -- a local part is too small !");
  }
  EXPECT_NE(out.find("*** DV err: " + message + " {"), std::string::npos) << out;
}

TEST(ParArray, UnknownPositionValueIsRefused) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Topology_2D topo(dvtest::WorldSize(), 1, true);
  ProbeArray a(cross, 2 * dvtest::WorldSize(), false, 4, false, topo);
  // -2 lies in the enumeration's value range (-2..1) without being a named position.
  const NeighbourPos bad[2] = {static_cast<NeighbourPos>(-2), Same};
  std::string out = dvtest::CaptureCout([&] {
    try {
      a.Nb(0).NeighbourExists(bad);
      ADD_FAILURE() << "position -2 accepted";
    } catch (const DV_ParException& e) {
      EXPECT_STREQ(e.Message(), "NeighbourExists - unknown neighbour position specifier");
    }
  });
  EXPECT_NE(out.find("NeighbourExists - unknown neighbour position specifier {"),
            std::string::npos);
}

TEST(ParArray, PhysicalComparisonLooksAtTopologyAndLayout) {
  CrossStencil_2D cross(1, 1, 1, 1);
  const int np = dvtest::WorldSize();
  Topology_2D t1(np, 1, true);
  Topology_2D t2(np, 1, true);
  ProbeArray a(cross, 2 * np, false, 6, false, t1);
  ProbeArray b(cross, 2 * np, false, 6, false, t1);
  ProbeArray other(cross, 2 * np, false, 6, false, t2);
  ProbeArray wider(cross, 2 * np, false, 7, false, t1);
  CmArray_2D<double> plain(cross);
  plain.CopyInit(a);  // a local array with the same layout
  CmArray_2D<double> plainOther(cross);
  plainOther.SimpleInit2D(3, 3);

  using PA = ParArray<double, 2>;
  using CA = CmArray<double, 2>;
  const PA& pa = a;
  EXPECT_TRUE(pa.SamePhysically(static_cast<const ParArray<double, 2>&>(b)));
  EXPECT_FALSE(pa.SamePhysically(static_cast<const ParArray<double, 2>&>(other)));
  // The base version ignores layouts: a plain array, or one on the same topology.
  EXPECT_TRUE(pa.PA::SamePhysically(static_cast<const CA&>(plainOther)));
  EXPECT_TRUE(pa.PA::SamePhysically(static_cast<const CA&>(wider)));
  EXPECT_FALSE(pa.PA::SamePhysically(static_cast<const CA&>(other)));
  // The concrete version also compares layouts.
  const CmArray<double, 2>& ca = a;
  EXPECT_TRUE(ca.SamePhysically(plain));
  EXPECT_FALSE(ca.SamePhysically(plainOther));
  EXPECT_TRUE(ca.SamePhysically(b));
  EXPECT_FALSE(ca.SamePhysically(other));
  EXPECT_FALSE(ca.SamePhysically(wider));
  EXPECT_TRUE(pa == static_cast<const PA&>(b));

  EXPECT_NE(a.ParallelCast(), nullptr);
  EXPECT_EQ(a.ParallelCast(), static_cast<PA*>(&a));
  EXPECT_EQ(plain.ParallelCast(), nullptr);
}

TEST(ParArray, CopyIsIndependentWithItsOwnExchange) {
  CrossStencil_2D cross(1, 1, 1, 1);
  const int np = dvtest::WorldSize();
  Topology_2D topo(np, 1, true);
  ProbeArray a(cross, 2 * np, true, 5, true, topo);
  for (int n = 0; n < a.RealCount(); ++n) a.m_Data[n] = 0.5 * n;
  ProbeArray c(a);
  ASSERT_EQ(c.RealCount(), a.RealCount());
  EXPECT_NE(c.m_Data, a.m_Data);
  for (int n = 0; n < a.RealCount(); ++n) EXPECT_EQ(c.m_Data[n], 0.5 * n);  // ghosts too
  // The copy's requests work on the copy's buffer: exchanging it leaves the source alone.
  for (int n = 0; n < c.RealCount(); ++n) c.m_Data[n] = -1.0;
  c(c.m_StartLocal[0], 0) = 7.0;
  c.ExchangeData();
  for (int n = 0; n < a.RealCount(); ++n) EXPECT_EQ(a.m_Data[n], 0.5 * n);
  EXPECT_EQ(c(c.m_StartLocal[0], 5), 7.0);  // X wrap of the copy's own element
  EXPECT_NE(c.Channel(), a.Channel());
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(c.Nb(i).m_Exists, a.Nb(i).m_Exists);
    EXPECT_EQ(c.Nb(i).m_Rank, a.Nb(i).m_Rank);
  }
}

TEST(ParArray, AssignmentCopiesElementsOfTheSameConfigurationOnly) {
  CrossStencil_2D cross(1, 1, 1, 1);
  const int np = dvtest::WorldSize();
  Topology_2D topo(np, 1, true);
  ProbeArray a(cross, 2 * np, false, 5, true, topo);
  ProbeArray b(cross, 2 * np, false, 5, true, topo);
  ProbeArray wider(cross, 2 * np, false, 6, true, topo);
  a = 3.0;
  for (int n = 0; n < a.RealCount(); ++n) EXPECT_EQ(a.m_Data[n], 3.0);  // ghosts too
  b = 4.0;
  a = static_cast<CmArray<double, 2>&>(b);
  for (int n = 0; n < a.RealCount(); ++n) EXPECT_EQ(a.m_Data[n], 4.0);
  a = static_cast<CmArray<double, 2>&>(a);  // self: nothing happens
  EXPECT_EQ(a.m_Data[0], 4.0);
  b = 5.0;
  a = static_cast<const ParArray_2D<double>&>(b);  // copy assignment: elements only
  EXPECT_EQ(a.m_Data[a.RealCount() - 1], 5.0);
  EXPECT_NE(a.Channel(), b.Channel());
  std::string out = dvtest::CaptureCout([&] {
    try {
      a = static_cast<CmArray<double, 2>&>(wider);
      ADD_FAILURE() << "assignment across layouts accepted";
    } catch (const DV_ParException& e) {
      EXPECT_STREQ(e.Message(), "Operator=: Different configuration of arrays");
    }
  });
  EXPECT_EQ(a.m_Data[0], 5.0);
  EXPECT_NE(out.find("*** DV err: Operator=: Different configuration of arrays {"),
            std::string::npos);
}

TEST(ParArray, TemporaryStencilsInstallOrRefuse) {
  CrossStencil_2D cross(1, 1, 1, 1);
  SimpleStencil_2D box1(1, 1, 1, 1);
  SimpleStencil_2D box0(0, 0, 0, 0);
  const int np = dvtest::WorldSize();
  Topology_2D topo(np, 1, true);
  ProbeArray a(cross, 2 * np, true, 5, true, topo);
  // Bigger: the array's own exception (with the topology's identity), nothing changes.
  try {
    a.SetTemporaryStencil(box1);
    ADD_FAILURE() << "bigger temporary stencil accepted";
  } catch (const DV_ParException& e) {
    EXPECT_STREQ(e.Message(), "Temporary stencil can't be bigger !!!");
  }
  EXPECT_FALSE(a.TemporaryStencilNow());
  // Smaller: installed and every neighbour regenerated; with reach 0 nothing moves.
  a.SetTemporaryStencil(box0);
  EXPECT_TRUE(a.TemporaryStencilNow());
  for (int i = 0; i < 9; ++i) {
    if (!a.Nb(i).m_Exists) continue;
    EXPECT_EQ(a.Nb(i).m_SendRequest, MPI_REQUEST_NULL) << i;
    EXPECT_EQ(a.Nb(i).m_RecvRequest, MPI_REQUEST_NULL) << i;
  }
  a.ExchangeData();
  a.ResetStencilToDefault();
  EXPECT_FALSE(a.TemporaryStencilNow());
  EXPECT_NE(a.Nb(4 - 1).m_SendRequest, MPI_REQUEST_NULL);  // (Same, Prev/Next) in X

  // The distributed halves refuse to run before the local array changed its stencil.
  std::string out = dvtest::CaptureCout([&] {
    try {
      a.ParArray<double, 2>::SetTemporaryStencil(box0);
      ADD_FAILURE() << "early regeneration accepted";
    } catch (const DV_ParException& e) {
      EXPECT_STREQ(e.Message(), "Regeneration for temporary stencil takes place too early !!!");
    }
    a.CmArray<double, 2>::SetTemporaryStencil(box0);
    try {
      a.ParArray<double, 2>::ResetStencilToDefault();
      ADD_FAILURE() << "early regeneration accepted";
    } catch (const DV_ParException& e) {
      EXPECT_STREQ(e.Message(), "Regeneration for standard stencil takes place too early !!!");
    }
  });
  a.ResetStencilToDefault();
}

// Dumps are collective and ordered: each process writes its own block to its own
// stream, in rank order between barriers.
TEST(ParArray, DumpsWriteEachProcessBlockInRankOrder) {
  CrossStencil_2D cross(1, 1, 1, 1);
  const int np = dvtest::WorldSize();
  Topology_2D topo(np, 1, true);
  ProbeArray a(cross, 2 * np, false, 3, false, topo);
  for (int n = 0; n < a.RealCount(); ++n) a.m_Data[n] = n + 0.5;

  std::ostringstream config;
  a.DumpConfig(config);
  const std::string text = config.str();
  std::string ident;
  topo.IdentifyShort(ident);
  EXPECT_EQ(text.rfind("Topology: I am " + ident + "\nDims       : 2\nGlobal size : [" +
                           std::to_string(2 * np) + ",3]\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("Configuration of Cross stencil :"), std::string::npos);
  const bool last = dvtest::WorldRank() == np - 1;
  EXPECT_EQ(text.size() >= 2 && text.substr(text.size() - 2) == "\n\n", !last);

  std::ostringstream local, all;
  a.DumpElems(local, true);
  a.DumpElems(all, false);
  std::istringstream in(local.str());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    EXPECT_NE(line[0], '*');
    ++lines;
  }
  EXPECT_EQ(lines, (a.m_FinishLocal[0] - a.m_StartLocal[0] + 1) * 3);
  const std::string first = std::to_string(a.ElemIndex(a.m_StartLocal)) + " [" +
                            std::to_string(a.m_StartLocal[0]) + ",0] = ";
  EXPECT_EQ(local.str().rfind(first, 0), 0u) << local.str();
  if (np > 1 && topo.DimRank(0) == 0) {
    // The ghost line after the block: buffer index 6 is [2,0].
    EXPECT_NE(all.str().find("*6 [2,0] = 6.5\n"), std::string::npos) << all.str();
  }
}
