// Array metrics (box numbering, index and position) and address mappers (line cache, full calculation, coverage checks, reuse).
#include <gtest/gtest.h>

#include <string>

#include "DV_CommonArray.h"
#include "DV_CommonMatrix.h"
#include "DV_Stencils.h"
#include "dv_test.h"

using Dorvak::CmArray;
using Dorvak::Internal::ArrayMetricX;
using Dorvak::Internal::ArrayMetricY;
using Dorvak::Internal::CustomArrayMetric;
using Dorvak::Internal::MAM_CalcCache;
using Dorvak::Internal::MAM_FullCalc;
using dvtest::ThrownMessage;

namespace {

// An array whose real (= global = local) box is start .. start + size - 1.
struct BoxArray {
  BoxArray(int s0, int s1, int n0, int n1) : arr(stencil) {
    const int start[2] = {s0, s1}, size[2] = {n0, n1};
    const int finish[2] = {s0 + n0 - 1, s1 + n1 - 1};
    // Init takes the global box as start and size but the local box as start and inclusive finish,
    // hence the - 1 in finish. A start of 3 with size 3 ends at 5.
    arr.Init(start, size, start, finish);
  }
  // Must stay declared before arr: members are initialised in declaration order, and arr's
  // constructor is handed this stencil.
  Dorvak::SimpleStencil<2> stencil;
  CmArray<double, 2> arr;
};

const int kStart[2] = {3, 10};
const int kFinish[2] = {5, 13};

}  // namespace

TEST(Metric, WorkedExampleNumbersTheBoxRowMajor) {
  CustomArrayMetric<2> m(kStart, kFinish);
  EXPECT_EQ(m.m_Size[0], 3);
  EXPECT_EQ(m.m_Size[1], 4);
  EXPECT_EQ(m.Count(), 12);
  // The first coefficient is the stride of dimension 0, which is the size 4 of dimension 1. The
  // last one is the constant -(4 * 3 + 10) = -22 that brings the start corner to 0, so position
  // (4, 12) has index 4 * 4 + 12 - 22 = 6.
  EXPECT_EQ(m.m_ElemCoeffs[0], 4);
  EXPECT_EQ(m.m_ElemCoeffs[1], -22);
  const int p[2] = {4, 12};
  EXPECT_EQ(m.Index(p), 6);
  int q[2];
  m.PosOfIndex(6, q);
  EXPECT_EQ(q[0], 4);
  EXPECT_EQ(q[1], 12);
  // Every position round-trips, in row-major order.
  int n = 0;
  for (int i = 3; i <= 5; ++i)
    for (int j = 10; j <= 13; ++j, ++n) {
      const int pos[2] = {i, j};
      EXPECT_EQ(m.Index(pos), n);
      m.PosOfIndex(n, q);
      EXPECT_EQ(q[0], i);
      EXPECT_EQ(q[1], j);
    }

  // Three dimensions: strides 12 and 4, the last dimension contiguous.
  const int s3[3] = {1, 3, 10}, f3[3] = {2, 5, 13};
  CustomArrayMetric<3> m3(s3, f3);
  EXPECT_EQ(m3.Count(), 24);
  const int p3[3] = {2, 4, 12};
  // One step in dimension 0 skips a whole 3 x 4 layer of 12, and inside the layer the position is
  // the one numbered 6 in the two-dimensional example.
  EXPECT_EQ(m3.Index(p3), 12 + 6);
  int q3[3];
  m3.PosOfIndex(18, q3);
  EXPECT_EQ(q3[0], 2);
  EXPECT_EQ(q3[1], 4);
  EXPECT_EQ(q3[2], 12);
}

TEST(Metric, EqualityNeedsTheSameBoxNotJustTheSameSizes) {
  CustomArrayMetric<2> a(kStart, kFinish);
  const int s2[2] = {4, 10}, f2[2] = {6, 13};
  // The same 3 x 4 shape moved by one in dimension 0. Both boxes count 12 positions, but an index
  // names a different position in each, so they must not compare equal.
  CustomArrayMetric<2> b(s2, f2);
  EXPECT_EQ(a.Count(), b.Count());
  EXPECT_FALSE(a == b);
  ArrayMetricY<2> y(a);
  ArrayMetricX<2> x(a);
  // Equality works across the metric types and looks at the box alone, so a Y metric can be
  // compared with an X metric or with the custom metric both were built from.
  EXPECT_TRUE(y == x);
  EXPECT_TRUE(x == a);
  ArrayMetricY<2> c(y);
  EXPECT_TRUE(c == a);
}

