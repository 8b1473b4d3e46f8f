// Matrix classes over local arrays: shape from owned and real boxes, SetElem, product with the operand's exchange, sub-blocks, the factorised local block.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "DV_CommonArray.h"
#include "DV_CommonMatrix.h"
#include "DV_Stencils.h"
#include "dv_test.h"

using Dorvak::CmArray;
using Dorvak::Internal::ArrayMetricY;
using Dorvak::Internal::CustomArrayMetric;
using dvtest::ThrownMessage;
using dvtest::SameBits;

typedef Dorvak::CmMatrixSquare<double, 2, Dorvak::PM_Sparse, Dorvak::MAM_CalcCache> Square;
typedef Dorvak::CmMatrixSquareLocal<double, 2, Dorvak::PM_Sparse, Dorvak::MAM_CalcCache> Local;

namespace {

// Used as both the lower and the upper reach of the cross.
const int kReach[2] = {1, 1};

// Owned block lo..hi of the global box 0..9 x 0..9, ghost layers of a reach-1 cross.
struct Block {
  // Init takes global start, global size, owned start and owned finish. The real box is the owned
  // one widened by the reach and cut at the global edge: owned 3..5 x 3..6 gives 2..6 x 2..7,
  // while 0..2 x 0..3 gives 0..3 x 0..4.
  Block(int lo0, int lo1, int hi0, int hi1) : stencil(kReach, kReach), arr(stencil) {
    const int gs[2] = {0, 0}, gn[2] = {10, 10}, ls[2] = {lo0, lo1}, lf[2] = {hi0, hi1};
    arr.Init(gs, gn, ls, lf);
  }
  // Must stay declared before arr: members are constructed in declaration order, and arr is built
  // from the stencil.
  Dorvak::CrossStencil<2> stencil;
  CmArray<double, 2> arr;
};

// Each direction gets its own value, so an entry stored under the wrong neighbour shows up: at (3,
// 3) the east coupling is -2.03 and the north one -1.03.
double Coef(int i, int j, int di, int dj) {
  return (di == 0 && dj == 0) ? 4.0 + 0.01 * i : -(1.0 + 0.1 * i + 0.01 * j + 0.3 * di + 0.7 * dj);
}

// Deliberately not in column order (north, south, west, east, centre), so the ascending order
// checked later has to come from the matrix.
const int kNb[5][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {0, 0}};

// 5-point couplings of every owned position to every neighbour inside the real box.
void Assemble(Square& A, const CmArray<double, 2>& a) {
  for (int i = a.m_StartLocal[0]; i <= a.m_FinishLocal[0]; ++i)
    for (int j = a.m_StartLocal[1]; j <= a.m_FinishLocal[1]; ++j)
      for (const auto& d : kNb) {
        const int r[2] = {i, j}, c[2] = {i + d[0], j + d[1]};
        // At the edge of the global box there is no ghost layer, and SetElem throws for a column
        // position outside A.X.
        if (c[0] < A.X.m_Start[0] || c[0] > A.X.m_Finish[0] || c[1] < A.X.m_Start[1] ||
            c[1] > A.X.m_Finish[1])
          continue;
        A.SetElem(r, c, Coef(i, j, d[0], d[1]));
      }
}

void FillOwned(CmArray<double, 2>& a, double ghost) {
  // Value assignment covers the whole buffer, ghosts included; the loops then overwrite the owned
  // part.
  a = ghost;
  for (int i = a.m_StartLocal[0]; i <= a.m_FinishLocal[0]; ++i)
    for (int j = a.m_StartLocal[1]; j <= a.m_FinishLocal[1]; ++j) a(i, j) = std::sin(0.7 * i + 0.3 * j);
}

}  // namespace

