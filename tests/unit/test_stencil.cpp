// Stencils: neighbour-position order and names, box/cross/point-set reaches, the partial order, dumps.
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "DV_CommonArray_2D.h"
#include "DV_CommonStencil.h"
#include "DV_Stencils.h"

using namespace Dorvak;

namespace {

// Captures the DumpConfig text as a string, so that tests can compare it exactly or use it as a
// snapshot of a stencil's visible state before and after a change.
template <int D>
std::string Dump(const CommonStencil<D>& s) {
  std::ostringstream os;
  s.DumpConfig(os);
  return os.str();
}

// Splits at newlines and drops them. A final newline adds no empty entry, so the size equals the
// number of printed lines when the text ends in a newline.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream is(text);
  for (std::string line; std::getline(is, line);) lines.push_back(line);
  return lines;
}

// All six comparison results of a against b, as "==,!=,<=,<,>=,>" flags.
struct Order {
  // The member order is the order in which Compare fills the struct and in which the k constants
  // below are written; change all three together, since every member is a bool and a swap would
  // still build.
  bool eq, ne, le, lt, ge, gt;
};
template <int D>
Order Compare(const CommonStencil<D>& a, const CommonStencil<D>& b) {
  // Braced initialisers are evaluated left to right, so the six operators run in member order.
  // Each one is called for real rather than derived from another, which lets the tests catch
  // operators that disagree.
  return {a == b, a != b, a <= b, a < b, a >= b, a > b};
}
// Uses EXPECT rather than ASSERT so that one wrong operator does not hide the other five; the
// trace adds the case name to each failure.
void ExpectOrder(const Order& got, const Order& want, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.eq, want.eq) << "==";
  EXPECT_EQ(got.ne, want.ne) << "!=";
  EXPECT_EQ(got.le, want.le) << "<=";
  EXPECT_EQ(got.lt, want.lt) << "<";
  EXPECT_EQ(got.ge, want.ge) << ">=";
  EXPECT_EQ(got.gt, want.gt) << ">";
}
// Equality also satisfies both non-strict operators, so exactly ==, <= and >= hold.
const Order kEqual{true, false, true, false, true, false};
const Order kLess{false, true, true, true, false, false};
const Order kGreater{false, true, false, false, true, true};
// Only != holds. This outcome separates a partial order from a total one: a failed <= does not
// imply >.
const Order kIncomparable{false, true, false, false, false, false};

// Reaches of a 2-D stencil at (Y position, X position): {Y_Min, Y_Max, X_Min, X_Max}.
struct Reach {
  // Min values are stored as distances, so an offset of -3 appears as a minimum reach of 3.
  int yMin, yMax, xMin, xMax;
  bool operator==(const Reach& o) const {
    return yMin == o.yMin && yMax == o.yMax && xMin == o.xMin && xMax == o.xMax;
  }
};
// GoogleTest finds this operator by argument-dependent lookup and uses it to print both sides of a
// failed EXPECT_EQ as readable reaches.
std::ostream& operator<<(std::ostream& os, const Reach& r) {
  return os << "{Y " << r.yMin << "/" << r.yMax << ", X " << r.xMin << "/" << r.xMax << "}";
}
// Builds the position array with Y at index 0 and X at index 1, matching the dimension numbers
// passed to the getters. Callers therefore give Y first, the opposite of the X-first constructors
// and AddPoint.
Reach At(const CommonStencil<2>& s, NeighbourPos y, NeighbourPos x) {
  const NeighbourPos p[2] = {y, x};
  return {s.GetStencilMinPos(0, p), s.GetStencilMaxPos(0, p), s.GetStencilMinPos(1, p),
          s.GetStencilMaxPos(1, p)};
}

}  // namespace

// --- Neighbour positions ---------------------------------------------------------------

