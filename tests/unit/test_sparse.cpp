// Sparse storage (slots, sorted insertion, growth, quick set, subset) and the sparse kernels (product, ILU(0), triangular solves).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "DV_CommonMatrix.h"
#include "dv_test.h"

using Dorvak::PM_Sparse;
using Dorvak::Internal::CustomArrayMetric;
using Dorvak::Internal::MAM_CalcCache;
using Dorvak::Internal::MAM_FullCalc;
using dvtest::ThrownMessage;
using dvtest::SameBits;

namespace {

// Mapper without a preparation stamp: the kernels take their plain, per-entry path.
struct OffsetMapper {
  int off;
  int Address(int n) const { return n + off; }
};

// A stamped identity-plus-offset mapper: a one-line metric 0..n-1 prepared for the box
// -off..n-1+off, so Address(i) = i + off.
struct LineMapper {
  // The metric has a single line because dimension 0 is 0..0. The target box begins off places
  // earlier in dimension 1, so element 0 gets address off. With n = 3 and off = 1 the target is
  // -1..3, five cells, and the elements sit at 1, 2 and 3.
  LineMapper(int n, int off) : start{0, 0}, finish{0, n - 1}, metric(start, finish), map(metric) {
    const int ts[2] = {0, -off};
    const int tf[2] = {0, n - 1 + off};
    CustomArrayMetric<2> target(ts, tf);
    map.Prepare(target);
  }
  // Declaration order matters: metric is built from start and finish, and map from metric.
  int start[2], finish[2];
  CustomArrayMetric<2> metric;
  MAM_CalcCache<2> map;
};

// Lists the slots of the row in storage order, free ones included, so spare slots show up as
// trailing -1 values in the expectations.
std::vector<int> RowCols(const PM_Sparse<double>& h, int r) {
  std::vector<int> c;
  for (int p = h.RowStart(r); p < h.RowStart(r + 1); ++p) c.push_back(h.Col(p));
  return c;
}

// The 5-point matrix of an n x n grid numbered row-major: 4 on the diagonal, -1 for each
// neighbour inside the grid. k slots per row, entries inserted in a scrambled order.
void FillFivePoint(PM_Sparse<double>& h, int n) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const int r = i * n + j;
      // Right, diagonal, up, down, left: the columns do not arrive in ascending order, so the
      // matrix is only right if insertion sorts them.
      if (j + 1 < n) h.AllocateElem(r, r + 1, -1.0);
      h.AllocateElem(r, r, 4.0);
      if (i > 0) h.AllocateElem(r, r - n, -1.0);
      if (i + 1 < n) h.AllocateElem(r, r + n, -1.0);
      if (j > 0) h.AllocateElem(r, r - 1, -1.0);
    }
}

}  // namespace

TEST(SparseStorage, UniformConstructionGivesFreeSlotsAndRowStarts) {
  PM_Sparse<double> h(3, 5, 2);
  EXPECT_EQ(h.Ysize(), 3);
  EXPECT_EQ(h.Xsize(), 5);
  EXPECT_EQ(h.Allocated(), 6);
  // There is one more row start than there are rows; the last one is the total slot count, so
  // RowStart(r + 1) is the end of row r for the last row too.
  for (int r = 0; r <= 3; ++r) EXPECT_EQ(h.RowStart(r), 2 * r);
  for (int p = 0; p < 6; ++p) {
    EXPECT_EQ(h.Col(p), -1);
    EXPECT_EQ(h.Value(p), 0.0);
  }
  // A lookup of an absent entry gives -3, which differs from the -1 that marks a free slot's
  // column.
  EXPECT_EQ(h.FindElem(1, 0), -3);

  PM_Sparse<double> e(4, 4);
  EXPECT_EQ(e.Allocated(), 0);
  for (int r = 0; r <= 4; ++r) EXPECT_EQ(e.RowStart(r), 0);
}

