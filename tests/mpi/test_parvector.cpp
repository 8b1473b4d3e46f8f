// Distributed vectors: global reductions over the topology (sums, extrema in a fixed
// order), empty parts, element-wise updates over the whole buffer, copies and messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "DV_ParallelVector_2D.h"
#include "DV_Stencils.h"
#include "DV_Topology.h"
#include "dv_test.h"

using namespace Dorvak;

namespace {

// Owner value of global (y, x); ghosts get a huge value that must never count.
double Value(int y, int x) { return 0.5 + 0.125 * y - 0.25 * x; }

void Fill(ParVector_2D<double>& v) {
  for (int n = 0; n < v.RealCount(); ++n) {
    const int y = v.m_StartReal[0] + n / v.m_SizeReal[1];
    const int x = v.m_StartReal[1] + n % v.m_SizeReal[1];
    const bool local = y >= v.m_StartLocal[0] && y <= v.m_FinishLocal[0] &&
                       x >= v.m_StartLocal[1] && x <= v.m_FinishLocal[1];
    v.m_Data[n] = local ? Value(y, x) : 1.0e6;
  }
}

}  // namespace

// Global sums equal the sums over the whole grid (exact here: every value and partial
// sum is a short binary fraction), on every process; ghosts never count.
TEST(ParVector, GlobalReductionsCombineOwnedElementsOverTheGrid) {
  CrossStencil_2D cross(1, 1, 1, 1);
  const int np = dvtest::WorldSize();
  for (int cyclic = 0; cyclic < 2; ++cyclic) {
    Topology_2D topo(np, 1, true);
    const int sy = 2 * np + 1, sx = 6;
    ParVector_2D<double> v(cross, sy, cyclic != 0, sx, cyclic != 0, topo);
    Fill(v);
    double sum = 0, l1 = 0, l2 = 0, lmax = 0, mn = Value(0, 0), mx = Value(0, 0);
    for (int y = 0; y < sy; ++y)
      for (int x = 0; x < sx; ++x) {
        const double e = Value(y, x);
        sum += e;
        l1 += std::fabs(e);
        l2 += e * e;
        lmax = std::fmax(lmax, std::fabs(e));
        mn = std::fmin(mn, e);
        mx = std::fmax(mx, e);
      }
    EXPECT_EQ(v.Sum(), sum);
    EXPECT_EQ(v.NormL1(), l1);
    EXPECT_EQ(v.NormL2sqr(), l2);
    EXPECT_EQ(v.InnerProduct(v), v.NormL2sqr());
    EXPECT_EQ(v.NormL2(), std::sqrt(l2));
    EXPECT_EQ(v.NormLmax(), lmax);
    EXPECT_EQ(v.Min(), mn);
    EXPECT_EQ(v.Max(), mx);
    // The local forms are the CmVector forms of the local part.
    EXPECT_EQ(v.Sum_Local(), v.LocalVector().Sum_Local());
    EXPECT_EQ(v.Min_Local(), v.LocalVector().Min_Local());
    EXPECT_EQ(v.NormL2_Local(), std::sqrt(v.NormL2sqr_Local()));
    if (np == 1) {
      EXPECT_EQ(v.Sum(), v.Sum_Local());
      EXPECT_EQ(v.NormLmax(), v.NormLmax_Local());
    }
  }
}

// The extrema are combined from gathered values: rank 0's value first, then strict
// comparisons; so a NaN on rank 0 wins everywhere and a NaN elsewhere is never taken.
TEST(ParVector, GatheredExtremaTakeRankZerosNaNOnlyAndAgreeEverywhere) {
  DV_REQUIRE_MIN_NP(2);
  CrossStencil_2D cross(1, 1, 1, 1);
  const int np = dvtest::WorldSize();
  Topology_2D topo(np, 1, true);
  ParVector_2D<double> v(cross, 2 * np, false, 3, false, topo);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int nanRank = 0; nanRank < 2; ++nanRank) {
    v = 1.0 + topo.MPI_MyRank();
    if (topo.MPI_MyRank() == nanRank) v = nan;
    // The largest value among the processes without NaN.
    const double largest = (np - 1 == nanRank) ? np - 1 : np;
    if (nanRank == 0) {
      EXPECT_TRUE(std::isnan(v.Max()));
      EXPECT_TRUE(std::isnan(v.Min()));
    } else {
      EXPECT_EQ(v.Max(), largest);
      EXPECT_EQ(v.Min(), 1.0);
    }
    // The local maximum norm never takes a NaN (strictly greater only): the NaN part
    // contributes 0.
    EXPECT_EQ(v.NormLmax(), largest);
  }
}

