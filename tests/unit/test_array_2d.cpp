// Two-dimensional local array: the Y-before-X initialisers, value assignment and the axis-named reach queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DV_CommonArray_2D.h"

using namespace Dorvak;

namespace {

// Records what reaches the virtual SimpleInitCyclic(const int*, const int*, const bool*)
// and then initialises as the base does.
class RecordingArray2D : public CmArray_2D<double> {
 public:
  explicit RecordingArray2D(const CommonStencil<2>& s) : CmArray_2D<double>(s) {}
  using CmArray<double, 2>::SimpleInitCyclic;
  void SimpleInitCyclic(const int* start, const int* size, const bool* cyclic) override {
    ++calls;
    got = {start[0], size[0], cyclic[0] ? 1 : 0, start[1], size[1], cyclic[1] ? 1 : 0};
    CmArray_2D<double>::SimpleInitCyclic(start, size, cyclic);
  }
  int calls = 0;
  std::vector<int> got;  // Y start, Y size, Y cyclic, X start, X size, X cyclic
};

struct Range {
  int yStart, yFinish, xStart, xFinish;
};
Range Global(const CmArray<double, 2>& a) {
  return {a.StartGlobal(0), a.FinishGlobal(0), a.StartGlobal(1), a.FinishGlobal(1)};
}
void ExpectRange(const Range& got, const Range& want, const char* what) {
  EXPECT_EQ(got.yStart, want.yStart) << what;
  EXPECT_EQ(got.yFinish, want.yFinish) << what;
  EXPECT_EQ(got.xStart, want.xStart) << what;
  EXPECT_EQ(got.xFinish, want.xFinish) << what;
}

}  // namespace

TEST(Array2D, EveryInitialiserReachesTheVirtualCyclicInitYFirst) {
  const CrossStencil_2D cross(1, 2, 3, 4);  // X 1/3, Y 2/4
  struct Case {
    const char* what;
    void (*init)(RecordingArray2D&);
    std::vector<int> want;
  } cases[] = {
      {"SimpleInit2D(sizes)", [](RecordingArray2D& a) { a.SimpleInit2D(6, 7); },
       {0, 6, 0, 0, 7, 0}},
      {"SimpleInit2DCyclic(sizes, flags)",
       [](RecordingArray2D& a) { a.SimpleInit2DCyclic(6, true, 7, false); },
       {0, 6, 1, 0, 7, 0}},
      {"SimpleInit2DCyclic(starts, sizes, flags)",
       [](RecordingArray2D& a) { a.SimpleInit2DCyclic(10, 6, false, -2, 7, true); },
       {10, 6, 0, -2, 7, 1}},
      {"SimpleInit2D(starts, sizes)", [](RecordingArray2D& a) { a.SimpleInit2D(5, 10, -3, 4); },
       {5, 10, 0, -3, 4, 0}},
  };
  for (const Case& c : cases) {
    RecordingArray2D a(cross);
    c.init(a);
    EXPECT_EQ(a.calls, 1) << c.what;
    EXPECT_EQ(a.got, c.want) << c.what;
    EXPECT_NE(a.m_Data, nullptr) << c.what;
  }
}

TEST(Array2D, LayoutOfTheInitialisers) {
  const CrossStencil_2D cross(1, 1, 1, 1);

  // 100 rows in Y, 200 columns in X; X is contiguous.
  CmArray_2D<double> plain(cross);
  plain.SimpleInit2D(100, 200);
  EXPECT_EQ(plain.SizeGlobal(0), 100);
  EXPECT_EQ(plain.SizeGlobal(1), 200);
  ExpectRange(Global(plain), {0, 99, 0, 199}, "SimpleInit2D(100, 200)");
  EXPECT_EQ(&plain(7, 8) - &plain(7, 7), 1);
  EXPECT_EQ(&plain(8, 7) - &plain(7, 7), 200);

  // Only the cyclic dimension (X) is widened by the stencil.
  CmArray_2D<double> cyc(cross);
  cyc.SimpleInit2DCyclic(100, false, 200, true);
  ExpectRange(Global(cyc), {0, 99, -1, 200}, "X cyclic");
  EXPECT_EQ(cyc.m_SizeReal[0], 100);
  EXPECT_EQ(cyc.m_SizeReal[1], 202);
  EXPECT_EQ(cyc.m_StartLocal[1], 0);
  EXPECT_EQ(cyc.m_FinishLocal[1], 199);

  CmArray_2D<double> shifted(cross);
  shifted.SimpleInit2D(5, 10, -3, 4);
  ExpectRange(Global(shifted), {5, 14, -3, 0}, "SimpleInit2D(5, 10, -3, 4)");

  // Asymmetric reaches, both dimensions cyclic: Y widened by 2 / 4, X by 1 / 3.
  const CrossStencil_2D uneven(1, 2, 3, 4);
  CmArray_2D<double> both(uneven);
  both.SimpleInit2DCyclic(10, 6, true, -2, 5, true);
  ExpectRange(Global(both), {8, 19, -3, 5}, "both cyclic, uneven reaches");
  EXPECT_EQ(both.m_StartLocal[0], 10);
  EXPECT_EQ(both.m_FinishLocal[0], 15);
  EXPECT_EQ(both.m_StartLocal[1], -2);
  EXPECT_EQ(both.m_FinishLocal[1], 2);
  EXPECT_EQ(&both(10, -2) - both.m_Data, (10 - 8) * 9 + (-2 + 3));
}