TEST(NeighbourPosition, OrderHasDimensionZeroFastest) {
  // The index is a base-3 number with digits Prev=0, Same=1, Next=2 and dimension 0 as the lowest
  // digit. For example, (Next, Same) is 2 + 3*1 = 5, the sixth row here.
  const NeighbourPos want2[9][2] = {{Prev, Prev}, {Same, Prev}, {Next, Prev},
                                    {Prev, Same}, {Same, Same}, {Next, Same},
                                    {Prev, Next}, {Same, Next}, {Next, Next}};
  for (int n = 0; n < 9; ++n) {
    NeighbourPos p[2];
    Internal::NeighbourPosFromIndex<2>(n, p);
    EXPECT_EQ(p[0], want2[n][0]) << n;
    EXPECT_EQ(p[1], want2[n][1]) << n;
    // Feeds the decoded position back in, so the two conversions are checked as inverses as well
    // as against the table.
    EXPECT_EQ(Internal::NeighbourPosIndex<2>(p), n);
  }
  // Three dimensions: index 5 is (Next, Same, Prev), index 24 is (Prev, Next, Next).
  NeighbourPos p3[3];
  // 5 = 2 + 3*1 + 9*0, which gives the digits Next, Same, Prev.
  Internal::NeighbourPosFromIndex<3>(5, p3);
  EXPECT_EQ(p3[0], Next);
  EXPECT_EQ(p3[1], Same);
  EXPECT_EQ(p3[2], Prev);
  const NeighbourPos q3[3] = {Prev, Next, Next};
  // Prev, Next, Next gives 0 + 3*2 + 9*2 = 24.
  EXPECT_EQ(Internal::NeighbourPosIndex<3>(q3), 24);
  // Getting each n back from its position also proves that the 27 positions are all different.
  for (int n = 0; n < 27; ++n) {
    Internal::NeighbourPosFromIndex<3>(n, p3);
    EXPECT_EQ(Internal::NeighbourPosIndex<3>(p3), n);
  }
  // There are three choices per dimension, so the count is 3 to the power D.
  EXPECT_EQ(CommonStencil<1>::PosCount, 3);
  EXPECT_EQ(CommonStencil<2>::PosCount, 9);
  EXPECT_EQ(CommonStencil<3>::PosCount, 27);
}

TEST(NeighbourPosition, NamesAndInvalidValueStopsTheProcess) {
  EXPECT_STREQ(NeighbourPosName(Prev), "Prev");
  EXPECT_STREQ(NeighbourPosName(Same), "Same");
  EXPECT_STREQ(NeighbourPosName(Next), "Next");
  // The cast makes a value outside the three enumerators. The death test runs the call in a child
  // process and matches the pattern against its stderr, so the message must contain "false" and,
  // later, the header's name.
  EXPECT_DEATH(NeighbourPosName(static_cast<NeighbourPos>(-2)), "false.*DV_CommonStencil");
}

// --- Box and cross reaches ---------------------------------------------------------------

TEST(BoxCross, ConstructorTakesXMinYMinXMaxYMax) {
  // Four different values make any swapped pair of arguments visible. The getters take a dimension
  // number, where 0 is Y and 1 is X, so the first argument comes back from GetStencilMin(1).
  const CrossStencil_2D c(1, 2, 3, 4);
  EXPECT_EQ(c.GetStencilMin(1), 1);  // X
  EXPECT_EQ(c.GetStencilMin(0), 2);  // Y
  EXPECT_EQ(c.GetStencilMax(1), 3);
  EXPECT_EQ(c.GetStencilMax(0), 4);
  const SimpleStencil_2D s(1, 2, 3, 4);
  EXPECT_EQ(s.GetStencilMin(1), 1);
  EXPECT_EQ(s.GetStencilMin(0), 2);
  EXPECT_EQ(s.GetStencilMax(1), 3);
  EXPECT_EQ(s.GetStencilMax(0), 4);
  // The box reports its reaches at every position, the block itself included.
  EXPECT_EQ(At(s, Prev, Next), (Reach{2, 4, 1, 3}));
  EXPECT_EQ(At(s, Same, Same), (Reach{2, 4, 1, 3}));
  // The cross only across a face, only along the axis crossing it.
  EXPECT_EQ(At(c, Same, Prev), (Reach{0, 0, 1, 3}));
  EXPECT_EQ(At(c, Same, Next), (Reach{0, 0, 1, 3}));
  EXPECT_EQ(At(c, Prev, Same), (Reach{2, 4, 0, 0}));
  EXPECT_EQ(At(c, Next, Same), (Reach{2, 4, 0, 0}));
  // At the four corners the cross reaches nothing. This is what places it below a box with the
  // same per-dimension reaches in the order tests.
  for (NeighbourPos y : {Prev, Next})
    for (NeighbourPos x : {Prev, Next}) EXPECT_EQ(At(c, y, x), (Reach{0, 0, 0, 0}));
  EXPECT_EQ(At(c, Same, Same), (Reach{0, 0, 0, 0}));
}

