// CmVector: whole-buffer and local reductions with their exact summation orders, extrema, element-wise updates and the scaled-vector subtraction.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "DV_CommonArray.h"
#include "DV_CommonArray_2D.h"
#include "DV_Stencils.h"
#include "dv_test.h"

using namespace Dorvak;
using dvtest::ThrownMessage;
using dvtest::SameBits;

namespace {

using Arr2 = CmArray<double, 2>;

// A vector over an array it refers to.
template <int D>
class RefVector : public CmVector<double, D> {
 public:
  explicit RefVector(CmArray<double, D>& a) : m_A(a) {}
  CmArray<double, D>& ArrayForCmVector() override { return m_A; }
  const CmArray<double, D>& ConstArrayForCmVector() const override { return m_A; }

 private:
  CmArray<double, D>& m_A;
};
using Vec2 = RefVector<2>;

const double kBig = 1e16;  // 1 is below half an ulp here: x + 1 == x
const double kQuietNaN = std::numeric_limits<double>::quiet_NaN();

// 2 x 2 local block inside one ghost layer (real 4 x 4), cross stencil, cyclic.
struct Ghosted {
  CrossStencil_2D cross{1, 1, 1, 1};
  Arr2 a{cross};
  Vec2 v{a};
  Ghosted() {
    const int size[2] = {2, 2};
    a.SimpleInitCyclic(size, true);
    a = 0.0;
  }
};

// 2 x 2 array without ghosts: the local part fills the real range.
struct Plain {
  CrossStencil_2D cross{1, 1, 1, 1};
  Arr2 a{cross};
  Vec2 v{a};
  Plain() {
    const int size[2] = {2, 2};
    a.SimpleInit(size);
    a = 0.0;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------
// Summation orders
// ---------------------------------------------------------------------------------

TEST(VectorOrder, LocalSumIsRowByRowWithAPartialSumPerRow) {
  // Rows [1, 1e16] and [-1e16, 1]: row sums 1e16 and -1e16 give 0, while one running
  // sum over the same elements (either direction) gives 1.
  Ghosted g;
  g.a(0, 0) = 1.0;
  g.a(0, 1) = kBig;
  g.a(1, 0) = -kBig;
  g.a(1, 1) = 1.0;
  EXPECT_EQ(g.v.Sum_Local(), 0.0);
  EXPECT_EQ(g.v.Sum(), 1.0);  // whole buffer, last element first (ghosts are 0)

  Ghosted w;
  w.a = 1.0;
  EXPECT_EQ(g.v.InnerProduct_Local(w.v), 0.0);
  EXPECT_EQ(g.v.InnerProduct(w.v), 1.0);
}

TEST(VectorOrder, WholeBufferShortcutSumsFromTheLastElementDown) {
  // Buffer [1, -1e16, 1e16, 3]: from the last element down gives 5, from the first up 3,
  // row by row 4. Without ghosts the local forms take the whole-buffer order.
  Plain p;
  p.a.m_Data[0] = 1.0;
  p.a.m_Data[1] = -kBig;
  p.a.m_Data[2] = kBig;
  p.a.m_Data[3] = 3.0;
  EXPECT_EQ(p.v.Sum(), 5.0);
  EXPECT_EQ(p.v.Sum_Local(), 5.0);
  Plain ones;
  ones.a = 1.0;
  EXPECT_EQ(p.v.InnerProduct(ones.v), 5.0);
  EXPECT_EQ(p.v.InnerProduct_Local(ones.v), 5.0);

  // The same four values as the local part of a ghosted array: row by row.
  Ghosted g;
  g.a(0, 0) = 1.0;
  g.a(0, 1) = -kBig;
  g.a(1, 0) = kBig;
  g.a(1, 1) = 3.0;
  EXPECT_EQ(g.v.Sum_Local(), 4.0);
}

TEST(VectorOrder, WithoutGhostsEveryLocalFormEqualsItsWholeFormBitForBit) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Arr2 a(cross), b(cross);
  const int size[2] = {13, 17};
  a.SimpleInit(size);
  b.SimpleInit(size);
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> dist(-1e3, 1e3);
  for (int i = 0; i < a.RealCount(); ++i) {
    a.m_Data[i] = dist(gen) * std::pow(10.0, i % 7);
    b.m_Data[i] = dist(gen);
  }
  Vec2 v(a), w(b);
  EXPECT_TRUE(SameBits(v.Sum_Local(), v.Sum()));
  EXPECT_TRUE(SameBits(v.InnerProduct_Local(w), v.InnerProduct(w)));
  EXPECT_TRUE(SameBits(v.NormL1_Local(), v.NormL1()));
  EXPECT_TRUE(SameBits(v.NormL2sqr_Local(), v.NormL2sqr()));
  EXPECT_TRUE(SameBits(v.NormL2_Local(), v.NormL2()));
  EXPECT_TRUE(SameBits(v.NormLmax_Local(), v.NormLmax()));
  EXPECT_TRUE(SameBits(v.Min_Local(), v.Min()));
  EXPECT_TRUE(SameBits(v.Max_Local(), v.Max()));
}

// Reference sums in the described orders, from positions (slow, obviously right).
template <int D>
double ReferenceLocalSum(const CmArray<double, D>& a, double (*term)(double)) {
  // Rows: all indices but the last in lexicographic order; a partial sum per row.
  double total = 0.0;
  int cur[D];
  for (int d = 0; d < D; ++d) cur[d] = a.m_StartLocal[d];
  for (;;) {
    double partial = 0.0;
    for (cur[D - 1] = a.m_StartLocal[D - 1]; cur[D - 1] <= a.m_FinishLocal[D - 1]; ++cur[D - 1])
      partial += term(a.Elem(cur));
    total += partial;
    int d = D - 2;
    for (; d >= 0; --d) {
      if (++cur[d] <= a.m_FinishLocal[d]) break;
      cur[d] = a.m_StartLocal[d];
    }
    if (d < 0) break;
  }
  return total;
}

TEST(VectorOrder, LocalWalkMatchesTheRowOrderInOneTwoAndThreeDimensions) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  auto fill = [&](auto& a) {
    for (int i = 0; i < a.RealCount(); ++i) a.m_Data[i] = dist(gen) * std::pow(10.0, i % 9);
  };
  double (*id)(double) = [](double x) { return x; };
  double (*ab)(double) = [](double x) { return std::fabs(x); };
  double (*sq)(double) = [](double x) { return x * x; };
  {
    int mn[1] = {2}, mx[1] = {1};
    SimpleStencil<1> s(mn, mx);
    CmArray<double, 1> a(s);
    const int size[1] = {9};
    a.SimpleInitCyclic(size, true);
    fill(a);
    RefVector<1> v(a);
    EXPECT_TRUE(SameBits(v.Sum_Local(), ReferenceLocalSum(a, id)));
  }
  {
    // Ghosts on some sides only: X reaches 2 down, 0 up; Y 1 up only.
    SimpleStencil_2D s(2, 0, 0, 1);
    Arr2 a(s);
    const int gStart[2] = {0, 0}, gSize[2] = {12, 15};
    const int lStart[2] = {3, 4}, lFinish[2] = {8, 14};
    a.Init(gStart, gSize, lStart, lFinish);
    fill(a);
    Vec2 v(a);
    EXPECT_TRUE(SameBits(v.Sum_Local(), ReferenceLocalSum(a, id)));
    EXPECT_TRUE(SameBits(v.NormL1_Local(), ReferenceLocalSum(a, ab)));
    EXPECT_TRUE(SameBits(v.NormL2sqr_Local(), ReferenceLocalSum(a, sq)));
    EXPECT_TRUE(SameBits(v.NormL2_Local(), std::sqrt(ReferenceLocalSum(a, sq))));
    Arr2 ones(s);
    ones.CopyInit(a);
    ones = 1.0;
    Vec2 w(ones);
    EXPECT_TRUE(SameBits(v.InnerProduct_Local(w), ReferenceLocalSum(a, id)));
  }
  {
    int mn[3] = {1, 1, 2}, mx[3] = {1, 0, 1};
    CrossStencil<3> s(mn, mx);
    CmArray<double, 3> a(s);
    const int start[3] = {-2, 3, 0}, size[3] = {4, 3, 6};
    a.SimpleInitCyclic(start, size, true);
    fill(a);
    RefVector<3> v(a);
    EXPECT_TRUE(SameBits(v.Sum_Local(), ReferenceLocalSum(a, id)));
    EXPECT_TRUE(SameBits(v.NormL2sqr_Local(), ReferenceLocalSum(a, sq)));
  }
}

TEST(VectorOrder, GhostsCountInWholeFormsOnly) {
  Ghosted g;
  g.a = 2.0;
  EXPECT_EQ(g.v.Sum(), 32.0);
  EXPECT_EQ(g.v.Sum_Local(), 8.0);
  EXPECT_EQ(g.v.NormL2sqr(), 64.0);
  EXPECT_EQ(g.v.NormL2sqr_Local(), 16.0);
  EXPECT_EQ(g.v.NormL2(), 8.0);
  EXPECT_EQ(g.v.NormL2_Local(), 4.0);
  g.a(-1, 0) = -7.0;
  EXPECT_EQ(g.v.NormLmax(), 7.0);
  EXPECT_EQ(g.v.NormLmax_Local(), 2.0);
  EXPECT_EQ(g.v.Min(), -7.0);
  EXPECT_EQ(g.v.Min_Local(), 2.0);
}

TEST(VectorOrder, NormL2LocalOfThreeAndFourIsFive) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Arr2 a(cross);
  const int size[2] = {1, 2};
  const bool flags[2] = {false, true};
  a.SimpleInitCyclic(size, flags);
  a = 100.0;
  a(0, 0) = 3.0;
  a(0, 1) = -4.0;
  Vec2 v(a);
  EXPECT_EQ(v.NormL2_Local(), 5.0);
  EXPECT_EQ(v.NormL1_Local(), 7.0);
}

