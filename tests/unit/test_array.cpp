// CmArray: layout and initialisation, layout checks, stencil bookkeeping, local periodic exchange, element-wise operations and text output.
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DV_CommonArray.h"
#include "DV_CommonArray_2D.h"
#include "DV_ParallelVector_2D.h"
#include "DV_Topology.h"
#include "DV_Stencils.h"
#include "dv_test.h"

using namespace Dorvak;
using dvtest::ThrownMessage;

namespace {

using Arr2 = CmArray<double, 2>;

// Fills every buffer element with a value that names its buffer index.
template <class A>
void FillWithIndex(A& a) {
  // The loop runs over RealCount(), so ghost slots get values as well. After an exchange, the
  // value found in a ghost therefore tells which slot it was copied from: 1005.0 came from
  // m_Data[5].
  for (int i = 0; i < a.RealCount(); ++i) a.m_Data[i] = 1000.0 + i;
}

// An array that records the arguments reaching the general cyclic initialiser.
class RecordingArray : public Arr2 {
 public:
  // The stencil is passed on by reference. Later tests compare the address of CurrentStencil()
  // with the caller's object, so that object must outlive the array.
  explicit RecordingArray(const CommonStencil<2>& s) : Arr2(s) {}
  // Overriding this one overload hides the base class's other SimpleInitCyclic overloads by name.
  // The using-declaration below brings them back, and without it calls such as
  // a.SimpleInitCyclic(sz, true) would not compile on a RecordingArray.
  void SimpleInitCyclic(const int* start, const int* size, const bool* cyclic) override {
    ++calls;
    for (int d = 0; d < 2; ++d) {
      seenStart[d] = start[d];
      seenSize[d] = size[d];
      seenCyclic[d] = cyclic[d];
    }
    // The qualified call runs the base version and so does not come back into this override. The
    // layout is then really built, which lets the test check members as well as the recorded
    // arguments.
    Arr2::SimpleInitCyclic(start, size, cyclic);
  }
  using Arr2::SimpleInitCyclic;
  int calls = 0;
  // -99 is no start or size used by the cases, so an argument that was never recorded cannot pass
  // for an expected one.
  int seenStart[2] = {-99, -99};
  int seenSize[2] = {-99, -99};
  bool seenCyclic[2] = {false, false};
};

}  // namespace

// ---------------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------------

TEST(ArrayLayout, SimpleInitHasNoGhostsAndRowMajorAddressing) {
  // The stencil reaches one element each way, yet SimpleInit must still add no ghosts, because
  // neither dimension is cyclic.
  CrossStencil_2D cross(1, 1, 1, 1);
  Arr2 a(cross);
  const int size[2] = {100, 200};
  a.SimpleInit(size);
  for (int d = 0; d < 2; ++d) {
    EXPECT_EQ(a.m_StartGlobal[d], 0);
    EXPECT_EQ(a.m_SizeGlobal[d], size[d]);
    EXPECT_EQ(a.m_FinishGlobal[d], size[d] - 1);
    EXPECT_EQ(a.m_StartReal[d], 0);
    EXPECT_EQ(a.m_SizeReal[d], size[d]);
    EXPECT_EQ(a.m_StartLocal[d], 0);
    EXPECT_EQ(a.m_FinishLocal[d], size[d] - 1);
    EXPECT_EQ(a.FinishGlobal(d), a.StartGlobal(d) + a.SizeGlobal(d) - 1);
  }
  // The buffer index is i0 * m_ElemCoeffs[0] + i1 + m_ElemCoeffs[1]: the last coefficient is an
  // offset and not a stride, since the last dimension's stride is 1. Here (7, 13) gives 7 * 200 +
  // 13 + 0 = 1413.
  EXPECT_EQ(a.m_ElemCoeffs[0], 200);
  EXPECT_EQ(a.m_ElemCoeffs[1], 0);
  EXPECT_EQ(a.RealCount(), 100 * 200);
  EXPECT_EQ(a.Dims(), 2);
  EXPECT_EQ(&a(7, 13), &a.m_Data[7 * 200 + 13]);
  EXPECT_EQ(&a(0, 1), &a(0, 0) + 1);
}

// A cyclic dimension gets its ghosts inside the global range too: 100 rows with reach 1 on both
// sides become -1..100, which is 102 rows. The local range stays at the caller's 0..99.
TEST(ArrayLayout, CyclicInitWidensGlobalAndRealRangesByTheReach) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Arr2 a(cross);
  const int size[2] = {100, 200};
  a.SimpleInitCyclic(size, true);
  EXPECT_EQ(a.m_StartGlobal[0], -1);
  EXPECT_EQ(a.m_StartGlobal[1], -1);
  EXPECT_EQ(a.m_SizeGlobal[0], 102);
  EXPECT_EQ(a.m_SizeGlobal[1], 202);
  EXPECT_EQ(a.m_FinishGlobal[0], 100);
  EXPECT_EQ(a.m_FinishGlobal[1], 200);
  EXPECT_EQ(a.m_StartReal[0], -1);
  EXPECT_EQ(a.m_StartReal[1], -1);
  EXPECT_EQ(a.m_SizeReal[0], 102);
  EXPECT_EQ(a.m_SizeReal[1], 202);
  EXPECT_EQ(a.m_StartLocal[0], 0);
  EXPECT_EQ(a.m_StartLocal[1], 0);
  EXPECT_EQ(a.m_FinishLocal[0], 99);
  EXPECT_EQ(a.m_FinishLocal[1], 199);
  EXPECT_EQ(a.m_ElemCoeffs[0], 202);
  // The offset moves the first real element to slot 0: -(-1 * 202 + -1) = 203. This is why a(0, 0)
  // lies at m_Data[203] in the last check.
  EXPECT_EQ(a.m_ElemCoeffs[1], 203);
  EXPECT_EQ(&a(-1, -1), &a.m_Data[0]);
  EXPECT_EQ(&a(0, 0), &a.m_Data[203]);
}