// The expected counts fit a width per dimension of max(0, 1 + min + max). The box is the product
// of the widths; the cross is 1 plus the sum of (width - 1). For X 2/1 and Y 0/0 the widths are 4
// and 1, giving 4 for both. For X reaches adding to -3 the width stops at 0, so with a Y width of
// 3 the box is 0 and the cross is 1 - 1 + 2 = 2.
TEST(BoxCross, ActivePointCount) {
  struct Case {
    const char* what;
    int xMin, yMin, xMax, yMax;
    int box, cross;
  } cases[] = {
      {"reach 1", 1, 1, 1, 1, 9, 5},
      {"X only, 2 and 1", 2, 0, 1, 0, 4, 4},
      {"zero", 0, 0, 0, 0, 1, 1},
      {"Y reaches add to -1", 1, -1, 1, 0, 0, 2},
      {"X reaches add to -3", -3, 1, 0, 1, 0, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SimpleStencil_2D(c.xMin, c.yMin, c.xMax, c.yMax).ActivePointCount(), c.box)
        << c.what;
    EXPECT_EQ(CrossStencil_2D(c.xMin, c.yMin, c.xMax, c.yMax).ActivePointCount(), c.cross)
        << c.what;
  }
  // Three dimensions.
  const int mn[3] = {1, 0, 2}, mx[3] = {1, 3, 0};
  EXPECT_EQ(SimpleStencil<3>(mn, mx).ActivePointCount(), 3 * 4 * 3);
  EXPECT_EQ(CrossStencil<3>(mn, mx).ActivePointCount(), 1 + 2 + 3 + 2);
}

TEST(BoxCross, AssignmentCopiesPerDimensionReachesAndKeepsKind) {
  SimpleStencil_2D box(0, 0, 0, 0);
  const CrossStencil_2D cross(1, 2, 3, 4);
  // Only the two per-dimension reaches cross over. Had the per-position values been copied, the
  // corner checked below would be zero, as it is in the source.
  box = cross;
  EXPECT_STREQ(box.StencilName(), "Simple");
  EXPECT_EQ(At(box, Prev, Prev), (Reach{2, 4, 1, 3}));  // a box everywhere
  // Y is 1 + 2 + 4 = 7 wide and X is 1 + 1 + 3 = 5 wide.
  EXPECT_EQ(box.ActivePointCount(), 7 * 5);

  CrossStencil_2D cross2(0, 0, 0, 0);
  // The reverse direction: a box source must not give the cross any corner reach.
  cross2 = SimpleStencil_2D(5, 6, 7, 8);
  EXPECT_STREQ(cross2.StencilName(), "Cross");
  EXPECT_EQ(At(cross2, Prev, Prev), (Reach{0, 0, 0, 0}));
  EXPECT_EQ(At(cross2, Same, Next), (Reach{0, 0, 5, 7}));

  // Through a base reference the virtual assignment still reads the source's getters.
  SimpleStencil<2>& base = cross2;
  base = SimpleStencil_2D(1, 1, 1, 1);
  // Equality compares the per-position values too, so this shows both that the old 5 to 8 reaches
  // are gone and that the target still behaves as a cross.
  EXPECT_TRUE(cross2 == CrossStencil_2D(1, 1, 1, 1));
}

// --- Partial order ---------------------------------------------------------------------

TEST(StencilOrder, WorkedCases) {
  const CrossStencil_2D cross(1, 1, 1, 1);
  const SimpleStencil_2D box(1, 1, 1, 1);
  ExpectOrder(Compare<2>(cross, cross), kEqual, "cross vs itself");
  ExpectOrder(Compare<2>(box, box), kEqual, "box vs itself");
  // Both have reach 1 in each direction, so the per-dimension values tie. The corners and the
  // centre decide: the box reports 1 there and the cross 0.
  ExpectOrder(Compare<2>(cross, box), kLess, "cross vs box");
  ExpectOrder(Compare<2>(box, cross), kGreater, "box vs cross");

  // Y reach 2 / X reach 0 against reach 1 everywhere: neither contains the other.
  const SimpleStencil_2D tall(0, 2, 0, 2), square(1, 1, 1, 1);
  ExpectOrder(Compare<2>(tall, square), kIncomparable, "tall vs square");
  ExpectOrder(Compare<2>(square, tall), kIncomparable, "square vs tall");

  // A box with the same reaches as another box, built separately, is equal.
  ExpectOrder(Compare<2>(SimpleStencil_2D(1, 2, 3, 4), SimpleStencil_2D(1, 2, 3, 4)), kEqual,
              "equal boxes");
  // One reach smaller in one direction only.
  ExpectOrder(Compare<2>(SimpleStencil_2D(1, 2, 3, 4), SimpleStencil_2D(1, 2, 3, 5)), kLess,
              "Y max 4 vs 5");
  // Differences only in the per-position values still count: a zero-reach box and an
  // empty point set agree everywhere except nothing.
  ExpectOrder(Compare<2>(SimpleStencil_2D(0, 0, 0, 0), UniversalStencil_2D()), kEqual,
              "zero box vs empty point set");
}