// ---------------------------------------------------------------------------------
// Extrema
// ---------------------------------------------------------------------------------

TEST(VectorExtrema, WholeBufferMinAndMaxStartAtTheFirstElement) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Arr2 a(cross);
  const int size[2] = {1, 3};
  a.SimpleInit(size);
  Vec2 v(a);
  struct Case {
    double e[3];
    double min, max;
  };
  const Case cases[] = {
      {{3, 1, 1}, 1, 3},
      {{2, 5, 5}, 2, 5},
      {{-9, 4, 0}, -9, 4},
      {{kQuietNaN, 1, 2}, kQuietNaN, kQuietNaN},  // the first element is never compared away
      {{1, kQuietNaN, 2}, 1, 2},        // a later NaN is never taken
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 3; ++i) a.m_Data[i] = c.e[i];
    EXPECT_TRUE(SameBits(v.Min(), c.min) || (std::isnan(c.min) && std::isnan(v.Min())));
    EXPECT_TRUE(SameBits(v.Max(), c.max) || (std::isnan(c.max) && std::isnan(v.Max())));
  }
}

TEST(VectorExtrema, LocalMinAndMaxStartAtTheFirstLocalElement) {
  // Local part one column wide: the walk after the first element continues with the
  // next row. A NaN in the first local element stays; elsewhere it is never taken.
  CrossStencil_2D cross(1, 1, 1, 1);
  Arr2 a(cross);
  const int size[2] = {3, 1};
  a.SimpleInitCyclic(size, true);
  Vec2 v(a);
  a = -100.0;  // ghosts: must not count
  a(0, 0) = 5.0;
  a(1, 0) = 7.0;
  a(2, 0) = 6.0;
  EXPECT_EQ(v.Min_Local(), 5.0);
  EXPECT_EQ(v.Max_Local(), 7.0);
  a(0, 0) = kQuietNaN;
  EXPECT_TRUE(std::isnan(v.Min_Local()));
  EXPECT_TRUE(std::isnan(v.Max_Local()));
  a(0, 0) = 5.0;
  a(1, 0) = kQuietNaN;
  EXPECT_EQ(v.Min_Local(), 5.0);
  EXPECT_EQ(v.Max_Local(), 6.0);
}

