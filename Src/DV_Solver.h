// DV_Solver: the preconditioned conjugate-gradient iteration over the library's
// distributed vectors and square sparse matrices, its controls, and the preconditioners
// behind it.
//
// The Krylov method and the preconditioner are kept apart. ConjGradSolve(A, U, F, pc,
// control) reads the preconditioner only through a small interface
// (Preconditioner<Matrix, Vector>):
//   Setup(A, layout)          derive M from A once, for vectors laid out as layout;
//   Apply(z, r)               z = M^-1 r on the owned points (r's ghosts are not read;
//                             z's ghosts are left as the preconditioner leaves them and
//                             are never read by the iteration);
//   SameAtEveryProcessCount() whether Apply gives the same bits for the same global r at
//                             every process count and process grid;
//   FusedSteps()              optional: kernels that fuse Apply with the iteration's
//                             steps around it (null: the iteration calls Apply).
// The library's preconditioners:
//   BlockJacobiILU0  one block per process: the owned x owned block of A (couplings to
//                    other processes' points dropped, CmMatrixSquareLocal), factorised
//                    once by ILU(0) and applied by forward and backward substitution. No
//                    communication; the blocks, and so the bits, depend on the process
//                    grid. The default, and the only one with fused kernels.
//   PointJacobi      z_i = r_i / a_ii, a_ii read from A's rows. Point-wise, so Apply gives
//                    the same bits at every process count; weaker than block Jacobi.
// A multigrid preconditioner fits the same interface: a hierarchy set up once from A,
// one V-cycle as Apply (Multigrid, DV_Multigrid.h). Every kind is listed once, in the
// registry of DV_Preconditioners.h (name, description, options, factory), which
// MakePreconditioner and the name functions below read.
//
// The iteration: residual r = A*U - F, z = M^-1 r, rho = (z, r),
// eps = (rho0 + 0.1) * rtol, and while no stopping test holds and iter < maxIterations:
//   q = A p; alpha = rho / (q, p); U -= alpha p; r -= alpha q; z = M^-1 r;
//   rho_old = rho; rho = (z, r); beta = rho / rho_old; p = beta p; p += z; ++iter.
// Stopping tests, the first that holds ends the iteration:
//   rho <= eps                          always (false for a NaN rho, which ends the
//                                       iteration unconverged; a set-up whose rho is
//                                       not finite raises instead, "ConjGradSolve: rho
//                                       = (z, r) of the set-up is not finite ...");
//   ||r||_2 <= residualRtol * ||r0||_2  only when control.residualRtol > 0: r is the
//                                       residual of the recurrence, equal to A U - F in
//                                       exact arithmetic, so this is the relative true
//                                       residual the peers' default test uses, for one
//                                       more global sum per iteration (r0: after the
//                                       set-up).
// With BlockJacobiILU0 and the default controls the result equals conjGrad's (the
// described solver) bit for bit. Every process of U's topology must call it together
// (exchanges and global sums).
//
// Two paths, chosen once before the first iteration. The fast path: the preconditioner
// offers fused kernels for these vectors' layout (BlockJacobiILU0 over a 2-D five-point
// or 3-D seven-point PM_Sparse matrix of stencil shape, see Dorvak::StencilPlan_2D and
// Dorvak::StencilPlan_3D) and control.fastPath is set; it runs the same arithmetic
// through fused kernels: the product with the local q.p, the U and r updates inside the
// forward substitution, and p = p*beta + z in one pass. Every other case (other
// patterns, other preconditioners, control.fastPath = false) runs the described
// operations one by one. Both give the same bits in U, r, p,
// q, z and rho.
//
// Reproducible sums (CustomTopology::SetReproducibleSums on U's topology): every global
// sum of the iteration is then the correctly rounded exact sum of its terms: the
// generic path through the vectors' reductions, the fast path through the kernels'
// exact accumulators (CGFusedSteps, the topology's SumAccumulator()); both paths still
// give the same bits. With a preconditioner that is SameAtEveryProcessCount() the whole
// iteration then gives the same bits at every process count and process grid.
//
// A null space (CGControl::nullSpaceConstant, or a preconditioner whose
// NullSpaceConstant() is true: multigrid with MultigridOptions::nullSpaceConstant). For a
// singular A whose null space is the constants (a grid periodic in every dimension whose
// rows sum to zero) the iteration solves for the consistent part, as PETSc's KSP does
// with the constants as the matrix's null space and transpose null space (the right-hand
// side and each preconditioned residual projected): the set-up removes U's mean and the
// mean of its residual A U - F (so the solve is that of F less its mean: the inconsistent
// part of a right-hand side is projected away, not refused, and CGResult::rhsMean reports
// it), and every z = M^-1 r loses its mean before it is used. So z, p and U stay
// orthogonal to the constants (to rounding) and the solution is the one of zero mean.
// Each mean is the vectors' Sum over the global point count, the topology's global sum
// (the reproducible-sum mode's exact one when on), so it keeps the same bits at every
// process count where the rest of the iteration does; one more global sum per iteration
// and four at the set-up. It takes the described operations' path (no fused kernels).
// Only for such an operator: on a regular one it solves a different problem.
//
// Phase accounting (PhaseTimers, DV_PhaseTimers.h) on the fast path: exchange = the
// ghost exchange of p; product = the product with the local part of q.p; reductions =
// the global sums; precond = the forward substitution with the U and r updates, and the
// backward substitution with the local part of z.r; updates = p = p*beta + z (with
// control.overlapExchange: its two parts, the exchange started between them and
// completed after them charged to exchange). On the
// described path each operation is charged to its own phase (the U and r updates to
// updates, Apply to precond, and with a null space z's mean removal to precond too).
#ifndef DV_SOLVER_H
#define DV_SOLVER_H

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "DV_CommonMatrix.h"
#include "DV_ParallelArray.h"
#include "DV_PhaseTimers.h"
#include "DV_StencilPlan.h"