TEST(StencilOrder, PointSetEqualToCrossAndBelowBox) {
  UniversalStencil_2D u;
  u.AddPoint(1, 0);
  u.AddPoint(-1, 0);
  u.AddPoint(0, 1);
  u.AddPoint(0, -1);
  const CrossStencil_2D cross(1, 1, 1, 1);
  const SimpleStencil_2D box(1, 1, 1, 1);
  // The cross counts its centre as a fifth point, yet the comparisons below give equality: the
  // order looks at reaches, not at point counts, and the centre has reach 0.
  EXPECT_EQ(u.ActivePointCount(), 4);
  ExpectOrder(Compare<2>(u, cross), kEqual, "four points vs cross");
  ExpectOrder(Compare<2>(cross, u), kEqual, "cross vs four points");

  u.AddPoint(0, 0);
  EXPECT_EQ(u.ActivePointCount(), 5);
  ExpectOrder(Compare<2>(u, cross), kEqual, "with centre vs cross");

  // Adds the four diagonal points, which completes the 3 by 3 block of cells.
  for (int y : {-1, 1})
    for (int x : {-1, 1}) u.AddPoint(x, y);
  EXPECT_EQ(u.ActivePointCount(), 9);
  for (NeighbourPos y : {Prev, Next})
    for (NeighbourPos x : {Prev, Next}) EXPECT_EQ(At(u, y, x), (Reach{1, 1, 1, 1}));
  // A dimension whose position is Same reports 0 for a point set, while the box reports its full
  // reach there. That is why the nine points rank below the box although both cover the same nine
  // cells.
  EXPECT_EQ(At(u, Same, Prev), (Reach{0, 0, 1, 1}));
  EXPECT_EQ(At(u, Next, Same), (Reach{1, 1, 0, 0}));
  EXPECT_EQ(At(u, Same, Same), (Reach{0, 0, 0, 0}));
  ExpectOrder(Compare<2>(u, box), kLess, "nine points vs box");
  ExpectOrder(Compare<2>(u, cross), kGreater, "nine points vs cross");
}

namespace {
// A cross stencil that records which reach operations are asked, in order.
class RecordingCross : public CrossStencil<2> {
 public:
  RecordingCross(const int* mn, const int* mx) : CrossStencil<2>(mn, mx) {}
  int GetStencilMin(int d) const override {
    Log("Min" + std::to_string(d));
    return CrossStencil<2>::GetStencilMin(d);
  }
  int GetStencilMax(int d) const override {
    Log("Max" + std::to_string(d));
    return CrossStencil<2>::GetStencilMax(d);
  }
  int GetStencilMinPos(int d, const NeighbourPos* p) const override {
    // The entry reads "MinPos<dimension>@<position index>", so "MinPos0@1" asks for the Y minimum
    // at (Same, Prev).
    Log("MinPos" + std::to_string(d) + "@" + std::to_string(Internal::NeighbourPosIndex<2>(p)));
    return CrossStencil<2>::GetStencilMinPos(d, p);
  }
  int GetStencilMaxPos(int d, const NeighbourPos* p) const override {
    Log("MaxPos" + std::to_string(d) + "@" + std::to_string(Internal::NeighbourPosIndex<2>(p)));
    return CrossStencil<2>::GetStencilMaxPos(d, p);
  }
  void Log(const std::string& s) const { calls.push_back(s); }
  // Mutable because the overridden getters are const. Calls pile up across comparisons, so the
  // test clears the list before each new walk.
  mutable std::vector<std::string> calls;
};
}  // namespace