TEST(VectorExtrema, LmaxNorms) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Arr2 a(cross);
  const int size[2] = {2, 2};
  a.SimpleInit(size);
  Vec2 v(a);
  a = 0.0;
  EXPECT_EQ(v.NormLmax(), 0.0);
  a.m_Data[0] = -1.0;
  a.m_Data[1] = -8.0;
  a.m_Data[2] = -3.0;
  a.m_Data[3] = -0.5;
  EXPECT_EQ(v.NormLmax(), 8.0);
  EXPECT_EQ(v.NormLmax_Local(), 8.0);
}

TEST(VectorExtrema, EmptyRangesAreReported) {
  CrossStencil_2D cross(1, 1, 1, 1);
  // Local finish below local start: an empty local part with a one-element buffer.
  Arr2 a(cross);
  const int gStart[2] = {0, 0}, gSize[2] = {3, 3}, lStart[2] = {0, 0}, lFinish[2] = {-1, 2};
  a.Init(gStart, gSize, lStart, lFinish);
  a = 9.0;
  Vec2 v(a);
  EXPECT_EQ(ThrownMessage([&] { v.Min_Local(); }), "No elements to determine Min_Local from !!!");
  EXPECT_EQ(ThrownMessage([&] { v.Max_Local(); }), "No elements to determine Max_Local from !!!");
  EXPECT_EQ(v.Sum_Local(), 0.0);
  EXPECT_EQ(v.NormL1_Local(), 0.0);
  EXPECT_EQ(v.NormLmax_Local(), 0.0);
  Vec2 w(a);
  EXPECT_EQ(v.InnerProduct_Local(w), 0.0);

  Arr2 none(cross);  // never initialised: no buffer
  Vec2 n(none);
  EXPECT_EQ(ThrownMessage([&] { n.Min(); }), "No elements to determine Min from !!!");
  EXPECT_EQ(ThrownMessage([&] { n.Max(); }), "No elements to determine Max from !!!");
  EXPECT_EQ(n.NormLmax(), 0.0);
  EXPECT_EQ(n.Sum(), 0.0);
}