TEST(ArrayLayout, InitClipsRealRangeToGlobalRangeWithAsymmetricReaches) {
  // Y: 2 down, 1 up; X: 0 left, 3 right.
  SimpleStencil_2D box(0, 2, 3, 1);
  // The 2-D stencil takes its reaches as X-min, Y-min, X-max, Y-max, while the index arrays below
  // put Y in dimension 0 and X in dimension 1. Mixing up the two orders swaps the expected ranges.
  Arr2 a(box);
  // The global box is Y -5..14 and X 10..17. The local box is Y -4..5 and X 12..14, so only the
  // lower Y reach crosses a global edge and gets clipped, from -6 to -5.
  const int gStart[2] = {-5, 10}, gSize[2] = {20, 8};
  const int lStart[2] = {-4, 12}, lFinish[2] = {5, 14};
  a.Init(gStart, gSize, lStart, lFinish);
  EXPECT_EQ(a.m_StartReal[0], -5);  // -4 - 2 clipped to the global start
  EXPECT_EQ(a.m_SizeReal[0], 6 - (-5) + 1);
  EXPECT_EQ(a.m_StartReal[1], 12);
  EXPECT_EQ(a.m_SizeReal[1], 17 - 12 + 1);  // 14 + 3 = 17 = global finish
  EXPECT_EQ(a.m_ElemCoeffs[0], 6);
  // With stride 6 the offset is -(-30 + 12) = 18, and the first real element (-5, 12) lands on -30
  // + 12 + 18 = 0.
  EXPECT_EQ(a.m_ElemCoeffs[1], -(-5 * 6 + 12));
  // Every real position maps onto its own buffer slot, in row-major order.
  int n = 0;
  for (int i0 = -5; i0 <= 6; ++i0)
    for (int i1 = 12; i1 <= 17; ++i1) EXPECT_EQ(&a(i0, i1), &a.m_Data[n++]);
  // The real box has 12 * 6 = 72 elements. Equal counts together with the address checks above
  // show that the walk used up the whole buffer with no gap or repeat.
  EXPECT_EQ(n, a.RealCount());
}

TEST(ArrayLayout, ThreeDimensionalStridesAndOffset) {
  // Each reach differs between the lower and upper side and between dimensions, so a swapped side
  // or dimension changes an expected number below.
  int mn[3] = {1, 0, 2}, mx[3] = {0, 1, 1};
  SimpleStencil<3> box(mn, mx);
  CmArray<double, 3> a(box);
  const int start[3] = {3, -2, 7}, size[3] = {4, 5, 6};
  const bool cyclic[3] = {true, false, true};
  // Dimension 1 is not cyclic, so its upper reach of 1 adds nothing and its real size stays 5. The
  // others grow to 4 + 1 + 0 = 5 and 6 + 2 + 1 = 9, which gives the strides 5 * 9 = 45 and 9.
  a.SimpleInitCyclic(start, size, cyclic);
  EXPECT_EQ(a.m_SizeReal[0], 5);
  EXPECT_EQ(a.m_SizeReal[1], 5);
  EXPECT_EQ(a.m_SizeReal[2], 9);
  EXPECT_EQ(a.m_ElemCoeffs[0], 45);
  EXPECT_EQ(a.m_ElemCoeffs[1], 9);
  EXPECT_EQ(a.m_ElemCoeffs[2], -(2 * 45 + (-2) * 9 + 5));
  EXPECT_EQ(&a(2, -2, 5), &a.m_Data[0]);
  // The far corner proves the strides and the offset together: 6 * 45 + 2 * 9 + 13 - 77 = 224, the
  // last slot of 5 * 5 * 9 = 225.
  EXPECT_EQ(&a(6, 2, 13), &a.m_Data[a.RealCount() - 1]);
}

TEST(ArrayLayout, NegativeReachGivesNoGhostLayerInsteadOfShrinking) {
  // X reaches -2 down and 1 up; Y reaches 1 down and -1 up.
  SimpleStencil_2D odd(-2, 1, 1, -1);
  Arr2 a(odd);
  const int size[2] = {4, 5};
  // Negative reaches count as 0. Y is widened by 1 below only, giving -1..3 (5 elements), and X by
  // 1 above only, giving 0..5 (6 elements). Adding the raw -2 would have cut X below its 5 local
  // elements.
  a.SimpleInitCyclic(size, true);
  EXPECT_EQ(a.StencilMin(1), 0);
  EXPECT_EQ(a.StencilMax(0), 0);
  EXPECT_EQ(a.m_StartGlobal[0], -1);
  EXPECT_EQ(a.m_SizeGlobal[0], 5);
  EXPECT_EQ(a.m_StartGlobal[1], 0);
  EXPECT_EQ(a.m_SizeGlobal[1], 6);
  EXPECT_EQ(a.m_StartReal[0], -1);
  EXPECT_EQ(a.m_SizeReal[0], 5);
  EXPECT_EQ(a.m_StartReal[1], 0);
  EXPECT_EQ(a.m_SizeReal[1], 6);
  const NeighbourPos p[2] = {Prev, Next};
  // The first two queries hit the negative reaches (X down, Y up) and must give 0, while the other
  // two hit the positive ones and must give 1. The position-dependent queries thus follow the same
  // clamping as StencilMin and StencilMax.
  EXPECT_EQ(a.StencilMinPos(1, p), 0);
  EXPECT_EQ(a.StencilMaxPos(0, p), 0);
  EXPECT_EQ(a.StencilMinPos(0, p), 1);
  EXPECT_EQ(a.StencilMaxPos(1, p), 1);
}

