// The storage of large arrays (LargeAllocate, DV_Common.h) and the arrays that use it: a
// block is usable over all its bytes, a large one is aligned to the huge page, and an
// array's buffer keeps the described layout and copy semantics; an arena carves the small
// blocks made in its scope.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "DV_Common.h"
#include "DV_CommonArray_3D.h"
#include "DV_CommonStencil.h"

using namespace Dorvak;

// Sizes either side of the large-block bound and of half a huge page past it: every byte
// can be written and read back, large blocks start on a 2 MiB boundary, and distinct
// requests (0 bytes too) give distinct blocks.
TEST(LargeBlocks, EveryByteUsableAndLargeBlocksAligned) {
  const std::size_t big = Internal::kLargeBlock;
  const std::size_t sizes[] = {0, 1, 4096, big - 8, big, big + 8, big + big / 2 - 8,
                               big + big / 2, 3 * big + 16};
  for (std::size_t n : sizes) {
    unsigned char* p = static_cast<unsigned char*>(Internal::LargeAllocate(n));
    unsigned char* q = static_cast<unsigned char*>(Internal::LargeAllocate(n));
    ASSERT_NE(p, nullptr) << n;
    EXPECT_NE(p, q) << n;
    if (n >= big) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % big, 0u) << n;
    }
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(i * 7 + 3);
    std::memset(q, 0xA5, n);
    std::size_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) bad += p[i] != static_cast<unsigned char>(i * 7 + 3);
    EXPECT_EQ(bad, 0u) << n;
    Internal::LargeFree(p);
    Internal::LargeFree(q);
  }
  Internal::LargeFree(nullptr);
}

// A 3-D array whose buffer is a large block (5 MiB): every element written through the
// layout reads back, a copy holds the same values in a buffer of its own, and
// re-initialising to another box replaces the buffer.
TEST(LargeBlocks, ArrayOnALargeBlockKeepsLayoutAndCopies) {
  CrossStencil_3D s(1, 1, 1, 1, 1, 1);
  CmArray_3D<double> a(s);
  const int gs[3] = {0, 0, 0}, size[3] = {80, 90, 90}, ls[3] = {0, 0, 0},
            lf[3] = {79, 89, 89};
  a.Init(gs, size, ls, lf);
  ASSERT_GE(static_cast<std::size_t>(a.RealCount()) * sizeof(double), 2 * Internal::kLargeBlock);
  int pos[3];
  auto value = [](const int* p) { return 1e4 * p[0] + 1e2 * p[1] + p[2] + 0.5; };
  for (pos[0] = 0; pos[0] < 80; ++pos[0])
    for (pos[1] = 0; pos[1] < 90; ++pos[1])
      for (pos[2] = 0; pos[2] < 90; ++pos[2]) a.Elem(pos) = value(pos);
  CmArray_3D<double> b(a);
  ASSERT_NE(b.m_Data, a.m_Data);
  long bad = 0;
  for (pos[0] = 0; pos[0] < 80; ++pos[0])
    for (pos[1] = 0; pos[1] < 90; ++pos[1])
      for (pos[2] = 0; pos[2] < 90; ++pos[2])
        bad += !(a.Elem(pos) == value(pos)) + !(b.Elem(pos) == value(pos));
  EXPECT_EQ(bad, 0);
  const int small[3] = {3, 4, 5}, sf[3] = {2, 3, 4};
  a.Init(gs, small, ls, sf);
  EXPECT_EQ(a.RealCount(), 60);
  a.Elem(sf) = 2.0;
  EXPECT_EQ(a.Elem(sf), 2.0);
}

