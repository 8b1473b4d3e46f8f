// DV_MultigridLevels: the multigrid family's level data (MultigridHierarchy::LevelData)
// and the helpers every file of the family shares: the walk over a box's lines, the
// numbering of the stencil offsets, the framed layout, the message tags. Part of the
// implementation of DV_Multigrid.h (included by the family's .cpp files only).
//
// A level's arrays are framed: the owned box widened by one point on every side, row-major
// with the last dimension fastest (st: the strides, last dimension 1; dimensions beyond
// the level's count have stride 0 and a single index 0). Owned numbering (ost) is the same
// without the frame. A frame point outside the grid holds 0.
#ifndef DV_MULTIGRIDLEVELS_H
#define DV_MULTIGRIDLEVELS_H

#include <mpi.h>

#include <memory>
#include <vector>

#include "DV_Multigrid.h"

namespace Dorvak {

namespace MultigridDetail {

// Tags of the line pipeline (the frame exchange uses 0 .. 3^D - 1).
constexpr int kTagLineFactor = 100;
constexpr int kTagLineForward = 101;
constexpr int kTagLineBackward = 102;
constexpr int kTagWeightForward = 103;
constexpr int kTagWeightBackward = 104;
// A periodic line split across processes: its factors' back pass, and the rank-one
// correction's factor passed along the line.
constexpr int kTagLineFactorBack = 105;
constexpr int kTagLinePeriodic = 106;

// Lines of one colour eliminated side by side (ForwardLines, BackwardLines).
constexpr int kLineGroup = 4;

// Calls f(pos) for the first point of every line of the box lo..hi (last dimension
// along the line), in row-major order; nothing for an empty box. parity0 >= 0: only the
// positions whose first index has that parity.
template <class F>
void ForBoxLines(int D, const int* lo, const int* hi, F&& f, int parity0 = -1) {
  int pos[3], first[3];
  for (int d = 0; d < D; ++d) {
    first[d] = lo[d];
    if (d == 0 && parity0 >= 0 && (lo[0] & 1) != parity0) ++first[0];
    if (hi[d] < first[d]) return;
    pos[d] = first[d];
  }
  const int step0 = parity0 >= 0 ? 2 : 1;
  while (true) {
    f(static_cast<const int*>(pos));
    int d = D - 2;
    for (; d >= 0 && pos[d] + (d == 0 ? step0 : 1) > hi[d]; --d) pos[d] = first[d];
    if (d < 0) return;
    pos[d] += d == 0 ? step0 : 1;
  }
}

// Row-major index of offset o in {-1, 0, 1}^D.
inline int OffsetIndex(int D, const int* o) {
  int k = 0;
  for (int d = 0; d < D; ++d) k = 3 * k + (o[d] + 1);
  return k;
}
inline void OffsetOfIndex(int D, int k, int* o) {
  for (int d = D - 1; d >= 0; --d) {
    o[d] = k % 3 - 1;
    k /= 3;
  }
}


// Sets up the framed layout of L from its global size and owned box (s, f set) and, with
// vectors, makes x, b and r (zero); withB false: b is left empty (lent from elsewhere
// while it is used). Local.
void Layout(int D, MultigridHierarchy::LevelData& L, bool withB = true, bool vectors = true);

}  // namespace MultigridDetail

struct MultigridHierarchy::LevelData {
  int n[3] = {1, 1, 1};      // global points per dimension (0-based indices)
  int s[3] = {0, 0, 0};      // owned box (inclusive); the whole grid when replicated
  int f[3] = {0, 0, 0};
  int st[3] = {0, 0, 0};     // strides of the framed buffer (last dimension 1)
  int ost[3] = {0, 0, 0};    // strides of the owned numbering
  int total = 0;             // framed buffer size
  int owned = 0;             // owned points
  bool replicated = false;
  bool gatherIn = false;     // replicated, the finer level distributed: gather after restricting
  int mask = 0;              // dimensions coarsened to reach the next level
  // Per dimension and grid coordinate: the block of a distributed level; for a gathered
  // level, the block each process computes before the gather.
  std::vector<int> lo[3], hi[3];
  // The kept stencil terms (row-major offset indices), their framed-buffer offsets, the
  // position of the centre among them.
  std::vector<int> terms;
  std::vector<long> offs;
  // The layout of the level's framed stencil during the build: slots coefficients per
  // point, offset k (row-major over {-1, 0, 1}^D) at slotOf[k] (-1: not held, zero on the
  // whole level), slotK[s] the offset of slot s (ascending; -1: a slot that is not part
  // of this level's operator, as a plane hierarchy's level 0 reads the outer level's
  // records and leaves out their terms across planes).
  int slots = 0;
  int slotOf[27];
  int slotK[27];
  void SetSlots(int K, const std::vector<int>& held) {
    slots = 0;
    for (int k = 0; k < K; ++k) slotOf[k] = -1;
    for (int k : held) {
      slotOf[k] = slots;
      slotK[slots++] = k;
    }
  }
  int centre = -1;
  int nt = 0;
  // The coefficients: term t of the point with coefficient index c at coef[c * cs + t],
  // c the framed index when coefFramed (the frame's records are never read), else the
  // owned one. When the kept terms fill consecutive slots of the level's framed stencil
  // (every held term non-zero somewhere: the model operators), the build owns that
  // stencil and its frame adds at most an eighth to the owned points, the level keeps the
  // stencil itself as a, coef points into it and cs = slots; otherwise a holds the kept
  // terms alone for the owned points, cs = nt (the framed stencil is then freed once the
  // coarse level is built). 1/a_ii per owned point (point smoothing).
  const double* coef = nullptr;
  long cs = 0;
  bool coefFramed = false;
  MultigridArray a, invd;
  int colours = 2;
  bool cornerFree = true;    // no term couples two points of one parity-sum colour
  // Line relaxation along the last dimension: the terms inside the line (offset only in
  // the last dimension: west, east) and the Thomas factors per owned point: inv = 1 / den,
  // and cp = u * inv stored only for periodic lines (elsewhere formed again from u and
  // inv where it is read, the same product); the processes before and after along the line.
  bool lines = false;
  MultigridSmoother smoother = MultigridSmoother::Point;  // what Smooth runs on the level
  int west = -1, east = -1;
  MultigridArray cp, inv;
  // A periodic x: per owned point z = T'^-1 u, and at a line's first owned index q0
  // per[2 q0] = beta / gamma and per[2 q0 + 1] = 1 / (1 + z_0 + beta / gamma z_(n-1))
  // (FactorPeriodicLines; on a line split across processes only the process holding
  // index 0 has per, the others 0).
  MultigridArray perZ, per;
  int rankBefore = -1, rankAfter = -1;
  // The lines of each colour (first point's framed and owned index, row-major), per plane
  // parity (index parity + 1: 0 all planes, 1 even, 2 odd z); listed at the first sweep.
  std::vector<long> lineIdx[3][8], lineQ[3][8];
  bool lineListed[3][8] = {};
  MultigridArray x, b, r;
  // A plane hierarchy's level that holds no x, r (and b, below its level 0) of its own:
  // it takes those of the first z level's plane hierarchy's level of the same rank while
  // it cycles (MultigridHierarchy::Borrows, BorrowPlaneVectors).
  bool borrowed = false;
  // Operator interpolation to the next level (interpDim >= 0: the one coarsened dimension):
  // per framed point the weights to its lower and its upper coarse parent along it
  // (pw[2 i], pw[2 i + 1]; used at the points between two parents), the frame's from the
  // neighbours, 0 outside the grid. interpDim -1: the fixed weights.
  int interpDim = -1;
  MultigridArray pw;
  // Plane relaxation: the hierarchy of this level's xy-planes (its operator without the
  // couplings across planes, coarsened in y only), its level 0 laid out as this one.
  std::unique_ptr<MultigridHierarchy> planes;
  struct Neighbour {
    int rank;
    int tagSend, tagRecv;
    int sendLo[3], sendHi[3], recvLo[3], recvHi[3];
    int count;
  };
  std::vector<Neighbour> nbs;
  // The frame exchange's buffers (a replicated level: the gather's; written in full
  // before they are read, so never zero-filled); the coarsest solve's vector and the line
  // pipelines' carries. Sized at the first use and kept, so that a cycle allocates nothing.
  MultigridArray sbuf, rbuf;
  std::vector<double> work, carry;
  std::vector<MPI_Request> reqs;

  long Framed(const int* pos) const {
    long idx = 0;
    for (int d = 0; d < 3; ++d) idx += static_cast<long>(pos[d] - s[d] + 1) * st[d];
    return idx;
  }
  long Owned(const int* pos) const {
    long idx = 0;
    for (int d = 0; d < 3; ++d) idx += static_cast<long>(pos[d] - s[d]) * ost[d];
    return idx;
  }
  // Inside, or beyond the edge of a periodic dimension (bit d of cyclic), whose frame
  // holds the other end's values.
  bool InsideOrWraps(const int* pos, int D, int cyclic) const {
    for (int d = 0; d < D; ++d)
      if (!((cyclic >> d) & 1) && (pos[d] < 0 || pos[d] >= n[d])) return false;
    return true;
  }
  bool Inside(const int* pos, int D) const {
    for (int d = 0; d < D; ++d)
      if (pos[d] < 0 || pos[d] >= n[d]) return false;
    return true;
  }
};

}  // namespace Dorvak

#endif  // DV_MULTIGRIDLEVELS_H
