// The choice of a process grid for a grid size (ChooseProcessGrid), x kept whole; MPI is
// not running here, so a grid that cannot fit falls back to every process along
// dimension 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DV_Topology.h"

using Dorvak::ChooseProcessGrid;
using Dorvak::ProcessGridPreference;

namespace {

struct GridCase {
  int np;
  std::vector<int> grid;  // dimension 0 first, x last
  std::vector<int> dims;  // expected extents
  bool fits;
};

std::string Text(const std::vector<int>& v) {
  std::string s;
  for (std::size_t d = 0; d < v.size(); ++d) s += (d ? "x" : "") + std::to_string(v[d]);
  return s;
}

}  // namespace

TEST(ProcessGrid, KeepLastWholeTable) {
  const GridCase cases[] = {
      // 2-D (ny, nx): every process along y while y has a row for each.
      {1, {2000, 4000}, {1, 1}, true},
      {14, {2000, 4000}, {14, 1}, true},
      {16, {16, 1}, {16, 1}, true},
      // np > ny: the fewest processes along x with which y still fits.
      {6, {4, 200}, {3, 2}, true},
      {12, {5, 3}, {4, 3}, true},
      {7, {5, 200}, {1, 7}, true},  // a prime above ny: only 1 x 7 fits
      {7, {5, 6}, {7, 1}, false},   // nothing fits: the fall-back
      {4, {1, 1}, {4, 1}, false},
      // 3-D (nz, ny, nx): z and y share the processes as evenly as fits (z the larger),
      // x last.
      {14, {128, 128, 128}, {7, 2, 1}, true},
      {8, {128, 128, 128}, {4, 2, 1}, true},
      {4, {128, 128, 128}, {2, 2, 1}, true},
      {2, {128, 128, 128}, {2, 1, 1}, true},
      {8, {2, 128, 128}, {2, 4, 1}, true},  // z too thin for 4: the other orientation
      {14, {9, 10, 12}, {7, 2, 1}, true},
      {16, {4, 8, 8}, {4, 4, 1}, true},
      {12, {4, 2, 100}, {3, 2, 2}, true},
      {13, {4, 4, 20}, {1, 1, 13}, true},  // prime, too many for z and y
      {8, {1, 1, 8}, {1, 1, 8}, true},
      {8, {2, 3, 1}, {8, 1, 1}, false},
      // 1-D: every process along x or nothing.
      {4, {10}, {4}, true},
      {4, {3}, {4}, false},
  };
  for (const GridCase& c : cases) {
    std::vector<int> dims(c.grid.size(), -1);
    const bool fits = ChooseProcessGrid(c.np, static_cast<int>(c.grid.size()), c.grid.data(),
                                        ProcessGridPreference::kKeepLastWhole, dims.data());
    EXPECT_EQ(Text(dims), Text(c.dims)) << "np " << c.np << ", grid " << Text(c.grid);
    EXPECT_EQ(fits, c.fits) << "np " << c.np << ", grid " << Text(c.grid);
  }
}

// Whenever y (2-D) or z and y (3-D) can take every process, x is not split and the
// extents multiply to the process count, prime counts included.
TEST(ProcessGrid, KeepLastWholeNeverSplitsXWhenItNeedNot) {
  for (int np = 1; np <= 64; ++np) {
    const int grid2[] = {64, 3};
    int d2[2];
    ASSERT_TRUE(ChooseProcessGrid(np, 2, grid2, ProcessGridPreference::kKeepLastWhole, d2));
    EXPECT_EQ(d2[0], np);
    EXPECT_EQ(d2[1], 1);
    const int grid3[] = {5, 13, 2};  // z takes at most 5, y the rest when it divides
    int d3[3];
    const bool fits =
        ChooseProcessGrid(np, 3, grid3, ProcessGridPreference::kKeepLastWhole, d3);
    EXPECT_EQ(d3[0] * d3[1] * d3[2], np) << "np " << np;
    if (fits) {
      EXPECT_LE(d3[0], 5);
      EXPECT_LE(d3[1], 13);
      EXPECT_LE(d3[2], 2);
      bool yzTakeAll = false;  // some p0 <= 5 with np / p0 <= 13
      for (int p0 = 1; p0 <= 5; ++p0) yzTakeAll |= np % p0 == 0 && np / p0 <= 13;
      if (yzTakeAll) {
        EXPECT_EQ(d3[2], 1) << "np " << np;
      }
    }
  }
}

TEST(ProcessGrid, RejectsBadArguments) {
  const int grid[] = {10, 10, 10, 10};
  const int zero[] = {10, 0};
  int dims[4];
  const auto keep = ProcessGridPreference::kKeepLastWhole;
  EXPECT_THROW(ChooseProcessGrid(4, 0, grid, keep, dims), Dorvak::DV_Exception);
  EXPECT_THROW(ChooseProcessGrid(4, 4, grid, keep, dims), Dorvak::DV_Exception);
  EXPECT_THROW(ChooseProcessGrid(0, 2, grid, keep, dims), Dorvak::DV_Exception);
  EXPECT_THROW(ChooseProcessGrid(4, 2, zero, keep, dims), Dorvak::DV_Exception);
  // The balanced choice asks MPI, which is not running in this program.
  EXPECT_THROW(ChooseProcessGrid(4, 2, grid, ProcessGridPreference::kBalanced, dims),
               Dorvak::DV_Exception);
}
