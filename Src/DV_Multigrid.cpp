#include "DV_Multigrid.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <type_traits>

namespace Dorvak {

namespace {

// Tags of the line pipeline (the frame exchange uses 0 .. 3^D - 1).
constexpr int kTagLineFactor = 100;
constexpr int kTagLineForward = 101;
constexpr int kTagLineBackward = 102;

// Lines of one colour eliminated side by side (ForwardLines, BackwardLines).
constexpr int kLineGroup = 4;

void CheckMPI(int rc, const char* what) {
  if (rc != MPI_SUCCESS) throw DV_Exception(what);
}

// One step of a line pipeline: the carries of every line from the process before (or
// after), and to the next one; nothing where there is no such process (rank < 0).
void CarryIn(std::vector<double>& carry, int rank, int tag, MPI_Comm comm) {
  if (rank >= 0)
    CheckMPI(MPI_Recv(carry.data(), static_cast<int>(carry.size()), MPI_DOUBLE, rank, tag, comm,
                      MPI_STATUS_IGNORE),
             "Multigrid: MPI_Recv failed");
}
void CarryOut(std::vector<double>& carry, int rank, int tag, MPI_Comm comm) {
  if (rank >= 0)
    CheckMPI(MPI_Send(carry.data(), static_cast<int>(carry.size()), MPI_DOUBLE, rank, tag, comm),
             "Multigrid: MPI_Send failed");
}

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
int OffsetIndex(int D, const int* o) {
  int k = 0;
  for (int d = 0; d < D; ++d) k = 3 * k + (o[d] + 1);
  return k;
}
void OffsetOfIndex(int D, int k, int* o) {
  for (int d = D - 1; d >= 0; --d) {
    o[d] = k % 3 - 1;
    k /= 3;
  }
}

// The coarse parents of fine index i of a dimension coarsened from n to n/2 points:
// count, indices (low first) and weights. Parents outside the coarse grid are dropped.
int Parents(int i, int n, bool coarsened, int* J, double* w) {
  if (!coarsened) {
    J[0] = i;
    w[0] = 1.0;
    return 1;
  }
  const int nc = n / 2;
  if (i % 2 != 0) {
    J[0] = (i - 1) / 2;
    w[0] = 1.0;
    return 1;
  }
  int c = 0;
  for (int j = i / 2 - 1; j <= i / 2; ++j)
    if (j >= 0 && j < nc) {
      J[c] = j;
      w[c] = 0.5;
      ++c;
    }
  return c;
}

// The fine points under a coarse point I (F(I) + delta, delta in {-1, 0, 1} in the
// dimensions of mask, 0 in the others) in row-major order of delta: delta, the weight
// (1/2 per dimension where delta != 0, multiplied in from 1) and the offset in a framed
// buffer of strides st. Returns their count (at most 27).
int FinePointsUnder(int D, int mask, const int* st, int (*delta)[3], double* w, long* off) {
  int lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  for (int d = 0; d < D; ++d)
    if ((mask >> d) & 1) {
      lo[d] = -1;
      hi[d] = 1;
    }
  int n = 0, dd[3];
  for (dd[0] = lo[0]; dd[0] <= hi[0]; ++dd[0])
    for (dd[1] = lo[1]; dd[1] <= hi[1]; ++dd[1])
      for (dd[2] = lo[2]; dd[2] <= hi[2]; ++dd[2]) {
        w[n] = 1.0;
        off[n] = 0;
        for (int d = 0; d < 3; ++d) delta[n][d] = dd[d];
        for (int d = 0; d < D; ++d) {
          if (dd[d] != 0) w[n] *= 0.5;
          off[n] += static_cast<long>(dd[d]) * st[d];
        }
        ++n;
      }
  return n;
}

// The forward elimination along G line segments of len points each, from framed indices
// idx[g], owned indices q[g] and coefficient indices cq[g] (the coefficients of the
// segment's point j at coef + (cq[g] + j) * cs, its factor inv at inv[q[g] + j]):
// t = b - the terms across lines (in term order) - west *
// the previous result, times 1 / den, the previous result of line g starting at carry[g]
// and its last one left there. NA > 0: exactly NA terms across (the compiler unrolls
// them); 0: na of them. The lines of one colour never read each other, and each line
// does its own sequence of operations, so G changes no bit; it only lets the processor
// run G independent recurrences side by side (one line's chain of dependent multiplies
// and subtractions alone leaves most of its arithmetic units idle).
template <int NA, int G>
void ForwardLines(double* x, const double* __restrict b, const double* __restrict coef,
                  const double* __restrict inv, long cs, const int* across,
                  const long* acrossOff, int na, int west, const long* idx, const long* q,
                  const long* cq, int len, double* carry) {
  const int n = NA > 0 ? NA : na;
  double y[G];
  for (int g = 0; g < G; ++g) y[g] = carry[g];
  for (int j = 0; j < len; ++j)
    for (int g = 0; g < G; ++g) {
      const long i = idx[g] + j, p = q[g] + j;
      const double* a = coef + (cq[g] + j) * cs;
      double t = b[i];
      for (int m = 0; m < n; ++m) t -= a[across[m]] * x[i + acrossOff[m]];
      if (west >= 0) t -= a[west] * y[g];
      y[g] = t * inv[p];
      x[i] = y[g];
    }
  for (int g = 0; g < G; ++g) carry[g] = y[g];
}

// ForwardLines for the two shapes of a 2-D hierarchy with line relaxation (and of the
// xy-planes' hierarchy of a 3-D one, whose terms all lie in a plane), their terms and
// offsets known here instead of read from lists: the five-point fine level (NA = 2:
// terms S, W, C, E, N; across S and N) and its nine-point Galerkin levels (NA = 6: terms
// in row-major offset order; across the three below and the three above). st: the
// framed buffer's row stride (y's). The same operations in the same order as ForwardLines with
// the lists these shapes give (PlaneShapeMatches).
template <int NA>
struct PlaneShape {
  static constexpr int nt = NA == 2 ? 5 : 9;
  static constexpr int west = NA == 2 ? 1 : 3;
  static constexpr int across[6] = {0, NA == 2 ? 4 : 1, 2, 6, 7, 8};
  static constexpr int dy[6] = {-1, NA == 2 ? 1 : -1, -1, 1, 1, 1};
  static constexpr int dx[6] = {NA == 2 ? 0 : -1, 0, 1, -1, 0, 1};
};

template <int NA>
bool PlaneShapeMatches(int nt, int west, const int* across, const long* acrossOff,
                       int na, long st) {
  using S = PlaneShape<NA>;
  if (nt != S::nt || west != S::west || na != NA) return false;
  for (int m = 0; m < NA; ++m)
    if (across[m] != S::across[m] || acrossOff[m] != S::dy[m] * st + S::dx[m]) return false;
  return true;
}

// A line of a plane is short for the hardware prefetcher (its streams start cold at every
// group), so while it sweeps a group the kernel prefetches, at the same place along the
// line, the next group's coefficients, right-hand side, 1/den and x with the lines on
// either side (next: that group's idx, q, cq; null for the last group and for lines
// longer than kNextGroupLineMax), and this group's cp for the back substitution that
// follows. Prefetches change no value.
constexpr int kNextGroupLineMax = 256;  // points: longer lines take no next-group prefetch
template <int NA, int G>
void ForwardLinesPlane(double* x, const double* __restrict b, const double* __restrict coef,
                       const double* __restrict inv, const double* __restrict cp, long cs,
                       long st, const long* idx, const long* q, const long* cq,
                       const long* const* next, int len, double* carry) {
  using S = PlaneShape<NA>;
  constexpr int kLine = 8;  // doubles per cache line
  double y[G];
  for (int g = 0; g < G; ++g) y[g] = carry[g];
  for (int j = 0; j < len; ++j) {
    if (next != nullptr) {
      for (int g = 0; g < G; ++g) {
        const long i = next[0][g] + j;
        Internal::PrefetchAt<3>(coef, (next[2][g] + j) * cs);
        if (j % kLine == 0) {
          Internal::PrefetchAt<3>(b, i);
          Internal::PrefetchAt<3>(x, i);
          Internal::PrefetchAt<3>(x, i - st);
          Internal::PrefetchAt<3>(x, i + st);
          Internal::PrefetchAt<3>(inv, next[1][g] + j);
          Internal::PrefetchAt<3>(cp, q[g] + j);
        }
      }
    }
    for (int g = 0; g < G; ++g) {
      const long i = idx[g] + j, p = q[g] + j;
      const double* a = coef + (cq[g] + j) * cs;
      double t = b[i];
      for (int m = 0; m < NA; ++m) t -= a[S::across[m]] * x[i + S::dy[m] * st + S::dx[m]];
      t -= a[S::west] * y[g];
      y[g] = t * inv[p];
      x[i] = y[g];
    }
  }
  for (int g = 0; g < G; ++g) carry[g] = y[g];
}

// The back substitution along G line segments (as ForwardLines): x_j -= cp_j * x_(j+1)
// from the last point down, x beyond the segment's end starting at carry[g], the
// segment's first result left there.
template <int G>
void BackwardLines(double* __restrict x, const double* __restrict cp, const long* idx,
                   const long* q, int len, double* carry) {
  double xn[G];
  for (int g = 0; g < G; ++g) xn[g] = carry[g];
  for (int j = len - 1; j >= 0; --j)
    for (int g = 0; g < G; ++g) {
      xn[g] = x[idx[g] + j] - cp[q[g] + j] * xn[g];
      x[idx[g] + j] = xn[g];
    }
  for (int g = 0; g < G; ++g) carry[g] = xn[g];
}

// How far ahead (points) ResidualLine prefetches its coefficient records, past the
// line's end into the next line's, which follow in memory: the hardware prefetchers'
// streams end at 4 KiB page boundaries, every few dozen records.
constexpr int kResidualAhead = 64;

// The residual along one line segment from framed index idx and coefficient index c: r =
// b - sum over the terms (in term order) of a * x, a at coef + c * cs. NT > 0: exactly NT
// terms; 0: nt of them.
template <int NT>
void ResidualLine(double* __restrict r, const double* __restrict b, const double* __restrict x,
                  const double* __restrict coef, long cs, const long* offs, int nt, long idx,
                  long c, int len) {
  const int n = NT > 0 ? NT : nt;
  for (int j = 0; j < len; ++j, ++idx, ++c) {
    Internal::PrefetchAt<0>(coef, (c + kResidualAhead) * cs);
    const double* a = coef + c * cs;
    double t = b[idx];
    for (int k = 0; k < n; ++k) t -= a[k] * x[idx + offs[k]];
    r[idx] = t;
  }
}

// One line of the restriction: out[j] = the sum over m (in order, from 0) of
// w[m] * r[base + off[m]], base advancing by step. N > 0: exactly N terms (a 2-D line
// level has three: the fine lines 2I, 2I + 1, 2I + 2); 0: nw of them.
template <int N>
void RestrictLine(double* __restrict out, const double* __restrict r, const double* w,
                  const long* off, int nw, long base, long step, int len) {
  const int n = N > 0 ? N : nw;
  for (int j = 0; j < len; ++j, base += step) {
    double t = 0.0;
    for (int m = 0; m < n; ++m) t += w[m] * r[base + off[m]];
    out[j] = t;
  }
}

// One line of the prolongation when the line's dimension is not coarsened: x[j] += the
// sum over the parents o (in order, from 0) of ow[o] * xc[ooff[o] + j]. N > 0: exactly N
// parents (1 or 2 in a 2-D line level); 0: no of them.
template <int N>
void ProlongateLine(double* __restrict x, const double* __restrict xc, const double* ow,
                    const long* ooff, int no, int j0, int len) {
  const int n = N > 0 ? N : no;
  for (int j = j0; j < j0 + len; ++j, ++x) {
    double t = 0.0;
    for (int o = 0; o < n; ++o) t += ow[o] * xc[ooff[o] + j];
    *x += t;
  }
}

}  // namespace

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
  // the last dimension: west, east) and the Thomas factors per owned point
  // (cp = u / den, inv = 1 / den); the processes before and after along the line.
  bool lines = false;
  int west = -1, east = -1;
  MultigridArray cp, inv;
  int rankBefore = -1, rankAfter = -1;
  // The lines of each colour (first point's framed and owned index, row-major), per plane
  // parity (index parity + 1: 0 all planes, 1 even, 2 odd z); listed at the first sweep.
  std::vector<long> lineIdx[3][8], lineQ[3][8];
  bool lineListed[3][8] = {};
  MultigridArray x, b, r;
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
  bool Inside(const int* pos, int D) const {
    for (int d = 0; d < D; ++d)
      if (pos[d] < 0 || pos[d] >= n[d]) return false;
    return true;
  }
};

