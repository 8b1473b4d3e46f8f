// Running out of memory in the set-up. The last world rank (rank 0 alone at one process)
// lowers its address-space limit to its present size plus 32 MiB just before each case's
// failing step and restores it after; the other processes have all the memory they ask
// for. Every process must then catch DV_OutOfMemory with the same What(), Bytes() and
// Ranks() (the limited grid rank), and the job must go on (each case ends with every
// process in step). Cases: a distributed vector, its copy, the matrix over it, the ILU(0)
// block of BlockJacobiILU0, the multigrid hierarchy's probe; and, locally, a plain
// array (the local form, Ranks() empty). Prints "memory check passed" on rank 0.
// Skipped (with the line) under AddressSanitizer, whose shadow memory needs an unlimited
// address space.
#include <mpi.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Dorvak.h"

using namespace Dorvak;

#if defined(__SANITIZE_ADDRESS__)
#define DV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DV_TEST_ASAN 1
#endif
#endif

namespace {

using Vector = ParVector_2D<double>;
using Matrix = CmMatrixSquare<double, 2, PM_Sparse, MAM_CalcCache>;

// The process's address-space size in bytes (VmSize), 0 when unknown.
unsigned long long AddressSpace() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmSize:") {
      unsigned long long kb = 0;
      in >> kb;
      return kb * 1024;
    }
    std::getline(in, key);
  }
  return 0;
}

void SetLimit(rlim_t bytes) {
  rlimit r{};
  getrlimit(RLIMIT_AS, &r);
  r.rlim_cur = bytes;
  setrlimit(RLIMIT_AS, &r);
}

struct Case {
  const char* name;
  std::function<void()> fits;   // runs with all the memory (may be empty)
  std::function<void()> fails;  // runs under the limit on the limited rank
  std::string what;             // the expected What()
  unsigned long long bytes;     // the expected Bytes()
};

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  {
    MPI_Environment env(argc, argv);
    const int np = env.Size();
    const bool limited = env.MyRank() == np - 1;
#ifdef DV_TEST_ASAN
    if (env.MyRank() == 0) std::printf("memory check passed (skipped: AddressSanitizer)\n");
    return 0;
#endif
    Topology_2D topo(np, 1, true);
    CrossStencil_2D cross(1, 1, 1, 1);
    const int rows = 1024;  // per process
    // The limited (last) process's block holds its rows and, below them, one ghost row
    // when there is a process before it.
    const unsigned long long ghostRows = rows + (np > 1 ? 1 : 0);
    const std::string limitedRank = std::to_string(topo.MPI_MySize() - 1);

    std::unique_ptr<Vector> v;
    std::unique_ptr<Matrix> a;
    const long points = static_cast<long>(rows) * 1024;  // owned points of a 1024-wide vector
    std::vector<Case> cases = {
        {"vector", nullptr, [&] { Vector w(cross, rows * np, false, 8192, false, topo); },
         "the elements of a " + std::to_string(ghostRows) +
             " x 8192 array (ghost layers included) in ParallelSimpleInitCyclic",
         ghostRows * 8192 * 8},
        {"copy", [&] { v.reset(new Vector(cross, rows * np, false, 8192, false, topo)); },
         [&] { Vector w(*v); },
         "the elements of a " + std::to_string(ghostRows) +
             " x 8192 array (ghost layers included) in InitNeighbours",
         ghostRows * 8192 * 8},
        {"matrix", [&] { v.reset(new Vector(cross, rows * np, false, 1024, false, topo)); },
         [&] { Matrix m(*v); }, "the slots of a sparse matrix in matrix set-up",
         static_cast<unsigned long long>(points) * 5 * 12 + (points + 1) * 4},
        {"ilu",
         [&] {
           v.reset(new Vector(cross, rows * np, false, 1024, false, topo));
           a.reset(new Matrix(*v));
           // A diagonal matrix: the processes with the memory factorise it.
           for (int i = v->m_StartLocal[0]; i <= v->m_FinishLocal[0]; ++i)
             for (int j = v->m_StartLocal[1]; j <= v->m_FinishLocal[1]; ++j) {
               const int pos[2] = {i, j};
               a->SetElem(pos, pos, 4.0);
             }
         },
         [&] {
           BlockJacobiILU0<Matrix, Vector> pc;
           pc.Setup(*a, *v);
         },
         "the ILU(0) block in BlockJacobiILU0 set-up",
         static_cast<unsigned long long>(points) * 5 * 12 + 2ULL * (points + 1) * 4},
        {"multigrid", nullptr,
         [&] {
           Multigrid<Matrix, Vector> mg;
           mg.Setup(*a, *v);
         },
         "the multigrid hierarchy and its set-up (estimated) in Multigrid set-up",
         240ULL * points + (64ULL << 20) + static_cast<unsigned long long>(points) * 5},
    };

    for (const Case& c : cases) {
      if (c.fits) c.fits();
      MPI_Barrier(MPI_COMM_WORLD);
      if (limited) SetLimit(AddressSpace() + (32ULL << 20));
      bool caught = false;
      try {
        c.fails();
      } catch (const DV_OutOfMemory& e) {
        caught = true;
        if (limited) SetLimit(RLIM_INFINITY);
        if (e.What() != c.what || e.Bytes() != c.bytes || e.Ranks() != limitedRank) {
          std::printf(
              "FAILED: rank %d, %s: What \"%s\", Bytes %llu, Ranks \"%s\"; expected "
              "\"%s\", %llu, \"%s\"\n",
              env.MyRank(), c.name, e.What(), e.Bytes(), e.Ranks(), c.what.c_str(), c.bytes,
              limitedRank.c_str());
          ++failures;
        }
      } catch (const DV_Exception& e) {
        std::printf("FAILED: rank %d, %s: DV_Exception \"%s\"\n", env.MyRank(), c.name,
                    e.Message());
        ++failures;
      }
      if (limited) SetLimit(RLIM_INFINITY);
      if (!caught) {
        std::printf("FAILED: rank %d, %s: no DV_OutOfMemory\n", env.MyRank(), c.name);
        ++failures;
      }
    }
    a.reset();
    v.reset();

    // The local form: a plain array, outside any collective step.
    if (env.MyRank() == 0) {
      SetLimit(AddressSpace() + (32ULL << 20));
      try {
        CmArray_2D<double> big(cross);
        big.SimpleInit(std::vector<int>{4096, 8192}.data());
        std::printf("FAILED: the plain array was allocated\n");
        ++failures;
      } catch (const DV_OutOfMemory& e) {
        const std::string text = e.Message();
        const std::string want =
            "Out of memory for the elements of a 4096 x 8192 array (ghost layers included): "
            "268435456 bytes (256.0 MiB) on this process !!!";
        if (text != want || e.Ranks()[0] != '\0') {
          std::printf("FAILED: local form \"%s\"\n", text.c_str());
          ++failures;
        }
      }
      SetLimit(RLIM_INFINITY);
    }

    int total = 0;
    MPI_Allreduce(&failures, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    failures = total;
    if (env.MyRank() == 0 && total == 0) std::printf("memory check passed\n");
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}