// Every row calls one overload through a captureless lambda, which converts to the plain function
// pointer in Case. The row also holds the start and flags that should arrive: an omitted start
// becomes 0, 0, a single bool is spread over both dimensions, and SimpleInit passes false for
// both.
TEST(ArrayLayout, EveryInitOverloadReachesTheGeneralCyclicInitialiser) {
  CrossStencil_2D cross(1, 1, 1, 1);
  const int start[2] = {3, -4}, size[2] = {6, 7};
  const bool flags[2] = {true, false};
  struct Case {
    const char* name;
    void (*call)(RecordingArray&, const int*, const int*, const bool*);
    int start0, start1;
    bool cyc0, cyc1;
  };
  const Case cases[] = {
      {"start,size,flags", [](RecordingArray& a, const int* st, const int* sz,
                              const bool* f) { a.SimpleInitCyclic(st, sz, f); },
       3, -4, true, false},
      {"start,size,bool", [](RecordingArray& a, const int* st, const int* sz,
                             const bool*) { a.SimpleInitCyclic(st, sz, true); },
       3, -4, true, true},
      {"size,flags", [](RecordingArray& a, const int*, const int* sz,
                        const bool* f) { a.SimpleInitCyclic(sz, f); },
       0, 0, true, false},
      {"size,bool", [](RecordingArray& a, const int*, const int* sz,
                       const bool*) { a.SimpleInitCyclic(sz, true); },
       0, 0, true, true},
      {"SimpleInit(size)", [](RecordingArray& a, const int*, const int* sz,
                              const bool*) { a.SimpleInit(sz); },
       0, 0, false, false},
      {"SimpleInit(start,size)", [](RecordingArray& a, const int* st, const int* sz,
                                    const bool*) { a.SimpleInit(st, sz); },
       3, -4, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingArray a(cross);
    c.call(a, start, size, flags);
    // Exactly one call means that an overload neither bypasses the virtual initialiser nor passes
    // through it twice. Code that overrides only this one method therefore sees every kind of
    // initialisation once.
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.seenStart[0], c.start0);
    EXPECT_EQ(a.seenStart[1], c.start1);
    EXPECT_EQ(a.seenSize[0], 6);
    EXPECT_EQ(a.seenSize[1], 7);
    EXPECT_EQ(a.seenCyclic[0], c.cyc0);
    EXPECT_EQ(a.seenCyclic[1], c.cyc1);
    EXPECT_EQ(a.m_StartLocal[0], c.start0);
    EXPECT_EQ(a.m_FinishLocal[1], c.start1 + 6);
    // Dimension 1 has 7 local elements and reach 1 on both sides, so a cyclic layout has 7 + 2 = 9
    // and a plain one 7.
    EXPECT_EQ(a.m_SizeGlobal[1], c.cyc1 ? 9 : 7);
  }
}

// ---------------------------------------------------------------------------------
// Layout checks
// ---------------------------------------------------------------------------------

TEST(ArrayChecks, InitRejectsBadLayoutsWithTheFirstFailedTestsMessage) {
  CrossStencil_2D cross(1, 1, 1, 1);
  struct Case {
    int gStart[2], gSize[2], lStart[2], lFinish[2];
    const char* msg;
  };
  // The second row has local Y 4..1. Widened by the reach it becomes 3..2, whose size is 0, so the
  // real-size test fires before the local tests. In the third row the local start -1 has its real
  // start clipped to 0, so the real range passes and the local test reports it.
  const Case cases[] = {
      {{0, 0}, {0, 5}, {0, 0}, {0, 4}, "global size must be positive"},
      {{0, 0}, {5, 5}, {4, 0}, {1, 4}, "real size must be positive"},
      {{0, 0}, {5, 5}, {-1, 0}, {4, 4}, "Local start is too small"},
      {{0, 0}, {5, 5}, {0, 0}, {4, 5}, "Local finish is too big"},
      // Both dimensions fail; dimension 0 is reported.
      {{0, 0}, {5, -1}, {-3, 0}, {4, 4}, "Local start is too small"},
      {{0, 0}, {5, -1}, {0, 0}, {4, 4}, "global size must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    Arr2 a(cross);
    EXPECT_EQ(ThrownMessage([&] { a.Init(c.gStart, c.gSize, c.lStart, c.lFinish); }), c.msg);
    // A rejected layout must not leave a buffer behind, since the buffer would not match the
    // members that failed the check.
    EXPECT_EQ(a.m_Data, nullptr);
  }
  Arr2 zero(cross);
  const int size[2] = {3, 0};
  EXPECT_EQ(ThrownMessage([&] { zero.SimpleInit(size); }), "global size must be positive");
}

TEST(ArrayChecks, CheckParamsTestsInTheDescribedOrder) {
  // Start from a valid layout and break one or more members; the message is that of the
  // earliest failing test of the lowest failing dimension.
  CrossStencil_2D cross(1, 1, 1, 1);
  struct Case {
    void (*breakIt)(Arr2&);
    const char* msg;
  };
  // The valid base is 5 x 7 with both starts at 0. Most rows break two things so that the order
  // shows: a real size of 8 with a real start of -5 must report the size and not the start. With a
  // real start of 1 in dimension 1 the real range would end at 1 + 7 - 1 = 7, past the global
  // finish 6.
  const Case cases[] = {
      {[](Arr2& a) { a.m_SizeGlobal[1] = 0; a.m_SizeReal[1] = 0; }, "global size must be positive"},
      {[](Arr2& a) { a.m_SizeReal[0] = -1; a.m_StartLocal[0] = -9; }, "real size must be positive"},
      {[](Arr2& a) { a.m_SizeReal[0] = 8; a.m_StartReal[0] = -5; }, "real size is too big"},
      {[](Arr2& a) { a.m_StartReal[1] = -1; a.m_StartLocal[1] = -7; }, "real dim start is too small"},
      {[](Arr2& a) { a.m_StartReal[1] = 1; }, "real dim start is too big"},
      {[](Arr2& a) { a.m_StartLocal[0] = -1; a.m_FinishLocal[0] = 99; }, "Local start is too small"},
      {[](Arr2& a) { a.m_FinishLocal[1] = 7; }, "Local finish is too big"},
      // Dimension 0's late test wins over dimension 1's early one.
      {[](Arr2& a) { a.m_FinishLocal[0] = 5; a.m_SizeGlobal[1] = 0; }, "Local finish is too big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    // A new array for each row keeps the members broken by one case from reaching the next.
    Arr2 a(cross);
    const int size[2] = {5, 7};
    a.SimpleInit(size);
    c.breakIt(a);
    EXPECT_EQ(ThrownMessage([&] { a.CheckParams(); }), c.msg);
  }
}

TEST(ArrayChecks, ThrowErrorWritesTheLineAndThrowsTheMessage) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Arr2 a(cross);
  std::string msg;
  // The exception is caught inside the captured function, so the capture ends normally and both
  // the printed line and the message can be checked.
  const std::string out = dvtest::CaptureCout([&] {
    try {
      a.ThrowError("some failure");
    } catch (const DV_Exception& e) {
      msg = e.Message();
    }
  });
  EXPECT_EQ(out, "*** DV err: some failure\n");
  EXPECT_EQ(msg, "some failure");
}

// The old buffer must not survive a failed initialisation: pointer and count go back to null and
// 0, so the array looks like one that was never initialised and not like the earlier 40 x 50 one.
TEST(ArrayChecks, ReinitialisationReplacesTheBufferAndAFailedOneLeavesNone) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Arr2 a(cross);
  const int small[2] = {2, 3}, big[2] = {40, 50}, bad[2] = {0, 3};
  a.SimpleInit(small);
  a = 1.0;
  a.SimpleInit(big);  // the first buffer is released (the sanitizer build checks leaks)
  EXPECT_EQ(a.RealCount(), 2000);
  a = 2.0;
  EXPECT_EQ(a(39, 49), 2.0);
  EXPECT_EQ(ThrownMessage([&] { a.SimpleInit(bad); }), "global size must be positive");
  EXPECT_EQ(a.m_Data, nullptr);
  EXPECT_EQ(a.RealCount(), 0);
}

