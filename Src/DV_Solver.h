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
//
// Two paths, chosen once after the factorisation. The fast path applies to a 2-D
// PM_Sparse matrix over a distributed 2-D vector whose pattern is stencil-shaped (five
// points; Dorvak::StencilPlan_2D says exactly when) and whose layout the plan covers; it
// runs the same arithmetic through fused kernels: the product with the local q.p, the
// U and r updates inside the forward substitution, and p = p*beta + z in one pass.
// Every other case (3-D vectors, other patterns, control.fastPath = false) runs the
// described operations one by one. Both give the same bits in U, r, p, q, z and rho.
//
// Phase accounting (PhaseTimers) on the fast path: exchange = the ghost exchange of p;
// product = the product with the local part of q.p; reductions = the two global sums;
// precond = the forward substitution with the U and r updates, and the backward
// substitution with the local part of z.r; updates = p = p*beta + z. On the described path each
// operation is charged to its own phase (the U and r updates to updates).
#ifndef DV_SOLVER_H
#define DV_SOLVER_H

#include <functional>
#include <memory>
#include <type_traits>

#include "DV_CommonMatrix.h"
#include "DV_ParallelArray.h"
#include "DV_StencilPlan.h"
#include "DV_PhaseTimers.h"

namespace Dorvak {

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
  const Vector* q = nullptr;  // A p of the last iteration (0 before the first)
  const Vector* z = nullptr;  // the preconditioned residual M^-1 r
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
  // Use the fused stencil kernels where they apply (same bits); false forces the
  // described operations (the reference the tests compare with).
  bool fastPath = true;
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

  // The fused kernels, when the matrix type, its pattern and the vectors' layout allow.
  using Plan = typename Dorvak::StencilPlanFor<Matrix, LocalMatrix>::type;
  using Elem = std::remove_reference_t<decltype(*U.m_Data)>;
  constexpr bool kPlanTypes =
      !std::is_void_v<Plan> && std::is_base_of_v<Dorvak::ParVector<Elem, 2>, Vector>;
  std::unique_ptr<std::conditional_t<kPlanTypes, Plan, int>> plan;
  if constexpr (kPlanTypes) {
    if (control.fastPath) {
      plan.reset(new Plan);
      if (!plan->Build(A, M, U) || !plan->Fits(r) || !plan->Fits(p) || !plan->Fits(q) ||
          !plan->Fits(z))
        plan.reset();
    }
  }

  PhaseTimers* const timers = control.timers;
  CGState<Vector> state;
  state.U = &U;
  state.r = &r;
  state.p = &p;
  state.q = &q;
  state.z = &z;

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
    double qp = 0.0;
    bool fused = false;
    if constexpr (kPlanTypes) {
      if (plan) {
        fused = true;
        const auto& topo = U.ConstParArrayForParVector().Topology();
        double local;
        {
          ScopedPhase t(timers, kProduct);
          local = plan->MultiplyDot(q.m_Data, p.m_Data);  // on the ghosts just exchanged
        }
        {
          ScopedPhase t(timers, kReductions);
          qp = topo.GlobalSUM(local);
        }
        const double alpha = rho / qp;
        {
          ScopedPhase t(timers, kPrecond);
          plan->ForwardUpdate(alpha, U.m_Data, p.m_Data, r.m_Data, q.m_Data, z.m_Data);
          local = plan->BackwardDot(z.m_Data, r.m_Data);
        }
        const double rho_old = rho;
        {
          ScopedPhase t(timers, kReductions);
          rho = topo.GlobalSUM(local);
        }
        const double beta = rho / rho_old;
        {
          ScopedPhase t(timers, kUpdates);
          plan->ScaleAdd(p.m_Data, beta, z.m_Data);
        }
      }
    }
    if (!fused) {
      {
        ScopedPhase t(timers, kProduct);
        A.MultiplyLocal(q, p);  // on the ghosts just exchanged
      }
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

}  // namespace Dorvak

#endif  // DV_SOLVER_H