// ---------------------------------------------------------------------------------
// Updates
// ---------------------------------------------------------------------------------

TEST(VectorUpdate, ScalarUpdatesTouchEveryElementIncludingGhosts) {
  Ghosted g;
  g.a = 6.0;
  g.v += 2.0;
  EXPECT_EQ(g.a(-1, -1), 8.0);
  g.v -= 1.0;
  EXPECT_EQ(g.a(2, 2), 7.0);
  g.v *= 2.0;
  EXPECT_EQ(g.a(0, -1), 14.0);
  g.v /= 4.0;
  for (int i = 0; i < g.a.RealCount(); ++i) EXPECT_EQ(g.a.m_Data[i], 3.5);
}

TEST(VectorUpdate, VectorUpdatesComputeElementwiseAndReportMismatches) {
  CrossStencil_2D cross(1, 1, 1, 1);
  const int size[2] = {3, 4};
  Arr2 e(cross), a(cross), b(cross), bad(cross);
  for (Arr2* x : {&e, &a, &b}) x->SimpleInitCyclic(size, true);
  bad.SimpleInit(size);
  bad = 1.0;
  for (int i = 0; i < a.RealCount(); ++i) {
    a.m_Data[i] = 1.0 + i;
    b.m_Data[i] = 0.25 * (i + 2);
  }
  Vec2 ve(e), va(a), vb(b), vbad(bad);
  struct Case {
    const char* name;
    void (*op)(Vec2&, Vec2&, Vec2&);
    double (*expect)(double, double, double);
    const char* msg;  // when the first operand is incompatible
  };
  const Case cases[] = {
      {"+=", [](Vec2& t, Vec2& x, Vec2&) { t += x; },
       [](double t, double x, double) { return t + x; },
       "Operator+=: Different configurations of arrays"},
      {"-=", [](Vec2& t, Vec2& x, Vec2&) { t -= x; },
       [](double t, double x, double) { return t - x; },
       "Operator-=: Different configurations of arrays"},
      {"*=", [](Vec2& t, Vec2& x, Vec2&) { t *= x; },
       [](double t, double x, double) { return t * x; },
       "Operator*=: Different configurations of arrays"},
      {"/=", [](Vec2& t, Vec2& x, Vec2&) { t /= x; },
       [](double t, double x, double) { return t / x; },
       "Operator/=: Different configurations of arrays"},
      {"PlusMult(const)", [](Vec2& t, Vec2& x, Vec2&) { t.PlusMult(x, 0.3); },
       [](double t, double x, double) { return t + 0.3 * x; },
       "PlusMult(const): Different configurations of arrays"},
      {"PlusMult(Arr)", [](Vec2& t, Vec2& x, Vec2& y) { t.PlusMult(x, y); },
       [](double t, double x, double y) { return t + x * y; },
       "PlusMult(Arr): Different configurations of arrays"},
      {"PlusDiv", [](Vec2& t, Vec2& x, Vec2& y) { t.PlusDiv(x, y); },
       [](double t, double x, double y) { return t + x / y; },
       "PlusDiv: Different configurations of arrays"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < e.RealCount(); ++i) e.m_Data[i] = 0.1 * i - 1.0;
    Arr2 before(e);
    c.op(ve, va, vb);
    for (int i = 0; i < e.RealCount(); ++i)
      EXPECT_EQ(e.m_Data[i], c.expect(before.m_Data[i], a.m_Data[i], b.m_Data[i])) << i;
    e = before;
    EXPECT_EQ(ThrownMessage([&] { c.op(ve, vbad, vb); }), c.msg);
    EXPECT_TRUE(e == before);
  }
  // The two-operand forms also test their second operand.
  EXPECT_EQ(ThrownMessage([&] { ve.PlusMult(va, vbad); }), "PlusMult(Arr): Different configurations of arrays");
  EXPECT_EQ(ThrownMessage([&] { ve.PlusDiv(va, vbad); }), "PlusDiv: Different configurations of arrays");
}

TEST(VectorUpdate, InnerProductMismatchMessageKeepsItsLeadingSpace) {
  Ghosted g;
  Plain p;
  EXPECT_EQ(ThrownMessage([&] { g.v.InnerProduct(p.v); }),
            " InnerProduct: Different configurations of arrays");
  EXPECT_EQ(ThrownMessage([&] { g.v.InnerProduct_Local(p.v); }),
            " InnerProduct: Different configurations of arrays");
  // On the whole-buffer shortcut the local form reports through the whole form.
  EXPECT_EQ(ThrownMessage([&] { p.v.InnerProduct_Local(g.v); }),
            " InnerProduct: Different configurations of arrays");
}

TEST(VectorUpdate, ScaledSubtractionUpdatesInPlaceThroughTheExpression) {
  CrossStencil_2D cross(1, 1, 1, 1);
  const int size[2] = {3, 4};
  Arr2 e(cross), w(cross), bad(cross);
  e.SimpleInitCyclic(size, true);
  w.SimpleInitCyclic(size, true);
  bad.SimpleInit(size);
  for (int i = 0; i < e.RealCount(); ++i) {
    e.m_Data[i] = 0.7 * i;
    w.m_Data[i] = 1.0 / (i + 1);
  }
  Vec2 ve(e), vw(w), vbad(bad);

  auto expr = 0.3 * vw;
  using Expected = Internal::OpWrapper<
      double, 2,
      Internal::OpArr2<Internal::OpWrapper<double, 2, double>,
                       Internal::OpWrapper<double, 2, CmArray<double, 2>>, double, 2,
                       Internal::et_mult>>;
  static_assert(std::is_same<decltype(expr), Expected>::value, "scalar times vector");
  EXPECT_EQ(expr[5], 0.3 * w.m_Data[5]);
  // The expression refers to the array; it does not copy it.
  w.m_Data[5] = 2.0;
  EXPECT_EQ(expr[5], 0.6);

  Arr2 before(e);
  ve -= 0.3 * vw;
  for (int i = 0; i < e.RealCount(); ++i)
    EXPECT_EQ(e.m_Data[i], before.m_Data[i] - 0.3 * w.m_Data[i]) << i;

  Arr2 saved(e);
  EXPECT_EQ(ThrownMessage([&] { ve -= 2.0 * vbad; }), "Operator-=: Different configurations of vectors");
  EXPECT_TRUE(e == saved);

  // Subtracting a multiple of the vector itself.
  ve -= 1.0 * ve;
  for (int i = 0; i < e.RealCount(); ++i) EXPECT_EQ(e.m_Data[i], 0.0);
}