// ---------------------------------------------------------------------------------
// Copying the layout
// ---------------------------------------------------------------------------------

TEST(ArrayCopy, CopyInitTakesLayoutOnlyAndCopyConstructionTakesElementsToo) {
  CrossStencil_2D cross(1, 1, 1, 1);
  SimpleStencil_2D zero(0, 0, 0, 0);
  CrossStencil_2D other(2, 2, 2, 2);
  Arr2 src(cross);
  const int size[2] = {4, 5};
  const bool flags[2] = {false, true};
  src.SimpleInitCyclic(size, flags);
  FillWithIndex(src);
  // The temporary stencil is set on the source just before copying, to prove that neither way of
  // copying carries it over.
  src.SetTemporaryStencil(zero);

  Arr2 layoutOnly(other);
  // CopyInit keeps the target's own stencil. layoutOnly ends up with a layout whose ghosts are one
  // layer wide in X, as built from the cross, while its current stencil is still the one with
  // reach 2.
  layoutOnly.CopyInit(src);
  Arr2 copy(src);
  for (const Arr2* a : {&layoutOnly, &copy}) {
    for (int d = 0; d < 2; ++d) {
      EXPECT_EQ(a->m_StartGlobal[d], src.m_StartGlobal[d]);
      EXPECT_EQ(a->m_SizeGlobal[d], src.m_SizeGlobal[d]);
      EXPECT_EQ(a->m_FinishGlobal[d], src.m_FinishGlobal[d]);
      EXPECT_EQ(a->m_StartReal[d], src.m_StartReal[d]);
      EXPECT_EQ(a->m_SizeReal[d], src.m_SizeReal[d]);
      EXPECT_EQ(a->m_ElemCoeffs[d], src.m_ElemCoeffs[d]);
      EXPECT_EQ(a->m_StartLocal[d], src.m_StartLocal[d]);
      EXPECT_EQ(a->m_FinishLocal[d], src.m_FinishLocal[d]);
    }
    EXPECT_NE(a->m_Data, src.m_Data);
    EXPECT_FALSE(a->TemporaryStencilNow());
  }
  EXPECT_EQ(&layoutOnly.CurrentStencil(), &other);
  // The copy constructor takes the source's default stencil, the cross, although the source's
  // current one is the temporary zero stencil.
  EXPECT_EQ(&copy.CurrentStencil(), &cross);
  EXPECT_TRUE(copy == src);
  // Writing to the copy must leave the source's first element at 1000.0, which shows that the two
  // buffers are separate.
  copy.m_Data[0] = -1.0;
  EXPECT_EQ(src.m_Data[0], 1000.0);
}

TEST(ArrayCopy, CopyInitChecksTheCopiedLayout) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Arr2 src(cross);
  const int size[2] = {4, 5};
  src.SimpleInit(size);
  // The local finish 9 lies beyond the global finish 4. CopyInit has to run the layout checks on
  // what it copied and not rely on the source having passed them once.
  src.m_FinishLocal[1] = 9;
  Arr2 dst(cross);
  EXPECT_EQ(ThrownMessage([&] { dst.CopyInit(src); }), "Local finish is too big");
  EXPECT_EQ(dst.m_Data, nullptr);
}

TEST(ArrayCopy, CopyOfAnUninitialisedArrayHasNoBuffer) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Arr2 src(cross);
  Arr2 copy(src);
  // Copying an array without a layout is allowed: it gives another empty array and raises no
  // layout error.
  EXPECT_EQ(copy.m_Data, nullptr);
  EXPECT_EQ(copy.RealCount(), 0);
}

// ---------------------------------------------------------------------------------
// Stencil bookkeeping
// ---------------------------------------------------------------------------------

TEST(ArrayStencil, TemporaryStencilSetAndReset) {
  CrossStencil_2D cross(1, 1, 1, 1);
  SimpleStencil_2D none(0, 0, 0, 0);
  Arr2 a(cross);
  EXPECT_EQ(&a.CurrentStencil(), &cross);
  EXPECT_FALSE(a.TemporaryStencilNow());
  // The cross counts its centre and four arms, 5 points, while the zero-reach stencil counts just
  // the centre. The count follows the current stencil and not the default one.
  EXPECT_EQ(a.StencilPointCount(), 5);
  a.SetTemporaryStencil(none);
  EXPECT_EQ(&a.CurrentStencil(), &none);
  EXPECT_TRUE(a.TemporaryStencilNow());
  EXPECT_EQ(a.StencilPointCount(), 1);
  EXPECT_EQ(a.StencilMax(1), 0);
  a.ResetStencilToDefault();
  EXPECT_EQ(&a.CurrentStencil(), &cross);
  EXPECT_FALSE(a.TemporaryStencilNow());
  EXPECT_EQ(a.StencilMax(1), 1);
}