namespace Dorvak {

// The fast paths of the double-precision five- and seven-point operators are compiled
// once, in DV_Solver.cpp: code that includes this header calls them instead of compiling
// its own copies (the plan's header alone still works for other element types).
extern template class Internal::StencilPlanLayout<double, 2>;
extern template class Internal::StencilPlanLayout<double, 3>;
extern template class StencilPlan_2D<double>;
extern template class StencilPlan_3D<double>;

// The default iteration cap.
constexpr int kDefaultMaxIterations = 2000;

// ---- Controls, state, result ---------------------------------------------------------

// The iteration's scalars between two iterations: iter counts the completed
// iterations; rho = (z, r) of the current r; rho0 is the value after the set-up and eps
// the stopping bound computed from it.
struct CGScalars {
  int iter = 0;
  double rho = 0.0;
  double rho0 = 0.0;
  double eps = 0.0;
};

// The iteration's state between two iterations: with U it is everything the next
// iteration reads.
template <class Vector>
struct CGState : CGScalars {
  const Vector* U = nullptr;
  const Vector* r = nullptr;
  const Vector* p = nullptr;
  const Vector* q = nullptr;  // A p of the last iteration (0 before the first)
  const Vector* z = nullptr;  // the preconditioned residual M^-1 r
  // ||r||_2 now and after the set-up; 0 unless control.residualRtol > 0.
  double rnorm = 0.0;
  double rnorm0 = 0.0;
  // The iteration ends after this call: a stopping test holds, rho is not finite or the
  // cap is reached.
  bool last = false;
};

// A state to resume from instead of the set-up. With r and p (U's layout, the saved
// residual and search direction; owned elements read, ghosts not) the iteration
// continues exactly from the scalars. With r and p null it runs the set-up from U's
// values (r, z, p, rho) and keeps iter, rho0 and eps from here: it converges to the same
// bound, not to the same bits. rnorm0 is read only when control.residualRtol > 0.
template <class Vector>
struct CGResume : CGScalars {
  const Vector* r = nullptr;
  const Vector* p = nullptr;
  double rnorm0 = 0.0;
};

template <class Vector>
struct CGControl {
  double rtol = 1e-12;                        // eps = (rho0 + 0.1) * rtol
  int maxIterations = kDefaultMaxIterations;  // the iteration cap
  PhaseTimers* timers = nullptr;              // null: no accounting
  // Called on every process after every completed iteration, and once after the set-up
  // with iter = 0 (or the resumed count). It may communicate (it runs at the same point
  // on every process); it must not change the vectors.
  std::function<void(const CGState<Vector>&)> afterIteration;
  const CGResume<Vector>* resume = nullptr;  // null: start from U
  // Use the preconditioner's fused kernels where it has them (same bits); false forces
  // the described operations (the reference the tests compare with).
  bool fastPath = true;
  // > 0: also stop when ||r||_2 <= residualRtol * ||r0||_2 (one more global sum per
  // iteration); 0: off, the iteration is exactly the described one.
  double residualRtol = 0.0;
  // With the residual test on, on the described operations' path (no fused kernels):
  // test ||r||_2 right after r's update and, when it holds, end the solve there, before
  // the preconditioner's application (as PETSc's CG with the unpreconditioned norm
  // does): one application fewer, the same U, r, ||r|| and iteration count. The last
  // iteration then leaves rho, z and p as the one before left them, so its state is not
  // one to resume from: off (the default) whenever afterIteration may save it.
  bool residualStopBeforeApply = false;
  // Raise on input that cannot give a result: a set-up whose rho is not finite, and
  // (the ILU(0) preconditioner of the overload that builds it) a non-finite matrix entry
  // or pivot. false: a NaN that reaches rho ends the iteration unconverged, and the
  // factorisation tests nothing, as the described conjGrad does.
  bool checkFinite = true;
  // On the fast path: start the ghost exchange of the new p inside the p update instead
  // of after it. The update first computes every element outside p's safe box (the sent
  // boxes, the ghosts), then starts the exchange (ExData_Init), computes the safe box and,
  // with the residual test on, the local part of ||r||_2 and its global sum, and only
  // then completes the exchange (ExData_Finish) for the next iteration's product. Every
  // value and every sum is the same bits as with it off; only p's ghost elements that
  // the exchange fills hold their exchanged values one step earlier (at afterIteration,
  // after the set-up, and at the end of the solve). Takes effect when p's exchange mode
  // (DataExType()) is 0: all transfers in flight together, as ExData_Init and
  // ExData_Finish do them, and p has transfers (some neighbour sends or receives).
  bool overlapExchange = false;
  // The operator's null space is the constants: solve for the consistent part (see the
  // header paragraph on a null space). A preconditioner that declares it
  // (Preconditioner::NullSpaceConstant) turns it on as well.
  bool nullSpaceConstant = false;
};

// How a solve ended. converged: a stopping test held at the end (rho <= eps, or the
// residual test when it is on). A NaN rho ends the iteration without converging on the
// rho test, as does reaching the cap.
struct CGResult {
  int iterations = 0;
  double rho = 0.0;
  double rho0 = 0.0;
  double eps = 0.0;
  bool converged = false;
  double rnorm = 0.0;   // ||r||_2 at the end; 0 unless control.residualRtol > 0
  double rnorm0 = 0.0;  // ||r||_2 after the set-up; likewise
  // With a null space: the mean of F, the part of the right-hand side the solve left out
  // (0 for a consistent one, to rounding); 0 without.
  double rhsMean = 0.0;
};

// ---- The preconditioner interface ------------------------------------------------------

// The preconditioners a program can choose by name (their registry:
// DV_Preconditioners.h). The values are stable (a program may store them).
enum class PreconditionerKind { kBlockJacobiILU0 = 0, kPointJacobi = 1, kMultigrid = 2 };

// The registry's name of a kind ("bjacobi", "jacobi", "mg"); "?" for a value it does not
// hold. Local.
const char* PreconditionerName(PreconditionerKind kind);
// The kind of a name; false (kind untouched) for any other text. Local.
bool PreconditionerFromName(const std::string& name, PreconditionerKind* kind);
// Every name of the registry, in its order, for a message: "bjacobi, jacobi, mg". Local.
std::string PreconditionerNames();

// Kernels that do one iteration's work around the preconditioner in fused passes, with
// the same bits as the described operations. The local sums are this process's parts;
// the iteration adds them up. With terms == nullptr a kernel returns its local sum; with
// an exact accumulator (the topology's SumAccumulator() in the reproducible-sum mode) it
// adds its local terms, each rounded as in the plain kernel, to *terms instead and
// returns 0, and the iteration combines them with GlobalSUM(local, terms). Local.
template <class Vector>
class CGFusedSteps {
 public:
  virtual ~CGFusedSteps() {}
  // Whether v has the layout the kernels were built for.
  virtual bool Fits(const Vector& v) const = 0;
  // q = A p on the owned points, p's ghosts as they are; returns the local q.p (or adds
  // its terms to *terms, see above).
  virtual double MultiplyDot(Vector& q, const Vector& p, ExactSum* terms) const = 0;
  // U -= alpha p; r -= alpha q; z = M^-1 r; returns the local z.r (or adds its terms to
  // *terms).
  virtual double UpdateApplyDot(double alpha, Vector& U, const Vector& p, Vector& r,
                                const Vector& q, Vector& z, ExactSum* terms) const = 0;
  // p = p*beta + z (p *= beta; p += z).
  virtual void ScaleAdd(Vector& p, double beta, const Vector& z) const = 0;
  // The same on part of p's buffer: inside = true, the elements of the box lo .. hi
  // (global indices); inside = false, every other element (ghosts included), each
  // computed as ScaleAdd computes it. Returns false, changing nothing, when the kernels
  // do not split the pass (the default).
  virtual bool ScaleAddBox(Vector& p, double beta, const Vector& z, const int* lo,
                           const int* hi, bool inside) const {
    (void)p, (void)beta, (void)z, (void)lo, (void)hi, (void)inside;
    return false;
  }
};

// What ConjGradSolve needs of a preconditioner (see the header comment). Setup is called
// once, by every process of the layout's topology together; it may be called again for
// another matrix. Apply requires Setup first.
template <class Matrix, class Vector>
class Preconditioner {
 public:
  virtual ~Preconditioner() {}
  virtual void Setup(const Matrix& A, const Vector& layout) = 0;
  virtual void Apply(Vector& z, const Vector& r) = 0;
  virtual bool SameAtEveryProcessCount() const = 0;
  // The name the program's --pc option uses.
  virtual const char* Name() const = 0;
  // Fused kernels for the layout given to Setup, or null. Valid until the next Setup.
  virtual const CGFusedSteps<Vector>* FusedSteps() const { return nullptr; }
  // A description of what Setup built, several lines ending with a line end (before
  // Setup: the kind and its settings). Collective over the topology of the layout given to
  // Setup (a kind may gather what it describes from the other processes); every process
  // writes the same text. The default writes the name.
  virtual void View(std::ostream& os) const { os << Name() << "\n"; }
  // Charges the preconditioner's own phases (multigrid's set-up, smoothing, transfers,
  // coarsest solves) to timers from now on (null: off). Kinds without such phases ignore
  // it. Local.
  virtual void SetTimers(MultigridPhaseTimers* timers) { (void)timers; }
  // The levels of the hierarchy Setup built (1 for a kind without levels). Local.
  virtual int LevelCount() const { return 1; }
  // Whether the preconditioner was made for an operator whose null space is the constants
  // (multigrid with MultigridOptions::nullSpaceConstant): ConjGradSolve then solves for the
  // consistent part, as with CGControl::nullSpaceConstant. Local.
  virtual bool NullSpaceConstant() const { return false; }
};

// The owned x owned block type of a square matrix type.
template <class Matrix>
struct LocalBlockOf {};
template <class ElemType, int DimCount, template <class> class DataHolder,
          template <int> class MatAddrMapper>
struct LocalBlockOf<CmMatrixSquare<ElemType, DimCount, DataHolder, MatAddrMapper>> {
  using type = CmMatrixSquareLocal<ElemType, DimCount, DataHolder, MatAddrMapper>;
};

namespace Internal {
// Throws DV_Exception("<who>: matrix entry <v> in row <r>, column <c> is not finite !!!")
// for the first stored entry of A (a distributed matrix's owned rows) that is infinite
// or NaN. Local; one pass over the stored entries.
template <class Matrix>
void CheckFiniteEntries(const Matrix& A, const char* who) {
  const auto& holder = A.Holder();
  const int rows = A.Y.Count();
  for (int row = 0; row < rows; ++row)
    for (int p = holder.RowStart(row); p < holder.RowStart(row + 1); ++p) {
      if (holder.Col(p) < 0 || std::isfinite(holder.Value(p))) continue;
      std::ostringstream msg;
      msg << who << ": matrix entry " << holder.Value(p) << " in row " << row << ", column "
          << holder.Col(p) << " is not finite !!!";
      throw DV_Exception(msg.str().c_str());
    }
}

// Throws DV_Exception("<who>: ILU(0) pivot <v> in row <r> (of the process's block) is
// zero or not finite !!!") for the first row of a factorised holder whose pivot (its
// diagonal after the elimination) is zero or not finite. The factorisation runs in row
// order, so the first such row is where a zero pivot arose. Local; one pass over the rows.
template <class Holder>
void CheckPivots(const Holder& h, const char* who) {
  for (int row = 0; row < h.Ysize(); ++row) {
    const double v = h.Value(h.DiagPos(row));
    if (v != 0.0 && std::isfinite(v)) continue;
    std::ostringstream msg;
    msg << who << ": ILU(0) pivot " << v << " in row " << row
        << " (of the process's block) is zero or not finite !!!";
    throw DV_Exception(msg.str().c_str());
  }
}
}  // namespace Internal

// Block Jacobi with ILU(0) blocks. Setup: LocalMatrix(A), PerformLU, and, when fastPath
// is set and the types allow it, the stencil plan of A and the factors (kept only when
// A's pattern and layout's shape are ones it covers). The first two run as one collective
// set-up step over layout's topology ("BlockJacobiILU0 set-up": one MPI_Allreduce of one
// int), which also tests A's entries and the pivots (CheckFiniteEntries, CheckPivots;
// unless checkFinite is false), so that a non-finite entry, a zero or non-finite pivot or
// running out of memory on one process raises on every process. A plan that does not fit
// in memory leaves the solve on the plain operations. Apply = SolveLU: local.
template <class Matrix, class Vector, class LocalMatrix = typename LocalBlockOf<Matrix>::type>
class BlockJacobiILU0 final : public Preconditioner<Matrix, Vector> {
 public:
  // checkFinite false: the set-up tests neither A's entries nor the pivots (the
  // described conjGrad's factorisation).
  explicit BlockJacobiILU0(bool fastPath = true, bool checkFinite = true)
      : m_FastPath(fastPath), m_CheckFinite(checkFinite) {}
  void Setup(const Matrix& A, const Vector& layout) override;
  void Apply(Vector& z, const Vector& r) override;
  bool SameAtEveryProcessCount() const override { return false; }
  const char* Name() const override {
    return PreconditionerName(PreconditionerKind::kBlockJacobiILU0);
  }
  const CGFusedSteps<Vector>* FusedSteps() const override { return m_Fused.get(); }
  // The blocks (points and matrix entries of each, gathered), the fused kernels.
  // Collective.
  void View(std::ostream& os) const override;
  // The factorised block (null before Setup).
  const LocalMatrix* Block() const { return m_M.get(); }

