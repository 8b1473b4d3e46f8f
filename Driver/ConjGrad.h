// The block-Jacobi ILU(0) preconditioned conjugate-gradient iteration, for any dimension
// count, with the controls a user of the program needs: the stopping factor, the
// iteration cap, a hook after every iteration (monitor, checkpoint), per-phase timers, and
// a resume from a saved state.
//
// The arithmetic is that of conjGrad (Solver.h): residual r = A*U - F, z = M^-1 r with M
// the ILU(0) factorisation of this process's owned block, rho = (z, r),
// eps = (rho0 + 0.1) * rtol, and while rho > eps and iter < maxIterations:
//   q = A p; alpha = rho / (q, p); U -= alpha p; r -= alpha q; z = M^-1 r;
//   rho_old = rho; rho = (z, r); beta = rho / rho_old; p = beta p; p += z; ++iter.
// With the default controls the result equals conjGrad's bit for bit. Every process of
// U's topology must call it together (exchanges and global sums).
#ifndef DV_DRIVER_CONJGRAD_H
#define DV_DRIVER_CONJGRAD_H

#include <functional>

#include "Dorvak.h"
#include "PhaseTimers.h"

namespace Driver {

// The default iteration cap.
constexpr int kDefaultMaxIterations = 2000;

// The iteration's state between two iterations: with U it is everything the next
// iteration reads. iter counts the completed iterations; rho = (z, r) of the current r;
// rho0 is the value after the set-up and eps the stopping bound computed from it.
template <class Vector>
struct CGState {
  int iter = 0;
  double rho = 0.0;
  double rho0 = 0.0;
  double eps = 0.0;
  const Vector* U = nullptr;
  const Vector* r = nullptr;
  const Vector* p = nullptr;
};

// A state to resume from instead of the set-up: r and p must have U's layout and hold
// the saved residual and search direction (owned elements; ghosts are not read).
template <class Vector>
struct CGResume {
  int iter = 0;
  double rho = 0.0;
  double rho0 = 0.0;
  double eps = 0.0;
  const Vector* r = nullptr;
  const Vector* p = nullptr;
};

template <class Vector>
struct CGControl {
  double rtol = 1e-12;                       // eps = (rho0 + 0.1) * rtol
  int maxIterations = kDefaultMaxIterations;  // the iteration cap
  PhaseTimers* timers = nullptr;             // null: no accounting
  // Called on every process after every completed iteration, and once after the set-up
  // with iter = 0 (or the resumed count). It may communicate (it runs at the same point
  // on every process); it must not change the vectors.
  std::function<void(const CGState<Vector>&)> afterIteration;
  const CGResume<Vector>* resume = nullptr;  // null: start from U
};

// How a solve ended. converged: rho <= eps at the end. A NaN rho ends the iteration
// without converging, as does reaching the cap.
struct CGResult {
  int iterations = 0;
  double rho = 0.0;
  double rho0 = 0.0;
  double eps = 0.0;
  bool converged = false;
};

// Solves A U = F from the values U holds (or from control.resume). Collective over U's
// topology. Matrix is a CmMatrixSquare, LocalMatrix the matching CmMatrixSquareLocal.
template <class LocalMatrix, class Matrix, class Vector>
CGResult ConjGradSolve(Matrix& A, Vector& U, Vector& F, const CGControl<Vector>& control) {
  Vector r(U), p(U), q(U), z(U);
  LocalMatrix M(A);
  M.PerformLU();

  PhaseTimers* const timers = control.timers;
  CGState<Vector> state;
  state.U = &U;
  state.r = &r;
  state.p = &p;

  double rho = 0.0, eps = 0.0, rho0 = 0.0;
  int iter = 0;
  if (control.resume == nullptr) {
    q = 0.0;
    r = 0.0;
    A.Multiply(r, U);  // exchanges U's ghosts first
    r -= F;            // the residual is A*U - F
    M.SolveLU(z, r);
    rho = z.InnerProduct(r);
    p = z;
    rho0 = rho;
    eps = (rho + 0.1) * control.rtol;
  } else {
    const CGResume<Vector>& s = *control.resume;
    q = 0.0;
    r = *s.r;
    p = *s.p;
    U.ExchangeData();  // ghosts of U equal their owners, as after the set-up's product
    iter = s.iter;
    rho = s.rho;
    rho0 = s.rho0;
    eps = s.eps;
  }
  auto report = [&] {
    if (!control.afterIteration) return;
    state.iter = iter;
    state.rho = rho;
    state.rho0 = rho0;
    state.eps = eps;
    control.afterIteration(state);
  };
  report();

  // rho > eps is false for a NaN, which ends the iteration.
  while (rho > eps && iter < control.maxIterations) {
    {
      ScopedPhase t(timers, kExchange);
      p.ExchangeData();
    }
    {
      ScopedPhase t(timers, kProduct);
      A.MultiplyLocal(q, p);  // on the ghosts just exchanged
    }
    double qp;
    {
      ScopedPhase t(timers, kReductions);
      qp = q.InnerProduct(p);
    }
    const double alpha = rho / qp;
    {
      ScopedPhase t(timers, kUpdates);
      U -= alpha * p;
      r -= alpha * q;
    }
    {
      ScopedPhase t(timers, kPrecond);
      M.SolveLU(z, r);
    }
    const double rho_old = rho;
    {
      ScopedPhase t(timers, kReductions);
      rho = z.InnerProduct(r);
    }
    const double beta = rho / rho_old;
    {
      ScopedPhase t(timers, kUpdates);
      p *= beta;
      p += z;
    }
    ++iter;
    report();
  }

  CGResult result;
  result.iterations = iter;
  result.rho = rho;
  result.rho0 = rho0;
  result.eps = eps;
  result.converged = rho <= eps;
  return result;
}

}  // namespace Driver

#endif  // DV_DRIVER_CONJGRAD_H