TEST(Metric, EmptyBoxHasNoPositionsAndNoCache) {
  const int s[2] = {3, 10}, f[2] = {2, 13};
  CustomArrayMetric<2> m(s, f);
  // The finish lies one before the start, so the size is 2 - 3 + 1 = 0. One empty dimension makes
  // the count 0 although the other still has size 4.
  EXPECT_EQ(m.m_Size[0], 0);
  EXPECT_EQ(m.m_Size[1], 4);
  EXPECT_EQ(m.Count(), 0);
  MAM_CalcCache<2> map(m);
  EXPECT_EQ(map.m_Cache.Data(), nullptr);
  BoxArray b(0, 0, 8, 20);
  // Preparing an empty metric still succeeds and records the target's box, 0..7 x 0..19, even
  // though there is no line whose address could be cached.
  map.Prepare(b.arr);
  EXPECT_TRUE(map.Prepared());
  EXPECT_EQ(map.m_Start[0], 0);
  EXPECT_EQ(map.m_Finish[1], 19);
}

TEST(Metric, ArrayMetricsTakeOwnedAndRealBoxes) {
  // Owned block 3..5 x 10..13 of a global 0..9 x 0..19 grid, ghost layers of reach 1.
  const int lo[2] = {1, 1}, hi[2] = {1, 1};
  Dorvak::CrossStencil<2> reach1(lo, hi);
  CmArray<double, 2> arr(reach1);
  const int gs[2] = {0, 0}, gn[2] = {10, 20};
  arr.Init(gs, gn, kStart, kFinish);
  ArrayMetricY<2> y(arr);
  ArrayMetricX<2> x(arr);
  EXPECT_TRUE(y == CustomArrayMetric<2>(kStart, kFinish));
  // The Y metric takes the owned block, the X metric the block widened by the ghost layers: 3 - 1
  // = 2 to 5 + 1 = 6 and 10 - 1 = 9 to 13 + 1 = 14, or 5 * 6 = 30 positions. The block lies inside
  // the global grid with room for the ghosts on each side.
  const int rs[2] = {2, 9}, rf[2] = {6, 14};
  EXPECT_TRUE(x == CustomArrayMetric<2>(rs, rf));
  EXPECT_EQ(x.Count(), 30);
}

TEST(Mapper, CalcCacheWorkedExample) {
  CustomArrayMetric<2> m(kStart, kFinish);
  BoxArray b(2, 9, 5, 6);
  ASSERT_EQ(b.arr.m_ElemCoeffs[0], 6);
  ASSERT_EQ(b.arr.m_ElemCoeffs[1], -21);

  MAM_CalcCache<2> map(m);
  EXPECT_FALSE(map.Prepared());
  EXPECT_EQ(map.Stamp(), 0u);
  map.Prepare(b.arr);
  EXPECT_EQ(map.m_LineSize, 4);
  EXPECT_EQ(map.m_Cache[0], 7);
  EXPECT_EQ(map.m_Cache[1], 9);
  EXPECT_EQ(map.m_Cache[2], 11);
  EXPECT_EQ(map.Address(6), 15);
  for (int n = 0; n < m.Count(); ++n) {
    int pos[2];
    m.PosOfIndex(n, pos);
    EXPECT_EQ(map.Address(n), b.arr.ElemIndex(pos)) << n;
  }

  // The same box as a metric target gives the same addresses.
  const int rs[2] = {2, 9}, rf[2] = {6, 14};
  CustomArrayMetric<2> target(rs, rf);
  MAM_CalcCache<2> byMetric(m);
  byMetric.Prepare(target);
  MAM_FullCalc<2> full(m);
  full.Prepare(rs, rf);
  for (int n = 0; n < m.Count(); ++n) {
    EXPECT_EQ(byMetric.Address(n), map.Address(n));
    EXPECT_EQ(full.Address(n), map.Address(n));
  }
}

TEST(Mapper, PreparationIsReusedForAnUnchangedBox) {
  CustomArrayMetric<2> m(kStart, kFinish);
  // b1 and b2 are separate arrays with equal boxes, so reuse has to depend on the box and not on
  // which array was passed. b3 has another box and must force new work.
  BoxArray b1(2, 9, 5, 6), b2(2, 9, 5, 6), b3(0, 0, 8, 20);
  MAM_CalcCache<2> map(m);
  map.Prepare(b1.arr);
  const unsigned long long first = map.Stamp();
  EXPECT_NE(first, 0u);
  map.m_Cache[0] = -100;  // would be rewritten by a real preparation
  map.Prepare(b2.arr);
  EXPECT_EQ(map.Stamp(), first);
  EXPECT_EQ(map.m_Cache[0], -100);

  map.Prepare(b3.arr);
  EXPECT_NE(map.Stamp(), first);
  // The box of b3 starts at (0, 0) with stride 20, so index 6, position (4, 12), now maps to 92
  // instead of 15.
  EXPECT_EQ(map.Address(6), 4 * 20 + 12);

  MAM_FullCalc<2> full(m);
  full.Prepare(b1.arr);
  const unsigned long long f1 = full.Stamp();
  full.Prepare(b2.arr);
  EXPECT_EQ(full.Stamp(), f1);
  EXPECT_EQ(full.Address(6), 15);
}

TEST(Mapper, UncoveringTargetsAreRefusedAndKeepTheEarlierPreparation) {
  // Metric 3..5 x 10..13; each target fails in its first failing dimension, start first.
  struct Case {
    int s0, s1, f0, f1;
    const char* arrayMsg;
    const char* boxMsg;
  };
  const Case cases[] = {
      {4, 10, 5, 13, "Array elements start too late", "Elements start too late"},
      {3, 10, 4, 13, "Array elements end too soon", "Elements end too soon"},
      {3, 11, 5, 13, "Array elements start too late", "Elements start too late"},
      {3, 10, 5, 12, "Array elements end too soon", "Elements end too soon"},
      // dimension 0 ends too soon, dimension 1 starts too late: dimension 0 decides
      {0, 11, 4, 13, "Array elements end too soon", "Elements end too soon"},
      // dimension 0 starts too late and ends too soon: the start test comes first
      {4, 0, 4, 20, "Array elements start too late", "Elements start too late"},
  };
  CustomArrayMetric<2> m(kStart, kFinish);
  BoxArray good(2, 9, 5, 6);
  MAM_CalcCache<2> map(m);
  MAM_FullCalc<2> full(m);
  MAM_CalcCache<2> byMetric(m);
  map.Prepare(good.arr);
  full.Prepare(good.arr);
  const int rs[2] = {2, 9}, rf[2] = {6, 14};
  byMetric.Prepare(CustomArrayMetric<2>(rs, rf));
  const unsigned long long stamp = map.Stamp();

  for (const Case& c : cases) {
    // BoxArray wants sizes while the table holds inclusive bounds, so each size is finish - start
    // + 1.
    BoxArray bad(c.s0, c.s1, c.f0 - c.s0 + 1, c.f1 - c.s1 + 1);
    const int s[2] = {c.s0, c.s1}, f[2] = {c.f0, c.f1};
    EXPECT_EQ(ThrownMessage([&] { map.Prepare(bad.arr); }), c.arrayMsg);
    EXPECT_EQ(ThrownMessage([&] { full.Prepare(bad.arr); }), c.arrayMsg);
    EXPECT_EQ(ThrownMessage([&] { byMetric.Prepare(CustomArrayMetric<2>(s, f)); }), c.boxMsg);
    EXPECT_EQ(ThrownMessage([&] { full.Prepare(s, f); }), c.boxMsg);
    EXPECT_EQ(ThrownMessage([&] { map.CheckSizes(s, f); }), c.boxMsg);
  }
  // A refused target must leave the mapper as it was: the stamp, the recorded box and the
  // addresses still belong to the good box 2..6 x 9..14.
  EXPECT_EQ(map.Stamp(), stamp);
  EXPECT_EQ(map.m_Start[0], 2);
  EXPECT_EQ(map.m_Finish[1], 14);
  EXPECT_EQ(map.Address(6), 15);
  EXPECT_EQ(full.Address(6), 15);
  EXPECT_EQ(byMetric.Address(6), 15);
}