// An arena's scope routes the blocks below the large-block bound, and only those, to the
// arena: each aligned to kArenaAlign, none overlapping another (all written before any is
// read back), the chunks growing past the first; nested scopes route to the innermost
// and restore the outer one; LargeFree of an arena's block leaves it to the arena, and
// the C library's blocks are freed as before while arenas hold chunks and after.
TEST(LargeBlocks, ArenaCarvesSmallBlocksInsideItsScopeOnly) {
  using Internal::LargeArena;
  const std::size_t big = Internal::kLargeBlock;
  LargeArena outer, inner;
  void* before = Internal::LargeAllocate(100);
  EXPECT_EQ(outer.Used(), 0u);
  std::vector<std::pair<unsigned char*, std::size_t>> blocks;
  {
    Internal::LargeArenaScope scope(outer);
    // 0 and odd sizes, a page, just below the bound, then enough 1 MiB blocks to fill
    // more than one chunk.
    std::vector<std::size_t> sizes = {0, 1, 63, 64, 65, 4096, big - 8};
    for (int k = 0; k < 40; ++k) sizes.push_back(big / 2 + 8 * k);
    std::size_t expect = 0;
    for (std::size_t n : sizes) {
      auto* p = static_cast<unsigned char*>(Internal::LargeAllocate(n));
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % LargeArena::kArenaAlign, 0u) << n;
      expect += (std::max<std::size_t>(n, 1) + LargeArena::kArenaAlign - 1) /
                LargeArena::kArenaAlign * LargeArena::kArenaAlign;
      blocks.push_back({p, n});
    }
    EXPECT_EQ(outer.Used(), expect);
    EXPECT_GE(outer.Reserved(), 2 * LargeArena::kChunk);
    // A large block bypasses the arena.
    void* large = Internal::LargeAllocate(big);
    EXPECT_EQ(outer.Used(), expect);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large) % big, 0u);
    Internal::LargeFree(large);
    {
      Internal::LargeArenaScope nested(inner);
      void* q = Internal::LargeAllocate(10);
      EXPECT_EQ(inner.Used(), LargeArena::kArenaAlign);
      EXPECT_EQ(outer.Used(), expect);
      Internal::LargeFree(q);
    }
    Internal::LargeFree(Internal::LargeAllocate(10));
    EXPECT_EQ(outer.Used(), expect + LargeArena::kArenaAlign);
  }
  for (std::size_t b = 0; b < blocks.size(); ++b)
    std::memset(blocks[b].first, static_cast<int>(b & 0xff), blocks[b].second);
  std::size_t bad = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b)
    for (std::size_t i = 0; i < blocks[b].second; ++i)
      bad += blocks[b].first[i] != static_cast<unsigned char>(b & 0xff);
  EXPECT_EQ(bad, 0u);
  const std::size_t used = outer.Used();
  for (auto& b : blocks) Internal::LargeFree(b.first);
  EXPECT_EQ(outer.Used(), used);
  // Outside every scope: the C library's blocks again, freed by LargeFree.
  void* after = Internal::LargeAllocate(100);
  EXPECT_EQ(outer.Used(), used);
  Internal::LargeFree(after);
  Internal::LargeFree(before);
  outer.Release();
  EXPECT_EQ(outer.Reserved(), 0u);
  EXPECT_EQ(outer.Used(), 0u);
  Internal::LargeFree(Internal::LargeAllocate(100));
}

// A block returned with its size serves the next ones that fit (the first free range,
// split), returned neighbours merge into one range, and the bytes in use follow the
// rounded sizes; with nothing free that fits, blocks follow the last one.
TEST(LargeBlocks, ArenaReusesReturnedBlocksAndMergesNeighbours) {
  using Internal::LargeAllocate;
  using Internal::LargeFree;
  Internal::LargeArena arena;
  Internal::LargeArenaScope scope(arena);
  auto at = [](void* p) { return static_cast<char*>(p); };
  char* a = at(LargeAllocate(1000));
  char* b = at(LargeAllocate(1000));
  char* c = at(LargeAllocate(64));
  ASSERT_EQ(b, a + 1024);
  ASSERT_EQ(c, b + 1024);
  LargeFree(a, 1000);
  EXPECT_EQ(arena.Used(), 1024u + 64u);
  char* d = at(LargeAllocate(500));  // a's front; [a + 512, a + 1024) stays free
  EXPECT_EQ(d, a);
  LargeFree(b, 1000);                 // merges with a's free back half
  char* e = at(LargeAllocate(1500));
  EXPECT_EQ(e, a + 512);
  char* f = at(LargeAllocate(100));   // nothing free fits: after c
  EXPECT_EQ(f, c + 64);
  EXPECT_EQ(arena.Used(), 512u + 1536u + 64u + 128u);
  for (auto [p, n] : {std::pair<char*, std::size_t>{c, 64}, {d, 500}, {f, 100}, {e, 1500}})
    LargeFree(p, n);
  EXPECT_EQ(arena.Used(), 0u);
  EXPECT_EQ(at(LargeAllocate(2240)), a);  // the four merged into one range
}