TEST(Matrix, RowsAreOwnedPositionsColumnsRealPositionsSlotsStencilPoints) {
  struct Case {
    int lo0, lo1, hi0, hi1, cols;
  };
  // One block inside the global box and two in opposite corners. All own 3 x 4 positions, but the
  // corner blocks lose one ghost row and one ghost column, which leaves 4 x 5 columns.
  const Case cases[] = {{3, 3, 5, 6, 5 * 6}, {0, 0, 2, 3, 4 * 5}, {7, 6, 9, 9, 4 * 5}};
  for (const Case& c : cases) {
    Block b(c.lo0, c.lo1, c.hi0, c.hi1);
    Square A(b.arr);
    EXPECT_EQ(A.Y.Count(), 12);
    EXPECT_EQ(A.X.Count(), c.cols);
    EXPECT_EQ(A.Holder().Ysize(), 12);
    EXPECT_EQ(A.Holder().Xsize(), c.cols);
    // Five slots are reserved for each row, even where the global edge leaves fewer neighbours.
    EXPECT_EQ(A.Holder().Allocated(), 12 * 5);
    for (int r = 0; r < 12; ++r) {
      int pos[2];
      A.Y.PosOfIndex(r, pos);
      // Rows and columns are numbered over different boxes, so the diagonal is not at column r: in
      // the first case (3, 3) is row 0 but column 1 * 6 + 1 = 7.
      EXPECT_EQ(A.DiagColumn(r), A.X.Index(pos));
    }
  }
}

TEST(Matrix, SetElemPlacesEntriesAndRefusesPositionsOutsideTheBoxes) {
  Block b(3, 3, 5, 6);
  Square A(b.arr);
  const int row[2] = {3, 3}, ghost[2] = {2, 3};
  A.SetElem(row, ghost, -2.5);
  const int p = A.Holder().FindElem(A.Y.Index(row), A.X.Index(ghost));
  ASSERT_GE(p, 0);
  EXPECT_EQ(A.Holder().Value(p), -2.5);

  struct Case {
    int y0, y1, x0, x1;
    const char* msg;
  };
  // In the last case both positions are outside and the column message is expected, so the column
  // check comes first.
  const Case cases[] = {
      {3, 3, 1, 3, "SetElem: column position outside the matrix's column box"},
      {3, 3, 3, 8, "SetElem: column position outside the matrix's column box"},
      {2, 3, 3, 3, "SetElem: row position outside the matrix's row box"},
      // (3, 7) has a valid linear index (that of (4, 3)) but is not an owned position
      {3, 7, 3, 3, "SetElem: row position outside the matrix's row box"},
      {9, 9, 9, 9, "SetElem: column position outside the matrix's column box"},
  };
  for (const Case& c : cases) {
    const int y[2] = {c.y0, c.y1}, x[2] = {c.x0, c.x1};
    EXPECT_EQ(ThrownMessage([&] { A.SetElem(y, x, 1.0); }), c.msg);
  }
  // Only the first entry may be present: a refused call must not take a slot. Free slots have a
  // negative column.
  int occupied = 0;
  for (int q = 0; q < A.Holder().Allocated(); ++q) occupied += A.Holder().Col(q) >= 0;
  EXPECT_EQ(occupied, 1);

  // A sixth distinct column in a five-slot row (one entry is already there).
  for (int k = 0; k < 4; ++k) {
    // These columns need not be stencil neighbours of the row: (4, 4) to (4, 6) are not, yet they
    // take free slots. Together with the ghost entry they fill all five.
    const int x[2] = {4, 3 + k};
    A.SetElem(row, x, 1.0);
  }
  const int sixth[2] = {5, 3};
  EXPECT_EQ(ThrownMessage([&] { A.SetElem(row, sixth, 1.0); }),
            "SetElem: No free space for quick element allocation. You have to allocate it "
            "explicitely.");
}

TEST(Matrix, MultiplyExchangesTheOperandAndWritesOwnedPositionsOnly) {
  Block b(3, 3, 5, 6);
  Square A(b.arr);
  Assemble(A, b.arr);
  CmArray<double, 2> x(b.arr);
  FillOwned(x, 1e300);  // stale ghosts: the product's exchange must replace them
  CmArray<double, 2> ref(x);
  ref.ExchangeData();

  // y over the whole global box: a different layout from x's.
  Dorvak::SimpleStencil<2> none;
  // With no ghosts and another start, y numbers its elements differently from A's rows, so results
  // must be placed by grid position.
  CmArray<double, 2> y(none);
  const int size[2] = {10, 10};
  y.SimpleInit(size);
  y = -5.0;
  A.Multiply(y, x);

  EXPECT_TRUE(x == ref);
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j) {
      if (i < 3 || i > 5 || j < 3 || j > 6) {
        EXPECT_EQ(y(i, j), -5.0);
        continue;
      }
      // Floating-point addition depends on its order, so the bitwise comparison needs the terms
      // summed as the product does. Row (3, 3) has columns 1, 6, 7, 8, 13 in this order.
      double s = 0;  // ascending column order: north, west, centre, east, south
      const int order[5][2] = {{-1, 0}, {0, -1}, {0, 0}, {0, 1}, {1, 0}};
      for (const auto& d : order) s = s + ref(i + d[0], j + d[1]) * Coef(i, j, d[0], d[1]);
      EXPECT_TRUE(SameBits(y(i, j), s)) << i << "," << j;
    }
}

