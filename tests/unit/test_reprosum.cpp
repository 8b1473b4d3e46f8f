// Exact sums on one process: correctly rounded results (against a big-integer reference and hand-derived values), IEEE specials, signed zeros, independence of term order and grouping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "DV_ReproSum.h"
#include "dv_test.h"
#include "reprosum_reference.h"

using namespace Dorvak;
using dvtest::SameBits;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kTiny = std::numeric_limits<double>::denorm_min();

double SumOf(const std::vector<double>& terms) {
  ExactSum s;
  for (double x : terms) s.Add(x);
  return s.Rounded();
}

std::string Show(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}

struct Case {
  const char* what;
  std::vector<double> terms;
  double expected;
};

// Cases whose plain left-to-right sum is wrong or depends on the order; the expected
// value is derived by hand and must also be the reference's.
const Case kCases[] = {
    {"cancellation", {1e308, 1.0, -1e308}, 1.0},
    {"overflow in between", {DBL_MAX, DBL_MAX, -DBL_MAX}, DBL_MAX},
    {"mixed magnitudes", {1.0, 0x1p-60, 0x1p-60, 0x1p-60, 0x1p-60, -1.0}, 0x1p-58},
    {"tie to even down", {1.0, 0x1p-53}, 1.0},
    {"tie to even up", {1.0 + 0x1p-52, 0x1p-53}, 1.0 + 0x1p-51},
    {"sticky beyond the tie", {1.0, 0x1p-53, kTiny}, 1.0 + 0x1p-52},
    {"sticky below the tie, negative", {-1.0, -0x1p-54, -kTiny}, -1.0},
    {"subnormals", {kTiny, kTiny, -3 * kTiny, DBL_MIN, -DBL_MIN}, -kTiny},
    {"subnormal into normal", {DBL_MIN - kTiny, kTiny}, DBL_MIN},
    {"overflow by rounding", {DBL_MAX, 0x1p970}, kInf},
    {"just below the overflow tie", {DBL_MAX, 0x1p969}, DBL_MAX},
    {"negative overflow", {-DBL_MAX, -DBL_MAX}, -kInf},
    {"beyond the range and back", {DBL_MAX, DBL_MAX, DBL_MAX, -DBL_MAX, -DBL_MAX}, DBL_MAX},
    {"large spread", {0x1p1000, 0x1p-1000, -0x1p1000}, 0x1p-1000},
    {"only -0", {-0.0, -0.0}, -0.0},
    {"-0 and +0", {-0.0, 0.0}, 0.0},
    {"exact cancellation then -0", {1.5, -1.5, -0.0}, 0.0},
    {"subnormal cancellation then -0", {-kTiny, kTiny, -0.0}, 0.0},
    {"empty", {}, 0.0},
};

TEST(ReproSum, CasesEqualHandValueAndReference) {
  for (const Case& c : kCases) {
    EXPECT_TRUE(SameBits(SumOf(c.terms), c.expected))
        << c.what << ": " << Show(SumOf(c.terms)) << " expected " << Show(c.expected);
    EXPECT_TRUE(SameBits(dvtest::ReferenceSum(c.terms), c.expected))
        << c.what << " (reference): " << Show(dvtest::ReferenceSum(c.terms));
    FixedPointSum f;  // the slow path alone
    for (double x : c.terms) f.Add(x);
    EXPECT_TRUE(SameBits(f.Rounded<double>(), c.expected)) << c.what << " (fixed-point)";
  }
}

TEST(ReproSum, SpecialsFollowIeeeAddition) {
  struct Special {
    std::vector<double> terms;
    double expected;  // NaN: any NaN
  };
  const Special cases[] = {
      {{1.0, kNaN, 2.0}, kNaN},
      {{kInf, -kInf}, kNaN},
      {{kInf, 1.0, -DBL_MAX, kInf}, kInf},
      {{-kInf, DBL_MAX, DBL_MAX}, -kInf},
      {{kInf, -kNaN}, kNaN},
      {{kNaN, -0.0}, kNaN},
  };
  for (const Special& c : cases) {
    const double got = SumOf(c.terms);
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(got)) << Show(got);
    else
      EXPECT_TRUE(SameBits(got, c.expected)) << Show(got);
  }
}

// Random terms over the whole range, bunched so that bins spill: every permutation and
// every grouping (merged part sums) gives the reference's bits.
TEST(ReproSum, RandomTermsAnyOrderAnyGroupingEqualReference) {
  std::mt19937_64 gen(20240518);
  for (int trial = 0; trial < 12; ++trial) {
    std::vector<double> terms;
    std::uniform_real_distribution<double> mant(1.0, 2.0);
    const int minExp = trial % 3 == 0 ? -1074 : -60, maxExp = trial % 3 == 0 ? 1023 : 60;
    std::uniform_int_distribution<int> ex(minExp, maxExp);
    const int n = trial < 4 ? 3000 : 400;
    for (int k = 0; k < n; ++k) {
      double x = std::ldexp(mant(gen), ex(gen));
      if (gen() & 1) x = -x;
      terms.push_back(x);
      if (k % 7 == 0) terms.push_back(-x);                     // exact cancellation
      if (k % 5 == 0) terms.push_back(std::ldexp(1.75, 40));  // one bin, many terms
    }
    const double want = dvtest::ReferenceSum(terms);
    for (int perm = 0; perm < 3; ++perm) {
      std::shuffle(terms.begin(), terms.end(), gen);
      EXPECT_TRUE(SameBits(SumOf(terms), want))
          << "trial " << trial << ": " << Show(SumOf(terms)) << " expected " << Show(want);
      // Split into parts summed apart and merged.
      const size_t cut1 = gen() % terms.size(), cut2 = gen() % terms.size();
      ExactSum a, b, c;
      a.Add(terms.data(), static_cast<long>(std::min(cut1, cut2)));
      for (size_t k = std::min(cut1, cut2); k < std::max(cut1, cut2); ++k) b.Add(terms[k]);
      for (size_t k = std::max(cut1, cut2); k < terms.size(); ++k) c.Add(terms[k]);
      c.Add(a);
      c.Add(b);
      EXPECT_TRUE(SameBits(c.Rounded(), want)) << "trial " << trial << " merged";
    }
  }
}

// More than 2^10 equal large terms per bin: the spill path (and its sum) is exact.
TEST(ReproSum, ManyTermsInOneBinAreExact) {
  const double x = std::nextafter(2.0, 1.0);  // all significand bits set
  std::vector<double> terms(5000, x);
  terms.push_back(-0x1p-40);
  EXPECT_TRUE(SameBits(SumOf(terms), dvtest::ReferenceSum(terms)));
  // 3e6 times 0.1 (= 0.1 + 5.55e-18) is 300000 + 1.67e-11, below half the spacing
  // 5.8e-11 of doubles there: 300000 exactly (a plain loop drifts far from it).
  ExactSum s;
  for (int k = 0; k < 3000000; ++k) s.Add(0.1);
  EXPECT_TRUE(SameBits(s.Rounded(), 300000.0)) << Show(s.Rounded());
}

// Float results are rounded from the exact value directly, not through double.
TEST(ReproSum, FloatRoundsTheExactSumOnce) {
  // 1 + 2^-24 + 2^-60: through double it would become 1 + 2^-24 (a tie) and then 1.
  std::vector<double> terms = {1.0, 0x1p-24, 0x1p-60};
  ExactSum s;
  for (double x : terms) s.Add(x);
  EXPECT_EQ(s.Rounded<float>(), 1.0f + 0x1p-23f);
  dvtest::BigSum ref;
  for (double x : terms) ref.Add(x);
  EXPECT_EQ(ref.Rounded<float>(), 1.0f + 0x1p-23f);
  ExactSum tiny;
  tiny.Add(-0x1p-160);  // below half the smallest float subnormal: -0
  EXPECT_TRUE(std::signbit(tiny.Rounded<float>()) && tiny.Rounded<float>() == 0.0f);
  ExactSum big;
  big.Add(DBL_MAX);
  EXPECT_EQ(big.Rounded<float>(), std::numeric_limits<float>::infinity());
}

}  // namespace
