// DV_Multigrid: a geometric multigrid preconditioner for the library's square sparse
// matrices of box-stencil shape (every row couples only to the 3^D positions around its
// own), 2-D and 3-D, with the same arithmetic at every process count and process grid.
//
// Hierarchy (MultigridHierarchy, built once by Setup, only read by a cycle). Level 0 is
// the fine grid: the owned boxes of the vectors, the operator read from the matrix's rows.
// Level l+1 coarsens a set of dimensions of level l: fine index i of a coarsened dimension
// of size n has the coarse parents
//   i odd:  (i-1)/2 with weight 1;   i even: i/2 - 1 and i/2 with weight 1/2 each,
// parents outside 0 .. n/2 - 1 dropped (the grid's Dirichlet edge; a periodic dimension
// wraps them, see below), so coarse I sits on
// fine 2I + 1 and the coarse size is n/2. Prolongation P is the tensor product of these
// weights, restriction is P^T, the coarse operator is the Galerkin product P^T A P (a box
// stencil again), each summed point by point in one fixed order. Which dimensions a level
// coarsens is decided from the operator, as the structured solvers do: s_d = the largest
// |a_-d| + |a_+d| over the grid (a global maximum, exact in any order); every dimension
// that may be coarsened, has at least two points and s_d >= coarsenThreshold * max s_d is
// (threshold 1: semi-coarsening in the strongest direction; 0: all of them).
//
// Smoother (MultigridOptions::smoother). Line: the last dimension (x, contiguous) is
// solved exactly: zebra line Gauss-Seidel, lines coloured by the parity of their other
// indices (2^(D-1) colours when corner couplings join lines of one parity sum), each line
// by the Thomas elimination along the whole global line, pipelined along the process
// grid's last dimension so that its factors and results are those of one serial
// elimination (a colour's lines four at a time, their recurrences interleaved point by
// point, each line keeping its own operations). Only the other dimensions are then
// coarsened, down to a single line. The model operators couple far more strongly along x
// than across (a factor 12 to 10^4 in 2-D), and coarsening across lines widens that gap,
// so this combination keeps the iteration count flat where point smoothing with
// semi-coarsening does not. Point: point Gauss-Seidel in colour order (two colours by the
// parity of the index sum when no term couples two points of one such colour, else 2^D
// colours by the parity of each index) and every dimension may be coarsened. Either way
// coarsening stops at coarsestPoints points or fewer, or when no dimension may be
// coarsened.
//
// Plane (the default; in 2-D, where the grid is one plane, exactly Line). In 3-D the
// model's couplings across x-lines change from place to place which of y and z is the
// stronger (y: x y, z: z (x + y), both scaled by the mesh), so no choice of coarsening
// direction suits the whole grid after x-line smoothing, and the iteration count grows
// with the size. With Plane the levels coarsen z only and the smoother solves whole
// xy-planes, zebra by the parity of z: per colour, the residual on that colour's planes,
// one V-cycle of the level's plane hierarchy on it, the result added. A level's plane
// hierarchy is a MultigridHierarchy of its own on the same blocks (on a replicated level:
// every process alone, on the whole level), built from the level's operator without its
// couplings across planes, so that each plane is an independent 2-D problem, all cycled
// at once: x-lines, coarsening in y only, its cycle restricted to the planes of one parity.
// It reads nothing across planes, so its frame exchanges leave out the neighbours across
// z (none remain on a grid split in z only), and its level 0 takes its right-hand side in
// the outer level's r, which is free while the smoother runs.
// With halfPlaneCycles (the default) the plane cycles smooth their levels below the
// first only before the coarse correction in a pre-smoothing and only after it in a
// post-smoothing (level 0 both times): each is the other's adjoint, so the post-smoother
// stays the pre-smoother's adjoint and the 3-D cycle stays symmetric (without it the plane
// cycle is symmetric itself). It has the same bits at every process grid, so the 3-D
// cycle keeps that too. The coarsest z level (one plane,
// or coarsestPoints points) is not factorised: its solve is its two plane sweeps.
//
// Distribution. A coarse point is owned by the process that owns its fine point 2I + 1,
// so every level's blocks form the same process grid, each block is a box, and a block's
// transfers read only its neighbours' one-point frame. When a level would leave some
// process without points, it and every coarser level are replicated: every process holds
// the whole level (gathered in global order after the restriction) and runs the rest of
// the cycle on it identically. (The levels keep their own framed arrays rather than
// ParVector_2D / ParVector_3D: the library's block partition of a coarse size would not
// put a coarse point on the process of its fine point, and the transfers would stop
// being neighbour-local.) The coarsest level is always replicated and solved
// exactly by a banded Cholesky factorisation of its lower triangle, in global order.
//
// Periodic dimensions (Build's cyclic; Multigrid::Setup: the vectors' cyclic dimensions,
// the period the union of the owned boxes). Every level's one-point frame wraps (the
// neighbour plan modulo the process grid, a replicated level's frame copied from its other
// end), so the residual, the smoothers and the transfers read the other end there; the
// parents of fine 0 are 0 and coarse n/2 - 1, the Galerkin product drops nothing across
// the edge, and the coarsest solve adds each coupling at its wrapped column (the band
// widened to the farthest). A period must be even (the colours alternate around it); it
// halves while even, and a level whose period became odd (above 1) is the coarsest (its
// band then grows with the odd factor: one beyond 2^25 doubles is refused). A
// coarsened periodic dimension, and a level of periodic lines, keep the fixed weights. A
// periodic x-line is solved exactly, by the Sherman-Morrison form of the Thomas
// elimination (DV_MultigridSmoothers.cpp: the corners as a rank-one term); a line split
// across processes is pipelined as the others are (the corner terms and z's end value
// carried with the factors' passes, x's last value back with the back substitution, the
// correction's factor forward in a third pass), with the operations of one serial
// elimination: the same bits at every process grid. A grid periodic in every dimension
// whose rows all sum to zero is singular (the constants): with
// MultigridOptions::nullSpaceConstant the coarsest solve works on the consistent part
// (DV_MultigridCoarsest.cpp) and the preconditioner declares the null space to CG
// (Preconditioner::NullSpaceConstant, DV_Solver.h), else it is refused, the message
// naming the option. Refused too: an odd period.
//
// Per level: x, b (right-hand side) and r (residual) with a one-point frame (zero outside
// the grid, the other end's values across a periodic edge), the stencil's coefficients that are non-zero somewhere on the level (a
// global decision, so the sums skip the same zero terms at every process count; read in
// place in the framed stencil the set-up made for the level where its frame is thin,
// else copied for the owned points), the line factors or 1/a_ii, the neighbour plan of
// the frame exchange.
//
// The V-cycle (Apply): on each level from x = 0, `sweeps` smoothing sweeps in colour
// order, the residual, the restriction, the coarse cycle, the prolongation, and the same
// sweeps with the colours in reverse order. Each colour step reads the other colours'
// values after a frame exchange. So the cycle is a symmetric operator for a symmetric A
// (to rounding), and every value it computes is a function of the global residual alone:
// the same bits at every process count and grid. With Operator in 2-D two things differ
// (the order of hypre's SMG, and a cycle between a V and a W): a level with operator
// weights smooths its coarse lines (odd y) first before the coarse correction, so that
// the pre-smoothing ends on the fine lines and leaves them no residual, and its fine
// lines first after it, which solves them for the interpolated coarse values before the
// coarse lines move (still each other's adjoint); and with repeatCoarseCycles (the
// default) levels 2, 5, 8, ... run their part of the cycle twice per visit, the second
// from the first's x (x += M (b - A x), M that level's cycle: symmetric again), so level
// l is visited 2^floor(l / 3) times. A checkerboard's blocks, an inclusion or a
// correlated patch that lies between two coarse lines of some level is a mode the
// two-point line interpolation cannot represent (its coarse values vary along x where
// the patch is constant), and one V-cycle of that level solves its problem poorly:
// cycling any one level from 1 to 3 twice took the 8-cell checkerboards from 18-19 to
// 12-14 iterations, level 4 or below no longer. The repeats make an iteration 1.1-1.3x
// slower (the model problem at 2000 x 4000, which takes 5 iterations with or without
// them) for 20-40% fewer iterations on the media (docs/PERFORMANCE.md).
//
// Collectivity: Setup is collective over the vectors' topology (exchanges, gathers,
// global maxima, the line factors' pipeline, the plane hierarchies' set-up). Apply is
// collective (frame exchanges on distributed levels, the line pipelines along the last
// dimension of the process grid, one gather per cycle at the level that becomes
// replicated).
//
// The family (this header is the only one a user includes; the others are the
// implementation's, installed alongside so that the set of headers stays complete):
//   DV_Multigrid.h/.cpp            options, the hierarchy's interface, the preconditioner,
//                                  Build and the V-cycle
//   DV_MultigridLevels.h/.cpp      a level's data and framed layout, the hierarchy's set-up
//                                  level by level (kept terms, distribution, replication)
//   DV_MultigridGalerkin.cpp       the coarse operators P^T A P
//   DV_MultigridTransfer.h/.cpp    the parents and weights, residual, restriction and
//                                  prolongation
//   DV_MultigridSmoothers.cpp      Smooth and the point, line and plane smoothers behind it
//   DV_MultigridCoarsest.cpp       the coarsest level's banded Cholesky factor and solve
//   DV_MultigridExchange.cpp       the level frame exchange, the gathers, the line
//                                  pipelines' messages and the set-up's reductions, all
//                                  through the library's error helper and bounded waits
#ifndef DV_MULTIGRID_H
#define DV_MULTIGRID_H