MultigridHierarchy::MultigridHierarchy() {}

long MultigridHierarchy::FramedStencilSize(int dimCount, const int* start, const int* finish) {
  long n = 1;
  for (int d = 0; d < dimCount; ++d) n *= finish[d] - start[d] + 3;
  return n;
}

int MultigridHierarchy::HeldCount(int held) {
  int n = 0;
  for (int k = 0; k < 27; ++k) n += (held >> k) & 1;
  return n;
}

long MultigridHierarchy::FramedStencilIndex(int dimCount, const int* start, const int* finish,
                                            const int* pos) {
  long idx = 0;
  for (int d = 0; d < dimCount; ++d)
    idx = idx * (finish[d] - start[d] + 3) + (pos[d] - start[d] + 1);
  return idx;
}

MultigridHierarchy::~MultigridHierarchy() {
  if (m_Comm != MPI_COMM_NULL) {
    int finalized = 0;
    MPI_Finalized(&finalized);
    if (!finalized) MPI_Comm_free(&m_Comm);
  }
}

MultigridLevelInfo MultigridHierarchy::Level(int l) const {
  const LevelData& L = *m_Levels.at(l);
  MultigridLevelInfo info;
  for (int d = 0; d < 3; ++d) info.size[d] = L.n[d];
  info.coarsenMask = L.mask;
  info.replicated = L.replicated;
  info.stencilTerms = L.nt;
  return info;
}

namespace {

// Sets up the framed layout of L from its global size and owned box (s, f set); withB
// false: b is left empty (lent from elsewhere while it is used).
void Layout(int D, MultigridHierarchy::LevelData& L, bool withB = true) {
  int m[3] = {1, 1, 1};
  for (int d = 0; d < D; ++d) m[d] = L.f[d] - L.s[d] + 3;
  for (int d = D; d < 3; ++d) {
    L.s[d] = L.f[d] = 0;
    L.n[d] = 1;
  }
  L.st[2] = 1;
  L.ost[2] = 1;
  // Dimensions beyond D have stride 0 so that positions there never move the index.
  int stride = 1, ostride = 1;
  for (int d = D - 1; d >= 0; --d) {
    L.st[d] = stride;
    L.ost[d] = ostride;
    stride *= m[d];
    ostride *= L.f[d] - L.s[d] + 1;
  }
  for (int d = D; d < 3; ++d) L.st[d] = L.ost[d] = 0;
  L.total = stride;
  L.owned = ostride;
  L.x.assign(L.total, 0.0);
  if (withB) L.b.assign(L.total, 0.0);
  L.r.assign(L.total, 0.0);
}

}  // namespace

void MultigridHierarchy::Build(MPI_Comm comm, int dimCount, const int* dims, const int* coords,
                               const int* gstart, const int* gfinish, const int* start,
                               const int* finish, int held, MultigridArray&& stencil,
                               const MultigridOptions& options) {
  if (dimCount < 2 || dimCount > 3) throw DV_Exception("Multigrid: 2 or 3 dimensions");
  if (options.sweeps < 1 || options.coarsestPoints < 1)
    throw DV_Exception("Multigrid: sweeps and coarsest points must be positive");
  int K = 1;
  for (int d = 0; d < dimCount; ++d) K *= 3;
  int slotOf[27], slots = 0;
  for (int k = 0; k < K; ++k) slotOf[k] = (held >> k) & 1 ? slots++ : -1;
  if (slotOf[(K - 1) / 2] < 0 || (held >> K) != 0)
    throw DV_Exception("Multigrid: the held offsets must include the centre, and no more");
  if (static_cast<long>(stencil.size()) != FramedStencilSize(dimCount, start, finish) * slots)
    throw DV_Exception("Multigrid: the stencil does not match the owned box");

  // Every array of the old levels goes before their arena is emptied; the new ones'
  // small blocks come from it when the fine stencil alone fills kArenaFrom bytes. A
  // smaller hierarchy's blocks would use a fraction of one chunk, whose first touch (and,
  // under a sanitizer, its shadow) costs more than their own pages: they stay with the
  // C library.
  m_Levels.clear();
  MultigridArray().swap(m_Chol);
  m_Arena.Release();
  constexpr std::size_t kArenaFrom = 2 * Internal::kLargeBlock;
  std::optional<Internal::LargeArenaScope> arena;
  if (stencil.size() * sizeof(double) >= kArenaFrom) arena.emplace(m_Arena);
  const double* records = stencil.data();
  BuildLevels(comm, dimCount, dims, coords, gstart, gfinish, start, finish, slotOf, slots,
              std::move(stencil), records, options);
}

