// Block partition of an index range over the processes of one grid dimension.
#include <gtest/gtest.h>

#include <vector>

#include "DV_ParallelArray.h"

using Dorvak::SizeOfPart;
using Dorvak::StartOfPart;

namespace {

// Both vectors hold one entry per block, so they need parts elements each; the test indexes them
// by block number.
struct PartitionCase {
  int total;
  int parts;
  std::vector<int> starts;
  std::vector<int> sizes;
};

}  // namespace

TEST(Partition, WorkedTablesGiveStartsAndSizes) {
  // The first total % parts blocks get one element more than total / parts. For 200 over 3 the
  // quotient is 66 and the remainder 2, giving sizes 67, 67, 66. With fewer elements than blocks
  // the last ones are empty and start at the total, as in 2 over 3.
  const PartitionCase cases[] = {
      {100, 3, {0, 34, 67}, {34, 33, 33}},
      {200, 3, {0, 67, 134}, {67, 67, 66}},
      {4, 4, {0, 1, 2, 3}, {1, 1, 1, 1}},
      {2, 3, {0, 1, 2}, {1, 1, 0}},
      {10, 4, {0, 3, 6, 8}, {3, 3, 2, 2}},
      {100, 2, {0, 50}, {50, 50}},
      {7, 1, {0}, {7}},
      {0, 2, {0, 0}, {0, 0}},
  };
  for (const PartitionCase& c : cases) {
    for (int i = 0; i < c.parts; ++i) {
      EXPECT_EQ(StartOfPart(c.total, c.parts, i), c.starts[i])
          << c.total << " over " << c.parts << ", block " << i;
      EXPECT_EQ(SizeOfPart(c.total, c.parts, i), c.sizes[i])
          << c.total << " over " << c.parts << ", block " << i;
    }
  }
}

TEST(Partition, BlocksTileTheRangeInOrder) {
  for (int total = 0; total <= 40; ++total) {
    for (int parts = 1; parts <= 9; ++parts) {
      int next = 0;
      int largest = 0, smallest = total;
      for (int i = 0; i < parts; ++i) {
        // next is the end of the blocks seen so far, so equality here rules out both gaps and
        // overlaps.
        ASSERT_EQ(StartOfPart(total, parts, i), next) << total << "/" << parts << " #" << i;
        const int size = SizeOfPart(total, parts, i);
        next += size;
        if (size > largest) largest = size;
        if (size < smallest) smallest = size;
        // Longer blocks come first.
        if (i > 0) {
          EXPECT_LE(size, SizeOfPart(total, parts, i - 1));
        }
      }
      EXPECT_EQ(next, total) << total << "/" << parts;
      EXPECT_LE(largest - smallest, 1) << total << "/" << parts;
    }
  }
}

TEST(Partition, NegativeIndexNamesTheWholeRange) {
  EXPECT_EQ(StartOfPart(100, 3, -1), 0);
  EXPECT_EQ(SizeOfPart(100, 3, -1), 100);
  // The size of the negative index does not matter: -7 acts like -1.
  EXPECT_EQ(StartOfPart(5, 2, -7), 0);
  EXPECT_EQ(SizeOfPart(5, 2, -7), 5);
}