TEST(StencilOrder, WalkOrderAndEarlyStop) {
  // Arrays are in dimension order, Y then X, so two means Y 1 and X 2.
  const int one[2] = {1, 1}, two[2] = {1, 2};
  RecordingCross a(one, one);
  const CrossStencil_2D same(1, 1, 1, 1);
  const CrossStencil_2D wider(2, 1, 2, 1);  // X reaches 2: first differs at Max of dim 1

  // == walks positions first (dimension by dimension, Max before Min), then the
  // per-dimension reaches.
  EXPECT_TRUE(a == same);
  // 9 positions * 2 dimensions * 2 limits = 36 calls, plus 2 * 2 = 4 per-dimension calls, makes
  // 40. The ASSERT also guards the fixed indices read below.
  ASSERT_EQ(a.calls.size(), 40u);
  EXPECT_EQ(a.calls[0], "MaxPos0@0");
  EXPECT_EQ(a.calls[1], "MinPos0@0");
  EXPECT_EQ(a.calls[2], "MaxPos1@0");
  // Position 0 takes four calls, so position 1 starts at entry 4; the per-dimension part starts at
  // entry 36.
  EXPECT_EQ(a.calls[4], "MaxPos0@1");
  EXPECT_EQ(a.calls[36], "Max0");
  EXPECT_EQ(a.calls[39], "Min1");

  // <= walks the per-dimension reaches first and stops at the first violation.
  a.calls.clear();
  // Y ties at 1 for Max0 and Min0, then Max1 gives 1 against 2 and ends the walk.
  EXPECT_FALSE(a >= wider);
  EXPECT_EQ(a.calls, (std::vector<std::string>{"Max0", "Min0", "Max1"}));

  // > does not ask == when >= failed.
  a.calls.clear();
  EXPECT_FALSE(a > wider);
  // These three calls come from the failed >= alone; an == check would have added at least one
  // more.
  EXPECT_EQ(a.calls.size(), 3u);

  // a < wider: <= first (it holds, all 40 values), then == up to its first difference.
  a.calls.clear();
  EXPECT_TRUE(a < wider);
  ASSERT_FALSE(a.calls.empty());
  EXPECT_EQ(a.calls.front(), "Max0");
  // Entries 0 to 39 belong to the complete <= walk, so entry 40 is the first call made by ==,
  // which starts with positions again.
  EXPECT_EQ(a.calls[40], "MaxPos0@0");

  // == stops at the first difference: X reach at (Same, Prev), position index 1.
  RecordingCross b(one, two);  // X max 2 (dimension 1)
  EXPECT_FALSE(b == same);
  EXPECT_EQ(b.calls.back(), "MaxPos1@1");
}

// --- Point-set stencil -----------------------------------------------------------------

TEST(PointSet, SinglePointTwoOneReachesItsDiagonalAndOpposite) {
  UniversalStencil_2D u;
  // AddPoint takes X first, while positions and dimension numbers put Y first.
  u.AddPoint(2, 1);  // X offset 2, Y offset 1
  EXPECT_EQ(u.ActivePointCount(), 1);
  EXPECT_EQ(u.GetStencilMax(1), 2);
  EXPECT_EQ(u.GetStencilMax(0), 1);
  EXPECT_EQ(u.GetStencilMin(0), 0);
  EXPECT_EQ(u.GetStencilMin(1), 0);
  // Every position, in neighbour order (Y, X).
  const struct {
    NeighbourPos y, x;
    Reach want;
  } table[] = {
      {Prev, Prev, {0, 1, 0, 2}}, {Same, Prev, {0, 0, 0, 2}}, {Next, Prev, {0, 0, 0, 0}},
      {Prev, Same, {0, 1, 0, 0}}, {Same, Same, {0, 0, 0, 0}}, {Next, Same, {0, 1, 0, 0}},
      {Prev, Next, {0, 0, 0, 0}}, {Same, Next, {0, 0, 0, 2}}, {Next, Next, {0, 1, 0, 2}},
  };
  for (const auto& row : table)
    EXPECT_EQ(At(u, row.y, row.x), row.want)
        << NeighbourPosName(row.y) << "," << NeighbourPosName(row.x);

  // Negative offsets go to the Min entries; mixed signs stay off the diagonals.
  UniversalStencil_2D v;
  // X is -3 and Y is 2, so the matching corner is (Next, Prev) and its opposite is (Prev, Next).
  v.AddPoint(-3, 2);
  EXPECT_EQ(At(v, Next, Prev), (Reach{0, 2, 3, 0}));
  EXPECT_EQ(At(v, Prev, Next), (Reach{0, 2, 3, 0}));
  EXPECT_EQ(At(v, Next, Next), (Reach{0, 0, 0, 0}));
  // The X offset points towards Prev, but the Next face reports it as well and still as a minimum:
  // the side of the entry follows the sign of the offset, not the position.
  EXPECT_EQ(At(v, Same, Next), (Reach{0, 0, 3, 0}));
  EXPECT_EQ(v.GetStencilMin(1), 3);
  EXPECT_EQ(v.GetStencilMax(0), 2);
}