void MultigridHierarchy::BuildLevels(MPI_Comm comm, int dimCount, const int* dims,
                                     const int* coords, const int* gstart, const int* gfinish,
                                     const int* start, const int* finish, const int* slotOf0,
                                     int slots0, MultigridArray&& stencil,
                                     const double* records, const MultigridOptions& options) {
  m_Levels.clear();
  m_Chol.clear();
  if (m_Comm != MPI_COMM_NULL) MPI_Comm_free(&m_Comm);
  CheckMPI(MPI_Comm_dup(comm, &m_Comm), "Multigrid: MPI_Comm_dup failed");
  const int D = m_D = dimCount;
  m_Options = options;
  const bool lineMode = options.lineRelaxation;
  const bool planeMode = lineMode && options.planeRelaxation && D == 3;
  const int allowed = planeMode ? 1 : m_Coarsenable;
  // The dimensions that may be coarsened, and whether a level of size n is the coarsest.
  auto coarsenable = [&](const int* n) {
    int mask = 0;
    for (int d = 0; d < D; ++d)
      if (n[d] >= 2 && !(lineMode && d == D - 1) && ((allowed >> d) & 1)) mask |= 1 << d;
    return mask;
  };
  auto isLast = [&](const int* n) {
    long points = 1;
    for (int d = 0; d < D; ++d) points *= n[d];
    return points <= options.coarsestPoints || coarsenable(n) == 0;
  };
  for (int d = 0; d < 3; ++d) {
    m_Dims[d] = d < D ? dims[d] : 1;
    m_Coords[d] = d < D ? coords[d] : 0;
  }
  int size = 1;
  MPI_Comm_size(m_Comm, &size);
  // Every rank's coordinates and owned box (0-based global indices).
  int mine[9];
  for (int d = 0; d < 3; ++d) {
    mine[d] = m_Coords[d];
    mine[3 + d] = d < D ? start[d] - gstart[d] : 0;
    mine[6 + d] = d < D ? finish[d] - gstart[d] : 0;
  }
  std::vector<int> all(9 * static_cast<size_t>(size));
  CheckMPI(MPI_Allgather(mine, 9, MPI_INT, all.data(), 9, MPI_INT, m_Comm),
           "Multigrid: MPI_Allgather failed");
  m_RankCoords.assign(3 * static_cast<size_t>(size), 0);
  for (int q = 0; q < size; ++q)
    for (int d = 0; d < 3; ++d) m_RankCoords[3 * q + d] = all[9 * q + d];

  int K = 1;
  for (int d = 0; d < D; ++d) K *= 3;

  // Level 0.
  std::unique_ptr<LevelData> L0(new LevelData);
  for (int d = 0; d < D; ++d) {
    L0->n[d] = gfinish[d] - gstart[d] + 1;
    L0->s[d] = start[d] - gstart[d];
    L0->f[d] = finish[d] - gstart[d];
    L0->lo[d].assign(m_Dims[d], 0);
    L0->hi[d].assign(m_Dims[d], -1);
  }
  for (int q = 0; q < size; ++q)
    for (int d = 0; d < D; ++d) {
      L0->lo[d][all[9 * q + d]] = all[9 * q + 3 + d];
      L0->hi[d][all[9 * q + d]] = all[9 * q + 6 + d];
    }
  Layout(D, *L0, !m_PlaneOnly);
  L0->slots = slots0;
  for (int k = 0; k < slots0; ++k) L0->slotK[k] = -1;
  for (int k = 0; k < K; ++k) {
    L0->slotOf[k] = slotOf0[k];
    if (slotOf0[k] >= 0) L0->slotK[slotOf0[k]] = k;
  }
  // The framed stencil of the current level (slots per framed point): its records (fr)
  // and, unless level 0 reads records lent by an outer level, their storage (framed).
  MultigridArray framed(std::move(stencil));
  const double* fr = records;
  m_Levels.push_back(std::move(L0));

  while (true) {
    const int l = LevelCount() - 1;
    LevelData& L = *m_Levels[l];

    // Kept terms: coefficients non-zero somewhere on the level (global), and the
    // strength of each dimension's couplings (global maximum, exact in any order).
    std::vector<int> nz(K, 0);
    double strength[3] = {0.0, 0.0, 0.0};
    double badDiag = 0.0;
    const int centreK = (K - 1) / 2;
    int kMinus[3] = {0, 0, 0}, kPlus[3] = {0, 0, 0};  // the terms at -1 and +1 along d
    for (int d = 0; d < D; ++d) {
      int o[3] = {0, 0, 0};
      o[d] = -1;
      kMinus[d] = OffsetIndex(D, o);
      o[d] = 1;
      kPlus[d] = OffsetIndex(D, o);
    }
    // The held offsets (a plane hierarchy's terms across planes are zero: strength 0).
    const int S = L.slots;
    const int* slotK = L.slotK;
    const int centreS = L.slotOf[centreK];  // held on every level
    int sMinus[3], sPlus[3];
    for (int d = 0; d < D; ++d) {
      sMinus[d] = L.slotOf[kMinus[d]];
      sPlus[d] = L.slotOf[kPlus[d]];
    }
    const int len = L.f[D - 1] - L.s[D - 1] + 1;
    ForBoxLines(D, L.s, L.f, [&](const int* pos) {
      int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
      const double* line = fr + L.Framed(p) * S;
      for (int j = 0; j < len; ++j) {
        const double* c = line + static_cast<long>(j) * S;
        for (int k = 0; k < S; ++k)
          if (slotK[k] >= 0 && c[k] != 0.0) nz[slotK[k]] = 1;
        if (!(c[centreS] > 0.0) || !std::isfinite(c[centreS])) badDiag = 1.0;
        for (int d = 0; d < D; ++d)
          strength[d] = std::max(strength[d], std::fabs(sMinus[d] >= 0 ? c[sMinus[d]] : 0.0) +
                                                  std::fabs(sPlus[d] >= 0 ? c[sPlus[d]] : 0.0));
      }
    });
    // One reduction: the strengths, the diagonal check and the kept terms (0 or 1, exact
    // as doubles).
    double redIn[4 + 27], redOut[4 + 27];
    redIn[0] = strength[0];
    redIn[1] = strength[1];
    redIn[2] = strength[2];
    redIn[3] = badDiag;
    for (int k = 0; k < K; ++k) redIn[4 + k] = nz[k];
    CheckMPI(MPI_Allreduce(redIn, redOut, 4 + K, MPI_DOUBLE, MPI_MAX, m_Comm),
             "Multigrid: MPI_Allreduce failed");
    std::vector<int> nzAll(K);
    for (int k = 0; k < K; ++k) nzAll[k] = redOut[4 + k] > 0.0 ? 1 : 0;
    if (redOut[3] > 0.0)
      throw DV_Exception("Multigrid: a diagonal entry is not positive");
    nzAll[centreK] = 1;

    // The kept terms, their offsets in the framed buffer, the coefficients.
    L.terms.clear();
    L.offs.clear();
    L.cornerFree = true;
    for (int k = 0; k < K; ++k)
      if (nzAll[k]) {
        int o[3] = {0, 0, 0};
        OffsetOfIndex(D, k, o);
        int sum = 0;
        long off = 0;
        for (int d = 0; d < D; ++d) {
          sum += std::abs(o[d]);
          off += static_cast<long>(o[d]) * L.st[d];
        }
        // In line mode only the offsets across lines decide the colouring.
        const int across = lineMode ? sum - std::abs(o[D - 1]) : sum;
        if (across % 2 == 0 && across > 0) L.cornerFree = false;
        if (lineMode && across == 0 && o[D - 1] == -1) L.west = static_cast<int>(L.terms.size());
        if (lineMode && across == 0 && o[D - 1] == 1) L.east = static_cast<int>(L.terms.size());
        if (k == centreK) L.centre = static_cast<int>(L.terms.size());
        L.terms.push_back(k);
        L.offs.push_back(off);
      }
    L.nt = static_cast<int>(L.terms.size());
    L.lines = lineMode;
    L.colours = L.cornerFree ? 2 : (1 << (lineMode ? D - 1 : D));
    // The coefficients: the framed stencil's own records when the kept terms fill
    // consecutive slots of them, the stencil is this build's and the frame is thin
    // beside the owned points (a thin level's frame would cost more memory than the
    // copy), else a copy of the kept terms for the owned points (a plane hierarchy's
    // level 0 copies its in-plane terms out of the outer level's records: its line
    // eliminations, the cycle's largest item, then read 5 doubles per point instead of
    // the outer level's 7 or 15).
    int termSlot[27];
    bool consecutive = true;
    for (int t = 0; t < L.nt; ++t) {
      termSlot[t] = L.slotOf[L.terms[t]];
      if (termSlot[t] != termSlot[0] + t) consecutive = false;
    }
    const bool keep =
        consecutive && fr == framed.data() && L.total - L.owned <= L.owned / 8;
    L.coefFramed = keep;
    if (keep) {
      L.coef = fr + termSlot[0];
      L.cs = S;
    } else {
      L.a.resize(static_cast<size_t>(L.owned) * L.nt);
      L.coef = L.a.data();
      L.cs = L.nt;
    }
    L.invd.resize(lineMode ? 0 : L.owned);  // written in full below
    if (!keep || !lineMode) ForBoxLines(D, L.s, L.f, [&](const int* pos) {
      int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
      const double* line = fr + L.Framed(p) * S;
      const long q0 = L.Owned(p);
      for (int j = 0; j < len; ++j) {
        const double* c = line + static_cast<long>(j) * S;
        if (!keep)
          for (int t = 0; t < L.nt; ++t) L.a[(q0 + j) * L.nt + t] = c[termSlot[t]];
        if (!lineMode) L.invd[q0 + j] = 1.0 / c[centreS];
      }
    });
    // The records stay with the level (moving a vector keeps its buffer, so coef stays
    // valid).

    // The processes before and after along the lines.
    if (!L.replicated) {
      int nc[3] = {m_Coords[0], m_Coords[1], m_Coords[2]};
      nc[D - 1] = m_Coords[D - 1] - 1;
      L.rankBefore = nc[D - 1] >= 0 ? RankAt(nc) : -1;
      nc[D - 1] = m_Coords[D - 1] + 1;
      L.rankAfter = nc[D - 1] < m_Dims[D - 1] ? RankAt(nc) : -1;
    }
    if (lineMode && !planeMode) FactorLines(l);

    // The coarsest level? (With plane relaxation its solve is the smoothing alone.)
    if (L.replicated && isLast(L.n)) {
      if (planeMode)
        BuildPlanes(l, fr);
      else
        FactorCoarsest(fr);
      if (keep) L.a = std::move(framed);
      break;
    }

    // Which dimensions to coarsen; none (a gathering copy) when the level is already
    // the coarsest but still distributed.
    int mask = 0;
    const int can = coarsenable(L.n);
    if (!isLast(L.n)) {
      double smax = 0.0;
      for (int d = 0; d < D; ++d)
        if (can & (1 << d)) smax = std::max(smax, redOut[d]);
      for (int d = 0; d < D; ++d)
        if ((can & (1 << d)) && redOut[d] >= options.coarsenThreshold * smax) mask |= 1 << d;
    }
    L.mask = mask;

    std::unique_ptr<LevelData> C(new LevelData);
    for (int d = 0; d < D; ++d) C->n[d] = (mask >> d) & 1 ? L.n[d] / 2 : L.n[d];
    // The blocks each grid coordinate derives (coarse I from fine 2I + 1).
    bool allNonEmpty = true;
    for (int d = 0; d < D; ++d) {
      const bool c = (mask >> d) & 1;
      C->lo[d].resize(m_Dims[d]);
      C->hi[d].resize(m_Dims[d]);
      for (int k = 0; k < m_Dims[d]; ++k) {
        C->lo[d][k] = c ? L.lo[d][k] / 2 : L.lo[d][k];
        C->hi[d][k] = c ? (L.hi[d][k] + 1) / 2 - 1 : L.hi[d][k];
        if (C->hi[d][k] < C->lo[d][k]) allNonEmpty = false;
      }
    }
    C->replicated = L.replicated || !allNonEmpty || isLast(C->n);
    C->gatherIn = C->replicated && !L.replicated;
    for (int d = 0; d < D; ++d) {
      if (C->replicated) {
        C->s[d] = 0;
        C->f[d] = C->n[d] - 1;
      } else {
        C->s[d] = C->lo[d][m_Coords[d]];
        C->f[d] = C->hi[d][m_Coords[d]];
      }
    }
    Layout(D, *C);

    // The neighbour plan of a distributed level.
    if (!L.replicated) {
      L.nbs.clear();
      const int nn = K;
      for (int k = 0; k < nn; ++k) {
        int o[3] = {0, 0, 0};
        OffsetOfIndex(D, k, o);
        if (k == centreK) continue;
        // A plane hierarchy reads nothing across planes: its frame in z is never read, so
        // the neighbours across z are left out (on a grid split in z only, all of them).
        if (m_PlaneOnly && o[0] != 0) continue;
        int nc[3];
        bool exists = true;
        for (int d = 0; d < 3; ++d) {
          nc[d] = m_Coords[d] + o[d];
          if (nc[d] < 0 || nc[d] >= m_Dims[d]) exists = false;
        }
        if (!exists) continue;
        LevelData::Neighbour nb;
        nb.rank = RankAt(nc);
        int mo[3] = {-o[0], -o[1], -o[2]};
        nb.tagSend = k;
        nb.tagRecv = OffsetIndex(D, mo);
        nb.count = 1;
        for (int d = 0; d < 3; ++d) {
          nb.sendLo[d] = o[d] == 1 ? L.f[d] : L.s[d];
          nb.sendHi[d] = o[d] == -1 ? L.s[d] : L.f[d];
          nb.recvLo[d] = o[d] == -1 ? L.s[d] - 1 : (o[d] == 1 ? L.f[d] + 1 : L.s[d]);
          nb.recvHi[d] = o[d] == -1 ? L.s[d] - 1 : (o[d] == 1 ? L.f[d] + 1 : L.f[d]);
          nb.count *= nb.sendHi[d] - nb.sendLo[d] + 1;
        }
        L.nbs.push_back(nb);
      }
      // The fine stencil's frame, read by the Galerkin product (a plane hierarchy's level
      // 0 has it from the level it smooths).
      if (!(m_PlaneOnly && l == 0)) Exchange(l, framed.data(), S);
    }
    // The planes' hierarchy first, so that its arrays come and go before the coarse
    // stencil is allocated.
    if (planeMode) BuildPlanes(l, fr);

    // The coarse operator on the derived block (the whole grid when replicated and
    // computed here), gathered when the coarse level is gathered.
    MultigridArray cframed;
    m_Levels.push_back(std::move(C));
    BuildCoarse(l, mask, fr, cframed);
    if (m_Levels.back()->gatherIn) {
      Gather(l + 1, cframed, m_Levels.back()->slots);
      // The stencil's gather sized the buffers for all its coefficients: a cycle's
      // gathers take one value per point.
      MultigridArray().swap(m_Levels.back()->sbuf);
      MultigridArray().swap(m_Levels.back()->rbuf);
    }
    if (keep) L.a = std::move(framed);
    framed = std::move(cframed);
    fr = framed.data();
  }
}