#include <mpi.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "DV_Common.h"
#include "DV_CommonMatrix.h"
#include "DV_PhaseTimers.h"
#include "DV_Solver.h"
#include "DV_WaitBound.h"

namespace Dorvak {

// Storage of the hierarchy's arrays. A level's arrays are large (the fine level's
// coefficients alone are 5 to 27 doubles per grid point), written once at set-up and
// then only read: they live in LargeAllocate's blocks (DV_Common.h: huge pages for large
// ones; the small ones a large hierarchy's Build makes come from the hierarchy's arena).
// A size alone (resize(n), a count constructor) leaves the new elements unwritten: the
// arrays that are written in full before they are read skip a zero fill that would only
// touch their pages twice; the others are filled explicitly (assign(n, 0.0)).
namespace Internal {

template <class T>
struct LargePageAllocator {
  using value_type = T;
  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(LargeAllocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { LargeFree(p, n * sizeof(T)); }
  // Default-initialisation: a double is left as it is.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const LargePageAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const LargePageAllocator<U>&) const { return false; }
};

}  // namespace Internal

// The hierarchy's array type.
using MultigridArray = std::vector<double, Internal::LargePageAllocator<double>>;

// The smoother of every level (see the header paragraphs). Point: point Gauss-Seidel,
// every dimension may be coarsened. Line: x-line Gauss-Seidel, the other dimensions
// coarsened by strength. Plane: in 3-D xy-plane relaxation with z coarsening; in 2-D,
// where the grid is one plane, x-line relaxation exactly as Line.
enum class MultigridSmoother { Point, Line, Plane };

// The prolongation's weights on a level coarsened in one dimension c (DV_MultigridTransfer.h;
// 1 on a coarse point's own fine point either way). Fixed: 1/2 from each of the two
// coarse points beside a fine point between them. Operator: from the operator, point by
// point: a fine line's (plane's) weights are its own equations solved for a coarse value
// 1 on the line (plane) below, 0 above, and the reverse (the semi-coarsening structured
// solvers' interpolation by line and plane solves). On the 2-D levels and the plane
// hierarchies' levels (x-lines, c = y) exactly, through the line's Thomas factors; on the
// 3-D plane levels (c = z) by 8 iterations with the level's plane cycle; the two
// responses, a negative one taken as 0, divided by their sum (weights in [0, 1] summing
// to 1, 1/2 exactly where the two are equal; a point on the grid's edge in c keeps its
// positive response to its one parent inside: the interpolation towards the boundary's
// 0). Where no line or plane is solved (Point, or Line in 3-D, coarsened in one
// dimension) the row collapsed
// along the other dimensions (its coefficients summed by their offset along c: A(-1),
// A(0), A(+1)) gives -A(-1)/A(0) and -A(+1)/A(0). A level coarsened in several dimensions
// at once keeps Fixed. Restriction is P^T and the coarse operator P^T A P with either, so
// the cycle stays symmetric and has the same bits at every process count and grid.
enum class MultigridInterpolation { Fixed, Operator };

// The few controls of the hierarchy and the cycle.
struct MultigridOptions {
  int sweeps = 1;                // symmetric Gauss-Seidel sweeps before and after
  double coarsenThreshold = 1.0; // see the header paragraph (1: semi-coarsening)
  int coarsestPoints = 64;       // stop coarsening at this many points or fewer
  MultigridSmoother smoother = MultigridSmoother::Plane;
  MultigridInterpolation interpolation = MultigridInterpolation::Fixed;
  // With Operator in 2-D: levels 2, 5, 8, ... (every third from the third) run their
  // cycle twice per visit, the second from the first's result, so the levels below them
  // are visited 2, 4, 8, ... times (see the header paragraph on the cycle). false: the
  // V-cycle. Fixed and 3-D hierarchies ignore it.
  bool repeatCoarseCycles = true;
  // With Plane in 3-D: on the plane hierarchies' levels below their first, the plane
  // cycles of the pre-smoothing smooth only before the coarse correction and those of
  // the post-smoothing only after it (each the other's adjoint, so the 3-D cycle stays
  // symmetric); false: before and after, in both (the plane cycle until this option).
  bool halfPlaneCycles = true;
  // The 2-D five- and nine-point levels' line eliminations through kernels with their
  // terms fixed at compile time (false: through the general ones; the same bits).
  bool fixedShapeKernels = true;
  // The set-up through its specialised kernels: the Galerkin product of a level coarsened
  // in one dimension line by line (the three fine lines under a coarse one, either
  // interpolation), the plane weights' iterations in fewer passes, the line weights' and
  // the levels' checks with their term counts fixed at compile time, the matrix rows read
  // line by line (false: through the general ones; the same bits).
  bool setupKernels = true;
  // The operator's null space is the constants (a grid periodic in every dimension whose
  // rows sum to zero): the coarsest solve then works on the consistent part (its
  // right-hand side less its mean, the last point held at 0, the result less its mean),
  // so the cycle is a symmetric preconditioner of the singular system. The preconditioner
  // declares it (Multigrid::NullSpaceConstant), so ConjGradSolve with it solves for the
  // consistent part too (as with CGControl::nullSpaceConstant: F's mean left out, z and U
  // kept of zero mean). Only for such an operator (on a regular one the coarsest solve
  // would no longer be exact). false: such an operator is refused at set-up.
  bool nullSpaceConstant = false;
};

// What a level looks like (for tests and reports).
struct MultigridLevelInfo {
  int size[3];        // global points per dimension
  int coarsenMask;    // bit d: dimension d is coarsened to reach the next level
  bool replicated;    // every process holds the whole level
  int stencilTerms;   // coefficients kept per point
  bool planeSmoothed; // smoothed by plane relaxation (a plane hierarchy of its own); on
                      // the coarsest level: solved by its plane sweeps, not factorised
};

// The bytes one process's hierarchy holds (its arrays' capacities), by what they hold.
// vectors: every level's x, b and r; coefficients: the levels' stencils (kept framed or
// copied for the owned points); factors: the line factors, 1/a_ii, the periodic lines'
// terms and the coarsest Cholesky factor; weights: the operator interpolation's; buffers:
// the frame exchanges', the line pipelines' and the lists of lines; planes: the plane
// hierarchies' arrays (all kinds). Small bookkeeping (neighbour plans, blocks) is left out.
struct MultigridBytes {
  std::size_t vectors = 0, coefficients = 0, factors = 0, weights = 0, buffers = 0,
              planes = 0;
  std::size_t Total() const {
    return vectors + coefficients + factors + weights + buffers + planes;
  }
  MultigridBytes& operator+=(const MultigridBytes& o) {
    vectors += o.vectors;
    coefficients += o.coefficients;
    factors += o.factors;
    weights += o.weights;
    buffers += o.buffers;
    planes += o.planes;
    return *this;
  }
};

// The hierarchy and the cycle over raw owned arrays (row-major, last dimension fastest).
// Not copyable.
class MultigridHierarchy {
 public:
  MultigridHierarchy();
  MultigridHierarchy(const MultigridHierarchy&) = delete;
  MultigridHierarchy& operator=(const MultigridHierarchy&) = delete;
  ~MultigridHierarchy();