TEST(Matrix, MultiplyRefusesOperandsThatDoNotCoverTheBoxes) {
  Block b(3, 3, 5, 6);
  Square A(b.arr);
  Assemble(A, b.arr);
  Dorvak::SimpleStencil<2> none;
  CmArray<double, 2> y(b.arr), x(b.arr);
  y = 1.0;
  x = 2.0;

  // x without ghost layers: the column box starts one row earlier.
  CmArray<double, 2> small(none);
  const int gs[2] = {0, 0}, gn[2] = {10, 10}, ls[2] = {3, 3}, lf[2] = {5, 6};
  small.Init(gs, gn, ls, lf);
  small = 2.0;
  EXPECT_EQ(ThrownMessage([&] { A.Multiply(y, small); }), "Array elements start too late");
  // y ending one row early.
  CmArray<double, 2> shortY(none);
  // Covers rows 3..4 of the owned 3..5. The elements must keep 1.0, which shows that the check
  // comes before any write.
  const int ss[2] = {3, 3}, sn[2] = {2, 4};
  shortY.SimpleInit(ss, sn);
  shortY = 1.0;
  EXPECT_EQ(ThrownMessage([&] { A.Multiply(shortY, x); }), "Array elements end too soon");
  for (int i = 3; i <= 4; ++i)
    for (int j = 3; j <= 6; ++j) EXPECT_EQ(shortY(i, j), 1.0);
  // With one array for both, storing the result at (3, 3) would change an operand value that row
  // (3, 4) still has to read.
  EXPECT_EQ(ThrownMessage([&] { A.Multiply(x, x); }),
            "Multiply: result and operand must be different arrays");

  A.Multiply(y, x);  // the earlier failures left the mappers usable
  // With x equal to 2 the result here is 2 * (4.04 - 4 * 1.44), about -3.44, so the 1.0 can
  // survive only if nothing was written.
  EXPECT_NE(y(4, 4), 1.0);
}

TEST(Matrix, LocalBlockDropsGhostCouplingsAndKeepsSlotCounts) {
  Block b(3, 3, 5, 6);
  Square A(b.arr);
  Assemble(A, b.arr);
  Local M(A);
  EXPECT_TRUE(M.Y == A.Y);
  // The columns are now the owned positions too, so row and column numbers agree and the diagonal
  // of row r is column r.
  EXPECT_TRUE(M.X == A.Y);
  EXPECT_EQ(M.Holder().Ysize(), 12);
  EXPECT_EQ(M.Holder().Xsize(), 12);
  EXPECT_EQ(M.Holder().Allocated(), 60);
  for (int r = 0; r < 12; ++r) {
    int pos[2];
    M.Y.PosOfIndex(r, pos);
    EXPECT_EQ(M.DiagColumn(r), r);
    std::vector<int> expected;
    for (int c = 0; c < 12; ++c) {
      int q[2];
      M.X.PosOfIndex(c, q);
      // Distance 1 at most in the sum of both directions selects the five-point neighbours; c runs
      // upwards, so the list is ascending.
      if (std::abs(q[0] - pos[0]) + std::abs(q[1] - pos[1]) <= 1) expected.push_back(c);
    }
    std::vector<int> cols;
    for (int p = M.Holder().RowStart(r); p < M.Holder().RowStart(r + 1); ++p) {
      cols.push_back(M.Holder().Col(p));
      if (M.Holder().Col(p) < 0) continue;
      int q[2];
      M.X.PosOfIndex(M.Holder().Col(p), q);
      EXPECT_EQ(M.Holder().Value(p), Coef(pos[0], pos[1], q[0] - pos[0], q[1] - pos[1]));
    }
    while (expected.size() < 5) expected.push_back(-1);
    // Dropped couplings leave free slots, marked -1, at the end of the row. Row 0, the corner (3,
    // 3), expects {0, 1, 4, -1, -1}.
    EXPECT_EQ(cols, expected) << "row " << r;
  }
}