TEST(SparseStorage, InsertionSortsColumnsAndFullRowGrowsByOneSlot) {
  PM_Sparse<double> h(3, 10, 3);
  h.AllocateElem(2, 9, 29.0);
  h.AllocateElem(2, 0, 20.0);
  h.AllocateElem(1, 7, 7.0);
  h.AllocateElem(1, 3, 3.0);
  h.AllocateElem(1, 5, 5.0);
  EXPECT_EQ(RowCols(h, 1), (std::vector<int>{3, 5, 7}));
  EXPECT_FALSE(h.HasFreeSpace(1));
  EXPECT_TRUE(h.HasFreeSpace(2));

  // Row 1 already uses its three slots, so this insertion enlarges the storage from 9 to 10 slots.
  // Column 4 lands between 3 and 5, and the rows behind move up by one.
  const double& v = h.AllocateElem(1, 4, 4.0);
  EXPECT_EQ(v, 4.0);
  EXPECT_EQ(RowCols(h, 1), (std::vector<int>{3, 4, 5, 7}));
  EXPECT_EQ(h.Allocated(), 10);
  EXPECT_EQ(h.RowStart(0), 0);
  EXPECT_EQ(h.RowStart(1), 3);
  EXPECT_EQ(h.RowStart(2), 7);  // moved up by one
  EXPECT_EQ(h.RowStart(3), 10);
  // Row 1 was filled with values equal to their columns, so this shows that values were shifted
  // together with the columns.
  for (int p = h.RowStart(1); p < h.RowStart(2); ++p) EXPECT_EQ(h.Value(p), h.Col(p));
  // Later rows keep their entries and values through the copy.
  EXPECT_EQ(RowCols(h, 2), (std::vector<int>{0, 9, -1}));
  EXPECT_EQ(h.Value(h.FindElem(2, 0)), 20.0);
  EXPECT_EQ(h.Value(h.FindElem(2, 9)), 29.0);
  EXPECT_EQ(RowCols(h, 0), (std::vector<int>{-1, -1, -1}));
}

TEST(SparseStorage, ExistingEntryIsOverwrittenInPlace) {
  PM_Sparse<double> h(2, 4, 2);
  h.AllocateElem(0, 2, 1.0);
  const double& ref = h.AllocateElem(0, 2, 8.0);
  // Row 0 begins at slot 0, so the returned reference must be that very slot: overwriting neither
  // takes the row's second slot nor moves the entry.
  EXPECT_EQ(&ref, &h.Value(0));
  EXPECT_EQ(ref, 8.0);
  EXPECT_EQ(RowCols(h, 0), (std::vector<int>{2, -1}));
  h.SetElem(0, 2, 9.0);
  EXPECT_EQ(h.Value(0), 9.0);
  EXPECT_EQ(h.Allocated(), 4);
}

TEST(SparseStorage, QuickSetIntoFullRowThrowsWhileAllocateGrows) {
  PM_Sparse<double> h(2, 4, 1);
  h.SetElem(0, 1, 1.0);
  std::string out;
  // The row's only slot is taken. The quick set refuses to grow the row and throws, leaving the
  // entry and the slot count as they were; AllocateElem below accepts the same position.
  const std::string msg = ThrownMessage([&] { h.SetElem(0, 3, 2.0); });
  EXPECT_EQ(msg,
            "SetElem: No free space for quick element allocation. You have to allocate it "
            "explicitely.");
  EXPECT_EQ(RowCols(h, 0), (std::vector<int>{1}));
  EXPECT_EQ(h.Allocated(), 2);

  h.AllocateElem(0, 3, 2.0);
  EXPECT_EQ(RowCols(h, 0), (std::vector<int>{1, 3}));
  EXPECT_EQ(h.RowStart(1), 2);
}

TEST(SparseStorage, BadPositionsAreReportedColumnFirst) {
  struct Case {
    int y, x;
    const char* msg;
  };
  // Where both coordinates are bad, as in (-1, -1) and (3, 4), the message names x, because the
  // column is tested first. The position (3, 3) has a valid column among the four, so there the
  // row is reported.
  const Case cases[] = {
      {0, -1, "PM_Sparse: allocating element with bad x position"},
      {0, 4, "PM_Sparse: allocating element with bad x position"},
      {-1, -1, "PM_Sparse: allocating element with bad x position"},
      {3, 4, "PM_Sparse: allocating element with bad x position"},
      {-1, 0, "PM_Sparse: allocating element with bad y position"},
      {3, 3, "PM_Sparse: allocating element with bad y position"},
  };
  PM_Sparse<double> h(3, 4, 2);
  for (const Case& c : cases) {
    EXPECT_EQ(ThrownMessage([&] { h.AllocateElem(c.y, c.x, 1.0); }), c.msg)
        << "AllocateElem(" << c.y << ", " << c.x << ")";
    // The quick set reads no row outside the holder; a bad row reports like AllocateElem.
    if (c.y < 0 || c.y >= 3) {
      EXPECT_EQ(ThrownMessage([&] { h.SetElem(c.y, c.x, 1.0); }), c.msg)
          << "SetElem(" << c.y << ", " << c.x << ")";
    }
  }
  // FindElem treats a row outside the matrix as an absent entry and does not throw.
  EXPECT_EQ(h.FindElem(-1, 0), -3);
  EXPECT_EQ(h.FindElem(3, 0), -3);
  for (int p = 0; p < h.Allocated(); ++p) EXPECT_EQ(h.Col(p), -1);
}