TEST(Array2D, InitialiserErrorsComeFromTheLayoutCheck) {
  const CrossStencil_2D cross(1, 1, 1, 1);
  CmArray_2D<double> a(cross);
  try {
    a.SimpleInit2D(4, 0);
    FAIL() << "no exception";
  } catch (const DV_Exception& e) {
    EXPECT_STREQ(e.Message(), "global size must be positive");
  }
  EXPECT_EQ(a.m_Data, nullptr);
}

TEST(Array2D, ValueAssignmentFillsGhostsAndArrayAssignmentChecksConfig) {
  const CrossStencil_2D cross(1, 1, 1, 1);
  CmArray_2D<double> a(cross);
  a.SimpleInit2DCyclic(3, true, 4, true);  // 5 x 6 buffer with a ghost frame
  a = 2.5;
  for (int n = 0; n < 5 * 6; ++n) ASSERT_EQ(a.m_Data[n], 2.5) << n;

  CmArray_2D<double> unset(cross);
  unset = 1.0;  // no buffer yet: nothing to store, no fault
  EXPECT_EQ(unset.m_Data, nullptr);

  // Array assignment: same buffer shape copies every element, ghosts included.
  CmArray_2D<double> b(cross);
  b.SimpleInit2DCyclic(10, 3, true, 20, 4, true);  // other starts, same shape
  b = 0.0;
  b(10, 20) = 7.0;
  b(9, 19) = -1.0;  // a corner ghost
  a = b;
  EXPECT_EQ(a(0, 0), 7.0);
  EXPECT_EQ(a(-1, -1), -1.0);
  const CmArray<double, 2>& base = b;
  a = 3.0;
  a = base;
  EXPECT_EQ(a(0, 0), 7.0);

  // A different shape is refused and leaves the target unchanged.
  CmArray_2D<double> other(cross);
  other.SimpleInit2D(3, 4);
  other = 9.0;
  try {
    a = other;
    FAIL() << "no exception";
  } catch (const DV_Exception& e) {
    EXPECT_STREQ(e.Message(), "Operator=: Different configuration of arrays");
  }
  EXPECT_EQ(a(0, 0), 7.0);

  // A copy has its own buffer with the same elements.
  CmArray_2D<double> copy(a);
  EXPECT_NE(copy.m_Data, a.m_Data);
  EXPECT_TRUE(copy == a);
}

TEST(Array2D, ReachQueriesTakeYPositionThenXPosition) {
  const CrossStencil_2D cross(1, 1, 1, 1);
  CmArray_2D<double> a(cross);
  EXPECT_EQ(a.StencilMinPosX(Same, Prev), 1);
  EXPECT_EQ(a.StencilMinPosX(Prev, Same), 0);
  EXPECT_EQ(a.StencilMaxPosY(Next, Same), 1);
  EXPECT_EQ(a.StencilMaxPosY(Same, Next), 0);

  // Asymmetric reaches tell the four queries apart.
  const CrossStencil_2D uneven(1, 2, 3, 4);  // X 1/3, Y 2/4
  CmArray_2D<double> b(uneven);
  EXPECT_EQ(b.StencilMinPosX(Same, Next), 1);
  EXPECT_EQ(b.StencilMaxPosX(Same, Prev), 3);
  EXPECT_EQ(b.StencilMinPosY(Prev, Same), 2);
  EXPECT_EQ(b.StencilMaxPosY(Next, Same), 4);
  EXPECT_EQ(b.StencilMinPosY(Same, Prev), 0);
  EXPECT_EQ(b.StencilMaxPosX(Next, Next), 0);

  // The box reaches diagonal blocks; negative reaches read as 0.
  const SimpleStencil_2D box(-1, 2, 3, -4);
  CmArray_2D<double> c(box);
  EXPECT_EQ(c.StencilMinPosX(Next, Prev), 0);
  EXPECT_EQ(c.StencilMinPosY(Next, Prev), 2);
  EXPECT_EQ(c.StencilMaxPosX(Prev, Next), 3);
  EXPECT_EQ(c.StencilMaxPosY(Prev, Next), 0);

  // The queries follow the current stencil, temporary or default.
  const CrossStencil_2D none(0, 0, 0, 0);
  b.SetTemporaryStencil(none);
  EXPECT_EQ(b.StencilMaxPosY(Next, Same), 0);
  b.ResetStencilToDefault();
  EXPECT_EQ(b.StencilMaxPosY(Next, Same), 4);
}
