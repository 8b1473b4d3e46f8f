// Exact sums on one process: correctly rounded results (against a big-integer reference and hand-derived values), IEEE specials, signed zeros, independence of term order and grouping, and the bulk products' split stage against the per-term path.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

// The bulk products' terms a[i] * b[i] through AddProducts and one by one through Add.
struct Rows {
  const char* what;
  std::vector<std::vector<double>> a, b;  // one AddProducts call per row, one accumulator
};

std::vector<double> ProductTerms(const Rows& c) {
  std::vector<double> terms;
  for (size_t r = 0; r < c.a.size(); ++r)
    for (size_t i = 0; i < c.a[r].size(); ++i) terms.push_back(c.a[r][i] * c.b[r][i]);
  return terms;
}

double ProductsTermByTerm(const Rows& c) { return SumOf(ProductTerms(c)); }

// A row of n products a * b = +-m 2^e with m in [1, 2) of all 53 bits and e drawn from
// [lo, hi]; b holds powers of two, so each product is exact and its value is known.
void ProductRow(std::mt19937_64& gen, int n, int lo, int hi, std::vector<double>& a,
                std::vector<double>& b) {
  std::uniform_int_distribution<int> ex(lo, hi);
  a.resize(n);
  b.resize(n);
  for (int i = 0; i < n; ++i) {
    const double m = 1.0 + static_cast<double>(gen() >> 12) * 0x1p-52;
    const int e = ex(gen);
    a[i] = (gen() & 1) ? -m : m;
    b[i] = std::ldexp(1.0, e - e / 2);
    a[i] = std::ldexp(a[i], e / 2);
  }
}

Rows RandomRows(const char* what, std::mt19937_64& gen, std::vector<std::array<int, 3>> shapes) {
  Rows c{what, {}, {}};
  for (const auto& s : shapes) {
    c.a.emplace_back();
    c.b.emplace_back();
    ProductRow(gen, s[0], s[1], s[2], c.a.back(), c.b.back());
  }
  return c;
}

