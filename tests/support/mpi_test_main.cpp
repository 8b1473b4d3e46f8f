// main() of the multi-process test binary: one MPI_Environment for the whole run,
// GoogleTest output from rank 0 only, and a test counts as failed when it failed on any
// rank. The exit code is non-zero on every rank when any test failed anywhere.
#include <mpi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "DV_GeneralMPI.h"
#include "dv_test.h"

namespace {

// After every test, gathers each rank's verdict; rank 0 names the ranks where it failed
// and remembers that the run failed.
class AllRanksListener : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo& info) override {
    const int failed = info.result()->Failed() ? 1 : 0;
    const int rank = dvtest::WorldRank();
    const int size = dvtest::WorldSize();
    std::vector<int> all(rank == 0 ? size : 1);
    MPI_Gather(&failed, 1, MPI_INT, all.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (rank != 0) return;
    std::string ranks;
    for (int r = 0; r < size; ++r)
      if (all[r]) ranks += (ranks.empty() ? "" : ",") + std::to_string(r);
    if (!ranks.empty()) {
      anyFailed = true;
      std::printf("[  FAILED  ] %s.%s on rank(s) %s of %d\n", info.test_suite_name(),
                  info.name(), ranks.c_str(), size);
      std::fflush(stdout);
    }
  }
  bool anyFailed = false;
};

}  // namespace

int main(int argc, char** argv) {
  int rc = 0;
  {
    Dorvak::MPI_Environment env(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    if (env.MyRank() != 0) delete listeners.Release(listeners.default_result_printer());
    auto* all = new AllRanksListener;
    listeners.Append(all);  // owned by GoogleTest from here on

    const int local = RUN_ALL_TESTS();
    int global = 0;
    MPI_Allreduce(&local, &global, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    rc = (global != 0 || all->anyFailed) ? 1 : 0;
    MPI_Bcast(&rc, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (env.MyRank() == 0)
      std::printf("mpi_tests on %d processes: %s\n", env.Size(), rc ? "FAILED" : "passed");
  }
  return rc;
}