int MultigridHierarchy::RankAt(const int* c) const {
  const int size = static_cast<int>(m_RankCoords.size() / 3);
  for (int q = 0; q < size; ++q)
    if (m_RankCoords[3 * q] == c[0] && m_RankCoords[3 * q + 1] == c[1] &&
        m_RankCoords[3 * q + 2] == c[2])
      return q;
  throw DV_Exception("Multigrid: no process at a grid position");
}

// The Thomas factors of every line: den_j = d_j - l_j * cp_(j-1), cp_j = u_j / den_j,
// along the whole global line in index order (the segments before this process's one
// first: their last cp arrives from the process before), so the factors are those of
// one serial elimination whatever the process grid.
void MultigridHierarchy::FactorLines(int l) {
  LevelData& L = *m_Levels[l];
  const int D = m_D;
  L.cp.resize(L.owned);  // written in full below
  L.inv.resize(L.owned);
  std::vector<long> first, firstFramed;
  ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    first.push_back(L.Owned(p));
    firstFramed.push_back(L.Framed(p));
  });
  std::vector<double> carry(first.size(), 0.0);
  CarryIn(carry, L.rankBefore, kTagLineFactor, m_Comm);
  const int len = L.f[D - 1] - L.s[D - 1] + 1;
  const int west = L.west, east = L.east, centre = L.centre;
  const double* a = L.coef;
  const long cs = L.cs;
  const std::vector<long>& firstCoef = L.coefFramed ? firstFramed : first;
  double* inv = L.inv.data();
  double* cp = L.cp.data();
  int bad = 0;
  // kLineGroup lines side by side (each its own recurrence, as in ForwardLines).
  auto factor = [&](auto group, size_t li) {
    constexpr int G = decltype(group)::value;
    double cprev[G];
    for (int g = 0; g < G; ++g) cprev[g] = carry[li + g];
    for (int j = 0; j < len; ++j)
      for (int g = 0; g < G; ++g) {
        const long q = first[li + g] + j;
        const double* aq = a + (firstCoef[li + g] + j) * cs;
        const double lw = west >= 0 ? aq[west] : 0.0;
        const double ue = east >= 0 ? aq[east] : 0.0;
        const double den = aq[centre] - lw * cprev[g];
        if (!(den > 0.0)) bad = 1;
        inv[q] = 1.0 / den;
        cp[q] = ue * inv[q];
        cprev[g] = cp[q];
      }
    for (int g = 0; g < G; ++g) carry[li + g] = cprev[g];
  };
  size_t li = 0;
  for (; li + kLineGroup <= first.size(); li += kLineGroup)
    factor(std::integral_constant<int, kLineGroup>(), li);
  for (; li < first.size(); ++li) factor(std::integral_constant<int, 1>(), li);
  CarryOut(carry, L.rankAfter, kTagLineFactor, m_Comm);
  int anyBad = 0;
  CheckMPI(MPI_Allreduce(&bad, &anyBad, 1, MPI_INT, MPI_MAX, m_Comm),
           "Multigrid: MPI_Allreduce failed");
  if (anyBad) throw DV_Exception("Multigrid: a line of the operator is not positive definite");
}