TEST(SparseStorage, LeadingRowWithoutSlotsGrows) {
  PM_Sparse<double> h(3, 3, 0);
  h.AllocateElem(0, 1, 5.0);
  h.AllocateElem(2, 0, 6.0);
  // Row 2 already holds an entry at this point, so growing row 0 again must carry it along. Each
  // insertion adds just the one slot it needs, three in total.
  h.AllocateElem(0, 0, 4.0);
  EXPECT_EQ(RowCols(h, 0), (std::vector<int>{0, 1}));
  EXPECT_EQ(RowCols(h, 1), (std::vector<int>{}));
  EXPECT_EQ(RowCols(h, 2), (std::vector<int>{0}));
  EXPECT_EQ(h.Allocated(), 3);
}

TEST(SparseStorageDeath, ConsistencyConditionsStopTheProcess) {
  // In this style the death test runs the test program again for the child process instead of
  // going on from a bare fork, which is sturdier when threads exist.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  PM_Sparse<double> h(2, 2, 0);
  // Quick set of an absent entry needs a row with at least one slot.
  EXPECT_DEATH(h.SetElem(0, 0, 1.0), "rs < rf.*DV_MatrixDataHolder: HasFreeSpace");
  PM_Sparse<double> rect(2, 3, 2);
  // Factorisation needs a square matrix; two rows by three columns stop the process at the size
  // condition.
  EXPECT_DEATH(rect.PerformLU(), "this->m_Ysize == this->m_Xsize");
}

TEST(SparseStorage, SubsetKeepsSlotCountsAndDropsOutsideColumns) {
  // Source: rows = owned box 0..1 x 0..1, columns = real box -1..2 x -1..2 (16 columns),
  // 5 slots per row holding the 5-point couplings.
  const int ys[2] = {0, 0}, yf[2] = {1, 1}, xs[2] = {-1, -1}, xf[2] = {2, 2};
  CustomArrayMetric<2> srcY(ys, yf), srcX(xs, xf);
  PM_Sparse<double> src(srcY.Count(), srcX.Count(), 5);
  for (int r = 0; r < srcY.Count(); ++r) {
    int p[2];
    srcY.PosOfIndex(r, p);
    const int nb[5][2] = {{p[0], p[1]}, {p[0] - 1, p[1]}, {p[0] + 1, p[1]}, {p[0], p[1] - 1},
                          {p[0], p[1] + 1}};
    // Each value encodes its origin as 10 * row + column. Source columns are numbered 4 * q0 + q1
    // + 5, so row 2, position (1, 0), holds 29 on its diagonal and 25 for neighbour (0, 0).
    for (const auto& q : nb) src.SetElem(r, srcX.Index(q), 10.0 * r + srcX.Index(q));
  }

  // Subset: rows 1..1 x 0..1 (source rows 2 and 3), columns 0..1 x 0..1.
  const int ns[2] = {1, 0}, nf[2] = {1, 1}, cs[2] = {0, 0}, cf[2] = {1, 1};
  CustomArrayMetric<2> newY(ns, nf), newX(cs, cf);
  MAM_FullCalc<2> rows(newY);
  // Prepared this way, the mapper turns a row of the subset into a row of the source: 0 becomes 2
  // and 1 becomes 3.
  rows.Prepare(srcY.m_Start, srcY.m_Finish);
  PM_Sparse<double> sub(newY.Count(), newX.Count());
  sub.GetSubset(src, rows, newX, srcX);

  // Two rows keep the five slots each had in the source. Dropped couplings leave free slots at the
  // row's end instead of shrinking it.
  EXPECT_EQ(sub.Allocated(), 10);
  // Row (1,0): neighbours (0,0), (1,1) and itself lie inside; (2,0), (1,-1) are dropped.
  EXPECT_EQ(RowCols(sub, 0), (std::vector<int>{0, 2, 3, -1, -1}));
  // Row (1, 1) keeps (0, 1), (1, 0) and itself, which the 2 x 2 column box numbers 1, 2 and 3.
  EXPECT_EQ(RowCols(sub, 1), (std::vector<int>{1, 2, 3, -1, -1}));
  const int pos00[2] = {0, 0}, pos10[2] = {1, 0};
  EXPECT_EQ(sub.Value(sub.FindElem(0, 0)), 10.0 * 2 + srcX.Index(pos00));
  EXPECT_EQ(sub.Value(sub.FindElem(0, 2)), 10.0 * 2 + srcX.Index(pos10));

  // A subset without rows has no storage at all and is still consistent.
  const int es[2] = {0, 0}, ef[2] = {-1, 1};
  CustomArrayMetric<2> noRows(es, ef);
  MAM_FullCalc<2> none(noRows);
  none.Prepare(srcY.m_Start, srcY.m_Finish);
  PM_Sparse<double> empty(0, newX.Count());
  empty.GetSubset(src, none, newX, srcX);
  EXPECT_EQ(empty.Allocated(), 0);
}