 private:
  bool m_FastPath;
  const CustomTopology* m_Topology = nullptr;  // the layout's, from Setup
  bool m_CheckFinite;
  std::unique_ptr<LocalMatrix> m_M;
  std::unique_ptr<CGFusedSteps<Vector>> m_Fused;  // null: no fused kernels
};

// Point Jacobi: z_i = r_i / a_ii on the owned points (one division per point, whole
// buffers: z = r; z /= d with d = 1 on the ghost layers). Setup reads every owned row's
// diagonal entry of A into a vector of layout's layout; it is collective over the
// layout's topology (one global sum, so that a missing or zero diagonal entry on any
// process fails Setup on every process with "PointJacobi: ..."). Apply is local.
template <class Matrix, class Vector>
class PointJacobi final : public Preconditioner<Matrix, Vector> {
 public:
  void Setup(const Matrix& A, const Vector& layout) override;
  void Apply(Vector& z, const Vector& r) override;
  bool SameAtEveryProcessCount() const override { return true; }
  const char* Name() const override {
    return PreconditionerName(PreconditionerKind::kPointJacobi);
  }
  // The points (global). Local.
  void View(std::ostream& os) const override;
  // The diagonal (owned points; 1 on the ghost layers); null before Setup.
  const Vector* Diagonal() const { return m_D.get(); }