// The Galerkin product as a list of contributions, one per (fine point under I, fine
// term, coarse parent of the term's neighbour), in the order the sum runs: fine points
// by delta (row-major), terms ascending, parents low first in every dimension. Every
// coarse point adds the same list; one near the grid's edge skips the contributions
// whose fine point, neighbour or parent falls outside the grid (the parents the
// prolongation drops there), so each out[e] is the same sequence of additions as the
// point-by-point definition in the header.
void MultigridHierarchy::BuildCoarse(int l, int mask, const double* fine,
                                     MultigridArray& coarse) {
  const int D = m_D;
  const LevelData& L = *m_Levels[l];
  LevelData& C = *m_Levels[l + 1];
  const int Kf = L.slots;  // coefficients per framed fine point
  struct Contribution {
    long fineOff;     // framed fine index of the term's coefficient, relative to F(I)'s
    int delta[3];     // fine point - F(I)
    int g[3];         // the neighbour - F(I)
    int J[3];         // the parent - I
    int e;            // the coarse term (its offset; then its slot)
    double wf, W;     // the fine point's weight, the parent's weight
  };
  std::vector<Contribution> list;
  int under[27][3];
  double wUnder[27];
  long offUnder[27];
  const int nu = FinePointsUnder(D, mask, L.st, under, wUnder, offUnder);
  for (int u = 0; u < nu; ++u) {
    const int* delta = under[u];
    const double wf = wUnder[u];
    const long foff = offUnder[u];
    for (int t = 0; t < L.nt; ++t) {
      Contribution c;
      c.fineOff = foff * Kf + L.slotOf[L.terms[t]];
      c.wf = wf;
      int o[3] = {0, 0, 0};
      OffsetOfIndex(D, L.terms[t], o);
      int J[3][2];
      double W[3][2];
      int cnt[3] = {1, 1, 1};
      J[2][0] = 0;
      W[2][0] = 1.0;
      for (int d = 0; d < 3; ++d) {
        c.delta[d] = delta[d];
        c.g[d] = delta[d] + o[d];
      }
      // Parents relative to I: those of 1 + g (the parity of F(I) = 2I + 1), shifted,
      // without the edge's dropping (the checks below do it per point).
      for (int d = 0; d < D; ++d) {
        if (!((mask >> d) & 1)) {
          J[d][0] = c.g[d];
          W[d][0] = 1.0;
          continue;
        }
        const int i = 1 + c.g[d];  // fine index relative to 2I, parents relative to I
        if (i % 2 != 0) {
          J[d][0] = (i - 1) / 2;
          W[d][0] = 1.0;
        } else {
          J[d][0] = i / 2 - 1;
          J[d][1] = i / 2;
          W[d][0] = W[d][1] = 0.5;
          cnt[d] = 2;
        }
      }
      for (int p0 = 0; p0 < cnt[0]; ++p0)
        for (int p1 = 0; p1 < cnt[1]; ++p1)
          for (int p2 = 0; p2 < cnt[2]; ++p2) {
            c.J[0] = J[0][p0];
            c.J[1] = J[1][p1];
            c.J[2] = J[2][p2];
            c.W = W[0][p0] * W[1][p1] * W[2][p2];
            int e = c.J[0] + 1;
            e = 3 * e + (c.J[1] + 1);
            if (D > 2) e = 3 * e + (c.J[2] + 1);
            c.e = e;
            list.push_back(c);
          }
    }
  }

  // The coarse stencil holds the offsets the list adds to (and the centre): the others stay
  // zero on the whole level.
  {
    int K = 1;
    for (int d = 0; d < D; ++d) K *= 3;
    std::vector<int> hit(K, 0), held;
    hit[(K - 1) / 2] = 1;
    for (const Contribution& c : list) hit[c.e] = 1;
    for (int k = 0; k < K; ++k)
      if (hit[k]) held.push_back(k);
    C.SetSlots(K, held);
    for (Contribution& c : list) c.e = C.slotOf[c.e];
  }
  const int Kc = C.slots;
  coarse.assign(static_cast<size_t>(C.total) * Kc, 0.0);

  int lo[3], hi[3];
  for (int d = 0; d < 3; ++d) {
    lo[d] = d < D && !L.replicated ? C.lo[d][m_Coords[d]] : 0;
    hi[d] = d < D && !L.replicated ? C.hi[d][m_Coords[d]] : C.n[d] - 1;
  }
  // Coarse indices whose every contribution lies inside the grid, per dimension, from
  // the list's extents (a plane hierarchy's list never leaves its plane, so every z is
  // inside there): fine point and neighbour F(I) + m, m from lo to hi, parent I + J.
  int ilo[3] = {0, 0, 0}, ihi[3] = {0, 0, 0};
  for (int d = 0; d < D; ++d) {
    int mlo = 0, mhi = 0, jlo = 0, jhi = 0;
    for (const Contribution& c : list) {
      mlo = std::min({mlo, c.delta[d], c.g[d]});
      mhi = std::max({mhi, c.delta[d], c.g[d]});
      jlo = std::min(jlo, c.J[d]);
      jhi = std::max(jhi, c.J[d]);
    }
    // F(I) = 2I + 1 coarsened, else I.
    if ((mask >> d) & 1) {
      ilo[d] = std::max((-mlo) / 2, -jlo);  // 2I + 1 + mlo >= 0 (mlo <= 0)
      const int room = L.n[d] - 2 - mhi;  // 2I + 1 + mhi <= n - 1: I <= floor(room / 2)
      ihi[d] = std::min(room >= 0 ? room / 2 : -((1 - room) / 2), C.n[d] - 1 - jhi);
    } else {
      ilo[d] = std::max(-mlo, -jlo);
      ihi[d] = std::min(L.n[d] - 1 - mhi, C.n[d] - 1 - jhi);
    }
  }
  const bool lastCoarsened = (mask >> (D - 1)) & 1;
  // Per line: the contributions whose fine point, neighbour and parent lie inside the grid
  // in the dimensions across the line (all of them on an interior line), in list order;
  // the line's ends then check the last dimension alone.
  std::vector<Contribution> kept;
  kept.reserve(list.size());
  const int dl = D - 1;
  ForBoxLines(D, lo, hi, [&](const int* pos) {
    int I[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    bool outerInterior = true;
    for (int d = 0; d < dl; ++d)
      if (I[d] < ilo[d] || I[d] > ihi[d]) outerInterior = false;
    int F[3] = {0, 0, 0};
    for (int d = 0; d < dl; ++d) F[d] = (mask >> d) & 1 ? 2 * I[d] + 1 : I[d];
    const Contribution* cs = list.data();
    size_t nc = list.size();
    if (!outerInterior) {
      kept.clear();
      for (const Contribution& c : list) {
        bool inside = true;
        for (int d = 0; d < dl; ++d) {
          const int fp = F[d] + c.delta[d], g = F[d] + c.g[d], J = I[d] + c.J[d];
          if (fp < 0 || fp >= L.n[d] || g < 0 || g >= L.n[d] || J < 0 || J >= C.n[d])
            inside = false;
        }
        if (inside) kept.push_back(c);
      }
      cs = kept.data();
      nc = kept.size();
    }
    // The line's points whose every contribution lies inside in the last dimension.
    const int ja = std::max(lo[dl], ilo[dl]), jb = std::min(hi[dl], ihi[dl]);
    for (int j = lo[dl]; j <= hi[dl]; ++j) {
      if (j >= ja && j <= jb) continue;
      I[dl] = j;
      F[dl] = lastCoarsened ? 2 * j + 1 : j;
      double* out = &coarse[C.Framed(I) * Kc];
      const double* af = &fine[L.Framed(F) * Kf];
      for (size_t m = 0; m < nc; ++m) {
        const Contribution& c = cs[m];
        const int fp = F[dl] + c.delta[dl], g = F[dl] + c.g[dl], J = I[dl] + c.J[dl];
        if (fp < 0 || fp >= L.n[dl] || g < 0 || g >= L.n[dl] || J < 0 || J >= C.n[dl])
          continue;
        const double a = af[c.fineOff];
        if (a == 0.0) continue;
        out[c.e] += (c.wf * a) * c.W;
      }
    }
    if (ja > jb) return;
    // The interior run, one contribution at a time along it: each point still adds its
    // contributions in list order, but consecutive additions now go to different points
    // instead of waiting on each other.
    I[dl] = ja;
    F[dl] = lastCoarsened ? 2 * ja + 1 : ja;
    double* __restrict out = &coarse[C.Framed(I) * Kc];
    const double* __restrict af = &fine[L.Framed(F) * Kf];
    const long fstep = (lastCoarsened ? 2L : 1L) * Kf;
    const int n = jb - ja + 1;
    for (size_t m = 0; m < nc; ++m) {
      const long fo = cs[m].fineOff;
      const int e = cs[m].e;
      const double wf = cs[m].wf, W = cs[m].W;
      for (int t = 0; t < n; ++t) {
        const double a = af[t * fstep + fo];
        if (a != 0.0) out[static_cast<long>(t) * Kc + e] += (wf * a) * W;
      }
    }
  });
}

void MultigridHierarchy::Exchange(int l, double* field, int comps) {
  LevelData& L = *m_Levels[l];
  if (L.replicated || L.nbs.empty()) return;

  const int D = m_D;
  size_t need = 0;
  for (const auto& nb : L.nbs) need += static_cast<size_t>(nb.count) * comps;
  L.sbuf.resize(need);
  L.rbuf.resize(need);
  std::vector<MPI_Request>& req = L.reqs;
  req.resize(2 * L.nbs.size());
  // Receives first, then pack and send.
  size_t at = 0;
  for (size_t i = 0; i < L.nbs.size(); ++i) {
    const auto& nb = L.nbs[i];
    CheckMPI(MPI_Irecv(L.rbuf.data() + at, nb.count * comps, MPI_DOUBLE, nb.rank, nb.tagRecv,
                       m_Comm, &req[2 * i]),
             "Multigrid: MPI_Irecv failed");
    at += static_cast<size_t>(nb.count) * comps;
  }
  at = 0;
  for (size_t i = 0; i < L.nbs.size(); ++i) {
    const auto& nb = L.nbs[i];
    double* out = L.sbuf.data() + at;
    ForBoxLines(D, nb.sendLo, nb.sendHi, [&](const int* pos) {
      int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
      const long base = L.Framed(p) * comps;
      const long len = static_cast<long>(nb.sendHi[D - 1] - nb.sendLo[D - 1] + 1) * comps;
      std::copy(field + base, field + base + len, out);
      out += len;
    });
    CheckMPI(MPI_Isend(L.sbuf.data() + at, nb.count * comps, MPI_DOUBLE, nb.rank, nb.tagSend,
                       m_Comm, &req[2 * i + 1]),
             "Multigrid: MPI_Isend failed");
    at += static_cast<size_t>(nb.count) * comps;
  }
  CheckMPI(MPI_Waitall(static_cast<int>(req.size()), req.data(), MPI_STATUSES_IGNORE),
           "Multigrid: MPI_Waitall failed");
  at = 0;
  for (const auto& nb : L.nbs) {
    const double* in = L.rbuf.data() + at;
    ForBoxLines(D, nb.recvLo, nb.recvHi, [&](const int* pos) {
      int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
      const long base = L.Framed(p) * comps;
      const long len = static_cast<long>(nb.recvHi[D - 1] - nb.recvLo[D - 1] + 1) * comps;
      std::copy(in, in + len, field + base);
      in += len;
    });
    at += static_cast<size_t>(nb.count) * comps;
  }
}

void MultigridHierarchy::Gather(int l, MultigridArray& field, int comps) {
  LevelData& C = *m_Levels[l];
  const int D = m_D;
  int size = 1;
  MPI_Comm_size(m_Comm, &size);
  auto blockOf = [&](int q, int* lo, int* hi) {
    long count = 1;
    for (int d = 0; d < 3; ++d) {
      lo[d] = d < D ? C.lo[d][m_RankCoords[3 * q + d]] : 0;
      hi[d] = d < D ? C.hi[d][m_RankCoords[3 * q + d]] : 0;
      count *= std::max(0, hi[d] - lo[d] + 1);
    }
    return count;
  };
  std::vector<int> counts(size), displs(size);
  long sum = 0;
  for (int q = 0; q < size; ++q) {
    int lo[3], hi[3];
    counts[q] = static_cast<int>(blockOf(q, lo, hi) * comps);
    displs[q] = static_cast<int>(sum);
    sum += counts[q];
  }
  int rank = 0;
  MPI_Comm_rank(m_Comm, &rank);
  // A replicated level exchanges no frame: its exchange buffers carry the gather.
  MultigridArray& send = C.sbuf;
  MultigridArray& recv = C.rbuf;
  send.resize(counts[rank]);
  recv.resize(sum);
  auto walk = [&](int q, double* buf, bool pack) {
    int lo[3], hi[3];
    if (blockOf(q, lo, hi) == 0) return;
    ForBoxLines(D, lo, hi, [&](const int* pos) {
      int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
      const long base = C.Framed(p) * comps;
      const long len = static_cast<long>(hi[D - 1] - lo[D - 1] + 1) * comps;
      if (pack)
        std::copy(field.data() + base, field.data() + base + len, buf);
      else
        std::copy(buf, buf + len, field.data() + base);
      buf += len;
    });
  };
  walk(rank, send.data(), true);
  CheckMPI(MPI_Allgatherv(send.data(), counts[rank], MPI_DOUBLE, recv.data(), counts.data(),
                          displs.data(), MPI_DOUBLE, m_Comm),
           "Multigrid: MPI_Allgatherv failed");
  for (int q = 0; q < size; ++q) walk(q, recv.data() + displs[q], false);
}

// Band storage: row i holds columns i - bw .. i at m_Chol[i * (bw + 1) + (col - i + bw)].
void MultigridHierarchy::FactorCoarsest(const double* stencil) {
  const int D = m_D;
  const LevelData& L = *m_Levels.back();
  int K = 1;
  for (int d = 0; d < D; ++d) K *= 3;
  const int S = L.slots;
  const int N = L.owned;
  int bw = 0;
  for (int t = 0; t < L.nt; ++t) {
    int o[3] = {0, 0, 0};
    OffsetOfIndex(D, L.terms[t], o);
    long off = 0;
    for (int d = 0; d < D; ++d) off += static_cast<long>(o[d]) * L.ost[d];
    bw = std::max(bw, static_cast<int>(std::abs(off)));
  }
  bw = std::min(bw, std::max(0, N - 1));
  m_CholN = N;
  m_CholBw = bw;
  const int W = bw + 1;
  m_Chol.assign(static_cast<size_t>(N) * W, 0.0);
  // The lower triangle of the level's matrix, rows and columns in global row-major order.
  ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    for (int j = L.s[D - 1]; j <= L.f[D - 1]; ++j) {
      p[D - 1] = j;
      const long row = L.Owned(p);
      const double* c = &stencil[L.Framed(p) * S];
      for (int k = 0; k < K; ++k) {
        if (L.slotOf[k] < 0) continue;  // zero
        int o[3] = {0, 0, 0}, g[3] = {0, 0, 0};
        OffsetOfIndex(D, k, o);
        for (int d = 0; d < 3; ++d) g[d] = p[d] + o[d];
        if (!L.Inside(g, D)) continue;
        const long col = L.Owned(g);
        if (col <= row) m_Chol[row * W + (col - row + bw)] += c[L.slotOf[k]];
      }
    }
  });
  // Row by row: L(i, k) = (M(i, k) - sum_m L(i, m) L(k, m)) / L(k, k), m ascending.
  double* M = m_Chol.data();
  auto at = [&](long i, long k) -> double& { return M[i * W + (k - i + bw)]; };
  for (long i = 0; i < N; ++i) {
    const long k0 = std::max(0L, i - bw);
    for (long k = k0; k <= i; ++k) {
      double v = at(i, k);
      for (long m = std::max(k0, k - bw); m < k; ++m) v -= at(i, m) * at(k, m);
      if (k < i) {
        at(i, k) = v / at(k, k);
      } else {
        if (!(v > 0.0))
          throw DV_Exception("Multigrid: the coarsest matrix is not positive definite");
        at(i, i) = std::sqrt(v);
      }
    }
  }
}

