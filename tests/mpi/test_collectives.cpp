// Collective operations of a topology: reductions of the nine MPI types, the gather form
// and its fixed combination order, logical reductions, processes outside the grid, and
// SimpleTextOut.
#include <gtest/gtest.h>

#include <mpi.h>

#include <cstring>
#include <string>
#include <vector>

#include "DV_Topology.h"
#include "dv_test.h"

using namespace Dorvak;

namespace {

// Reduction form ---------------------------------------------------------------------------

template <class T>
class ReductionForm : public ::testing::Test {};
using ReducibleTypes = ::testing::Types<int, long, short, unsigned int, unsigned long,
                                        unsigned short, float, double, long double>;
TYPED_TEST_SUITE(ReductionForm, ReducibleTypes);

TYPED_TEST(ReductionForm, SumMinMaxAgreeOnEveryGridProcess) {
  using T = TypeParam;
  static_assert(Internal::HasMPIReduction<T>::value, "reduced with MPI_Allreduce");
  Topology_2D t(true);
  const int n = t.MPI_MySize();
  const T mine = static_cast<T>(t.MPI_MyRank() + 1);  // 1, 2, ..., n
  EXPECT_EQ(t.GlobalSUM(mine), static_cast<T>(n * (n + 1) / 2));
  EXPECT_EQ(t.GlobalMIN(mine), static_cast<T>(1));
  EXPECT_EQ(t.GlobalMAX(mine), static_cast<T>(n));
}

TEST(Collectives, LogicalReductionsSeeOneDissentingProcess) {
  Topology_2D t(true);
  const bool last = t.MPI_MyRank() == t.MPI_MySize() - 1;
  const bool single = t.MPI_MySize() == 1;
  EXPECT_TRUE(t.GlobalAND(true));
  EXPECT_FALSE(t.GlobalOR(false));
  // Only the last grid rank dissents; with one process it is the only opinion.
  EXPECT_EQ(t.GlobalAND(!last), false);
  EXPECT_EQ(t.GlobalOR(last), true);
  EXPECT_EQ(t.GlobalAND(last), single);
  EXPECT_EQ(t.GlobalOR(!last), !single);
}

// Gather form ------------------------------------------------------------------------------

// Records the grid ranks in the order the sum combines them.
struct OrderProbe {
  int len;
  int seq[16];
};
OrderProbe operator+(const OrderProbe& a, const OrderProbe& b) {
  OrderProbe r = a;
  for (int i = 0; i < b.len && r.len < 16; ++i) r.seq[r.len++] = b.seq[i];
  return r;
}
bool operator<(const OrderProbe& a, const OrderProbe& b) { return a.seq[0] < b.seq[0]; }
bool operator>(const OrderProbe& a, const OrderProbe& b) { return a.seq[0] > b.seq[0]; }

TEST(Collectives, GatherFormSumStartsAtRankZeroThenGoesDownwards) {
  Topology_2D t(true);
  static_assert(!Internal::HasMPIReduction<OrderProbe>::value, "gather form");
  OrderProbe mine{};
  mine.len = 1;
  mine.seq[0] = t.MPI_MyRank();
  const OrderProbe r = t.GlobalSUM(mine);

  std::vector<int> expected = {0};
  for (int i = t.MPI_MySize() - 1; i >= 1; --i) expected.push_back(i);
  EXPECT_EQ(std::vector<int>(r.seq, r.seq + r.len), expected);
}

// A double without an MPI reduction: its sum must be bit-identical on every process and
// equal to the fixed order computed locally.
struct Wrapped {
  double v;
};
Wrapped operator+(Wrapped a, Wrapped b) { return {a.v + b.v}; }
bool operator<(Wrapped a, Wrapped b) { return a.v < b.v; }
bool operator>(Wrapped a, Wrapped b) { return a.v > b.v; }

double ValueOf(int gridRank) {
  // Large values of alternating sign: the result depends on the order of addition.
  return (gridRank % 2 ? 1e16 : -1e16) + 0.37 * gridRank + 1.0 / (gridRank + 3);
}

TEST(Collectives, GatherFormSumIsBitIdenticalAndInFixedOrder) {
  Topology_2D t(true);
  const int n = t.MPI_MySize();
  const Wrapped r = t.GlobalSUM(Wrapped{ValueOf(t.MPI_MyRank())});

  double expected = ValueOf(0);
  for (int i = n - 1; i >= 1; --i) expected = expected + ValueOf(i);
  EXPECT_EQ(std::memcmp(&r.v, &expected, sizeof(double)), 0)
      << r.v << " vs " << expected;

  std::vector<double> all(dvtest::WorldSize());
  MPI_Allgather(&r.v, 1, MPI_DOUBLE, all.data(), 1, MPI_DOUBLE, MPI_COMM_WORLD);
  for (double x : all) EXPECT_EQ(std::memcmp(&x, &r.v, sizeof(double)), 0);

  EXPECT_EQ(t.GlobalMIN(Wrapped{1.0 * t.MPI_MyRank()}).v, 0.0);
  EXPECT_EQ(t.GlobalMAX(Wrapped{1.0 * t.MPI_MyRank()}).v, n - 1.0);
}

// Ties: a value replaces the running result only when strictly smaller (larger), and the
// walk goes from the highest grid rank down, so the highest tied rank wins over lower ones
// but never over rank 0.
struct Keyed {
  int key;
  int rank;
};
bool operator<(Keyed a, Keyed b) { return a.key < b.key; }
bool operator>(Keyed a, Keyed b) { return a.key > b.key; }
Keyed operator+(Keyed a, Keyed b) { return {a.key + b.key, a.rank}; }

TEST(Collectives, GatherFormExtremaResolveTiesByTheFixedOrder) {
  Topology_2D t(true);
  const int n = t.MPI_MySize(), me = t.MPI_MyRank();
  // Rank 0 holds the worst value, all others tie at the best.
  const Keyed mn = t.GlobalMIN(Keyed{me == 0 ? 5 : 1, me});
  const Keyed mx = t.GlobalMAX(Keyed{me == 0 ? 1 : 5, me});
  EXPECT_EQ(mn.rank, n - 1);
  EXPECT_EQ(mx.rank, n - 1);
  // All tied: rank 0's value stays.
  EXPECT_EQ(t.GlobalMIN(Keyed{3, me}).rank, 0);
  EXPECT_EQ(t.GlobalMAX(Keyed{3, me}).rank, 0);
}

// Outside the grid and small grids ----------------------------------------------------------

TEST(Collectives, ProcessesOutsideTheGridGetTheirArgumentBack) {
  DV_REQUIRE_MIN_NP(5);
  Topology_2D t(2, 2, true);
  if (t.IAmUsed()) {
    // The 2 x 2 example: values 1..4 on grid ranks 0..3.
    const double v = t.MPI_MyRank() + 1.0;
    EXPECT_EQ(t.GlobalSUM(v), 10.0);
    EXPECT_EQ(t.GlobalMIN(v), 1.0);
    EXPECT_EQ(t.GlobalMAX(v), 4.0);
    EXPECT_TRUE(t.GlobalAND(true));
    EXPECT_EQ(t.GlobalSUM(Wrapped{v}).v, 1.0 + 4.0 + 3.0 + 2.0);
  } else {
    EXPECT_EQ(t.GlobalSUM(5.0), 5.0);
    EXPECT_EQ(t.GlobalMIN(-7), -7);
    EXPECT_EQ(t.GlobalMAX(7u), 7u);
    EXPECT_FALSE(t.GlobalAND(false));
    EXPECT_TRUE(t.GlobalOR(true));
    EXPECT_EQ(t.GlobalSUM(Wrapped{5.0}).v, 5.0);
    t.Barrier();
  }
  // Both groups meet again only here: had an outside process communicated on the grid,
  // one of the calls above would have failed or hung.
  MPI_Barrier(MPI_COMM_WORLD);
}

TEST(Collectives, OneProcessGridReturnsEveryArgument) {
  Topology_1D t(1, true);
  EXPECT_EQ(t.GlobalSUM(2.5), 2.5);
  EXPECT_EQ(t.GlobalMIN(-3L), -3L);
  EXPECT_EQ(t.GlobalMAX(9.0f), 9.0f);
  EXPECT_FALSE(t.GlobalAND(false));
  EXPECT_TRUE(t.GlobalOR(true));
  EXPECT_EQ(t.GlobalSUM(Wrapped{1.25}).v, 1.25);
  t.Barrier();
}

TEST(Collectives, UnbuiltTopologyMakesNoCall) {
  Topology_2D t(false);  // declared while MPI runs, never initialised
  EXPECT_EQ(t.GlobalSUM(4), 4);
  EXPECT_EQ(t.GlobalMAX(Wrapped{2.0}).v, 2.0);
  EXPECT_TRUE(t.GlobalAND(true));
  const std::string out = dvtest::CaptureCout([&] { t.SimpleTextOut("never\n"); });
  EXPECT_EQ(out, "");
}

TEST(Collectives, SimpleTextOutWritesOnceFromGridRankZero) {
  const int np = dvtest::WorldSize();
  Topology_2D t(np >= 4 ? 2 : 1, np >= 4 ? 2 : 1, true);
  const std::string out = dvtest::CaptureCout([&] { t.SimpleTextOut("grid text"); });
  EXPECT_EQ(out, t.MPI_MyRank() == 0 ? "grid text" : "");
  const int wrote = out.empty() ? 0 : 1;
  int total = 0;
  MPI_Allreduce(&wrote, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  EXPECT_EQ(total, 1);
}

}  // namespace
