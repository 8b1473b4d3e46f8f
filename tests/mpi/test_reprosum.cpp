// Reproducible sums over the process grid: the exact sums, the topology's sum, the distributed inner products and norms and the fused kernels' inner products equal a serial big-integer reference on every process count, process grid and split; with the mode off nothing changes.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "DV_CommonMatrix.h"
#include "DV_ParallelVector_2D.h"
#include "DV_ParallelVector_3D.h"
#include "DV_StencilPlan.h"
#include "DV_Stencils.h"
#include "DV_Topology.h"
#include "dv_test.h"
#include "reprosum_reference.h"

using namespace Dorvak;
using dvtest::SameBits;

namespace {

const double kTiny = std::numeric_limits<double>::denorm_min();

std::string Show(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}

// Terms whose plain sum depends on the order: cancellation of huge values, mixed
// magnitudes, subnormals, signed zeros, values near the overflow threshold.
std::vector<double> OrderSensitiveTerms(std::mt19937_64& gen, int n) {
  std::vector<double> t = {1e308, 1.0, -1e308, DBL_MAX, -DBL_MAX, 0x1p-1000, kTiny, -0.0,
                           0.0,   3 * kTiny, -DBL_MIN, 0x1p-53, 1.0 + 0x1p-52};
  std::uniform_real_distribution<double> mant(1.0, 2.0);
  std::uniform_int_distribution<int> ex(-70, 70);
  for (int k = 0; k < n; ++k) {
    const double x = std::ldexp(mant(gen), ex(gen)) * ((gen() & 1) ? -1.0 : 1.0);
    t.push_back(x);
    if (k % 3 == 0) t.push_back(-x * 0.5);
  }
  return t;
}

// Random splits of the terms over the grid processes (a random process for each term, a
// random order on each process): every process's GlobalSUM is the reference.
TEST(ReproSumMPI, RandomSplitsEqualTheReference) {
  Topology_1D topo(true);
  const int np = topo.MPI_MySize(), me = topo.MPI_MyRank();
  std::mt19937_64 gen(7771);  // the same on every process
  for (int trial = 0; trial < 6; ++trial) {
    const std::vector<double> all = OrderSensitiveTerms(gen, 300);
    const double want = dvtest::ReferenceSum(all);
    std::vector<double> mine;
    for (double x : all)
      if (static_cast<int>(gen() % np) == me) mine.push_back(x);
    std::mt19937_64 local(trial * 100 + me);
    std::shuffle(mine.begin(), mine.end(), local);
    ExactSum s;
    for (double x : mine) s.Add(x);
    const double got = topo.GlobalSUM(s);
    EXPECT_TRUE(SameBits(got, want)) << "trial " << trial << ": " << Show(got) << " expected "
                                     << Show(want);
  }
}

// The topology's GlobalSUM of one double per process, in the mode: the reference's sum
// of those values (the plain MPI sum of these depends on the association).
TEST(ReproSumMPI, TopologySumOfOneValuePerProcess) {
  Topology_1D topo(true);
  const int np = topo.MPI_MySize(), me = topo.MPI_MyRank();
  const std::vector<std::vector<double>> tables = {
      {1e308, 1.0, -1e308, 0x1p-60, 1e308, -1e308, 0x1p-60},
      {DBL_MAX, DBL_MAX, -DBL_MAX, -DBL_MAX, 3.0, kTiny, -kTiny},
      {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0},
  };
  topo.SetReproducibleSums(true);
  for (const auto& table : tables) {
    const std::vector<double> used(table.begin(), table.begin() + np);
    const double got = topo.GlobalSUM(table[me]);
    EXPECT_TRUE(SameBits(got, dvtest::ReferenceSum(used))) << Show(got);
  }
  topo.SetReproducibleSums(false);
}

TEST(ReproSumMPI, SpecialsOnSomeProcessesFollowIeee) {
  Topology_1D topo(true);
  const int np = topo.MPI_MySize(), me = topo.MPI_MyRank();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double first, last, others;  // rank 0, the last rank, everyone else
    double expected;             // NaN: any NaN
  };
  const Case cases[] = {
      {1.0, std::nan(""), 2.0, std::nan("")},
      {inf, -inf, 1.0, np > 1 ? std::nan("") : -inf},
      {inf, 1.0, -DBL_MAX, np > 1 ? inf : 1.0},
      {-0.0, -0.0, -0.0, -0.0},
      {0.0, -0.0, -0.0, np > 1 ? 0.0 : -0.0},
  };
  for (const Case& c : cases) {
    ExactSum s;
    s.Add(me == np - 1 ? c.last : me == 0 ? c.first : c.others);
    const double got = topo.GlobalSUM(s);
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(got)) << Show(got);
    else
      EXPECT_TRUE(SameBits(got, c.expected)) << Show(got) << " expected " << Show(c.expected);
  }
}

