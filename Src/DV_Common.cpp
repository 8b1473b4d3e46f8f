#include "DV_Common.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>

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

void* LargeAllocate(std::size_t bytes) {
  if (bytes < kLargeBlock) {
    void* p = std::malloc(bytes > 0 ? bytes : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  const std::size_t rounded = (bytes + kLargeBlock - 1) / kLargeBlock * kLargeBlock;
  void* p = std::aligned_alloc(kLargeBlock, rounded);
  if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // The huge pages the block fills, and a partial last one only when the block uses at
  // least half of it (else it would map and clear up to 2 MiB that no element uses).
  // Advice only: a refusal leaves 4 KiB pages.
  const std::size_t tail = bytes % kLargeBlock;
  madvise(p, tail >= kLargeBlock / 2 ? rounded : bytes - tail, MADV_HUGEPAGE);
#endif
  return p;
}

// Both kinds of block come from the C library.
void LargeFree(void* p) noexcept { std::free(p); }
}  // namespace Internal

DV_Exception::DV_Exception(const char* msg) : m_Msg(msg ? msg : "") {
  std::cout << "*** DV err: " << m_Msg << std::endl;
}

DV_Exception::DV_Exception() { std::cout << "*** DV error!" << std::endl; }

DV_Exception::DV_Exception(const char* const* msg) : m_Msg((msg && *msg) ? *msg : "") {}

DV_Exception::DV_Exception(bool) {}

DV_Exception::~DV_Exception() = default;

const char* DV_Exception::Message() const { return m_Msg.c_str(); }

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