  // Builds every level. comm: the process grid's communicator (non-periodic), dims and
  // coords this process's place in it, dimCount 2 or 3; gstart/gfinish the global box,
  // start/finish this process's owned box (inclusive, non-empty); held: bit k set for
  // every neighbour offset k (row-major over {-1, 0, 1}^D) the stencil holds, the centre
  // among them, the same on every process (an offset not held is zero on the whole grid);
  // stencil: those coefficients of every owned point's row, ascending k, stored for the
  // owned box widened by one point on every side (extents finish - start + 3, row-major,
  // the frame's entries 0): FramedStencilSize() points of HeldCount(held) doubles, point
  // pos at FramedStencilIndex(pos). Taken over (moved from). topo: the grid comm belongs
  // to, named in the messages of a failed MPI call (DV_ParException) and of a wait that
  // passes the bound (DV_WaitBound.h); null: plain DV_Exception and unbounded waits.
  // cyclic: bit d set for a periodic dimension d (gstart .. gfinish then the period, the
  // stencil's couplings across the edge those to the other end; see the header
  // paragraph on periodic dimensions). Collective over comm. Throws DV_Exception (on every process) when a diagonal is not
  // positive, the operator is not symmetric (a coupling and its transpose differ by more
  // than 1e-10 of the larger), a line's or the coarsest matrix is not positive definite.
  void Build(MPI_Comm comm, int dimCount, const int* dims, const int* coords,
             const int* gstart, const int* gfinish, const int* start, const int* finish,
             int held, MultigridArray&& stencil, const MultigridOptions& options,
             const CustomTopology* topo = nullptr, int cyclic = 0);
  // The layout of Build's stencil argument: framed points, the point at pos, the
  // coefficients per point.
  static long FramedStencilSize(int dimCount, const int* start, const int* finish);
  static long FramedStencilIndex(int dimCount, const int* start, const int* finish,
                                 const int* pos);
  static int HeldCount(int held);
  // x = one V-cycle applied to b (owned points, row-major). Collective over comm.
  void Apply(double* x, const double* b);
  // The same on strided arrays: x and b point at the first owned point, xStride[d] and
  // bStride[d] are the steps of dimension d < dimCount - 1 (the last dimension's is 1), so
  // a framed vector is read and written in place. Collective over comm.
  void Apply(double* x, const long* xStride, const double* b, const long* bStride);