TEST(PointSet, AddRemoveIdempotentAndCopies) {
  UniversalStencil_2D u;
  u.AddPoint(1, 0);
  u.AddPoint(0, -2);
  // The dump holds both the reaches and the point list, so comparing it catches a change in
  // either.
  const std::string before = Dump<2>(u);

  u.AddPoint(1, 0);      // present
  u.RemovePoint(5, 5);   // absent
  EXPECT_EQ(Dump<2>(u), before);
  EXPECT_EQ(u.ActivePointCount(), 2);

  const UniversalStencil_2D copy(u);
  EXPECT_EQ(Dump<2>(copy), before);
  UniversalStencil_2D assigned;
  // The target starts with a point of its own; equal dumps afterwards prove that assignment
  // replaces the set instead of merging into it.
  assigned.AddPoint(7, 7);
  assigned = u;
  EXPECT_EQ(Dump<2>(assigned), before);

  // (0, -2) was the only point with a Y offset. Removal cannot just subtract, because another
  // point could hold the same maximum, so the reach has to come from the points that remain.
  u.RemovePoint(0, -2);
  EXPECT_EQ(u.ActivePointCount(), 1);
  EXPECT_EQ(u.GetStencilMin(0), 0);  // recomputed: the Y reach has gone
  EXPECT_EQ(u.GetStencilMax(1), 1);
  EXPECT_EQ(Dump<2>(copy), before);  // copies are independent
  // With no points left, all reaches must return to 0, the same as a box of zero reach.
  u.RemovePoint(1, 0);
  ExpectOrder(Compare<2>(u, SimpleStencil_2D(0, 0, 0, 0)), kEqual, "emptied");

  // Extreme offsets: the reach of INT_MIN saturates instead of overflowing.
  UniversalStencil_2D extreme;
  // Negating INT_MIN would give INT_MAX + 1, which an int cannot hold, and signed overflow is
  // undefined behaviour.
  extreme.AddPoint(INT_MIN, 0);
  EXPECT_EQ(extreme.GetStencilMin(1), INT_MAX);
}

// --- Dumps -----------------------------------------------------------------------------

TEST(StencilDump, CrossReachOneExactText) {
  // The text is compared character by character, including the two spaces after each dimension's
  // pair, which leave two before each line end. Position lines follow the neighbour index, so Y
  // changes fastest. The closing section says "Simple" for a cross as well.
  const std::string want =
      "Configuration of Cross stencil :\n"
      "Position [ Y=Prev X=Prev ] : Y_Min=0 Y_Max=0  X_Min=0 X_Max=0  \n"
      "Position [ Y=Same X=Prev ] : Y_Min=0 Y_Max=0  X_Min=1 X_Max=1  \n"
      "Position [ Y=Next X=Prev ] : Y_Min=0 Y_Max=0  X_Min=0 X_Max=0  \n"
      "Position [ Y=Prev X=Same ] : Y_Min=1 Y_Max=1  X_Min=0 X_Max=0  \n"
      "Position [ Y=Same X=Same ] : Y_Min=0 Y_Max=0  X_Min=0 X_Max=0  \n"
      "Position [ Y=Next X=Same ] : Y_Min=1 Y_Max=1  X_Min=0 X_Max=0  \n"
      "Position [ Y=Prev X=Next ] : Y_Min=0 Y_Max=0  X_Min=0 X_Max=0  \n"
      "Position [ Y=Same X=Next ] : Y_Min=0 Y_Max=0  X_Min=1 X_Max=1  \n"
      "Position [ Y=Next X=Next ] : Y_Min=0 Y_Max=0  X_Min=0 X_Max=0  \n"
      "-- Simple stencil specific :\n"
      " stencil min : [1,1]\n"
      " stencil max : [1,1]\n";
  EXPECT_EQ(Dump<2>(CrossStencil_2D(1, 1, 1, 1)), want);
}

TEST(StencilDump, BoxSectionIsYFirst) {
  // The arguments mean X 2/1 and Y 0/0, while the dump lists Y first, hence [0,2] and [0,1].
  const std::vector<std::string> lines = Lines(Dump<2>(CrossStencil_2D(2, 0, 1, 0)));
  // One heading, nine positions, one section heading and two reach lines make 13.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[11], " stencil min : [0,2]");
  EXPECT_EQ(lines[12], " stencil max : [0,1]");

  const std::vector<std::string> box = Lines(Dump<2>(SimpleStencil_2D(1, 2, 3, 4)));
  ASSERT_EQ(box.size(), 13u);
  EXPECT_EQ(box[0], "Configuration of Simple stencil :");
  EXPECT_EQ(box[1], "Position [ Y=Prev X=Prev ] : Y_Min=2 Y_Max=4  X_Min=1 X_Max=3  ");
  EXPECT_EQ(box[10], "-- Simple stencil specific :");
  EXPECT_EQ(box[11], " stencil min : [2,1]");
  EXPECT_EQ(box[12], " stencil max : [4,3]");
}