void MultigridHierarchy::CoarsestSolve() {
  ScopedPhase timed(m_Timers, kMgCoarse);
  LevelData& L = *m_Levels.back();
  const int D = m_D;
  const int N = m_CholN;
  std::vector<double>& y = L.work;
  y.resize(N);
  ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    for (int j = L.s[D - 1]; j <= L.f[D - 1]; ++j) {
      p[D - 1] = j;
      y[L.Owned(p)] = L.b[L.Framed(p)];
    }
  });
  const double* M = m_Chol.data();
  const long bw = m_CholBw, W = bw + 1;
  auto at = [&](long i, long k) { return M[i * W + (k - i + bw)]; };
  for (long i = 0; i < N; ++i) {
    double v = y[i];
    for (long k = std::max(0L, i - bw); k < i; ++k) v -= at(i, k) * y[k];
    y[i] = v / at(i, i);
  }
  for (long i = N - 1; i >= 0; --i) {
    double v = y[i];
    for (long k = i + 1; k <= std::min(static_cast<long>(N) - 1, i + bw); ++k)
      v -= at(k, i) * y[k];
    y[i] = v / at(i, i);
  }
  ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    for (int j = L.s[D - 1]; j <= L.f[D - 1]; ++j) {
      p[D - 1] = j;
      L.x[L.Framed(p)] = y[L.Owned(p)];
    }
  });
}

