// The cost of memory a process touches for the first time, and a way to even it out
// between the programs a benchmark script launches one after another.
//
//   bench_fresh_memory [--mib N] [--passes P] [--quiet] [--small-pages] [--populate]
//
// Maps N MiB (default 4096) with huge-page advice (--small-pages: without, so the kernel
// maps 4 KiB pages), writes every byte P times (default 2) and prints, per pass, the
// seconds and GB/s; then releases the block and exits. --populate maps the block with
// MAP_POPULATE (the kernel faults it in at once inside mmap, timed as "map"). The first
// pass pays for the page faults (the kernel clears every page it hands out, and on a
// virtual machine whose host takes freed memory back, the host backs each page again);
// later passes run at memory speed.
//
// As a step of a benchmark script (--quiet, one pass): a program launched right after it
// gets pages the kernel freed a moment ago, which on such a machine the host has not
// taken back yet, so that every program measured after it starts from the same state,
// whatever the previous program left.
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  long mib = 4096;
  int passes = 2;
  bool quiet = false, small = false, populate = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--passes") == 0 && i + 1 < argc) {
      passes = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--small-pages") == 0) {
      small = true;
    } else if (std::strcmp(argv[i], "--populate") == 0) {
      populate = true;
    } else if (std::strcmp(argv[i], "--quiet") == 0) {
      quiet = true;
      passes = 1;
    } else {
      std::fprintf(stderr,
                   "usage: bench_fresh_memory [--mib N] [--passes P] [--quiet] "
                   "[--small-pages] [--populate]\n");
      return 2;
    }
  }
  if (mib < 1 || passes < 1) {
    std::fprintf(stderr, "bench_fresh_memory: --mib and --passes must be positive\n");
    return 2;
  }
  const std::size_t bytes = static_cast<std::size_t>(mib) << 20;
  // With MAP_POPULATE the advice must come first: map without populating, advise, then
  // populate the range (MADV_POPULATE_WRITE where the kernel has it, else a second mmap
  // over the range with MAP_POPULATE | MAP_FIXED).
  const auto t0 = std::chrono::steady_clock::now();
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("bench_fresh_memory: mmap");
    return 1;
  }
#ifdef MADV_HUGEPAGE
  if (!small) madvise(p, bytes, MADV_HUGEPAGE);  // advice only
#else
  (void)small;
#endif
  if (populate) {
#ifdef MADV_POPULATE_WRITE
    if (madvise(p, bytes, MADV_POPULATE_WRITE) != 0) std::perror("bench_fresh_memory: populate");
#else
    if (mmap(p, bytes, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_POPULATE, -1, 0) == MAP_FAILED)
      std::perror("bench_fresh_memory: populate");
#endif
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!quiet) std::printf("map: %ld MiB in %.3f s\n", mib, s);
  }
  for (int pass = 0; pass < passes; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memset(p, pass + 1, bytes);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!quiet)
      std::printf("pass %d: %ld MiB in %.3f s, %.2f GB/s\n", pass + 1, mib, s,
                  static_cast<double>(bytes) / s * 1e-9);
  }
  munmap(p, bytes);
  return 0;
}