TEST(StencilDump, PointSetListsPointsInYThenXOrder) {
  UniversalStencil_2D u;
  // Added out of order; the dump sorts by Y offset, then X offset (signed).
  u.AddPoint(1, 0);
  u.AddPoint(-1, 1);
  u.AddPoint(0, -1);
  u.AddPoint(-2, 0);
  // A repeat of the first point; it must not print a second line or raise the count above 4.
  u.AddPoint(1, 0);
  const std::string want =
      "Configuration of Universal stencil :\n"
      "Position [ Y=Prev X=Prev ] : Y_Min=0 Y_Max=0  X_Min=0 X_Max=0  \n"
      "Position [ Y=Same X=Prev ] : Y_Min=0 Y_Max=0  X_Min=2 X_Max=1  \n"
      "Position [ Y=Next X=Prev ] : Y_Min=0 Y_Max=1  X_Min=1 X_Max=0  \n"
      "Position [ Y=Prev X=Same ] : Y_Min=1 Y_Max=1  X_Min=0 X_Max=0  \n"
      "Position [ Y=Same X=Same ] : Y_Min=0 Y_Max=0  X_Min=0 X_Max=0  \n"
      "Position [ Y=Next X=Same ] : Y_Min=1 Y_Max=1  X_Min=0 X_Max=0  \n"
      "Position [ Y=Prev X=Next ] : Y_Min=0 Y_Max=1  X_Min=1 X_Max=0  \n"
      "Position [ Y=Same X=Next ] : Y_Min=0 Y_Max=0  X_Min=2 X_Max=1  \n"
      "Position [ Y=Next X=Next ] : Y_Min=0 Y_Max=0  X_Min=0 X_Max=0  \n"
      "-- Universal stencil specific :\n"
      "Point :  Y=-1 X=0\n"
      "Point :  Y=0 X=-2\n"
      "Point :  Y=0 X=1\n"
      "Point :  Y=1 X=-1\n";
  // In the table, Y=Same X=Prev shows X_Min=2 from (-2, 0) and X_Max=1 from (1, 0): one line can
  // combine reaches from several points. Y=-1 sorts before Y=0, and X=-2 before X=1, so the sort
  // is by signed value and not by distance.
  EXPECT_EQ(Dump<2>(u), want);
  EXPECT_EQ(u.ActivePointCount(), 4);
}

TEST(StencilDump, DimNames) {
  // The general templates name a dimension by its number, even one past their own dimension count.
  EXPECT_EQ(CrossStencil<3>().DimName(5), "5");
  EXPECT_EQ(SimpleStencil<2>().DimName(0), "0");
  const SimpleStencil_2D s(0, 0, 0, 0);
  const CrossStencil_2D c(0, 0, 0, 0);
  const UniversalStencil_2D u;
  // The casts give the braced list a single element type, which the range-for needs; three
  // different pointer types would not compile.
  for (const CommonStencil<2>* st : {static_cast<const CommonStencil<2>*>(&s),
                                     static_cast<const CommonStencil<2>*>(&c),
                                     static_cast<const CommonStencil<2>*>(&u)}) {
    EXPECT_EQ(st->DimName(0), "Y") << st->StencilName();
    EXPECT_EQ(st->DimName(1), "X") << st->StencilName();
    // The 2-D types have letters only for 0 and 1; index 2 falls back to its number.
    EXPECT_EQ(st->DimName(2), "2") << st->StencilName();
  }
  std::ostringstream os;
  // The temporary vector lives until the end of the full statement, so the pointer stays valid
  // during the call.
  s.DumpDimCountArr(os, std::vector<int>{3, -7}.data());
  EXPECT_EQ(os.str(), "[3,-7]");
}

// --- Other dimension counts --------------------------------------------------------------

TEST(StencilOtherDims, OneDimensionDump) {
  // In one dimension there are three positions, and both faces report the whole pair 2/3; only
  // Same gives 0/0.
  const int mn[1] = {2}, mx[1] = {3};
  const std::string want =
      "Configuration of Cross stencil :\n"
      "Position [ 0=Prev ] : 0_Min=2 0_Max=3  \n"
      "Position [ 0=Same ] : 0_Min=0 0_Max=0  \n"
      "Position [ 0=Next ] : 0_Min=2 0_Max=3  \n"
      "-- Simple stencil specific :\n"
      " stencil min : [2]\n"
      " stencil max : [3]\n";
  EXPECT_EQ(Dump<1>(CrossStencil<1>(mn, mx)), want);

  UniversalStencil<1> u;
  // Offset -2 supplies the minimum reach 2 and offset 3 the maximum reach 3, so two points match
  // the cross at both faces.
  const int a[1] = {-2}, b[1] = {3};
  u.AddPoint(a);
  u.AddPoint(b);
  ExpectOrder(Compare<1>(u, CrossStencil<1>(mn, mx)), kEqual, "1-D points vs cross");
}

