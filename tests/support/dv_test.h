// Helpers for both test binaries (captured output, the message a call raises, bitwise
// equality) and the conventions of the multi-process one (mpi_tests). Its main holds one
// MPI_Environment for the whole run, so MPI is running in every test and environments a
// test constructs only count. Every rank runs every test in the same order; only rank 0
// prints GoogleTest output, and a failure on any rank fails the test and the run (rank 0
// names the ranks where a test failed).
//
// Adding a test: write an ordinary TEST() in tests/mpi/test_<family>.cpp. Use
// DV_REQUIRE_NP(n) / DV_REQUIRE_MIN_NP(n) first when a case needs a given world size.
// Keep collectives reachable on every rank: prefer EXPECT_* over ASSERT_* before a
// collective call, or a failing rank returns early and the others wait for it.
#ifndef DV_TEST_H
#define DV_TEST_H

#include <mpi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "DV_Common.h"

namespace dvtest {

inline int WorldRank() {
  int r = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &r);
  return r;
}
inline int WorldSize() {
  int s = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &s);
  return s;
}

// Runs `f` with std::cout redirected into a string and returns what it wrote.
template <class F>
std::string CaptureCout(F&& f) {
  std::ostringstream os;
  std::streambuf* old = std::cout.rdbuf(os.rdbuf());
  try {
    f();
  } catch (...) {
    std::cout.rdbuf(old);
    throw;
  }
  std::cout.rdbuf(old);
  return os.str();
}

// What ThrownMessage returns when `f` raised nothing.
const char* const kNothingThrown = "(nothing thrown)";

// Runs `f` with its output captured and returns the message of the exception of type E
// (DV_Exception or a class derived from it) it raised, or kNothingThrown. Other
// exceptions pass through.
template <class E = Dorvak::DV_Exception, class F>
std::string ThrownMessage(F&& f) {
  try {
    CaptureCout(f);
  } catch (const E& e) {
    return e.Message();
  }
  return kNothingThrown;
}

// Bitwise equality: tells -0.0 from 0.0 and matches a NaN with the same NaN.
inline bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace dvtest

#define DV_REQUIRE_NP(n)                                                        \
  do {                                                                          \
    if (dvtest::WorldSize() != (n)) GTEST_SKIP() << "needs " << (n) << " processes"; \
  } while (0)

#define DV_REQUIRE_MIN_NP(n)                                                          \
  do {                                                                                \
    if (dvtest::WorldSize() < (n)) GTEST_SKIP() << "needs at least " << (n) << " processes"; \
  } while (0)

#endif  // DV_TEST_H