  // Charges Apply's smoothing, transfers and coarsest solves to timers from now on (null:
  // no clock is read). Local.
  void SetTimers(MultigridPhaseTimers* timers) { m_Timers = timers; }

  int LevelCount() const { return static_cast<int>(m_Levels.size()); }
  MultigridLevelInfo Level(int l) const;
  // What level l holds on this process (its plane hierarchy in planes; the coarsest
  // factor with the last level), and the whole hierarchy; the bytes the hierarchy's
  // arena reserves for its small blocks (those are counted in the kinds too). Local.
  MultigridBytes LevelBytes(int l) const;
  MultigridBytes PlaneBytes(int l) const;  // level l's plane hierarchy by kind (none: 0)
  MultigridBytes Bytes() const;
  std::size_t ArenaBytes() const;
  // Appends level l's set-up results to out (for tests comparing two set-ups): the kept
  // coefficients of every owned point (row-major), its line factors, its operator
  // weights, then those of every level of its plane hierarchy; on the last level the
  // coarsest factor. Local.
  void LevelArrays(int l, std::vector<double>& out) const;

  struct LevelData;  // defined in DV_MultigridLevels.h

 private:
  void Cycle(int l);
  // Refuses (DV_Exception) periodic dimensions the cycle cannot take (Build's cyclic).
  void CheckCyclic(int dimCount, const int* gstart, const int* gfinish) const;
  // The smoothing step of level l (DV_MultigridSmoothers.cpp): the level's smoother,
  // forward (pre-smoothing) or with the colours in reverse order (post-smoothing).
  void Smooth(int l, bool forward);
  void SmoothPoints(int l, bool forward);
  void SmoothLines(int l, bool forward);
  bool CoarseLinesFirst(int l) const;
  void SmoothPlanes(int l, bool forward);
  // Build's levels from level 0's framed stencil: slots0 coefficients per framed point,
  // offset k at slotOf0[k] (-1: not part of the operator), read at records; stencil:
  // their storage, taken over (empty when the records are lent by an outer level, which
  // keeps them for the build's duration).
  void BuildLevels(MPI_Comm comm, int dimCount, const int* dims, const int* coords,
                   const int* gstart, const int* gfinish, const int* start, const int* finish,
                   const int* slotOf0, int slots0, MultigridArray&& stencil,
                   const double* records, const MultigridOptions& options);
  void BuildPlanes(int l, const double* framed);
  // Whether level P (layout set; last: the coarsest) of a plane hierarchy with a lender
  // takes its x, b and r from the lender's level k (DV_MultigridSmoothers.cpp);
  // BorrowPlaneVectors swaps them into z level l's plane hierarchy and back, around its
  // cycles.
  bool Borrows(const LevelData& P, int k, bool last) const;
  void BorrowPlaneVectors(int l);
  // BorrowPlaneVectors(l) for the object's lifetime: swapped in at construction, back at
  // destruction.
  class ScopedPlaneBorrow {
   public:
    ScopedPlaneBorrow(MultigridHierarchy& h, int l) : m_H(h), m_L(l) {
      m_H.BorrowPlaneVectors(m_L);
    }
    ~ScopedPlaneBorrow() { m_H.BorrowPlaneVectors(m_L); }
    ScopedPlaneBorrow(const ScopedPlaneBorrow&) = delete;
    ScopedPlaneBorrow& operator=(const ScopedPlaneBorrow&) = delete;

