// Bounded library waits (DV_WAIT_TIMEOUT, SetWaitTimeout). The first argument picks the
// case; the optional second one is a bound in seconds set through SetWaitTimeout (else
// DV_WAIT_TIMEOUT decides). Grid: one process per block row, blocks of three rows.
//   destroy  grid rank 0 destroys an array during its split-phase exchange (an exception
//            unwinds between ExData_Init and ExData_Finish) while the others wait in a
//            barrier: rank 0's destructor must end the job through the bound.
//   order    processes disagree on the order of two arrays' exchanges (rank 0: A then B,
//            the others: B then A): the exchange ends must end the job.
//   setup    grid rank 0 builds an array (a collective set-up step) while the others
//            wait in a barrier: the set-up agreement must end the job.
//   sum      the last grid rank stops itself (SIGSTOP) before an inner product that the
//            others enter: the floating-point global sum's bounded arrival must end the
//            job.
//   exact    the same with reproducible sums (the exact sum's integer reduction).
//   finalize the last rank stops itself after the check, before MPI ends: the others'
//            finalisation barrier must end the job.
//   slow     legitimately late partners (1.1 s, more than half of a 2 s bound) in the
//            set-up agreement, at the end of an exchange and in the destructor's wait,
//            then every exchange mode over a cyclic layout: nothing may fire, every ghost
//            must hold its owner's value; prints "waits check passed" on rank 0.
// The first three never return normally; the test runner checks the line and the time.
#include <mpi.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "DV_GeneralMPI.h"
#include "DV_ParallelArray_2D.h"
#include "DV_ParallelVector_2D.h"
#include "DV_Stencils.h"
#include "DV_Topology.h"
#include "DV_WaitBound.h"

using namespace Dorvak;