TEST(StencilOtherDims, ThreeDimensionsFollowNeighbourOrder) {
  // Six different values show which dimension and limit each printed number came from.
  const int mn[3] = {1, 2, 3}, mx[3] = {4, 5, 6};
  const CrossStencil<3> cross(mn, mx);
  const std::vector<std::string> lines = Lines(Dump<3>(cross));
  ASSERT_EQ(lines.size(), 1u + 27u + 3u);
  // Index 4 is (Same, Same, Prev): the face across dimension 2.
  EXPECT_EQ(lines[1 + 4],
            "Position [ 0=Same 1=Same 2=Prev ] : 0_Min=0 0_Max=0  1_Min=0 1_Max=0  "
            "2_Min=3 2_Max=6  ");
  // Index 12 is (Prev, Same, Same): the face across dimension 0.
  EXPECT_EQ(lines[1 + 12],
            "Position [ 0=Prev 1=Same 2=Same ] : 0_Min=1 0_Max=4  1_Min=0 1_Max=0  "
            "2_Min=0 2_Max=0  ");
  EXPECT_EQ(lines[28], "-- Simple stencil specific :");
  EXPECT_EQ(lines[29], " stencil min : [1,2,3]");

  // A point lying along a diagonal of all three dimensions and one in a plane.
  UniversalStencil<3> u;
  // The array form of AddPoint takes offsets in dimension order. plane has offset 0 in dimension
  // 0, so it can count only at positions where that dimension is Same.
  const int diag[3] = {1, 2, 3}, plane[3] = {0, 1, -1};
  u.AddPoint(diag);
  u.AddPoint(plane);
  const NeighbourPos nnn[3] = {Next, Next, Next}, ppp[3] = {Prev, Prev, Prev};
  const NeighbourPos nns[3] = {Next, Next, Same}, snp[3] = {Same, Next, Prev};
  const NeighbourPos spn[3] = {Same, Prev, Next}, nnp[3] = {Next, Next, Prev};
  // Matching and opposite positions must report the same reaches, here those of diag alone.
  for (const NeighbourPos* p : {nnn, ppp}) {
    EXPECT_EQ(u.GetStencilMaxPos(0, p), 1);
    EXPECT_EQ(u.GetStencilMaxPos(1, p), 2);
    EXPECT_EQ(u.GetStencilMaxPos(2, p), 3);
    EXPECT_EQ(u.GetStencilMinPos(2, p), 0);
  }
  // With dimension 2 at Same, its offset is ignored, so diag still counts at this edge; plane does
  // not, because of its zero in dimension 0.
  EXPECT_EQ(u.GetStencilMaxPos(1, nns), 2);
  // Here dimensions 1 and 2 need opposite signs. diag has 2 and 3, both positive, and drops out;
  // plane has 1 and -1 and supplies both reaches.
  for (const NeighbourPos* p : {snp, spn}) {
    EXPECT_EQ(u.GetStencilMaxPos(1, p), 1);
    EXPECT_EQ(u.GetStencilMinPos(2, p), 1);
    EXPECT_EQ(u.GetStencilMaxPos(2, p), 0);
  }
  EXPECT_EQ(u.GetStencilMaxPos(2, nnp), 0);  // offset 0 in dimension 0: not on (Next,Next,Prev)
  // The per-dimension reaches cover the whole set: the maximum 3 comes from diag and the minimum 1
  // from plane's offset -1.
  EXPECT_EQ(u.GetStencilMax(2), 3);
  EXPECT_EQ(u.GetStencilMin(2), 1);
  EXPECT_EQ(u.GetStencilMin(0), 0);
  const std::vector<std::string> ulines = Lines(Dump<3>(u));
  // The last three lines are the section heading and one line for each of the two points.
  ASSERT_EQ(ulines.size(), 1u + 27u + 3u);
  // diag was added first but prints second, because the sort starts with dimension 0, where plane
  // has 0 and diag has 1.
  EXPECT_EQ(ulines[29], "Point :  0=0 1=1 2=-1");
  EXPECT_EQ(ulines[30], "Point :  0=1 1=2 2=3");
}