// A field value of global position n with a wide spread of magnitudes and both signs.
double FieldValue(long n, int salt) {
  std::mt19937_64 g(static_cast<unsigned long>(n * 7919 + salt));
  const double m = 1.0 + static_cast<double>(g() >> 12) * 0x1p-52;
  const int e = static_cast<int>(g() % 81) - 40;
  return ((g() & 1) ? -m : m) * std::ldexp(1.0, e);
}

// The reference values of the reductions over a whole field (terms as the vectors
// compute them).
struct Reductions {
  double inner, sum, l1, l2sqr;
};
Reductions ReferenceReductions(long count) {
  dvtest::BigSum inner, sum, l1, l2;
  for (long n = 0; n < count; ++n) {
    const double v = FieldValue(n, 1), w = FieldValue(n, 2);
    inner.Add(w * v);
    sum.Add(v);
    l1.Add(std::fabs(v));
    l2.Add(v * v);
  }
  return {inner.Rounded<double>(), sum.Rounded<double>(), l1.Rounded<double>(),
          l2.Rounded<double>()};
}

template <class Vec>
void ExpectReproducibleReductions(const Vec& v, const Vec& w, CustomTopology& topo,
                                  const Reductions& want, const std::string& where) {
  const double plainBefore = v.InnerProduct(w);
  topo.SetReproducibleSums(true);
  EXPECT_TRUE(SameBits(v.InnerProduct(w), want.inner))
      << where << " inner " << Show(v.InnerProduct(w)) << " expected " << Show(want.inner);
  EXPECT_TRUE(SameBits(v.Sum(), want.sum)) << where << " sum";
  EXPECT_TRUE(SameBits(v.NormL1(), want.l1)) << where << " L1";
  EXPECT_TRUE(SameBits(v.NormL2sqr(), want.l2sqr)) << where << " L2sqr";
  EXPECT_TRUE(SameBits(v.NormL2(), std::sqrt(want.l2sqr))) << where << " L2";
  topo.SetReproducibleSums(false);
  // Off again: the plain sum, bit for bit as before.
  EXPECT_TRUE(SameBits(v.InnerProduct(w), plainBefore)) << where << " plain";
  EXPECT_TRUE(SameBits(v.InnerProduct(w), topo.GlobalSUM(v.InnerProduct_Local(w))));
}

TEST(ReproSumMPI, VectorReductionsEqualTheReferenceOnEveryGrid2D) {
  const int np = dvtest::WorldSize();
  const int Y = 13, X = 17;
  const Reductions want = ReferenceReductions(static_cast<long>(Y) * X);
  CrossStencil_2D stencil(1, 1, 1, 1);
  std::vector<std::pair<int, int>> grids = {{np, 1}, {1, np}, {0, 0}};
  if (np == 6) grids.push_back({2, 3});
  for (const auto& g : grids) {
    Topology_2D topo(g.first, g.second, true);
    if (!topo.IAmUsed()) continue;
    ParVector_2D<double> v(stencil, Y, false, X, false, topo), w(v);
    v = 1e300;  // ghosts hold junk that must not count
    w = -1e300;
    for (int i = v.m_StartLocal[0]; i <= v.m_FinishLocal[0]; ++i)
      for (int j = v.m_StartLocal[1]; j <= v.m_FinishLocal[1]; ++j) {
        v(i, j) = FieldValue(static_cast<long>(i) * X + j, 1);
        w(i, j) = FieldValue(static_cast<long>(i) * X + j, 2);
      }
    std::ostringstream where;
    where << "grid " << topo.DimSize(0) << "x" << topo.DimSize(1);
    ExpectReproducibleReductions(v, w, topo, want, where.str());
  }
}