TEST(SparseKernels, TridiagonalFactorsAndExactSolution) {
  PM_Sparse<double> h(3, 3, 3);
  for (int i = 0; i < 3; ++i) {
    h.SetElem(i, i, 4.0);
    if (i > 0) h.SetElem(i, i - 1, -1.0);
    if (i < 2) h.SetElem(i, i + 1, -1.0);
  }
  h.PerformLU();
  // The factors replace the matrix in place: multipliers below the diagonal, pivots on it. Row 1
  // gets the multiplier -1 / 4 = -0.25 and the pivot 4 - 0.25 = 3.75; row 2 then divides by 3.75.
  EXPECT_EQ(h.Value(h.FindElem(1, 0)), -0.25);
  EXPECT_EQ(h.Value(h.FindElem(2, 1)), -1.0 / 3.75);
  EXPECT_EQ(h.Value(h.DiagPos(0)), 4.0);
  EXPECT_EQ(h.Value(h.DiagPos(1)), 3.75);
  EXPECT_EQ(h.Value(h.DiagPos(2)), 4.0 - 1.0 / 3.75);

  // Stamped and plain mappers, x and f at different offsets in their buffers.
  LineMapper mx(3, 1), mf(3, 2);
  // The right-hand side 1, 1, 1 starts at address 2 and the 9s are padding, so a wrong offset
  // would change the solution. A tridiagonal matrix has no fill-in, so the solve is exact up to
  // rounding: 4 * 5/14 - 6/14 = 1.
  std::vector<double> f = {9, 9, 1, 1, 1, 9, 9};
  std::vector<double> x(5, -7.0), x2(5, -7.0);
  h.SolveLU(x.data(), mx.map, f.data(), mf.map);
  h.SolveLU(x2.data(), OffsetMapper{1}, f.data(), OffsetMapper{2});
  EXPECT_NEAR(x[1], 5.0 / 14, 1e-15);
  EXPECT_NEAR(x[2], 6.0 / 14, 1e-15);
  EXPECT_NEAR(x[3], 5.0 / 14, 1e-15);
  // The cells around the solution keep their -7: the solve writes mapped addresses only.
  EXPECT_EQ(x[0], -7.0);
  EXPECT_EQ(x[4], -7.0);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(SameBits(x[i], x2[i])) << i;
}

TEST(SparseKernels, FivePointIluDiffersFromMatrixExactlyAtDroppedFillIn) {
  PM_Sparse<double> A(9, 9, 5), LU(9, 9, 5);
  FillFivePoint(A, 3);
  FillFivePoint(LU, 3);
  LU.PerformLU();

  double L[9][9] = {}, U[9][9] = {}, a[9][9] = {};
  for (int i = 0; i < 9; ++i) {
    // The unit diagonal of L is not stored, so it is supplied here; the stored diagonal belongs to
    // U.
    L[i][i] = 1.0;
    // Free slots come after the entries of a row, so the first negative column ends the loop.
    for (int p = LU.RowStart(i); p < LU.RowStart(i + 1) && LU.Col(p) >= 0; ++p) {
      const int c = LU.Col(p);
      (c < i ? L[i][c] : U[i][c]) = LU.Value(p);
    }
    for (int p = A.RowStart(i); p < A.RowStart(i + 1) && A.Col(p) >= 0; ++p)
      a[i][A.Col(p)] = A.Value(p);
  }
  double expected[9][9] = {};
  const struct {
    int r, c;
    double d;
  } fill[] = {{1, 3, 0.25},       {3, 1, 0.25},       {2, 4, 4.0 / 15},  {4, 2, 4.0 / 15},
              {4, 6, 4.0 / 15},   {6, 4, 4.0 / 15},   {5, 7, 15.0 / 52}, {7, 5, 15.0 / 52}};
  // An error appears where elimination would create an entry the pattern has no slot for. At (1,
  // 3) it is the multiplier -1/4 times U(0, 3) = -1, or 0.25. At (5, 7) the pivot of row 4 is 4 -
  // 2 * 4/15 = 52/15, which gives 15/52.
  for (const auto& e : fill) expected[e.r][e.c] = e.d;
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j) {
      double lu = 0;
      for (int k = 0; k < 9; ++k) lu += L[i][k] * U[k][j];
      EXPECT_NEAR(lu - a[i][j], expected[i][j], 1e-14) << "(" << i << ", " << j << ")";
    }
}

TEST(SparseKernels, TrailingFreeSlotsChangeNoResult) {
  // Same matrix with exactly fitting rows (grown from zero slots) and with 3 spare slots.
  PM_Sparse<double> tight(16, 16, 0), loose(16, 16, 8);
  FillFivePoint(tight, 4);
  FillFivePoint(loose, 4);
  for (int r = 0; r < 16; ++r) {
    EXPECT_FALSE(tight.HasFreeSpace(r));
    EXPECT_TRUE(loose.HasFreeSpace(r));
  }
  std::vector<double> x(16), y1(16), y2(16), s1(16), s2(16);
  for (int i = 0; i < 16; ++i) x[i] = std::sin(1.0 + i);
  OffsetMapper id{0};
  // Both products must come before PerformLU, which overwrites the matrix values with the factors.
  tight.Multiply(y1.data(), id, x.data(), id);
  loose.Multiply(y2.data(), id, x.data(), id);
  tight.PerformLU();
  loose.PerformLU();
  tight.SolveLU(s1.data(), id, x.data(), id);
  loose.SolveLU(s2.data(), id, x.data(), id);
  // Equal bits, not mere closeness, are required: spare slots may neither add a term nor change
  // the order of the operations.
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE(SameBits(y1[i], y2[i])) << i;
    EXPECT_TRUE(SameBits(s1[i], s2[i])) << i;
  }
}