TEST(Matrix, LocalSolveTouchesOwnedPositionsOnly) {
  Block b(3, 3, 5, 6);
  Square A(b.arr);
  Assemble(A, b.arr);
  Local M(A);
  // Replaces the entries by their factors, which SolveLU relies on; it has to run before either
  // solve below.
  M.PerformLU();

  CmArray<double, 2> f(b.arr), x(b.arr);
  // The ghost value 100 would spoil the solution if the solve read outside the owned box, and -9
  // in x reveals any write there.
  FillOwned(f, 100.0);
  x = -9.0;
  M.SolveLU(x, f);

  // The same solve on compact vectors numbered like the rows.
  std::vector<double> fc(12), xc(12);
  for (int r = 0; r < 12; ++r) {
    int pos[2];
    M.Y.PosOfIndex(r, pos);
    fc[r] = f.Elem(pos);
  }
  // Maps a row number to its place in a vector. The compact vectors are numbered like the rows, so
  // the number is returned unchanged.
  struct Id {
    int Address(int n) const { return n; }
  } id;
  M.Holder().SolveLU(xc.data(), id, fc.data(), id);
  for (int n = 0; n < x.RealCount(); ++n) {
    // Turns a buffer offset back into a grid position. The real box starts at (2, 2) and is 6
    // wide, so n = 7 gives (3, 3), the first owned position.
    int pos[2] = {x.m_StartReal[0] + n / x.m_SizeReal[1], x.m_StartReal[1] + n % x.m_SizeReal[1]};
    const bool owned = pos[0] >= 3 && pos[0] <= 5 && pos[1] >= 3 && pos[1] <= 6;
    if (owned)
      EXPECT_TRUE(SameBits(x.m_Data[n], xc[M.Y.Index(pos)])) << n;
    else
      EXPECT_EQ(x.m_Data[n], -9.0) << n;
  }

  // In place (x and f one array) gives the same solution.
  CmArray<double, 2> g(f);
  M.SolveLU(g, g);
  for (int i = 3; i <= 5; ++i)
    for (int j = 3; j <= 6; ++j) EXPECT_TRUE(SameBits(g(i, j), x(i, j)));
}

TEST(Matrix, SubBlockRowsMustLieInsideTheSource) {
  Block b(3, 3, 5, 6);
  Square A(b.arr);
  Assemble(A, b.arr);
  struct Case {
    int s0, s1, f0, f1;
    const char* msg;
  };
  // Each case leaves A's row box 3..5 x 3..6 by one position on one side. These positions are
  // ghosts of the block, valid as columns but not as rows.
  const Case cases[] = {{2, 3, 5, 6, "Elements start too late"},
                        {3, 3, 6, 6, "Elements end too soon"},
                        {3, 3, 5, 7, "Elements end too soon"}};
  for (const Case& c : cases) {
    const int s[2] = {c.s0, c.s1}, f[2] = {c.f0, c.f1};
    EXPECT_EQ(ThrownMessage([&] { Square S(ArrayMetricY<2>(s, f), A.X, A); }), c.msg);
  }
  // One grid row of A with all of A's columns: the same entries.
  const int s[2] = {4, 3}, f[2] = {4, 6};
  Square S(ArrayMetricY<2>(s, f), A.X, A);
  EXPECT_EQ(S.Holder().Ysize(), 4);
  EXPECT_EQ(S.Holder().Allocated(), 20);
  for (int r = 0; r < 4; ++r)
    for (int p = 0; p < 5; ++p) {
      // Position (4, 3) is row (4 - 3) * 4 = 4 of A, so row r of S is row 4 + r of A. Sharing A.X
      // keeps the column numbers equal, and slots can be compared one to one.
      const int src = A.Holder().RowStart(4 + r) + p;
      EXPECT_EQ(S.Holder().Col(5 * r + p), A.Holder().Col(src));
      EXPECT_EQ(S.Holder().Value(5 * r + p), A.Holder().Value(src));
    }
}