TEST(ArrayStencil, BiggerTemporaryStencilIsRefusedWithTheLibrarysException) {
  CrossStencil_2D cross(1, 1, 1, 1);
  SimpleStencil_2D box(1, 1, 1, 1);  // > cross
  SimpleStencil_2D none(0, 0, 0, 0);
  Arr2 a(cross);
  a.SetTemporaryStencil(none);
  std::string thrown;
  try {
    a.SetTemporaryStencil(box);
  } catch (const DV_Exception& e) {
    thrown = e.Message();
  }
  EXPECT_EQ(thrown, "Temporary stencil can't be bigger !!!");
  // A refused stencil changes nothing: the earlier temporary one stays in force, and the array
  // does not fall back to its default cross.
  EXPECT_EQ(&a.CurrentStencil(), &none);
}

TEST(ArrayStencil, EqualSmallerAndIncomparableTemporaryStencilsAreAccepted) {
  SimpleStencil_2D box(1, 1, 1, 1);
  CrossStencil_2D cross(1, 1, 1, 1);         // smaller
  SimpleStencil_2D same(1, 1, 1, 1);         // equal, another object
  SimpleStencil_2D incomparable(2, 0, 0, 0);  // bigger in X-min, smaller elsewhere
  Arr2 a(box);
  // The order of the list matters. Once the smaller cross is in force, the full box is still
  // accepted, so a candidate is measured against the stencil given at construction and not against
  // the current temporary one.
  for (const CommonStencil<2>* s :
       std::vector<const CommonStencil<2>*>{&cross, &same, &box, &incomparable}) {
    EXPECT_NO_THROW(a.SetTemporaryStencil(*s));
    EXPECT_EQ(&a.CurrentStencil(), s);
  }
}

TEST(ArrayStencil, StencilIsCurrentAcceptsAnEqualStencil) {
  CrossStencil_2D cross(1, 1, 1, 1);
  CrossStencil_2D equal(1, 1, 1, 1);
  SimpleStencil_2D box(1, 1, 1, 1);
  Arr2 a(cross);
  EXPECT_TRUE(a.StencilIsCurrent(cross));
  EXPECT_TRUE(a.StencilIsCurrent(equal));
  // The box has the same reach as the cross in every direction but also includes the corners, so
  // equality must look at the points and not just at the reaches.
  EXPECT_FALSE(a.StencilIsCurrent(box));
}

// ---------------------------------------------------------------------------------
// Local periodic exchange
// ---------------------------------------------------------------------------------

TEST(ArrayExchange, CrossFillsFacesOnlyAndBoxFillsCornersToo) {
  CrossStencil_2D cross(1, 1, 1, 1);
  SimpleStencil_2D box(1, 1, 1, 1);
  for (bool useBox : {false, true}) {
    SCOPED_TRACE(useBox ? "box" : "cross");
    // The cast gives both branches the common base type. The two derived types are unrelated, so
    // the conditional would not compile without it.
    Arr2 a(useBox ? static_cast<const CommonStencil<2>&>(box) : cross);
    const int size[2] = {4, 5};
    a.SimpleInitCyclic(size, true);
    FillWithIndex(a);
    // The corners are saved before the exchange. FillWithIndex gave them 1000, 1006, 1035 and 1041
    // in the 6 x 7 buffer, values that differ from their periodic images, so a wrongly filled
    // corner is noticed.
    const double cornerBefore[4] = {a(-1, -1), a(-1, 5), a(4, -1), a(4, 5)};
    a.ExchangeData();
    for (int j = 0; j <= 4; ++j) {
      EXPECT_EQ(a(-1, j), a(3, j));
      EXPECT_EQ(a(4, j), a(0, j));
    }
    for (int i = 0; i <= 3; ++i) {
      EXPECT_EQ(a(i, -1), a(i, 4));
      EXPECT_EQ(a(i, 5), a(i, 0));
    }
    if (useBox) {
      // A corner wraps in both dimensions at once: (-1, -1) moves by 4 rows and 5 columns to (3,
      // 4).
      EXPECT_EQ(a(-1, -1), a(3, 4));
      EXPECT_EQ(a(4, 5), a(0, 0));
      EXPECT_EQ(a(-1, 5), a(3, 0));
      EXPECT_EQ(a(4, -1), a(0, 4));
    } else {
      EXPECT_EQ(a(-1, -1), cornerBefore[0]);
      EXPECT_EQ(a(-1, 5), cornerBefore[1]);
      EXPECT_EQ(a(4, -1), cornerBefore[2]);
      EXPECT_EQ(a(4, 5), cornerBefore[3]);
    }
    // Local elements are untouched.
    for (int i = 0; i <= 3; ++i)
      for (int j = 0; j <= 4; ++j) {
        // ElemIndex gives the buffer slot of a position, which is the number FillWithIndex stored
        // there: (0, 0) is slot 8 and must still hold 1008.
        const int pos[2] = {i, j};
        EXPECT_EQ(a(i, j), 1000.0 + a.ElemIndex(pos));
      }
  }
}