   private:
    MultigridHierarchy& m_H;
    int m_L;
  };
  void FactorLines(int l);
  // A periodic x: the factors of the lines' systems with their corners moved to a
  // rank-one term, and that term's solve (Sherman-Morrison), pipelined along the process
  // grid's last dimension as FactorLines; PeriodicCorrection turns G whole lines'
  // eliminations into the periodic lines' solutions (split lines: SmoothLines' pipeline).
  void FactorPeriodicLines(int l);
  void PeriodicCorrection(int l, const long* idx, const long* q, int G, int len);
  int RankAt(const int* coords) const;
  // Messages (DV_MultigridExchange.cpp). Check: a failed MPI call throws (DV_ParException
  // naming the grid when there is one). Exchange: level l's one-point frame of field
  // (comps values per point) from its neighbours; neighbour-collective. Gather: a
  // gathered level's field from every process's block, in global order; collective.
  // CarryIn / CarryOut: one step of a line pipeline (nothing for rank < 0). AllMax: the
  // element-wise maximum over comm; collective. AllGather: n ints from every process.
  void Check(int rc, const char* what) const;
  void Exchange(int l, double* field, int comps);
  void WrapFrame(LevelData& L, double* field, int comps) const;
  void CarryIn(std::vector<double>& carry, int rank, int tag);
  void CarryOut(std::vector<double>& carry, int rank, int tag);
  void AllMax(const double* in, double* out, int n, const char* step);
  void AllMax(const int* in, int* out, int n, const char* step);
  void AllGather(const int* in, int n, int* out, const char* step);
  // xZero: level l's x is zero, so its residual is b (restricted straight from b).
  void Restrict(int l, bool xZero = false);
  void Prolongate(int l);
  // Operator interpolation of level l, coarsened in dimension c: the weights of every
  // point from the level's framed stencil (or by LineWeights: the line pipeline, or
  // PlaneWeights: plane cycles), their frame from the neighbours. Collective over comm
  // (the line pipelines along the grid's last dimension, the plane cycles' exchanges).
  void OperatorWeights(int l, int c, const double* framed);
  void LineWeights(int l, int c);
  void PlaneWeights(int l, int cycles);
  void PlaneWeightsFast(int l, int cycles, const int* side, const std::vector<int>& inPlane);
  void CoarsestSolve();
  void BuildCoarse(int l, int mask, const double* fineStencil, MultigridArray& coarseStencil);
  void Gather(int l, MultigridArray& field, int comps);
  void FactorCoarsest(const double* stencil);
  template <class F>
  void ForCoarsestEntries(const double* stencil, F&& f) const;