 private:
  std::unique_ptr<Vector> m_D;
};

// A new, not yet set up preconditioner of the kind, with the default settings; defined
// with the registry in DV_Preconditioners.h (included by Dorvak.h), which also offers it
// by name and with settings. Throws DV_Exception for a kind these types cannot use.
template <class Matrix, class Vector>
std::unique_ptr<Preconditioner<Matrix, Vector>> MakePreconditioner(PreconditionerKind kind);

// ---- The iteration ---------------------------------------------------------------------

// Solves A U = F from the values U holds (or from control.resume) with the preconditioner
// pc, which must have been set up from A for U's layout. Collective over U's topology.
// PC: a Preconditioner<Matrix, Vector> or any class with its Apply and FusedSteps.
template <class Matrix, class Vector, class PC>
CGResult ConjGradSolve(Matrix& A, Vector& U, Vector& F, PC& pc,
                       const CGControl<Vector>& control);

// The same with block Jacobi ILU(0) blocks of type LocalMatrix, set up here (with the
// fused kernels when control.fastPath allows): the program's default solve. Matrix is a
// CmMatrixSquare, LocalMatrix the matching CmMatrixSquareLocal. Collective over U's
// topology.
template <class LocalMatrix, class Matrix, class Vector>
CGResult ConjGradSolve(Matrix& A, Vector& U, Vector& F, const CGControl<Vector>& control);

// ------------------------------------------------------------------------------------
// Out-of-line definitions
// ------------------------------------------------------------------------------------

namespace Internal {

// The fused kernels of a stencil plan (StencilPlan_2D, StencilPlan_3D) over distributed
// vectors of its dimension count.
template <class Plan, class Vector>
class StencilPlanSteps final : public CGFusedSteps<Vector> {
 public:
  Plan m_Plan;