TEST(ArrayExchange, EveryReachedGhostHoldsItsPeriodicImage) {
  // Property over layouts: with a box stencil every ghost element equals the local
  // element one period away; 1-D, 2-D and 3-D, reaches 0..2, mixed cyclic flags.
  {
    // In one dimension with 3 local elements, reach 2 below and 1 above give the real range -2..3.
    // The period is 3, so -2 takes its value from 1.
    int mn[1] = {2}, mx[1] = {1};
    SimpleStencil<1> s(mn, mx);
    CmArray<double, 1> a(s);
    const int size[1] = {3};
    a.SimpleInitCyclic(size, true);
    FillWithIndex(a);
    a.ExchangeData();
    EXPECT_EQ(a(-2), a(1));
    EXPECT_EQ(a(-1), a(2));
    EXPECT_EQ(a(3), a(0));
  }
  int mn[3] = {1, 2, 0}, mx[3] = {2, 1, 1};
  SimpleStencil<3> s(mn, mx);
  CmArray<double, 3> a(s);
  const int start[3] = {-3, 5, 0}, size[3] = {3, 4, 5};
  // Dimension 2 has an upper reach of 1 but is not cyclic, so it has no ghosts. The real box is
  // -4..1 by 3..9 by 0..4, which is 6 * 7 * 5 = 210 elements.
  const bool cyclic[3] = {true, true, false};
  a.SimpleInitCyclic(start, size, cyclic);
  FillWithIndex(a);
  a.ExchangeData();
  int checked = 0;
  for (int i = a.m_StartReal[0]; i < a.m_StartReal[0] + a.m_SizeReal[0]; ++i)
    for (int j = a.m_StartReal[1]; j < a.m_StartReal[1] + a.m_SizeReal[1]; ++j)
      for (int k = a.m_StartReal[2]; k < a.m_StartReal[2] + a.m_SizeReal[2]; ++k) {
        const int pos[3] = {i, j, k};
        int img[3];
        for (int d = 0; d < 3; ++d) {
          // The period is the local extent, not the real one. Position (-4, 3, 0) moves up by 3
          // and by 4 to its image (-1, 7, 0). A local position is its own image.
          const int period = a.m_FinishLocal[d] - a.m_StartLocal[d] + 1;
          img[d] = pos[d];
          while (img[d] < a.m_StartLocal[d]) img[d] += period;
          while (img[d] > a.m_FinishLocal[d]) img[d] -= period;
        }
        EXPECT_EQ(a.Elem(pos), a.Elem(img)) << i << "," << j << "," << k;
        ++checked;
      }
  // Guards against loops that run short or not at all, which would let the property pass without
  // testing every element.
  EXPECT_EQ(checked, a.RealCount());
}

TEST(ArrayExchange, NothingChangesWithoutGhostsOrWithAZeroReachTemporaryStencil) {
  CrossStencil_2D cross(1, 1, 1, 1);
  SimpleStencil_2D none(0, 0, 0, 0);
  SimpleStencil_2D negative(-1, -1, -1, -1);
  const int size[2] = {4, 5};

  Arr2 plain(cross);
  plain.SimpleInit(size);
  FillWithIndex(plain);
  // The copy is a snapshot of all elements including ghosts, and operator== compares exactly
  // those.
  Arr2 before(plain);
  plain.ExchangeData();
  EXPECT_TRUE(plain == before);

  for (const CommonStencil<2>* temp : {static_cast<const CommonStencil<2>*>(&none),
                                       static_cast<const CommonStencil<2>*>(&negative)}) {
    Arr2 cyc(cross);
    cyc.SimpleInitCyclic(size, true);
    FillWithIndex(cyc);
    Arr2 saved(cyc);
    // The layout still has its ghost layers, but the exchange follows the current stencil. With
    // reach 0, or a negative reach treated the same way, the ghosts must keep their own index
    // values.
    cyc.SetTemporaryStencil(*temp);
    cyc.ExchangeData();
    EXPECT_TRUE(cyc == saved);
  }
}

TEST(ArrayExchange, ReachBeyondTheLocalExtentNeverLeavesTheBuffer) {
  // One local column and a reach of 3 in X: sources of far ghosts are ghosts themselves;
  // the walk must stay inside the buffer (checked by the sanitizer build) and the
  // nearest layers still get the periodic image.
  SimpleStencil_2D wide(3, 0, 3, 0);
  Arr2 a(wide);
  const int size[2] = {2, 1};
  a.SimpleInitCyclic(size, true);
  FillWithIndex(a);
  a.ExchangeData();
  // Just the layer next to the local column is asserted, one side in each row. The real X range is
  // -3..3 with period 1, so the ghost at -2 would take its value from -1, itself a ghost.
  EXPECT_EQ(a(0, -1), a(0, 0));
  EXPECT_EQ(a(1, 1), a(1, 0));
}

// ---------------------------------------------------------------------------------
// Element-wise operations and comparisons
// ---------------------------------------------------------------------------------

namespace {
// The first argument is the element's old value, and the returned value replaces it.
double Add2(const double& e, const double& a) { return e + a; }
// The three arguments have different weights, so passing them in the wrong order changes the
// result: e = 1, a = 1005, v = 3 gives 10 + 1005 - 3 = 1012.
double Mix3(const double& e, const double& a, const double& v) { return e * 10.0 + a - v; }

// Records the order in which Op visits the elements, and what f sees of the element
// after the current one (already rewritten when the walk goes downwards).
std::vector<double> g_seen;
// Marks the buffer's last element, which has no successor to read. It must be set before Op runs.
const double* g_last = nullptr;
double NegateAndRecord(const double& x, const double&) {
  g_seen.push_back(x);
  // Reading the next slot through the address of x works because Op passes a reference to the
  // element in the buffer and not to a copy.
  if (&x != g_last) g_seen.push_back((&x)[1]);
  return -x;
}
}  // namespace

TEST(ArrayOps, ConfigurationTestsCompareSizesNotStarts) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Arr2 a(cross), b(cross), c(cross), d(cross);
  const int size[2] = {100, 200}, startB[2] = {7, -3};
  a.SimpleInit(size);
  b.SimpleInit(startB, size);
  c.SimpleInitCyclic(size, true);
  // Two arrays match when their sizes agree, even if their index ranges differ. The ghosts make c
  // 102 x 202, so it does not match a, although both have the same local size.
  EXPECT_TRUE(a.SameConfig(b));
  EXPECT_TRUE(a.SamePhysically(b));
  EXPECT_FALSE(a.SameConfig(c));
  EXPECT_FALSE(a.SameConfig(d));  // d has no buffer
  EXPECT_EQ(a.ParallelCast(), nullptr);

  a = 1.5;
  b = a;  // combine buffer index by buffer index
  // Elements are paired by buffer slot and not by global index: the first element of b is (7, -3)
  // and it receives the value of a(0, 0).
  EXPECT_EQ(b(7, -3), 1.5);
  EXPECT_EQ(ThrownMessage([&] { c = a; }), "Operator=: Different configuration of arrays");
  EXPECT_EQ(ThrownMessage([&] { d = a; }), "Operator=: Different configuration of arrays");
}