// More processes than grid rows: the last block is empty. Min and Max raise an error on
// every process instead of leaving the others in the gather; the sums and NormLmax work
// with the empty part contributing nothing.
TEST(ParVector, EmptyPartMakesEveryProcessRaiseForMinAndMax) {
  DV_REQUIRE_MIN_NP(2);
  // Reach 1 towards lower Y only: an empty last block still has a valid layout.
  CrossStencil_2D down(1, 1, 1, 0);
  const int np = dvtest::WorldSize();
  Topology_2D topo(np, 1, true);
  ParVector_2D<double> v(down, np - 1, false, 4, false, topo);
  const bool empty = topo.DimRank(0) == np - 1;
  ASSERT_EQ(v.m_FinishLocal[0] < v.m_StartLocal[0], empty);
  v = 2.0;
  EXPECT_EQ(v.Sum(), 2.0 * (np - 1) * 4);
  EXPECT_EQ(v.NormLmax(), 2.0);
  struct Case {
    bool isMax;
    const char* emptyMessage;
    const char* otherMessage;
  } cases[] = {{false, "No elements to determine Min_Local from !!!",
                "No elements to determine Min from !!!"},
               {true, "No elements to determine Max_Local from !!!",
                "No elements to determine Max from !!!"}};
  for (const Case& c : cases) {
    std::string message = "nothing raised";
    dvtest::CaptureCout([&] {
      try {
        (void)(c.isMax ? v.Max() : v.Min());
      } catch (const DV_ParException& e) {
        message = e.Message();
      }
    });
    EXPECT_EQ(message, empty ? c.emptyMessage : c.otherMessage);
  }
  // Everyone is still in step: a collective afterwards completes.
  EXPECT_EQ(v.Sum(), 2.0 * (np - 1) * 4);
}

// A process outside the grid gets its own (empty) local value from the sums without
// communication; Min and Max fail there locally.
TEST(ParVector, ProcessOutsideTheGridReducesLocally) {
  DV_REQUIRE_MIN_NP(2);
  CrossStencil_2D cross(1, 1, 1, 1);
  const int np = dvtest::WorldSize();
  Topology_2D topo(np - 1, 1, true);
  ParVector_2D<double> v(cross, 2 * (np - 1), false, 3, false, topo);
  v = 1.0;
  if (topo.IAmUsed()) {
    EXPECT_EQ(v.Sum(), 6.0 * (np - 1));
    EXPECT_EQ(v.Max(), 1.0);
    return;
  }
  EXPECT_EQ(v.Sum(), 0.0);
  EXPECT_EQ(v.NormL2sqr(), 0.0);
  EXPECT_EQ(v.NormLmax(), 0.0);
  dvtest::CaptureCout([&] { EXPECT_THROW(v.Min(), DV_ParException); });
}

