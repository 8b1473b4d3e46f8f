#include "DV_Common.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <sstream>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace Dorvak {

namespace Internal {
void AssertionFailed(const char* expr, const char* family, const char* file, int line) {
  std::cout.flush();
  std::fprintf(stderr, "*** DV assertion failed: %s (%s) at %s:%d\n", expr, family, file,
               line);
  std::fflush(stderr);
  std::abort();
}

std::ostream& WriteIntList(std::ostream& os, const int* values, int n) {
  os << '[';
  for (int i = 0; values && i < n; ++i) {
    if (i > 0) os << ',';
    os << values[i];
  }
  return os << ']';
}

namespace {
// The arena of this thread's innermost LargeArenaScope (null: none).
thread_local LargeArena* t_Arena = nullptr;

// The chunks of every live arena (2 MiB-aligned starts) and their arenas, so that
// LargeFree can tell an arena's block from the C library's; the count lets LargeFree
// skip the lookup when no arena holds a chunk.
std::mutex g_ChunkLock;
std::map<std::uintptr_t, LargeArena*> g_Chunks;
std::atomic<long> g_ChunkCount{0};

// The arena whose chunk holds p, or null.
LargeArena* ArenaOf(const void* p) {
  if (g_ChunkCount.load(std::memory_order_acquire) == 0) return nullptr;
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  std::lock_guard<std::mutex> lock(g_ChunkLock);
  auto it = g_Chunks.upper_bound(a);
  if (it == g_Chunks.begin()) return nullptr;
  --it;
  return a - it->first < LargeArena::kChunk ? it->second : nullptr;
}

// A block of rounded bytes (a multiple of kLargeBlock) on a 2 MiB boundary; advise:
// bytes offered to huge pages from its start.
void* AlignedBlock(std::size_t rounded, std::size_t advise) {
  void* p = std::aligned_alloc(kLargeBlock, rounded);
  if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Advice only: a refusal leaves 4 KiB pages.
  if (advise > 0) madvise(p, advise, MADV_HUGEPAGE);
#else
  (void)advise;
#endif
  return p;
}
}  // namespace

void* LargeAllocate(std::size_t bytes) {
  if (bytes < kLargeBlock) {
    if (t_Arena != nullptr) return t_Arena->Allocate(bytes);
    void* p = std::malloc(bytes > 0 ? bytes : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  const std::size_t rounded = (bytes + kLargeBlock - 1) / kLargeBlock * kLargeBlock;
  // The huge pages the block fills, and a partial last one only when the block uses at
  // least half of it (else it would map and clear up to 2 MiB that no element uses).
  const std::size_t tail = bytes % kLargeBlock;
  return AlignedBlock(rounded, tail >= kLargeBlock / 2 ? rounded : bytes - tail);
}

// Both kinds of block come from the C library; an arena's blocks return with the arena.
void LargeFree(void* p) noexcept {
  if (p == nullptr || ArenaOf(p) != nullptr) return;
  std::free(p);
}

void LargeFree(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (LargeArena* arena = ArenaOf(p))
    arena->Free(p, bytes);
  else
    std::free(p);
}

std::size_t LargeArena::Rounded(std::size_t bytes) {
  return (std::max<std::size_t>(bytes, 1) + kArenaAlign - 1) / kArenaAlign * kArenaAlign;
}

void* LargeArena::Allocate(std::size_t bytes) {
  const std::size_t n = Rounded(bytes);
  for (auto it = m_Free.begin(); it != m_Free.end(); ++it)
    if (it->second >= n) {
      char* p = it->first;
      const std::size_t rest = it->second - n;
      m_Free.erase(it);
      if (rest > 0) m_Free.emplace(p + n, rest);
      m_Used += n;
      return p;
    }
  if (m_Top + n > kChunk) {
    char* c = static_cast<char*>(AlignedBlock(kChunk, kChunk));
    try {
      m_Chunks.push_back(c);
      std::lock_guard<std::mutex> lock(g_ChunkLock);
      g_Chunks.emplace(reinterpret_cast<std::uintptr_t>(c), this);
    } catch (...) {
      if (!m_Chunks.empty() && m_Chunks.back() == c) m_Chunks.pop_back();
      std::free(c);
      throw;
    }
    g_ChunkCount.fetch_add(1, std::memory_order_release);
    // The previous chunk's unused end stays free for later blocks.
    if (m_Top < kChunk && m_Chunks.size() > 1)
      AddFree(m_Chunks[m_Chunks.size() - 2] + m_Top, kChunk - m_Top);
    m_Top = 0;
  }
  char* p = m_Chunks.back() + m_Top;
  m_Top += n;
  m_Used += n;
  return p;
}

void LargeArena::Free(void* block, std::size_t bytes) noexcept {
  m_Used -= Rounded(bytes);
  AddFree(static_cast<char*>(block), Rounded(bytes));
}

void LargeArena::AddFree(char* p, std::size_t n) noexcept {
  // Merged with the free ranges just after and just before.
  auto next = m_Free.lower_bound(p);
  if (next != m_Free.end() && p + n == next->first) {
    n += next->second;
    next = m_Free.erase(next);
  }
  if (next != m_Free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == p) {
      prev->second += n;
      return;
    }
  }
  try {
    m_Free.emplace_hint(next, p, n);
  } catch (...) {
    // No memory for the record: the range stays unused until Release.
  }
}

void LargeArena::Release() noexcept {
  for (char* c : m_Chunks) {
    {
      std::lock_guard<std::mutex> lock(g_ChunkLock);
      g_Chunks.erase(reinterpret_cast<std::uintptr_t>(c));
    }
    g_ChunkCount.fetch_sub(1, std::memory_order_release);
    std::free(c);
  }
  m_Chunks.clear();
  m_Free.clear();
  m_Top = kChunk;
  m_Used = 0;
}

LargeArenaScope::LargeArenaScope(LargeArena& arena) : m_Prev(t_Arena) { t_Arena = &arena; }
LargeArenaScope::~LargeArenaScope() { t_Arena = m_Prev; }
}  // namespace Internal

DV_Exception::DV_Exception(const char* msg) : m_Msg(msg ? msg : "") {
  std::cout << "*** DV err: " << m_Msg << std::endl;
}

DV_Exception::DV_Exception() { std::cout << "*** DV error!" << std::endl; }

DV_Exception::DV_Exception(const char* const* msg) : m_Msg((msg && *msg) ? *msg : "") {}

DV_Exception::DV_Exception(bool) {}

DV_Exception::~DV_Exception() = default;

const char* DV_Exception::Message() const { return m_Msg.c_str(); }

DV_OutOfMemory::DV_OutOfMemory(const std::string& what, unsigned long long bytes,
                               const std::string& ranks, bool write)
    : DV_Exception(false), m_What(what), m_Ranks(ranks), m_Bytes(bytes) {
  std::ostringstream text;
  text << "Out of memory for " << m_What << ": ";
  if (m_Bytes == 0) {
    text << "an unknown number of bytes";
  } else {
    char mib[32];
    std::snprintf(mib, sizeof mib, "%.1f", static_cast<double>(m_Bytes) / 1048576.0);
    text << m_Bytes << " bytes (" << mib << " MiB)";
  }
  if (m_Ranks.empty())
    text << " on this process !!!";
  else
    text << " per process; the allocation failed on grid rank(s) " << m_Ranks << " !!!";
  m_Text = text.str();
  if (write) std::cout << "*** DV err: " << m_Text << std::endl;
}

DV_OutOfMemory::~DV_OutOfMemory() = default;

namespace Internal {
thread_local int t_CollectiveStepDepth = 0;
thread_local bool t_ConstructorAgreed = false;

void ThrowOutOfMemory(const char* what, unsigned long long bytes) {
  throw DV_OutOfMemory(what, bytes, "", t_CollectiveStepDepth == 0);
}

void ProbeAllocation(const char* what, unsigned long long bytes) {
  if (bytes == 0) return;
  void* p = bytes <= SIZE_MAX ? std::malloc(static_cast<std::size_t>(bytes)) : nullptr;
  if (p == nullptr) ThrowOutOfMemory(what, bytes);
  std::free(p);
}
}  // namespace Internal

namespace {
// The recursive step: dimensions 1..n-1 first, then dimension 0 carries.
int BoxStep(int n, int* cur, const int* lo, const int* hi, int& size) {
  if (n <= 0) {
    size = 1;
    return 1;
  }
  int s = 0;
  const int r = BoxStep(n - 1, cur + 1, lo + 1, hi + 1, s);
  const int e = hi[0] - lo[0] + 1;
  const int carry = r / s;
  const int old = cur[0];
  cur[0] = lo[0] + ((old + carry - lo[0]) % e);
  size = s * e;
  return (old - lo[0]) * s + r;
}
}  // namespace

int NextBoxElem(int n, int* cur, int* lo, int* hi) {
  int size = 0;
  return BoxStep(n, cur, lo, hi, size);
}

int NextBoxElemSize(int n, int* cur, int* lo, int* hi, int& size) {
  return BoxStep(n, cur, lo, hi, size);
}

}  // namespace Dorvak