TEST(ArrayOps, AssignmentFillsGhostsAndSelfAssignmentIsHarmless) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Arr2 a(cross);
  const int size[2] = {3, 4};
  a.SimpleInitCyclic(size, true);
  a = 2.5;
  for (int i = 0; i < a.RealCount(); ++i) EXPECT_EQ(a.m_Data[i], 2.5);
  FillWithIndex(a);
  // Assigning an array to itself must leave its elements alone and print nothing, so it is not
  // treated as an error.
  std::string out = dvtest::CaptureCout([&] { a = a; });
  EXPECT_EQ(out, "");
  EXPECT_EQ(a.m_Data[5], 1005.0);

  Arr2 b(cross);
  b.SimpleInitCyclic(size, true);
  b = 0.0;
  // The source has no ghosts (3 x 4 against 5 x 6). Here any exception will do, and the check
  // after it shows that no element was written before the mismatch was found.
  EXPECT_NE(ThrownMessage([&] {
              Arr2 wrong(cross);
              wrong.SimpleInit(size);
              b = wrong;
            }),
            dvtest::kNothingThrown);
  EXPECT_EQ(b.m_Data[0], 0.0);  // unchanged after the failure
}

TEST(ArrayOps, EqualityComparesEveryElementIncludingGhosts) {
  CrossStencil_2D cross(1, 1, 1, 1);
  const int size[2] = {3, 4};
  Arr2 a(cross), b(cross), c(cross);
  a.SimpleInitCyclic(size, true);
  b.SimpleInitCyclic(size, true);
  c.SimpleInit(size);
  a = 1.0;
  b = 1.0;
  c = 1.0;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);  // incompatible: unequal, no error
  // The arrays differ in a single ghost corner, which is enough to make them unequal.
  b(-1, -1) = 2.0;       // a ghost element
  EXPECT_FALSE(a == b);
  b = 1.0;
  // NaN is unequal to itself, so two arrays holding NaN in the same slot compare unequal although
  // their contents came from one assignment.
  a.m_Data[7] = b.m_Data[7] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(a == b);
}

TEST(ArrayOps, OpFormsCombineEveryElementAndReportMismatches) {
  CrossStencil_2D cross(1, 1, 1, 1);
  const int size[2] = {3, 4};
  Arr2 e(cross), a(cross), b(cross), bad(cross);
  e.SimpleInitCyclic(size, true);
  a.SimpleInitCyclic(size, true);
  b.SimpleInitCyclic(size, true);
  bad.SimpleInit(size);
  FillWithIndex(a);
  b = 4.0;

  e = 1.0;
  // The expected value is the old element plus a's slot value, 1 + 1000 + i, for all 30 slots
  // including ghosts.
  e.Op(a, Add2);
  for (int i = 0; i < e.RealCount(); ++i) EXPECT_EQ(e.m_Data[i], 1001.0 + i);
  e = 1.0;
  e.Op(a, 3.0, Mix3);
  for (int i = 0; i < e.RealCount(); ++i) EXPECT_EQ(e.m_Data[i], 10.0 + 1000.0 + i - 3.0);
  e = 1.0;
  e.Op(a, b, Mix3);
  for (int i = 0; i < e.RealCount(); ++i) EXPECT_EQ(e.m_Data[i], 10.0 + 1000.0 + i - 4.0);

  e = 1.0;
  // Each form has its own label in the message, and the form with two arrays checks both of them,
  // so a mismatch in either gives the same Op-3.2 text.
  EXPECT_EQ(ThrownMessage([&] { e.Op(bad, Add2); }), "Op-2: Different configurations of arrays");
  EXPECT_EQ(ThrownMessage([&] { e.Op(bad, 1.0, Mix3); }), "Op-3.1: Different configurations of arrays");
  EXPECT_EQ(ThrownMessage([&] { e.Op(bad, b, Mix3); }), "Op-3.2: Different configurations of arrays");
  EXPECT_EQ(ThrownMessage([&] { e.Op(a, bad, Mix3); }), "Op-3.2: Different configurations of arrays");
  // The configurations are tested before the walk starts, so after four failed calls every element
  // still holds 1.0.
  for (int i = 0; i < e.RealCount(); ++i) EXPECT_EQ(e.m_Data[i], 1.0);
}

TEST(ArrayOps, OpWalksDownwardsWritingEachResultBeforeTheNextCall) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Arr2 e(cross);
  const int size[2] = {1, 4};
  e.SimpleInit(size);
  FillWithIndex(e);
  Arr2 other(e);
  // The record is a global and has to be emptied, or entries from an earlier run of this test
  // would come first.
  g_seen.clear();
  g_last = &e.m_Data[3];
  e.Op(other, NegateAndRecord);
  // The walk starts at slot 3, which records just 1003. Slot 2 then records its own 1002 and the
  // already negated -1003, and so on down to slot 0. An upward walk, or results stored after all
  // calls, would show positive successors.
  const std::vector<double> expected = {1003, 1002, -1003, 1001, -1002, 1000, -1001};
  EXPECT_EQ(g_seen, expected);
}

// ---------------------------------------------------------------------------------
// Text output
// ---------------------------------------------------------------------------------

TEST(ArrayText, DumpConfigWritesTheLayoutThenTheCurrentStencil) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Arr2 a(cross);
  const int size[2] = {100, 200};
  a.SimpleInit(size);
  std::ostringstream os, stencil;
  a.DumpConfig(os);
  // The stencil's own dump supplies the tail of the expected text, so the test fixes the layout
  // lines and the order but not the stencil's format.
  cross.DumpConfig(stencil);
  EXPECT_EQ(os.str(),
            "Dims       : 2\n"
            "Global size : [100,200]\n"
            "Start Global : [0,0]\n"
            "Real size  : [100,200]\n"
            "Start Real : [0,0]\n"
            "Element coeffs : [200,0]\n"
            "Start Local  : [0,0]\n"
            "Finish Local : [99,199]\n" +
                stencil.str());
  SimpleStencil_2D none(0, 0, 0, 0);
  a.SetTemporaryStencil(none);
  std::ostringstream os2, stencil2;
  a.DumpConfig(os2);
  none.DumpConfig(stencil2);
  // The temporary stencil's dump must now appear in the text, which shows that the current stencil
  // is written and not the default one.
  EXPECT_NE(os2.str().find(stencil2.str()), std::string::npos);
}