  MPI_Comm m_Comm = MPI_COMM_NULL;  // a duplicate of the grid's communicator
  const CustomTopology* m_Topo = nullptr;  // the grid, for messages; null: none
  int m_D = 0;
  int m_Dims[3] = {1, 1, 1};
  int m_Coords[3] = {0, 0, 0};
  std::vector<int> m_RankCoords;  // coordinates of every rank, D per rank
  MultigridOptions m_Options;
  // The blocks below 2 MiB of every array Build makes (the coarse z levels', the plane
  // hierarchies' levels, the line factors): carved out of a few huge-page chunks instead
  // of thousands of 4 KiB pages, when the fine stencil fills 4 MiB or more (Build).
  // Declared before the arrays, so it outlives them; emptied when Build starts again.
  Internal::LargeArena m_Arena;
  std::vector<std::unique_ptr<LevelData>> m_Levels;
  MultigridArray m_Chol;  // the coarsest level's Cholesky factor (lower, row-major)
  int m_CholN = 0;
  int m_CholBw = 0;
  MultigridPhaseTimers* m_Timers = nullptr;
  // Bit d: dimension d may be coarsened (a plane hierarchy coarsens y only).
  int m_Coarsenable = 7;
  // Bit d: dimension d is periodic (its frame wraps to the other end of the grid).
  int m_Cyclic = 0;
  // A plane hierarchy's cycle: >= 0 touches only the planes of that z parity.
  int m_Parity = -1;
  // A plane hierarchy: its level 0's framed stencil holds only offsets in the plane (z
  // offset 0, row-major offsets 9 .. 17), arrives with its frame already exchanged, and
  // its right-hand side is the outer level's r (lent by SmoothPlanes for each cycle).
  bool m_PlaneOnly = false;
  // A plane hierarchy's cycle on its levels below the first: 0 smooths before and after
  // each coarse correction, 1 only before, 2 only after.
  int m_Half = 0;
  // The pre-smoothing of a repeated cycle's second pass: x is not zero, so its first
  // colour step reads the other colours' values after an exchange too.
  bool m_SmoothOnX = false;
  // The plane hierarchy of a z level below the first: the first z level's, whose levels'
  // x, b and r it takes where the layouts agree (Borrows); null: none.
  MultigridHierarchy* m_Lender = nullptr;
};

// The description Multigrid::View writes (defined in DV_Preconditioners.cpp). Local.
void ViewMultigrid(std::ostream& os, const MultigridHierarchy& h, const MultigridOptions& o,
                   int dimCount);

// The preconditioner: Setup builds the hierarchy from A (rows of box-stencil shape),
// Apply runs one V-cycle. Matrix: a CmMatrixSquare; Vector: ParVector_2D / ParVector_3D
// (a cyclic dimension periodic for the cycle).
template <class Matrix, class Vector>
class Multigrid final : public Preconditioner<Matrix, Vector> {
 public:
  explicit Multigrid(const MultigridOptions& options = MultigridOptions())
      : m_Options(options) {}
  // Reads A's rows (local), then builds the hierarchy. Collective over layout's topology.
  // A cyclic dimension of layout is periodic for the cycle (its couplings across the edge
  // read from the matrix's columns in the wrap layers). Refuses (DV_Exception on every
  // process, the message naming the cause) a row coupling beyond its 3^D neighbouring
  // positions, and what Build refuses (a non-positive diagonal, an operator that is not
  // symmetric, a periodic dimension it cannot take).
  void Setup(const Matrix& A, const Vector& layout) override;
  // z = one V-cycle on r's owned points; z's ghosts untouched. Collective.
  void Apply(Vector& z, const Vector& r) override;
  bool SameAtEveryProcessCount() const override { return true; }
  const char* Name() const override { return "mg"; }
  // The options, the levels (sizes, coarsened dimensions, kept terms), the coarsest
  // solve. Local (the hierarchy's description is global): the same text everywhere.
  void View(std::ostream& os) const override {
    ViewMultigrid(os, m_H, m_Options, kDims);
  }
  int LevelCount() const override { return m_H.LevelCount(); }
  // MultigridOptions::nullSpaceConstant: CG solves for the consistent part. Local.
  bool NullSpaceConstant() const override { return m_Options.nullSpaceConstant; }
  const MultigridHierarchy& Hierarchy() const { return m_H; }
  // Charges Setup and the cycle's phases to timers from now on (null: off, no clock is
  // read; the default). The results do not depend on it. Local.
  void SetTimers(MultigridPhaseTimers* timers) override {
    m_Timers = timers;
    m_H.SetTimers(timers);
  }