void MultigridHierarchy::SmoothLines(int l, bool forward) {
  LevelData& L = *m_Levels[l];
  const int D = m_D;
  const int C = L.colours;
  const int nt = L.nt;
  const long* offs = L.offs.data();
  const int len = L.f[D - 1] - L.s[D - 1] + 1;
  // The terms across lines (the right-hand side's part) and their framed offsets.
  int across[27];
  long acrossOff[27];
  int na = 0;
  for (int t = 0; t < nt; ++t)
    if (t != L.centre && t != L.west && t != L.east) {
      across[na] = t;
      acrossOff[na++] = offs[t];
    }
  const int west = L.west;
  // A 2-D level of the five- or nine-point shape takes the kernel with fixed terms.
  const long st = L.st[D - 2];
  const bool plane2 = m_Options.fixedShapeKernels &&
                      (PlaneShapeMatches<2>(nt, west, across, acrossOff, na, st) ||
                       PlaneShapeMatches<6>(nt, west, across, acrossOff, na, st));
  // Read-only in the sweeps, and not x: the compiler may keep their loads across x's
  // stores.
  const double* __restrict coef = L.coef;
  const long cs = L.cs;
  const double* __restrict inv = L.inv.data();
  const double* __restrict cp = L.cp.data();
  std::vector<double>& carry = L.carry;
  for (int sweep = 0; sweep < m_Options.sweeps; ++sweep)
    for (int ci = 0; ci < C; ++ci) {
      const int c = forward ? ci : C - 1 - ci;
      if (!(forward && sweep == 0 && ci == 0)) Exchange(l, L.x.data(), 1);
      std::vector<long>& firstIdx = L.lineIdx[m_Parity + 1][c];
      std::vector<long>& firstQ = L.lineQ[m_Parity + 1][c];
      if (!L.lineListed[m_Parity + 1][c]) ForBoxLines(D, L.s, L.f, [&](const int* pos) {
        if (L.cornerFree) {
          int sum = 0;
          for (int d = 0; d < D - 1; ++d) sum += pos[d];
          if (((sum % 2) + 2) % 2 != c) return;
        } else {
          for (int d = 0; d < D - 1; ++d)
            if ((pos[d] & 1) != ((c >> (D - 2 - d)) & 1)) return;
        }
        int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
        firstIdx.push_back(L.Framed(p));
        firstQ.push_back(L.Owned(p));
      }, m_Parity);
      L.lineListed[m_Parity + 1][c] = true;
      const std::vector<long>& firstC = L.coefFramed ? firstIdx : firstQ;
      const int nl = static_cast<int>(firstIdx.size());
      carry.assign(nl, 0.0);
      double* x = L.x.data();
      const double* __restrict b = L.b.data();
      // The forward elimination of lines li .. li + G - 1 (G = kLineGroup, or 1).
      auto forwardLines = [&](auto groupSize, int li) {
        constexpr int G = decltype(groupSize)::value;
        if (plane2) {
          // The next group's lines, for the kernel's prefetches (a group of G lines only,
          // and short lines only: on lines of 4000 points they gained nothing, presumably
          // because a long line's streams warm up within it and the next group's data
          // would leave the cache before its turn).
          const bool more = G == kLineGroup && li + 2 * G <= nl && len <= kNextGroupLineMax;
          const long* next[3] = {more ? &firstIdx[li + G] : nullptr,
                                 more ? &firstQ[li + G] : nullptr,
                                 more ? &firstC[li + G] : nullptr};
          (na == 2 ? ForwardLinesPlane<2, G> : ForwardLinesPlane<6, G>)(
              x, b, coef, inv, cp, cs, st, &firstIdx[li], &firstQ[li], &firstC[li],
              more ? next : nullptr, len, &carry[li]);
        } else {
          // The five-point fine level has two terms across, a Galerkin level of it six.
          (na == 2 ? ForwardLines<2, G> : na == 6 ? ForwardLines<6, G> : ForwardLines<0, G>)(
              x, b, coef, inv, cs, across, acrossOff, na, west, &firstIdx[li], &firstQ[li],
              &firstC[li], len, &carry[li]);
        }
      };
      const std::integral_constant<int, kLineGroup> groupOf;
      const std::integral_constant<int, 1> single;
      int li = 0;
      if (L.rankBefore < 0 && L.rankAfter < 0) {
        // Whole lines here: each group's back substitution right after its elimination,
        // while its x is still in the cache. The lines of one colour never read each
        // other's x, so the order of the groups changes no value.
        double zero[kLineGroup] = {};
        for (; li + kLineGroup <= nl; li += kLineGroup) {
          forwardLines(groupOf, li);
          std::fill(zero, zero + kLineGroup, 0.0);
          BackwardLines<kLineGroup>(x, cp, &firstIdx[li], &firstQ[li], len, zero);
        }
        for (; li < nl; ++li) {
          forwardLines(single, li);
          zero[0] = 0.0;
          BackwardLines<1>(x, cp, &firstIdx[li], &firstQ[li], len, zero);
        }
        continue;
      }
      // Forward elimination, the segments in line order along the process grid; kLineGroup
      // lines at a time, the rest one by one.
      CarryIn(carry, L.rankBefore, kTagLineForward, m_Comm);
      for (; li + kLineGroup <= nl; li += kLineGroup) forwardLines(groupOf, li);
      for (; li < nl; ++li) forwardLines(single, li);
      CarryOut(carry, L.rankAfter, kTagLineForward, m_Comm);
      // Back substitution, the segments in reverse order.
      std::fill(carry.begin(), carry.end(), 0.0);
      CarryIn(carry, L.rankAfter, kTagLineBackward, m_Comm);
      for (li = 0; li + kLineGroup <= nl; li += kLineGroup)
        BackwardLines<kLineGroup>(x, cp, &firstIdx[li], &firstQ[li], len, &carry[li]);
      for (; li < nl; ++li) BackwardLines<1>(x, cp, &firstIdx[li], &firstQ[li], len, &carry[li]);
      CarryOut(carry, L.rankBefore, kTagLineBackward, m_Comm);
    }
}

// The operator of level l's xy-planes: the in-plane terms its framed stencil holds (z
// offset 0: row-major offsets 9 .. 17; the terms across planes left out), built into a
// hierarchy of its own on the same blocks (every process alone when the level is
// replicated) that coarsens y only. Its level 0 reads the level's records (framed, slots
// per point) in place, through the in-plane offsets' slots: no copy of the plane
// operator's framed stencil. The stencil's frame is current (exchanged for the level's
// Galerkin product, or the level is replicated).
void MultigridHierarchy::BuildPlanes(int l, const double* framed) {
  LevelData& L = *m_Levels[l];
  int gs[3] = {0, 0, 0}, gf[3];
  for (int d = 0; d < 3; ++d) gf[d] = L.n[d] - 1;
  int slotOf[27];
  for (int k = 0; k < 27; ++k) slotOf[k] = k >= 9 && k < 18 ? L.slotOf[k] : -1;
  MultigridOptions o = m_Options;
  o.planeRelaxation = false;
  o.lineRelaxation = true;
  o.sweeps = 1;
  L.planes.reset(new MultigridHierarchy);
  L.planes->m_Coarsenable = 2;
  L.planes->m_PlaneOnly = true;
  if (L.replicated) {
    const int one[3] = {1, 1, 1}, zero[3] = {0, 0, 0};
    L.planes->BuildLevels(MPI_COMM_SELF, 3, one, zero, gs, gf, L.s, L.f, slotOf, L.slots,
                          MultigridArray(), framed, o);
  } else {
    L.planes->BuildLevels(m_Comm, 3, m_Dims, m_Coords, gs, gf, L.s, L.f, slotOf, L.slots,
                          MultigridArray(), framed, o);
  }
}

// Zebra plane relaxation: per colour (z parity), the residual on that colour's planes,
// one V-cycle of the plane hierarchy on them, the correction added.
void MultigridHierarchy::SmoothPlanes(int l, bool forward) {
  LevelData& L = *m_Levels[l];
  MultigridHierarchy& H = *L.planes;
  LevelData& P = *H.m_Levels[0];
  const int len = L.f[2] - L.s[2] + 1;
  // The plane cycle's right-hand side lives in L.r (free until the restriction computes
  // the residual again): the same layout, no array of its own.
  struct Lend {
    MultigridArray& a;
    MultigridArray& b;
    Lend(MultigridArray& x, MultigridArray& y) : a(x), b(y) { a.swap(b); }
    ~Lend() { a.swap(b); }
  } lend(P.b, L.r);
  const auto residual =
      L.nt == 7 ? ResidualLine<7> : L.nt == 15 ? ResidualLine<15> : ResidualLine<0>;
  for (int sweep = 0; sweep < m_Options.sweeps; ++sweep)
    for (int ci = 0; ci < 2; ++ci) {
      const int c = forward ? ci : 1 - ci;
      if (c == 1 && L.n[0] < 2) continue;  // no plane of this colour anywhere
      const bool zero = forward && sweep == 0 && ci == 0;  // x = 0: the residual is b
      if (!zero) Exchange(l, L.x.data(), 1);
      ForBoxLines(3, L.s, L.f, [&](const int* pos) {
        const long i = L.Framed(pos);
        if (zero)
          std::copy(&L.b[i], &L.b[i] + len, &P.b[i]);
        else
          residual(P.b.data(), L.b.data(), L.x.data(), L.coef, L.cs, L.offs.data(), L.nt, i,
                   L.coefFramed ? i : L.Owned(pos), len);
      }, c);
      H.m_Parity = c;
      H.m_Half = m_Options.halfPlaneCycles ? (forward ? 1 : 2) : 0;
      H.Cycle(0);
      H.m_Parity = -1;
      H.m_Half = 0;
      ForBoxLines(3, L.s, L.f, [&](const int* pos) {
        const long i = L.Framed(pos);
        for (int j = 0; j < len; ++j) L.x[i + j] += P.x[i + j];
      }, c);
    }
}