TEST(ArrayText, DumpElemsMarksGhostsAndKeepsBufferIndices) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Arr2 a(cross);
  const int size[2] = {1, 2};
  const bool flags[2] = {false, true};
  a.SimpleInitCyclic(size, flags);  // real range [0,0] x [-1,2]
  for (int i = 0; i < 4; ++i) a.m_Data[i] = 0.5 + i;
  std::ostringstream all, local;
  a.DumpElems(all, false);
  // The flag set to true leaves out the ghosts but does not renumber the rest: the first local
  // element is still printed as slot 1.
  a.DumpElems(local, true);
  EXPECT_EQ(all.str(),
            "*0 [0,-1] = 0.5\n"
            "1 [0,0] = 1.5\n"
            "2 [0,1] = 2.5\n"
            "*3 [0,2] = 3.5\n");
  EXPECT_EQ(local.str(),
            "1 [0,0] = 1.5\n"
            "2 [0,1] = 2.5\n");
}

TEST(ArrayText, IndexArraysAndPlainText) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Arr2 a(cross);
  const int v[2] = {3, -4};
  std::string s = "A";
  // The text is appended to the string, so the "A" already there must remain.
  a.AddArray(s, v);
  EXPECT_EQ(s, "A[3,-4]");
  std::ostringstream os;
  a.DumpDimCountArr(os, v);
  EXPECT_EQ(os.str(), "[3,-4]");
  // The explicit length 5 keeps the zero character inside the string. The output must stop at it,
  // so "cd" is not written.
  const std::string out = dvtest::CaptureCout([&] { a.SimpleTextOut(std::string("ab\0cd", 5)); });
  EXPECT_EQ(out, "ab");
}

// Element access by global indices outside the real box: with DV_BOUNDS_CHECK the access
// raises an error naming the index, the box and the array; the real box itself (ghost
// layers included) stays accessible. Without the option the access is unchecked.
TEST(ArrayChecks, BoundsCheckedAccessNamesIndexBoxAndArray) {
#ifndef DV_BOUNDS_CHECK
  GTEST_SKIP() << "built without DV_BOUNDS_CHECK";
#else
  SimpleStencil_2D box(1, 1, 1, 1);
  Arr2 a(box);
  const int start[2] = {10, 20}, size[2] = {3, 4};
  a.SimpleInitCyclic(start, size, true);  // real box 9..13 x 19..24
  // The two opposite corners of the real box are ghosts and must be accepted, so the check uses
  // the real range and not the local 10..12 by 20..23.
  a(9, 19) = 1.0;
  a(13, 24) = 2.0;
  const int pos[2] = {11, 22};
  a.Elem(pos) = 3.0;
  // One step outside on each side, then the smallest int, for which a check that first subtracts
  // the start would overflow. It is written as a difference because 2147483648 does not fit in an
  // int literal.
  const struct {
    int y, x;
  } outside[] = {{8, 20}, {14, 20}, {10, 18}, {10, 25}, {-2147483647 - 1, 0}};
  for (const auto& p : outside) {
    const std::string msg = ThrownMessage([&] { a(p.y, p.x) = 0.0; });
    const std::string index = "[" + std::to_string(p.y) + "," + std::to_string(p.x) + "]";
    // rfind with position 0 matches only at the beginning, so this is a prefix test. The message
    // goes on with the buffer's address, which changes from run to run.
    EXPECT_EQ(msg.rfind("Element access outside the array's box: index " + index +
                            " not in [9..13,19..24] (double array of 2 dimensions at 0x",
                        0),
              0u)
        << msg;
  }
  const int far[2] = {0, 0};
  // The const reference selects the read-only access, which must be checked like the writing one.
  const Arr2& c = a;
  EXPECT_NE(ThrownMessage([&] { return c.Elem(far); }).find("index [0,0]"), std::string::npos);
  // An array that was never initialised has no box to name, so its message says that there is no
  // buffer.
  Arr2 empty(box);
  EXPECT_NE(ThrownMessage([&] { empty(0, 0) = 1.0; }).find("no buffer"), std::string::npos);
#endif
}

// Reaches near INT_MAX: a cyclic dimension cannot be widened by them (clear error, no
// signed overflow); a non-cyclic one holds its whole global range as real range.
TEST(ArrayChecks, AbsurdReachesRaiseOrClampWithoutOverflow) {
  SimpleStencil_2D huge(2147483647, 2147483647, 2147483647, 2147483647);
  Arr2 a(huge);
  const int start[2] = {5, -5}, size[2] = {3, 4};
  // Widening X would need the start -5 - 2147483647, which is below the smallest int, so the reach
  // must be refused before the sum is formed.
  EXPECT_EQ(ThrownMessage([&] { a.SimpleInitCyclic(start, size, true); }),
            "Stencil reach too large for the array's index range !!!");
  // The same array is used again after the failure. With no cyclic dimension the real range is
  // clipped to the global one, 5..7 by -5..-2, however large the reach is.
  a.SimpleInitCyclic(start, size, false);
  EXPECT_EQ(a.m_StartReal[0], 5);
  EXPECT_EQ(a.m_SizeReal[0], 3);
  EXPECT_EQ(a.m_StartReal[1], -5);
  EXPECT_EQ(a.m_SizeReal[1], 4);
}

// A distributed array needs MPI running (this binary never starts it) and an initialised
// topology; before, it silently became empty and its reductions returned 0.
TEST(ArrayChecks, DistributedArrayWithoutMPIRaises) {
  CrossStencil_2D cross(1, 1, 1, 1);
  // The topology object itself can be built without MPI running. The error is expected from the
  // constructor of the distributed array, so no half-made vector is left to use.
  Topology_2D topo(2, 2, false);
  EXPECT_EQ(ThrownMessage([&] { ParVector_2D<double> v(cross, 8, false, 8, false, topo); }),
            "Distributed array needs MPI running and an initialised topology !!!");
}