 private:
  static constexpr int kDims =
      static_cast<int>(std::extent_v<decltype(std::declval<Vector>().m_ElemCoeffs)>);
  MultigridOptions m_Options;
  MultigridHierarchy m_H;
  MultigridPhaseTimers* m_Timers = nullptr;
};

// ------------------------------------------------------------------------------------
// Out-of-line definitions
// ------------------------------------------------------------------------------------

namespace Internal {

// Calls f(owned index n, buffer index) for every owned point of v in row-major order.
template <int D, class Vector, class F>
void ForOwnedRowMajor(const Vector& v, F&& f) {
  int pos[D];
  for (int d = 0; d < D; ++d) {
    if (v.m_FinishLocal[d] < v.m_StartLocal[d]) return;
    pos[d] = v.m_StartLocal[d];
  }
  for (int n = 0;; ++n) {
    int idx = pos[D - 1] + v.m_ElemCoeffs[D - 1];
    for (int k = 0; k < D - 1; ++k) idx += v.m_ElemCoeffs[k] * pos[k];
    f(n, idx);
    int d = D - 1;
    for (; d >= 0 && pos[d] == v.m_FinishLocal[d]; --d) pos[d] = v.m_StartLocal[d];
    if (d < 0) return;
    ++pos[d];
  }
}

}  // namespace Internal

namespace Internal {
// An upper estimate of the bytes one process's multigrid set-up takes (the hierarchy
// with every smoother's factors, the set-up's slot offsets and the fine stencil), from
// its owned points and its matrix slots. Measured on the model problems as the smallest
// address-space limit under which the program's --pc mg runs, less that of --pc jacobi:
// 2-D about 210 bytes per owned point at 4e6 points on one process and 260 at 1.3e6 per
// process on three (the replicated coarse levels and the 2 MiB blocks' rounding weigh
// more on small blocks); 3-D about 890 at 1e6 points and 930 at 2.2e5. The estimate:
// 240 (2-D) or 1024 (3-D) per point, 64 MiB, and one byte per slot.
inline unsigned long long MultigridSetupBytes(int dimCount, long points, long slots) {
  const unsigned long long perPoint = dimCount == 2 ? 240 : 1024;
  return perPoint * static_cast<unsigned long long>(points) + (64ULL << 20) +
         static_cast<unsigned long long>(slots);
}

// A shortage in the hierarchy's build beyond the probed estimate: the other processes
// are in the build's exchanges and cannot be told, so alone on its grid the process
// raises the collective DV_OutOfMemory, else it writes the line and ends the job
// (MPI_Abort), as an expired wait bound does.
void MultigridBuildOutOfMemory(const CustomTopology& topo, unsigned long long estimate);
}  // namespace Internal

template <class Matrix, class Vector>
void Multigrid<Matrix, Vector>::Setup(const Matrix& A, const Vector& layout) {
  ScopedPhase timed(m_Timers, kMgSetup);
  constexpr int D = kDims;
  const auto& array = layout.ConstParArrayForParVector();
  const auto& topo = array.Topology();
  int cyclic = 0;
  for (int d = 0; d < D; ++d)
    if (array.Cyclic(d)) cyclic |= 1 << d;
  int dims[3], coords[3], gs[3], gf[3], s[3], f[3];
  int count = 1;
  for (int d = 0; d < D; ++d) {
    dims[d] = topo.DimSize(d);
    coords[d] = topo.DimRank(d);
    gs[d] = layout.StartGlobal(d);
    gf[d] = layout.FinishGlobal(d);
    s[d] = layout.m_StartLocal[d];
    f[d] = layout.m_FinishLocal[d];
    count *= f[d] - s[d] + 1;
  }
  if (A.Y.Count() != count) throw DV_Exception("Multigrid: matrix rows do not match the layout");
  // Before the first message: whether this process can have the memory the set-up and
  // the hierarchy will take (an upper estimate, Internal::MultigridSetupBytes), agreed
  // over the grid, so that a shortage raises DV_OutOfMemory on every process instead of
  // leaving the others in an exchange with this one.
  const unsigned long long estimate =
      Internal::MultigridSetupBytes(D, count, A.Holder().Allocated());
  Internal::CollectiveStep(topo, "Multigrid set-up", [&] {
    Internal::ProbeAllocation("the multigrid hierarchy and its set-up (estimated)", estimate);
  });
  if (cyclic != 0) {
    // The global range of a cyclic dimension includes its wrap layers: the period is the
    // union of the owned boxes (the least start and the greatest finish over the grid).
    int mine[6], all[6];
    for (int d = 0; d < 3; ++d) {
      mine[d] = d < D ? -s[d] : 0;
      mine[3 + d] = d < D ? f[d] : 0;
    }
    std::copy(mine, mine + 6, all);
    if (topo.IAmUsed()) {
      const MPI_Comm comm = topo.MPI_MyComm();
      Internal::CheckMPI(
          Internal::CollectiveCall(
              topo, "Multigrid set-up: the period", "(MPI_Allreduce)",
              [&] { return MPI_Allreduce(mine, all, 6, MPI_INT, MPI_MAX, comm); },
              [&](MPI_Request* q) {
                return MPI_Iallreduce(mine, all, 6, MPI_INT, MPI_MAX, comm, q);
              }),
          topo, "MPI_Allreduce MPI_MAX");
    }
    for (int d = 0; d < D; ++d)
      if ((cyclic >> d) & 1) {
        gs[d] = -all[d];
        gf[d] = all[3 + d];
      }
  }
  try {

    // The rows as box stencils: offsets in row-major order over {-1, 0, 1}^D, only those
    // some row on some process has (and the centre). First each entry's offset (-1: beyond
    // the box) and the offsets present, then the coefficients into their slots.
    int K = 1;
    for (int d = 0; d < D; ++d) K *= 3;
    const auto& holder = A.Holder();
    // Written for every entry with a column, the only ones read (a large block, unfilled).
    std::vector<signed char, Internal::LargePageAllocator<signed char>> entryK(
        static_cast<size_t>(holder.RowStart(count)));
    int mine = 1 << ((K - 1) / 2);  // bit k: offset k present; bit 27: a row beyond the box
    // A column's offset from its row without dividing: the column numbering is linear in
    // the position, so pos + o has the index X.Index(pos) + delta[k]; a column c with
    // c - X.Index(pos) == delta[k] is pos + o when pos + o lies in X's box (the numbering
    // is one-to-one there). A column that matches no offset lies beyond the box.
    int delta[27], offset[27][3];
    for (int k = 0; k < K; ++k) {
      for (int d = D - 1, q = k; d >= 0; --d, q /= 3) offset[k][d] = q % 3 - 1;
      delta[k] = offset[k][D - 1];
      for (int d = 0; d < D - 1; ++d) delta[k] += offset[k][d] * A.X.m_ElemCoeffs[d];
    }
    const auto inX = [&](const int* pos, int k) {
      for (int d = 0; d < D; ++d) {
        const int q = pos[d] + offset[k][d];
        if (q < A.X.m_Start[d] || q > A.X.m_Finish[d]) return false;
      }
      return true;
    };
    // The rows' positions: PosOfIndex at the start of every line of the rows' box, then
    // one step along it (the rows are numbered row-major: consecutive rows of a line
    // differ by one in the last index); else PosOfIndex for every row.
    bool rowMajor = m_Options.setupKernels;
    for (int d = 0; d < D - 1; ++d)
      if (A.Y.m_Size[D - 1] == 0 || A.Y.m_ElemCoeffs[d] % A.Y.m_Size[D - 1] != 0)
        rowMajor = false;
    const auto nextPos = [&](int row, int* pos) {
      if (rowMajor && row > 0 && pos[D - 1] < A.Y.m_Finish[D - 1])
        ++pos[D - 1];
      else
        A.Y.PosOfIndex(row, pos);
    };
    int pos[D];
    for (int row = 0; row < count; ++row) {
      nextPos(row, pos);
      const int base = A.X.Index(pos);
      int guess = 0;  // the rows list their columns mostly in ascending offset
      for (int p = holder.RowStart(row); p < holder.RowStart(row + 1); ++p) {
        const int c = holder.Col(p);
        if (c < 0) continue;
        int k = -1;
        for (int i = 0; i < K; ++i) {
          const int t = guess + i < K ? guess + i : guess + i - K;
          if (c - base == delta[t] && inX(pos, t)) {
            k = t;
            break;
          }
        }
        if (k >= 0) guess = k + 1 < K ? k + 1 : 0;
        entryK[p] = static_cast<signed char>(k);
        mine |= k >= 0 ? 1 << k : 1 << 27;
      }
    }
    int held = mine;
    if (topo.IAmUsed()) {
      const MPI_Comm comm = topo.MPI_MyComm();
      Internal::CheckMPI(
          Internal::CollectiveCall(
              topo, "Multigrid set-up: the offsets", "(MPI_Allreduce)",
              [&] { return MPI_Allreduce(&mine, &held, 1, MPI_INT, MPI_BOR, comm); },
              [&](MPI_Request* q) {
                return MPI_Iallreduce(&mine, &held, 1, MPI_INT, MPI_BOR, comm, q);
              }),
          topo, "MPI_Allreduce MPI_BOR");
    }
    if ((held >> 27) & 1)
      throw DV_Exception("Multigrid: a matrix row couples beyond its neighbouring positions");
    int slotOf[27];
    for (int k = 0, n = 0; k < K; ++k) slotOf[k] = (held >> k) & 1 ? n++ : -1;
    const int S = MultigridHierarchy::HeldCount(held);
    MultigridArray stencil(
        static_cast<size_t>(MultigridHierarchy::FramedStencilSize(D, s, f)) * S, 0.0);
    for (int row = 0; row < count; ++row) {
      nextPos(row, pos);
      double* out = &stencil[MultigridHierarchy::FramedStencilIndex(D, s, f, pos) * S];
      for (int p = holder.RowStart(row); p < holder.RowStart(row + 1); ++p)
        if (holder.Col(p) >= 0) out[slotOf[entryK[p]]] += holder.Value(p);
    }
    // The entries' offsets are done with: their block goes before the hierarchy's arrays.
    decltype(entryK)().swap(entryK);
    m_H.Build(topo.MPI_MyComm(), D, dims, coords, gs, gf, s, f, held, std::move(stencil),
              m_Options, &topo, cyclic);
  } catch (const std::bad_alloc&) {
    Internal::MultigridBuildOutOfMemory(topo, estimate);
  }
}

template <class Matrix, class Vector>
void Multigrid<Matrix, Vector>::Apply(Vector& z, const Vector& r) {
  if (m_H.LevelCount() == 0) throw DV_Exception("Multigrid: Apply before Setup");

  // The owned boxes of r and z read and written in place: their first owned point and
  // the steps of the dimensions before the last.
  long rStride[3] = {0, 0, 0}, zStride[3] = {0, 0, 0};
  for (int k = 0; k < kDims - 1; ++k) {
    rStride[k] = r.m_ElemCoeffs[k];
    zStride[k] = z.m_ElemCoeffs[k];
  }
  m_H.Apply(&z.m_Data[z.ElemIndex(z.m_StartLocal)], zStride,
            &r.m_Data[r.ElemIndex(r.m_StartLocal)], rStride);
}

}  // namespace Dorvak

#endif  // DV_MULTIGRID_H