void MultigridHierarchy::Smooth(int l, bool forward) {
  ScopedPhase timed(m_Timers, kMgSmooth);
  LevelData& L = *m_Levels[l];
  if (L.planes) {
    SmoothPlanes(l, forward);
    return;
  }
  if (L.lines) {
    SmoothLines(l, forward);
    return;
  }
  const int D = m_D;
  const int C = L.colours;
  const int nt = L.nt, centre = L.centre;
  const long* offs = L.offs.data();
  for (int sweep = 0; sweep < m_Options.sweeps; ++sweep)
    for (int ci = 0; ci < C; ++ci) {
      const int c = forward ? ci : C - 1 - ci;
      if (!(forward && sweep == 0 && ci == 0)) Exchange(l, L.x.data(), 1);
      ForBoxLines(D, L.s, L.f, [&](const int* pos) {
        int par;  // parity of the line's first update in the last dimension
        if (L.cornerFree) {
          int sum = 0;
          for (int d = 0; d < D - 1; ++d) sum += pos[d];
          par = ((c - sum) % 2 + 2) % 2;
        } else {
          for (int d = 0; d < D - 1; ++d)
            if ((pos[d] & 1) != ((c >> (D - 1 - d)) & 1)) return;
          par = c & 1;
        }
        int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
        int j0 = L.s[D - 1];
        if ((j0 & 1) != par) ++j0;
        p[D - 1] = j0;
        long idx = L.Framed(p);
        long q = L.Owned(p);
        double* x = L.x.data();
        const double* b = L.b.data();
        for (int j = j0; j <= L.f[D - 1]; j += 2, idx += 2, q += 2) {
          const double* a = L.coef + (L.coefFramed ? idx : q) * L.cs;
          double t = b[idx];
          for (int k = 0; k < nt; ++k)
            if (k != centre) t -= a[k] * x[idx + offs[k]];
          x[idx] = t * L.invd[q];
        }
      });
    }
}

void MultigridHierarchy::Restrict(int l, bool xZero) {
  ScopedPhase timed(m_Timers, kMgTransfer);
  LevelData& L = *m_Levels[l];
  LevelData& C = *m_Levels[l + 1];
  const int D = m_D;
  const int nt = L.nt;
  const long* offs = L.offs.data();
  // The residual r = b - A x on the owned points (x's frame up to date); b itself when x
  // is zero (its frame exchanged instead of r's; b's frame is read nowhere else).
  MultigridArray& res = xZero ? L.b : L.r;
  if (!xZero) Exchange(l, L.x.data(), 1);
  // Five terms: the fine five-point level; nine: its Galerkin levels.
  // Five and nine terms: the 2-D levels and the xy-planes'; seven and fifteen: the 3-D
  // fine level and its levels coarsened in z.
  const auto residual = nt == 5    ? ResidualLine<5>
                        : nt == 9  ? ResidualLine<9>
                        : nt == 7  ? ResidualLine<7>
                        : nt == 15 ? ResidualLine<15>
                                   : ResidualLine<0>;
  const int len = L.f[D - 1] - L.s[D - 1] + 1;
  if (!xZero) ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    const long i = L.Framed(p);
    residual(L.r.data(), L.b.data(), L.x.data(), L.coef, L.cs, offs, nt, i,
             L.coefFramed ? i : L.Owned(p), len);
  }, m_Parity);
  Exchange(l, res.data(), 1);

  const int mask = L.mask;
  int lo[3], hi[3];
  for (int d = 0; d < 3; ++d) {
    lo[d] = d < D && !L.replicated ? C.lo[d][m_Coords[d]] : 0;
    hi[d] = d < D && !L.replicated ? C.hi[d][m_Coords[d]] : C.n[d] - 1;
  }
  // The fine points under a coarse one, in the sum's order, with their weights.
  int under[27][3];
  double w[27];
  long off[27];
  const int nw = FinePointsUnder(D, mask, L.st, under, w, off);
  const long step = (mask >> (D - 1)) & 1 ? 2 : 1;
  const double* r = res.data();
  const auto restrictLine = nw == 3 ? RestrictLine<3> : RestrictLine<0>;
  ForBoxLines(D, lo, hi, [&](const int* pos) {
    int I[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    int fp0[3] = {0, 0, 0};
    for (int d = 0; d < D; ++d) fp0[d] = (mask >> d) & 1 ? 2 * I[d] + 1 : I[d];
    long base = L.Framed(fp0);
    double* out = &C.b[C.Framed(I)];
    restrictLine(out, r, w, off, nw, base, step, hi[D - 1] - lo[D - 1] + 1);
  }, m_Parity);
  if (C.gatherIn) Gather(l + 1, C.b, 1);
}

void MultigridHierarchy::Prolongate(int l) {
  ScopedPhase timed(m_Timers, kMgTransfer);
  LevelData& L = *m_Levels[l];
  LevelData& C = *m_Levels[l + 1];
  const int D = m_D;
  const int mask = L.mask;
  Exchange(l + 1, C.x.data(), 1);
  const bool lastCoarsened = (mask >> (D - 1)) & 1;
  const double* xc = C.x.data();
  ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    // The parents across the line (dimensions before the last), row-major: weight
    // product and coarse framed offset (the last dimension's part added per point).
    int J[3][2];
    double W[3][2];
    int cnt[3] = {1, 1, 1};
    J[0][0] = J[1][0] = 0;
    W[0][0] = W[1][0] = 1.0;
    for (int d = 0; d < D - 1; ++d) cnt[d] = Parents(p[d], L.n[d], (mask >> d) & 1, J[d], W[d]);
    double ow[4];
    long ooff[4];
    int no = 0;
    for (int p0 = 0; p0 < cnt[0]; ++p0)
      for (int p1 = 0; p1 < (D > 2 ? cnt[1] : 1); ++p1) {
        ow[no] = D > 2 ? W[0][p0] * W[1][p1] : W[0][p0];
        ooff[no] = static_cast<long>(J[0][p0] - C.s[0] + 1) * C.st[0] - C.s[D - 1] + 1;
        if (D > 2) ooff[no] += static_cast<long>(J[1][p1] - C.s[1] + 1) * C.st[1];
        ++no;
      }
    p[D - 1] = L.s[D - 1];
    double* x = &L.x[L.Framed(p)];
    if (!lastCoarsened) {  // one parent along the line, weight 1: (w * 1) * x = w * x
      const int len = L.f[D - 1] - L.s[D - 1] + 1;
      if (no == 1)
        ProlongateLine<1>(x, xc, ow, ooff, no, L.s[D - 1], len);
      else if (no == 2)
        ProlongateLine<2>(x, xc, ow, ooff, no, L.s[D - 1], len);
      else
        ProlongateLine<0>(x, xc, ow, ooff, no, L.s[D - 1], len);
      return;
    }
    for (int j = L.s[D - 1]; j <= L.f[D - 1]; ++j, ++x) {
      int Jl[2];
      double Wl[2];
      const int cl = Parents(j, L.n[D - 1], lastCoarsened, Jl, Wl);
      double t = 0.0;
      for (int o = 0; o < no; ++o)
        for (int q = 0; q < cl; ++q) t += (ow[o] * Wl[q]) * xc[ooff[o] + Jl[q]];
      *x += t;
    }
  }, m_Parity);
}

void MultigridHierarchy::Cycle(int l) {
  LevelData& L = *m_Levels[l];
  const bool last = l == LevelCount() - 1;
  if (last && !L.planes) {
    CoarsestSolve();
    return;
  }
  if (m_Parity < 0) {
    std::fill(L.x.begin(), L.x.end(), 0.0);
  } else {  // only the planes of that parity (with their frame in y and x)
    for (int z = L.s[0] + ((L.s[0] & 1) != m_Parity); z <= L.f[0]; z += 2) {
      double* plane = &L.x[static_cast<size_t>(z - L.s[0] + 1) * L.st[0]];
      std::fill(plane, plane + L.st[0], 0.0);
    }
  }
  const int half = l > 0 ? m_Half : 0;
  if (half != 2) Smooth(l, true);
  if (last) {
    Smooth(l, false);
    return;
  }
  Restrict(l, half == 2);
  Cycle(l + 1);
  Prolongate(l);
  if (half != 1) Smooth(l, false);
}

void MultigridHierarchy::Apply(double* x, const double* b) {
  if (m_Levels.size() < 2) throw DV_Exception("Multigrid: Apply before Setup");

  const LevelData& L = *m_Levels[0];
  long st[3] = {0, 0, 0};
  for (int d = 0; d < m_D - 1; ++d) st[d] = L.ost[d];
  Apply(x, st, b, st);
}

void MultigridHierarchy::Apply(double* x, const long* xStride, const double* b,
                               const long* bStride) {
  if (m_Levels.size() < 2) throw DV_Exception("Multigrid: Apply before Setup");

  LevelData& L = *m_Levels[0];
  const int D = m_D;
  const int len = L.f[D - 1] - L.s[D - 1] + 1;
  // Offset of the line at pos from the first owned point, in a buffer of strides st.
  auto lineAt = [&](const int* pos, const long* st) {
    long off = 0;
    for (int d = 0; d < D - 1; ++d) off += static_cast<long>(pos[d] - L.s[d]) * st[d];
    return off;
  };
  ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    const double* in = b + lineAt(pos, bStride);
    std::copy(in, in + len, &L.b[L.Framed(p)]);
  });
  Cycle(0);
  ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    const double* out = &L.x[L.Framed(p)];
    std::copy(out, out + len, x + lineAt(pos, xStride));
  });
}

}  // namespace Dorvak