  bool Fits(const Vector& v) const override { return m_Plan.Fits(v); }
  double MultiplyDot(Vector& q, const Vector& p, ExactSum* terms) const override {
    return m_Plan.MultiplyDot(q.m_Data, p.m_Data, terms);
  }
  double UpdateApplyDot(double alpha, Vector& U, const Vector& p, Vector& r, const Vector& q,
                        Vector& z, ExactSum* terms) const override {
    m_Plan.ForwardUpdate(alpha, U.m_Data, p.m_Data, r.m_Data, q.m_Data, z.m_Data);
    return m_Plan.BackwardDot(z.m_Data, r.m_Data, terms);
  }
  void ScaleAdd(Vector& p, double beta, const Vector& z) const override {
    m_Plan.ScaleAdd(p.m_Data, beta, z.m_Data);
  }
  bool ScaleAddBox(Vector& p, double beta, const Vector& z, const int* lo, const int* hi,
                   bool inside) const override {
    m_Plan.ScaleAddBox(p.m_Data, beta, z.m_Data, lo, hi, inside);
    return true;
  }
};

// Whether pc declares the constants as its operator's null space (a class without
// NullSpaceConstant, which ConjGradSolve also takes, does not). Local.
template <class PC, class = void>
struct HasNullSpaceQuery : std::false_type {};
template <class PC>
struct HasNullSpaceQuery<PC, std::void_t<decltype(std::declval<const PC&>().NullSpaceConstant())>>
    : std::true_type {};
template <class PC>
bool DeclaresConstantNullSpace(const PC& pc) {
  if constexpr (HasNullSpaceQuery<PC>::value)
    return pc.NullSpaceConstant();
  else
    return (void)pc, false;
}

constexpr int kMaxSplitDims = 3;

// Whether p's ghost exchange can be split around the p update (a distributed vector of at
// most three dimensions whose exchange mode is 0: all transfers in flight together, as
// ExData_Init and ExData_Finish do them) and has transfers to overlap (its safe box, in
// lo, hi, is narrower than its owned box; at one process without cyclic dimensions it is
// not, and the iteration stays as it is). Local.
template <class Vector>
bool SplitExchangeBox(Vector& p, int* lo, int* hi) {
  using Elem = std::remove_pointer_t<decltype(p.m_Data)>;
  constexpr int D = static_cast<int>(std::extent_v<decltype(p.m_StartLocal)>);
  if constexpr (D <= kMaxSplitDims && std::is_base_of_v<ParVector<Elem, D>, Vector>) {
    auto& a = p.ParArrayForParVector();
    if (a.DataExType() != 0) return false;
    bool transfers = false;  // the safe box is narrower than the owned box
    for (int d = 0; d < D; ++d) {
      lo[d] = a.SafeMin(d);
      hi[d] = a.SafeMax(d);
      transfers = transfers || lo[d] != p.m_StartLocal[d] || hi[d] != p.m_FinishLocal[d];
    }
    return transfers;
  } else {
    (void)p, (void)lo, (void)hi;
    return false;
  }
}

}  // namespace Internal

template <class Matrix, class Vector, class LocalMatrix>
void BlockJacobiILU0<Matrix, Vector, LocalMatrix>::Setup(const Matrix& A, const Vector& layout) {
  m_Fused.reset();
  m_Topology = &layout.ConstParArrayForParVector().Topology();
  m_M.reset();
  // The block's slots, columns, row starts and diagonal positions, at most.
  const unsigned long long blockBytes =
      static_cast<unsigned long long>(A.Holder().Allocated()) * (sizeof(double) + sizeof(int)) +
      2ULL * (static_cast<unsigned long long>(A.Y.Count()) + 1) * sizeof(int);
  Internal::CollectiveStep(*m_Topology, "BlockJacobiILU0 set-up", [&] {
    if (m_CheckFinite) Internal::CheckFiniteEntries(A, "BlockJacobiILU0");
    Internal::Allocating("the ILU(0) block", blockBytes, [&] { m_M.reset(new LocalMatrix(A)); });
    m_M->PerformLU();
    if (m_CheckFinite) Internal::CheckPivots(m_M->Holder(), "BlockJacobiILU0");
  });

  // The fused kernels, when the matrix type, its pattern and the vectors' layout allow.
  using Plan = typename StencilPlanFor<Matrix, LocalMatrix>::type;
  using Elem = std::remove_pointer_t<decltype(layout.m_Data)>;
  if constexpr (!std::is_void_v<Plan>) {
    if constexpr (std::is_base_of_v<ParVector<Elem, Plan::kDims>, Vector>) {
      if (m_FastPath) {
        std::unique_ptr<Internal::StencilPlanSteps<Plan, Vector>> steps(
            new Internal::StencilPlanSteps<Plan, Vector>);
        // Without the memory for the plan the solve runs the plain operations (the
        // same bits).
        try {
          if (steps->m_Plan.Build(A, *m_M, layout)) m_Fused = std::move(steps);
        } catch (const std::bad_alloc&) {
          m_Fused.reset();
        }
      }
    }
  }
}

template <class Matrix, class Vector, class LocalMatrix>
void BlockJacobiILU0<Matrix, Vector, LocalMatrix>::Apply(Vector& z, const Vector& r) {
  if (!m_M) throw DV_Exception("BlockJacobiILU0: Apply before Setup");

  m_M->SolveLU(z, r);
}

template <class Matrix, class Vector>
void PointJacobi<Matrix, Vector>::Setup(const Matrix& A, const Vector& layout) {
  m_D.reset(new Vector(layout));

  Vector& d = *m_D;
  d = 1.0;
  const auto& holder = A.Holder();
  const int rows = A.Y.Count();
  constexpr int kDims = static_cast<int>(std::extent_v<decltype(A.Y.m_Start)>);
  using Elem = std::remove_pointer_t<decltype(d.m_Data)>;
  CmArray<Elem, kDims>& elements = d;
  int pos[kDims];
  double bad = 0.0;  // rows without a usable diagonal entry
  for (int row = 0; row < rows; ++row) {
    const int slot = holder.FindElem(row, A.DiagColumn(row));
    const double a = slot < 0 ? 0.0 : holder.Value(slot);
    if (!(a != 0.0) || !std::isfinite(a)) {
      bad += 1.0;
      continue;
    }
    A.Y.PosOfIndex(row, pos);
    elements.Elem(pos) = a;
  }
  if (layout.ConstParArrayForParVector().Topology().GlobalSUM(bad) > 0.0)
    d.ThrowError("PointJacobi: a row without a finite non-zero diagonal entry");
}

template <class Matrix, class Vector>
void PointJacobi<Matrix, Vector>::Apply(Vector& z, const Vector& r) {
  if (!m_D) throw DV_Exception("PointJacobi: Apply before Setup");

  z = r;
  z /= *m_D;
}

template <class Matrix, class Vector, class LocalMatrix>
void BlockJacobiILU0<Matrix, Vector, LocalMatrix>::View(std::ostream& os) const {
  os << Name() << ": block Jacobi, one ILU(0) block per process";
  if (!m_M || !m_Topology) {
    os << " (not set up)\n";
    return;
  }
  // Every block's rows and entries, gathered in rank order.
  const CustomTopology& topo = *m_Topology;
  const int P = topo.IAmUsed() ? topo.MPI_MySize() : 1;
  // The entries: the slots holding a column (the free slots of the rows not counted).
  const auto& holder = m_M->Holder();
  const int rows = m_M->Y.Count();
  long long entries = 0;
  for (int p = 0; p < holder.RowStart(rows); ++p) entries += holder.Col(p) >= 0 ? 1 : 0;
  std::vector<long long> mine = {static_cast<long long>(rows), entries};
  std::vector<long long> all(2 * static_cast<size_t>(P));
  if (topo.IAmUsed())
    Internal::CheckMPI(MPI_Allgather(mine.data(), 2, MPI_LONG_LONG, all.data(), 2, MPI_LONG_LONG,
                                     topo.MPI_MyComm()),
                       topo, "MPI_Allgather");
  else
    all = mine;
  long long pmin = all[0], pmax = all[0];
  for (int p = 1; p < P; ++p) {
    pmin = std::min(pmin, all[2 * p]);
    pmax = std::max(pmax, all[2 * p]);
  }
  os << "\n  blocks: " << P << ", points per block " << pmin << " to " << pmax
     << "; fused kernels: " << (m_Fused ? "yes" : "no") << "\n";
  const int shown = P <= 16 ? P : 16;
  for (int p = 0; p < shown; ++p)
    os << "  block " << p << ": " << all[2 * p] << " points, " << all[2 * p + 1]
       << " matrix entries\n";
  if (shown < P) os << "  (" << P - shown << " more blocks)\n";
}

template <class Matrix, class Vector>
void PointJacobi<Matrix, Vector>::View(std::ostream& os) const {
  os << Name() << ": point Jacobi, z_i = r_i / a_ii";
  if (!m_D) {
    os << " (not set up)\n";
    return;
  }
  constexpr int kDims = static_cast<int>(std::extent_v<decltype(m_D->m_StartLocal)>);
  long long points = 1;
  for (int d = 0; d < kDims; ++d) points *= m_D->FinishGlobal(d) - m_D->StartGlobal(d) + 1;
  os << " over " << points << " points\n";
}

template <class Matrix, class Vector, class PC>
CGResult ConjGradSolve(Matrix& A, Vector& U, Vector& F, PC& pc,
                       const CGControl<Vector>& control) {
  Vector r(U), p(U), q(U), z(U);

  // The constants as the null space: the described operations, each z less its mean.
  const bool nullSpace = control.nullSpaceConstant || Internal::DeclaresConstantNullSpace(pc);
  const CGFusedSteps<Vector>* fused = control.fastPath && !nullSpace ? pc.FusedSteps() : nullptr;
  if (fused && !(fused->Fits(U) && fused->Fits(r) && fused->Fits(p) && fused->Fits(q) &&
                 fused->Fits(z)))
    fused = nullptr;

  PhaseTimers* const timers = control.timers;
  const bool residualTest = control.residualRtol > 0.0;
  CGState<Vector> state;
  state.U = &U;
  state.r = &r;
  state.p = &p;
  state.q = &q;
  state.z = &z;

  double rho = 0.0, eps = 0.0, rho0 = 0.0, rnorm = 0.0, rnorm0 = 0.0, rhsMean = 0.0;
  int iter = 0;
  // With the null space: the global point count (exact in any order) and F's mean.
  double points = 0.0;
  if (nullSpace) {
    constexpr int kDims = static_cast<int>(std::extent_v<decltype(U.m_StartLocal)>);
    double local = 1.0;
    for (int d = 0; d < kDims; ++d)
      local *= std::max(0, U.m_FinishLocal[d] - U.m_StartLocal[d] + 1);
    points = U.ConstParArrayForParVector().Topology().GlobalSUM(local);
    rhsMean = F.Sum() / points;
  }
  // v less its mean (owned points; the ghosts shifted alike). Collective.
  auto removeMean = [&](Vector& v) { v -= v.Sum() / points; };
  // The set-up from U's values.
  auto setUp = [&] {
    q = 0.0;
    if (nullSpace) removeMean(U);
    r = 0.0;
    A.Multiply(r, U);  // exchanges U's ghosts first
    r -= F;            // the residual is A*U - F
    if (nullSpace) removeMean(r);  // that of the consistent part of F
    pc.Apply(z, r);
    if (nullSpace) removeMean(z);
    rho = z.InnerProduct(r);
    p = z;
    // Every process holds the same rho: all raise alike.
    if (control.checkFinite && !std::isfinite(rho)) {
      std::ostringstream msg;
      msg << "ConjGradSolve: rho = (z, r) of the set-up is not finite (" << rho
          << "): a non-finite entry in A, U or F, or in the preconditioner !!!";
      U.ThrowError(msg.str().c_str());
    }
  };
  const CGResume<Vector>* const s = control.resume;
  if (s == nullptr) {
    setUp();
    rho0 = rho;
    eps = (rho + 0.1) * control.rtol;
    if (residualTest) rnorm0 = r.NormL2();
  } else {
    if (s->r == nullptr) {
      setUp();
    } else {
      q = 0.0;
      r = *s->r;
      p = *s->p;
      U.ExchangeData();  // ghosts of U equal their owners, as after the set-up's product
      rho = s->rho;
    }
    iter = s->iter;
    rho0 = s->rho0;
    eps = s->eps;
    rnorm0 = s->rnorm0;
  }
  if (residualTest) rnorm = s == nullptr ? rnorm0 : r.NormL2();
  const double rbound = control.residualRtol * rnorm0;

  // ||r|| tested before the preconditioner's application (the described path only).
  const bool earlyResidual = residualTest && control.residualStopBeforeApply && !fused;
  // rho > eps is false for a NaN, which ends the iteration.
  auto stopped = [&] { return !(rho > eps) || (residualTest && rnorm <= rbound); };
  auto report = [&] {
    if (!control.afterIteration) return;
    state.iter = iter;
    state.rho = rho;
    state.rho0 = rho0;
    state.eps = eps;
    state.rnorm = rnorm;
    state.rnorm0 = rnorm0;
    state.last = stopped() || iter >= control.maxIterations;
    control.afterIteration(state);
  };
  // The overlapped p update and exchange (control.overlapExchange, the fast path only);
  // pExchanged: the exchange for the next product has already been done (with the overlap
  // on, p's ghosts are exchanged before every report, the first one included).
  int safeLo[Internal::kMaxSplitDims], safeHi[Internal::kMaxSplitDims];
  const bool overlap =
      fused && control.overlapExchange && Internal::SplitExchangeBox(p, safeLo, safeHi);
  bool pExchanged = false;
  if (overlap) {
    ScopedPhase t(timers, kExchange);
    p.ExchangeData();
    pExchanged = true;
  }
  report();

  while (!stopped() && iter < control.maxIterations) {
    if (!pExchanged) {
      ScopedPhase t(timers, kExchange);
      p.ExchangeData();
    }
    pExchanged = false;
    if (fused) {
      const auto& topo = U.ConstParArrayForParVector().Topology();
      // The reproducible-sum mode's accumulator, null when the mode is off (the plain
      // kernels and sums then run unchanged).
      ExactSum* const terms = topo.SumAccumulator();
      double local, qp;
      {
        ScopedPhase t(timers, kProduct);
        local = fused->MultiplyDot(q, p, terms);  // on the ghosts just exchanged
      }
      {
        ScopedPhase t(timers, kReductions);
        qp = topo.GlobalSUM(local, terms);
      }
      const double alpha = rho / qp;
      {
        ScopedPhase t(timers, kPrecond);
        local = fused->UpdateApplyDot(alpha, U, p, r, q, z, terms);
      }
      const double rho_old = rho;
      {
        ScopedPhase t(timers, kReductions);
        rho = topo.GlobalSUM(local, terms);
      }
      const double beta = rho / rho_old;
      bool split = false;
      if (overlap) {
        {
          ScopedPhase t(timers, kUpdates);
          split = fused->ScaleAddBox(p, beta, z, safeLo, safeHi, false);
        }
        if (split) {
          {
            ScopedPhase t(timers, kExchange);
            p.ExData_Init();
          }
          {
            ScopedPhase t(timers, kUpdates);
            fused->ScaleAddBox(p, beta, z, safeLo, safeHi, true);
          }
          if (residualTest) {
            ScopedPhase t(timers, kReductions);
            rnorm = r.NormL2();
          }
          {
            ScopedPhase t(timers, kExchange);
            p.ExData_Finish();
          }
          pExchanged = true;
        }
      }
      if (!split) {
        ScopedPhase t(timers, kUpdates);
        fused->ScaleAdd(p, beta, z);
      }
    } else {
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
      if (earlyResidual) {
        {
          ScopedPhase t(timers, kReductions);
          rnorm = r.NormL2();
        }
        if (rnorm <= rbound) {
          ++iter;
          report();
          break;
        }
      }
      {
        ScopedPhase t(timers, kPrecond);
        pc.Apply(z, r);
        if (nullSpace) removeMean(z);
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
    if (residualTest && !earlyResidual && !pExchanged) {
      ScopedPhase t(timers, kReductions);
      rnorm = r.NormL2();
    }
    ++iter;
    report();
  }

  CGResult result;
  result.iterations = iter;
  result.rho = rho;
  result.rho0 = rho0;
  result.eps = eps;
  result.rnorm = rnorm;
  result.rnorm0 = rnorm0;
  result.rhsMean = rhsMean;
  result.converged = rho <= eps || (residualTest && rnorm <= rbound);
  return result;
}

template <class LocalMatrix, class Matrix, class Vector>
CGResult ConjGradSolve(Matrix& A, Vector& U, Vector& F, const CGControl<Vector>& control) {
  BlockJacobiILU0<Matrix, Vector, LocalMatrix> pc(control.fastPath, control.checkFinite);
  pc.Setup(A, U);
  return ConjGradSolve(A, U, F, pc, control);
}

}  // namespace Dorvak

#endif  // DV_SOLVER_H