namespace {

const std::chrono::milliseconds kLate(1100);

double Value(int y, int x) { return 1000.0 * y + x; }

// fill: owned elements get Value, ghosts -1. Otherwise counts the real elements at a
// position of the global box (after cyclic wrapping) that do not hold Value of it.
int Visit(ParArray_2D<double>& a, int sizeY, bool cyclicY, int sizeX, bool fill) {
  int wrong = 0;
  for (int y = a.m_StartReal[0]; y < a.m_StartReal[0] + a.m_SizeReal[0]; ++y)
    for (int x = a.m_StartReal[1]; x < a.m_StartReal[1] + a.m_SizeReal[1]; ++x) {
      const bool owned = y >= a.m_StartLocal[0] && y <= a.m_FinishLocal[0] &&
                         x >= a.m_StartLocal[1] && x <= a.m_FinishLocal[1];
      if (fill) {
        a(y, x) = owned ? Value(y, x) : -1.0;
        continue;
      }
      const int gy = cyclicY ? (y % sizeY + sizeY) % sizeY : y;
      if (gy < 0 || gy >= sizeY || x < 0 || x >= sizeX) continue;
      if (a(y, x) != Value(gy, x)) ++wrong;
    }
  return wrong;
}

int Slow(const CustomTopology& topo, const CommonStencil<2>& stencil) {
  const int rank = topo.MPI_MyRank();
  const int sizeY = 3 * topo.MPI_MySize(), sizeX = 6;
  int failures = 0;
  auto check = [&](ParArray_2D<double>& a, bool cyclic, const char* what) {
    const int wrong = Visit(a, sizeY, cyclic, sizeX, false);
    if (wrong == 0) return;
    std::printf("FAILED: rank %d, %s: %d ghost elements wrong\n", rank, what, wrong);
    ++failures;
  };
  if (WaitTimeout() != 2.0) {
    std::printf("FAILED: rank %d: bound %g s, expected 2 s from DV_WAIT_TIMEOUT\n", rank,
                WaitTimeout());
    ++failures;
  }

  // Late partners in the set-up agreement, then at the end of rank 0's exchange.
  if (rank != 0) std::this_thread::sleep_for(kLate);
  ParArray_2D<double> a(stencil, sizeY, false, sizeX, false, topo);
  Visit(a, sizeY, false, sizeX, true);
  if (rank != 0) std::this_thread::sleep_for(kLate);
  a.ExchangeData();
  check(a, false, "late partner");

  // Late partners while rank 0's destructor completes an interrupted exchange.
  {
    ParArray_2D<double> b(stencil, sizeY, false, sizeX, false, topo);
    Visit(b, sizeY, false, sizeX, true);
    if (rank == 0) {
      try {
        b.ExData_Init();
        throw std::runtime_error("failure between ExData_Init and ExData_Finish");
      } catch (const std::runtime_error&) {
      }
    } else {
      std::this_thread::sleep_for(kLate);
      b.ExchangeData();
      check(b, false, "late partner of a destroyed array");
    }
  }

  // Every exchange mode through the bounded waits, on a cyclic layout (an odd process
  // count gives the wrap-around group).
  ParArray_2D<double> c(stencil, sizeY, true, sizeX, false, topo);
  for (int mode : {0, 1, 2}) {
    Visit(c, sizeY, true, sizeX, true);
    c.DataExType() = mode;
    c.ExchangeData();
    check(c, true, mode == 0 ? "mode 0" : mode == 1 ? "mode 1" : "mode 2");
  }
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (argc > 2) SetWaitTimeout(std::atof(argv[2]));
  int failures = 0;
  {
    MPI_Environment env(argc, argv);
    Topology_2D topo(env.Size(), 1, true);
    SimpleStencil_2D stencil(1, 1, 1, 1);
    const int rank = topo.MPI_MyRank();
    const int sizeY = 3 * env.Size(), sizeX = 6;

    if (std::strcmp(mode, "destroy") == 0) {
      ParArray_2D<double> a(stencil, sizeY, false, sizeX, false, topo);
      if (rank == 0) {
        try {
          a.ExData_Init();
          throw std::runtime_error("failure between ExData_Init and ExData_Finish");
        } catch (const std::runtime_error&) {
        }
      }
      // Rank 0 destroys `a` here, the others only after the barrier that rank 0 never
      // reaches.
    } else if (std::strcmp(mode, "order") == 0) {
      ParArray_2D<double> a(stencil, sizeY, false, sizeX, false, topo);
      ParArray_2D<double> b(stencil, sizeY, false, sizeX, false, topo);
      ParArray_2D<double>& first = rank == 0 ? a : b;
      ParArray_2D<double>& second = rank == 0 ? b : a;
      first.ExchangeData();
      second.ExchangeData();
    } else if (std::strcmp(mode, "setup") == 0) {
      if (rank == 0) ParArray_2D<double> a(stencil, sizeY, false, sizeX, false, topo);
    } else if (std::strcmp(mode, "sum") == 0 || std::strcmp(mode, "exact") == 0) {
      if (mode[0] == 'e') topo.SetReproducibleSums(true);
      ParVector_2D<double> a(stencil, sizeY, false, sizeX, false, topo);
      a = 1.0;
      if (rank == topo.MPI_MySize() - 1) std::raise(SIGSTOP);
      std::printf("sum %g\n", a.InnerProduct(a));
    } else if (std::strcmp(mode, "finalize") == 0) {
    } else if (std::strcmp(mode, "slow") == 0) {
      failures = Slow(topo, stencil);
    } else {
      std::printf("FAILED: unknown case \"%s\"\n", mode);
      failures = 1;
    }
    MPI_Barrier(MPI_COMM_WORLD);
    int total = 0;
    MPI_Allreduce(&failures, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    failures = total;
    if (rank == 0 && total == 0) std::printf("waits check passed\n");
    std::fflush(stdout);
    if (std::strcmp(mode, "finalize") == 0 && rank == env.Size() - 1) std::raise(SIGSTOP);
  }
  return failures == 0 ? 0 : 1;
}