TEST(ReproSumMPI, VectorReductionsEqualTheReferenceOnEveryGrid3D) {
  const int np = dvtest::WorldSize();
  const int Z = 8, Y = 9, X = 7;  // at least one plane per process up to 7
  const Reductions want = ReferenceReductions(static_cast<long>(Z) * Y * X);
  CrossStencil_3D stencil(1, 1, 1, 1, 1, 1);
  const int grids[4][3] = {{np, 1, 1}, {1, np, 1}, {1, 1, np}, {0, 0, 0}};
  for (const auto& g : grids) {
    Topology_3D topo(g[0], g[1], g[2], true);
    if (!topo.IAmUsed()) continue;
    ParVector_3D<double> v(stencil, Z, false, Y, false, X, false, topo), w(v);
    v = 1e300;
    w = -1e300;
    for (int k = v.m_StartLocal[0]; k <= v.m_FinishLocal[0]; ++k)
      for (int i = v.m_StartLocal[1]; i <= v.m_FinishLocal[1]; ++i)
        for (int j = v.m_StartLocal[2]; j <= v.m_FinishLocal[2]; ++j) {
          const long n = (static_cast<long>(k) * Y + i) * X + j;
          v(k, i, j) = FieldValue(n, 1);
          w(k, i, j) = FieldValue(n, 2);
        }
    std::ostringstream where;
    where << "grid " << topo.DimSize(0) << "x" << topo.DimSize(1) << "x" << topo.DimSize(2);
    ExpectReproducibleReductions(v, w, topo, want, where.str());
  }
}

// ---- The fused kernels ----

using Square = CmMatrixSquare<double, 2, PM_Sparse, MAM_CalcCache>;
using Local = CmMatrixSquareLocal<double, 2, PM_Sparse, MAM_CalcCache>;

void Assemble(Square& A, const ParVector_2D<double>& U, int Y, int X) {
  for (int i = U.m_StartLocal[0]; i <= U.m_FinishLocal[0]; ++i)
    for (int j = U.m_StartLocal[1]; j <= U.m_FinishLocal[1]; ++j) {
      const int row[2] = {i, j};
      const int nb[4][2] = {{i - 1, j}, {i, j - 1}, {i, j + 1}, {i + 1, j}};
      double diag = 0.5;
      for (const auto& c : nb) {
        const double a = 1.0 + 0.01 * (c[0] * 3 + c[1]);
        diag += a;
        if (c[0] >= 0 && c[0] < Y && c[1] >= 0 && c[1] < X) A.SetElem(row, c, -a);
      }
      A.SetElem(row, row, diag);
    }
}

// Every process's owned terms a*b, gathered on every process (in rank order).
std::vector<double> GatherTerms(const ParVector_2D<double>& a, const ParVector_2D<double>& b,
                                const CustomTopology& topo) {
  std::vector<double> mine;
  for (int i = a.m_StartLocal[0]; i <= a.m_FinishLocal[0]; ++i)
    for (int j = a.m_StartLocal[1]; j <= a.m_FinishLocal[1]; ++j) mine.push_back(a(i, j) * b(i, j));
  const int np = topo.MPI_MySize();
  int n = static_cast<int>(mine.size());
  std::vector<int> counts(np), offsets(np, 0);
  MPI_Allgather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, topo.MPI_MyComm());
  for (int r = 1; r < np; ++r) offsets[r] = offsets[r - 1] + counts[r - 1];
  std::vector<double> all(offsets[np - 1] + counts[np - 1]);
  MPI_Allgatherv(mine.data(), n, MPI_DOUBLE, all.data(), counts.data(), offsets.data(),
                 MPI_DOUBLE, topo.MPI_MyComm());
  return all;
}