TEST(SparseKernels, MultiplyWritesEveryMappedRowAndZeroForEmptyRows) {
  PM_Sparse<double> h(3, 4, 2);
  h.SetElem(0, 3, 2.0);
  h.SetElem(0, 0, 1.0);
  h.SetElem(2, 1, -1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The mapped elements are 1, 10, 100 and 1000. A NaN on either side would spoil a sum that read
  // one place too far. Row 0 gives 1 * 1 + 2 * 1000 = 2001.
  const std::vector<double> x = {nan, 1.0, 10.0, 100.0, 1000.0, nan};
  for (int stamped = 0; stamped < 2; ++stamped) {
    std::vector<double> y(6, 42.0);
    if (stamped) {
      LineMapper my(3, 3), mx(4, 1);
      h.Multiply(y.data(), my.map, x.data(), mx.map);
    } else {
      OffsetMapper my{3}, mx{1};
      h.Multiply(y.data(), my, x.data(), mx);
    }
    EXPECT_EQ(y[3], 1.0 + 2000.0);
    // Row 1 has no entries, yet its result is written as 0 and does not keep the old 42.
    EXPECT_EQ(y[4], 0.0);
    EXPECT_EQ(y[5], -10.0);
    EXPECT_EQ(y[0], 42.0);
    EXPECT_EQ(y[2], 42.0);
  }
}

TEST(SparseKernels, ResolvedAddressesFollowPreparationAndLayout) {
  // The kernels resolve mapped addresses once per preparation; re-preparing for another
  // box and changing the layout must give the plain path's results bit for bit.
  const int n = 5;
  PM_Sparse<double> h(n * n, n * n, 5);
  FillFivePoint(h, n);
  // Gives the entries differing values so that mixed-up positions show. p / 5 is the row only
  // while each row has exactly five slots; that holds because existing entries are overwritten and
  // no row grows.
  for (int p = 0; p < h.Allocated(); ++p)
    if (h.Col(p) >= 0) h.AllocateElem(p / 5, h.Col(p), h.Value(p) + 0.01 * p);
  const int s[2] = {0, 0}, f[2] = {0, n * n - 1};
  CustomArrayMetric<2> line(s, f);
  MAM_CalcCache<2> my(line), mx(line);

  std::vector<double> x(n * n + 8);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.3 * i);
  // The offsets cover a first preparation, a changed box, a repeated box that may reuse earlier
  // work, and a changed box together with a changed layout. The largest box has 25 + 2 * 3 = 31
  // cells and fits the 33 of the buffers.
  for (int off : {0, 3, 3, 1}) {
    const int ts[2] = {0, -off}, tf[2] = {0, n * n - 1 + off};
    CustomArrayMetric<2> target(ts, tf);
    my.Prepare(target);
    mx.Prepare(target);
    // Row 7 is an interior grid point whose five slots are full, so column 0 needs a sixth and the
    // slots of all later rows shift by one.
    if (off == 1) h.AllocateElem(7, 0, 0.5);  // a new entry: the row grows
    std::vector<double> y1(x.size(), 0.0), y2(x.size(), 0.0);
    h.Multiply(y1.data(), my, x.data(), mx);
    OffsetMapper plain{off};
    h.Multiply(y2.data(), plain, x.data(), plain);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_TRUE(SameBits(y1[i], y2[i])) << off << ":" << i;
  }

  h.PerformLU();
  std::vector<double> z1(x.size(), 0.0), z2(x.size(), 0.0);
  h.SolveLU(z1.data(), mx, x.data(), my);
  // The last pass of the loop prepared both mappers with offset 1, so the plain mapper must use
  // the same.
  h.SolveLU(z2.data(), OffsetMapper{1}, x.data(), OffsetMapper{1});
  for (size_t i = 0; i < x.size(); ++i) EXPECT_TRUE(SameBits(z1[i], z2[i])) << i;
}

TEST(SparseKernels, EmptyHolderAndMissingFactorisationAreHandled) {
  PM_Sparse<double> empty(0, 0, 5);
  OffsetMapper id{0};
  double sentinel = 3.0;
  empty.PerformLU();
  // With no rows there is nothing to read or write, so one double is enough as both buffers.
  empty.SolveLU(&sentinel, id, &sentinel, id);
  EXPECT_EQ(sentinel, 3.0);

  PM_Sparse<double> h(2, 2, 2);
  h.SetElem(0, 0, 2.0);
  h.SetElem(1, 1, 4.0);
  double x[2] = {0, 0}, f[2] = {1, 1};
  EXPECT_EQ(ThrownMessage([&] { h.SolveLU(x, id, f, id); }),
            "SolveLU: the matrix has not been factorised (call PerformLU first)");
  h.PerformLU();
  h.SolveLU(x, id, f, id);
  EXPECT_EQ(x[0], 0.5);
  EXPECT_EQ(x[1], 0.25);
  // A new entry changes the layout: the diagonal positions no longer apply.
  h.SetElem(1, 0, -1.0);
  EXPECT_EQ(ThrownMessage([&] { h.SolveLU(x, id, f, id); }),
            "SolveLU: the matrix has not been factorised (call PerformLU first)");
}

TEST(SparseKernelsDeath, MissingDiagonalIsReportedWithItsRow) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  PM_Sparse<double> h(3, 3, 2);
  h.SetElem(0, 0, 1.0);
  // Row 1 has an entry only to the left of its diagonal. The second matrix covers the other case,
  // a row 0 whose only entry lies to the right.
  h.SetElem(1, 0, 1.0);
  h.SetElem(2, 2, 1.0);
  EXPECT_DEATH(h.PerformLU(), "row 1 has no diagonal entry.*DV_MatrixDataHolder: PerformLU");
  PM_Sparse<double> g(2, 2, 2);
  g.SetElem(0, 1, 1.0);
  g.SetElem(1, 1, 1.0);
  EXPECT_DEATH(g.PerformLU(), "row 0 has no diagonal entry");
}
