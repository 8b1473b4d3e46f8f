// Comparing the solver's fused path with the described operations: a snapshot of the
// iteration's vectors (whole buffers, ghost layers included) after every iteration, and
// a bitwise comparison of two runs. Shared by the 2-D and 3-D fast-path tests.
#ifndef DV_TEST_CG_COMPARE_H
#define DV_TEST_CG_COMPARE_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DV_Solver.h"
#include "dv_test.h"

namespace dvtest {

// The whole buffer of v.
template <class Vector>
std::vector<double> Buffer(const Vector& v) {
  return std::vector<double>(v.m_Data, v.m_Data + v.RealCount());
}

// Everything an iteration leaves behind.
struct Snapshot {
  int iter;
  double rho;
  std::vector<double> U, r, p, q, z;
  double rnorm = 0.0;  // ||r||_2 when the residual test is on
};

// `iters` iterations of ConjGradSolve from U (not changed) on the fast or the described
// path, with a snapshot after each. With `tune` the controls are adjusted before the solve;
// with exchangeP the snapshot of p is that of a copy whose ghosts were exchanged.
template <class LocalMatrix, class Matrix, class Vector>
std::vector<Snapshot> SolveSnapshots(
    Matrix& A, const Vector& U0, Vector& F, int iters, bool fast,
    const Dorvak::CGResume<Vector>* resume = nullptr,
    const std::function<void(Dorvak::CGControl<Vector>&)>& tune = nullptr,
    bool exchangeP = false) {
  Vector U(U0);
  std::vector<Snapshot> out;
  Dorvak::CGControl<Vector> control;
  control.rtol = 0.0;
  control.maxIterations = iters;
  control.fastPath = fast;
  control.resume = resume;
  if (tune) tune(control);
  control.afterIteration = [&](const Dorvak::CGState<Vector>& s) {
    std::vector<double> p = Buffer(*s.p);
    if (exchangeP) {
      Vector e(*s.p);
      std::memcpy(e.m_Data, s.p->m_Data, p.size() * sizeof(double));
      e.ExchangeData();
      p = Buffer(e);
    }
    out.push_back({s.iter, s.rho, Buffer(*s.U), Buffer(*s.r), std::move(p), Buffer(*s.q),
                   Buffer(*s.z), s.rnorm});
  };
  Dorvak::ConjGradSolve<LocalMatrix>(A, U, F, control);
  return out;
}

// The first differing element of a and b, or -1.
inline long FirstDifference(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t k = 0; k < a.size(); ++k)
    if (std::memcmp(&a[k], &b[k], sizeof(double)) != 0) return static_cast<long>(k);
  return -1;
}

inline void ExpectSameRuns(const std::vector<Snapshot>& fast, const std::vector<Snapshot>& ref,
                           const std::string& what) {
  ASSERT_EQ(fast.size(), ref.size()) << what;
  for (size_t k = 0; k < ref.size(); ++k) {
    const std::string at = what + " after iteration " + std::to_string(ref[k].iter) + " on rank " +
                           std::to_string(WorldRank());
    EXPECT_EQ(fast[k].iter, ref[k].iter) << at;
    EXPECT_EQ(std::memcmp(&fast[k].rho, &ref[k].rho, sizeof(double)), 0)
        << at << ": rho " << fast[k].rho << " vs " << ref[k].rho;
    EXPECT_EQ(std::memcmp(&fast[k].rnorm, &ref[k].rnorm, sizeof(double)), 0)
        << at << ": ||r|| " << fast[k].rnorm << " vs " << ref[k].rnorm;
    EXPECT_EQ(FirstDifference(fast[k].U, ref[k].U), -1) << at << ": U";
    EXPECT_EQ(FirstDifference(fast[k].r, ref[k].r), -1) << at << ": r";
    EXPECT_EQ(FirstDifference(fast[k].p, ref[k].p), -1) << at << ": p";
    EXPECT_EQ(FirstDifference(fast[k].q, ref[k].q), -1) << at << ": q";
    EXPECT_EQ(FirstDifference(fast[k].z, ref[k].z), -1) << at << ": z";
  }
}

}  // namespace dvtest

#endif  // DV_TEST_CG_COMPARE_H