// Updates run over the whole buffer, ghost layers included, from the last element down.
TEST(ParVector, UpdatesCoverGhostLayersAndCheckConfigurations) {
  CrossStencil_2D cross(1, 1, 1, 1);
  const int np = dvtest::WorldSize();
  Topology_2D topo(np, 1, true);
  Topology_2D otherTopo(np, 1, true);
  ParVector_2D<double> a(cross, 2 * np, true, 4, true, topo);
  ParVector_2D<double> b(a), c(a);
  ParVector_2D<double> elsewhere(cross, 2 * np, true, 4, true, otherTopo);
  const int n = a.RealCount();
  for (int i = 0; i < n; ++i) {
    a.m_Data[i] = i;
    b.m_Data[i] = 2.0;
    c.m_Data[i] = 4.0;
  }
  a.PlusMult(b, 0.5);  // a + 0.5 * b
  for (int i = 0; i < n; ++i) EXPECT_EQ(a.m_Data[i], i + 1.0);
  a.PlusMult(b, c);  // a + b * c
  for (int i = 0; i < n; ++i) EXPECT_EQ(a.m_Data[i], i + 9.0);
  a.PlusDiv(c, b);  // a + c / b
  for (int i = 0; i < n; ++i) EXPECT_EQ(a.m_Data[i], i + 11.0);
  a -= 2.0 * b;  // the scaled subtraction
  for (int i = 0; i < n; ++i) EXPECT_EQ(a.m_Data[i], i + 7.0);
  a += b;
  a *= 2.0;
  a /= c;
  for (int i = 0; i < n; ++i) EXPECT_EQ(a.m_Data[i], (i + 9.0) / 2.0);
  a = 1.5;  // the vector's value assignment, ghosts included
  for (int i = 0; i < n; ++i) EXPECT_EQ(a.m_Data[i], 1.5);
  b = c;  // element copy
  EXPECT_EQ(b.m_Data[n - 1], 4.0);
  EXPECT_NE(b.m_Data, c.m_Data);

  struct Case {
    const char* message;
    void (*op)(ParVector_2D<double>&, ParVector_2D<double>&);
  } cases[] = {
      {"PlusMult(const): Different configurations of arrays",
       [](ParVector_2D<double>& x, ParVector_2D<double>& y) { x.PlusMult(y, 2.0); }},
      {"PlusMult(Arr): Different configurations of arrays",
       [](ParVector_2D<double>& x, ParVector_2D<double>& y) { x.PlusMult(x, y); }},
      {"PlusDiv: Different configurations of arrays",
       [](ParVector_2D<double>& x, ParVector_2D<double>& y) { x.PlusDiv(y, x); }},
      {"Operator+=: Different configurations of arrays",
       [](ParVector_2D<double>& x, ParVector_2D<double>& y) { x += y; }},
      {" InnerProduct: Different configurations of arrays",
       [](ParVector_2D<double>& x, ParVector_2D<double>& y) { x.InnerProduct_Local(y); }},
      {"Operator-=: Different configurations of vectors",
       [](ParVector_2D<double>& x, ParVector_2D<double>& y) { x -= 3.0 * y; }},
  };
  for (const Case& k : cases) {
    std::string message = "nothing raised";
    std::string out = dvtest::CaptureCout([&] {
      try {
        k.op(a, elsewhere);
      } catch (const DV_ParException& e) {
        message = e.Message();
      }
    });
    EXPECT_EQ(message, k.message);
    EXPECT_NE(out.find(std::string(k.message) + " {"), std::string::npos) << out;
    for (int i = 0; i < n; ++i) ASSERT_EQ(a.m_Data[i], 1.5) << k.message;
  }
}

// A copy is an independent vector whose view refers to its own elements.
TEST(ParVector, CopyHasItsOwnViewAndChannel) {
  CrossStencil_2D cross(1, 1, 1, 1);
  const int np = dvtest::WorldSize();
  Topology_2D topo(np, 1, true);
  ParVector_2D<double> u(cross, 2 * np, false, 5, false, topo);
  u = 1.0;
  ParVector_2D<double> f(u);
  f = 3.0;
  EXPECT_EQ(u.Sum(), 10.0 * np);
  EXPECT_EQ(f.Sum(), 30.0 * np);
  const CmArray<double, 2>* self = &f;
  EXPECT_EQ(&f.ConstArrayForParVector(), self);
  EXPECT_EQ(&f.LocalVector().ConstArrayForCmVector(), self);
  EXPECT_NE(f.Channel(), u.Channel());
  EXPECT_EQ(f.InnerProduct(u), 30.0 * np);
}