// In the mode, MultiplyDot and BackwardDot with the topology's accumulator give the
// generic path's inner products (product then InnerProduct, SolveLU then InnerProduct)
// and the reference's; with nullptr they are the plain kernels.
TEST(ReproSumMPI, FusedKernelsEqualTheGenericPathAndTheReference) {
  const int np = dvtest::WorldSize();
  CrossStencil_2D stencil(1, 1, 1, 1);
  // Rows of 7 and 14 points add their terms one by one; rows of 70 (all 70 on an np x 1
  // grid, at least 16 on 1 x np up to 4 processes) go through the split stage.
  const int sizes[3][2] = {{9, 14}, {12, 7}, {10, 70}};
  for (const auto& sz : sizes) {
    for (const auto& g : std::vector<std::pair<int, int>>{{np, 1}, {1, np}, {0, 0}}) {
      Topology_2D topo(g.first, g.second, true);
      if (!topo.IAmUsed()) continue;
      const int Y = sz[0], X = sz[1];
      ParVector_2D<double> U(stencil, Y, false, X, false, topo);
      for (int i = U.m_StartLocal[0]; i <= U.m_FinishLocal[0]; ++i)
        for (int j = U.m_StartLocal[1]; j <= U.m_FinishLocal[1]; ++j)
          U(i, j) = FieldValue(static_cast<long>(i) * X + j, 3);
      ParVector_2D<double> p(U), q(U), q2(U), r(U), z(U), z2(U);
      Square A(U);
      Assemble(A, U, Y, X);
      Local M(A);
      M.PerformLU();
      StencilPlan_2D<double> plan;
      ASSERT_TRUE(plan.Build(A, M, U));
      std::ostringstream where;
      where << Y << "x" << X << " on grid " << topo.DimSize(0) << "x" << topo.DimSize(1);

      p = U;
      p.ExchangeData();
      q = 0.0;
      q2 = 0.0;
      const double plainDot = plan.MultiplyDot(q.m_Data, p.m_Data);
      EXPECT_TRUE(SameBits(plan.MultiplyDot(q.m_Data, p.m_Data, nullptr), plainDot));
      topo.SetReproducibleSums(true);
      ExactSum* terms = topo.SumAccumulator();
      const double fused = topo.GlobalSUM(plan.MultiplyDot(q.m_Data, p.m_Data, terms), terms);
      A.MultiplyLocal(q2, p);
      const double generic = q2.InnerProduct(p);
      EXPECT_TRUE(SameBits(fused, generic)) << where.str() << " q.p";
      EXPECT_TRUE(SameBits(fused, dvtest::ReferenceSum(GatherTerms(p, q2, topo))))
          << where.str() << " q.p reference";

      r = 0.0;
      for (int i = r.m_StartLocal[0]; i <= r.m_FinishLocal[0]; ++i)
        for (int j = r.m_StartLocal[1]; j <= r.m_FinishLocal[1]; ++j)
          r(i, j) = FieldValue(static_cast<long>(i) * X + j, 4);
      ParVector_2D<double> U2(U);
      plan.ForwardUpdate(0.0, U2.m_Data, p.m_Data, r.m_Data, q.m_Data, z.m_Data);
      const double fusedRho =
          topo.GlobalSUM(plan.BackwardDot(z.m_Data, r.m_Data, terms), terms);
      M.SolveLU(z2, r);
      EXPECT_TRUE(SameBits(fusedRho, z2.InnerProduct(r))) << where.str() << " z.r";
      EXPECT_TRUE(SameBits(fusedRho, dvtest::ReferenceSum(GatherTerms(r, z2, topo))))
          << where.str() << " z.r reference";
      topo.SetReproducibleSums(false);
    }
  }
}

}  // namespace