// The split stage (rows of 16 terms and more) gives the per-term path's bits: rows whose
// terms span more binades than its two levels hold, zeros of both signs, subnormals,
// infinities and NaN, magnitudes at the ends of the range, rows that break the scale
// guessed from the row before, odd lengths and rows longer than one chunk.
TEST(ReproSum, BulkProductsEqualTheTermByTermSum) {
  std::mt19937_64 gen(4417);
  std::vector<Rows> cases;
  cases.push_back(RandomRows("narrow rows", gen, {{2000, -3, 3}, {2000, -4, 2}, {1999, -2, 4}}));
  cases.push_back(RandomRows("wide spans (remainders)", gen,
                             {{300, -120, 0}, {301, -60, 60}, {64, -49, 0}, {64, -52, 0}}));
  cases.push_back(RandomRows("growing then shrinking rows", gen,
                             {{40, 0, 2}, {40, 30, 31}, {40, 700, 700}, {40, -700, -690},
                              {40, 0, 1}}));
  cases.push_back(RandomRows("near the top of the range", gen,
                             {{33, 960, 1000}, {33, 1010, 1023}, {33, 0, 0}}));
  cases.push_back(RandomRows("near the bottom of the range", gen,
                             {{33, -960, -930}, {33, -1022, -1000}, {33, -1070, -1040}}));
  cases.push_back(RandomRows("lengths around the chunk", gen,
                             {{17, -5, 5}, {16, -5, 5}, {2047, -5, 5}, {2048, -5, 5},
                              {2049, -5, 5}, {5001, -40, 5}, {15, -5, 5}}));
  // Exact cancellation: each term and its negative, plus one small term.
  {
    Rows c = RandomRows("cancelling pairs", gen, {{500, -20, 20}});
    for (int i = 0; i < 500; ++i) {
      c.a[0].push_back(-c.a[0][i]);
      c.b[0].push_back(c.b[0][i]);
    }
    c.a[0].push_back(0x1p-90);
    c.b[0].push_back(1.0);
    cases.push_back(c);
  }
  // Terms exactly at the edges of the scale guessed from a row of terms in [1, 2) (every
  // |t| < 4 fits it): -4 fits, +4 does not; low bits that tie in the first level.
  {
    std::vector<double> one(20, 1.0);
    std::vector<double> lo(20, 1.5), up(20, 1.5), neg(20, 1.5);
    up[7] = 4.0;
    neg[7] = -4.0;
    for (int i = 8; i < 20; ++i) up[i] = neg[i] = 1.0 + i * 0x1p-52;
    cases.push_back({"edges of the guessed scale", {lo, neg, up, lo}, {one, one, one, one}});
    // One term beyond the guess among the last n % 8, one below the reach of the second
    // level among the first.
    std::vector<double> tail(21, 1.5), deep(64, 1.5);
    tail[19] = 64.0;
    for (int i = 1; i < 64; i += 2) deep[i] = -1.5;  // the sum is 2^-112
    deep[4] = 0x1.0000000000001p-60;
    deep[5] = -0x1p-60;
    cases.push_back({"one large term at the end", {lo, tail}, {one, std::vector<double>(21, 1.0)}});
    cases.push_back({"one small term at the start", {deep}, {std::vector<double>(64, 1.0)}});
  }
  const double inf = kInf, nan = kNaN, tiny = kTiny;
  {
    std::vector<double> ones(24, 1.0), row(24, 1.25);
    std::vector<double> zeros(24, 0.0), mzeros(24, -0.0);
    Rows c{"zeros and -0 in a row", {row, row}, {ones, ones}};
    c.a[0][3] = -0.0;
    c.a[0][5] = 0.0;
    c.b[1][9] = -0.0;
    cases.push_back(c);
    cases.push_back({"only -0, after a row that set the scale", {row, mzeros}, {mzeros, ones}});
    cases.push_back({"only -0", {mzeros, mzeros}, {ones, ones}});
    std::vector<double> pairs = row;
    for (int i = 12; i < 24; ++i) pairs[i] = -pairs[i - 12];
    cases.push_back({"cancelling to zero, then only -0", {pairs, mzeros}, {ones, ones}});
    cases.push_back({"only zeros, mixed signs", {mzeros, zeros}, {ones, mzeros}});
    std::vector<double> sub = row;
    for (int i = 0; i < 24; i += 3) sub[i] = tiny * (i + 1);
    cases.push_back({"subnormal and normal terms", {sub}, {ones}});
    cases.push_back({"subnormal products", {std::vector<double>(24, 0x1p-540)},
                     {std::vector<double>(24, -0x1.8p-530)}});
    std::vector<double> special = row;
    special[2] = inf;
    cases.push_back({"an infinite term", {row, special, row}, {ones, ones, ones}});
    special[11] = -inf;
    cases.push_back({"both infinities", {special}, {ones}});
    std::vector<double> withNaN = row;
    withNaN[23] = nan;
    cases.push_back({"a NaN term", {row, withNaN}, {ones, ones}});
    cases.push_back({"products that overflow", {std::vector<double>(24, 0x1p600)},
                     {std::vector<double>(24, 0x1p500)}});
  }
  // Both lane counts of the split pass (four only where the processor has AVX2).
  for (int lanes : {2, 4}) {
    for (const Rows& c : cases) {
      Internal::SetSplitLanes(lanes);
      ExactSum bulk;
      for (size_t r = 0; r < c.a.size(); ++r)
        bulk.AddProducts(c.a[r].data(), c.b[r].data(), static_cast<long>(c.a[r].size()));
      Internal::SetSplitLanes(4);
      const double want = ProductsTermByTerm(c);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(bulk.Rounded())) << c.what << ": " << Show(bulk.Rounded());
        continue;
      }
      EXPECT_TRUE(SameBits(bulk.Rounded(), want)) << c.what << ", " << lanes << " lanes: "
                                                  << Show(bulk.Rounded()) << " expected "
                                                  << Show(want);
      const std::vector<double> terms = ProductTerms(c);
      ExactSum each;
      for (double x : terms) each.Add(x);
      EXPECT_TRUE(SameBits(bulk.Rounded<float>(), each.Rounded<float>())) << c.what << " (float)";
      if (std::all_of(terms.begin(), terms.end(), [](double x) { return std::isfinite(x); })) {
        EXPECT_TRUE(SameBits(want, dvtest::ReferenceSum(terms))) << c.what << " (reference)";
      }
    }
  }
}

// The scale guessed from earlier rows survives Clear() but never the terms: a cleared
// accumulator given only -0 products still sums to -0, and any row of one accumulator
// gives the per-term bits in every order of the same rows.
TEST(ReproSum, BulkProductsDoNotDependOnEarlierRows) {
  std::mt19937_64 gen(90210);
  ExactSum s;
  std::vector<double> a, b;
  ProductRow(gen, 100, 10, 12, a, b);
  s.AddProducts(a.data(), b.data(), 100);
  s.Clear();
  std::vector<double> mz(100, -0.0), one(100, 1.0);
  s.AddProducts(mz.data(), one.data(), 100);
  EXPECT_TRUE(SameBits(s.Rounded(), -0.0)) << Show(s.Rounded());

  Rows c = RandomRows("rows", gen, {{200, -8, 8}, {200, 40, 45}, {200, -70, -30}, {200, 0, 0}});
  const double want = ProductsTermByTerm(c);
  std::vector<size_t> order = {0, 1, 2, 3};
  do {
    ExactSum t;
    for (size_t r : order)
      t.AddProducts(c.a[r].data(), c.b[r].data(), static_cast<long>(c.a[r].size()));
    EXPECT_TRUE(SameBits(t.Rounded(), want)) << order[0] << order[1] << order[2] << order[3];
  } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace
