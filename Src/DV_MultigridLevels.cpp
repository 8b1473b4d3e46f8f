// DV_MultigridLevels: the hierarchy's set-up level by level (BuildLevels): per level the
// kept terms and the coefficients' storage, the strengths that choose the coarsened
// dimensions, the coarse level's blocks (distributed, or replicated when a process would
// be left without points), the neighbour plan, then the coarse operator (Galerkin), the
// line factors, the plane hierarchies and the coarsest factor; and the framed layout.
#include "DV_MultigridLevels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace Dorvak {

using namespace MultigridDetail;

namespace MultigridDetail {

// How far a coupling and its transpose may differ, relative to the larger, for the fine
// operator to count as symmetric.
constexpr double kSymmetryTolerance = 1e-10;

// BuildLevels' checks along one line of n points (records of S coefficients from line)
// through a kernel with the record's length (S > 0; 0: s of them) and the dimension count
// D fixed: which slots are non-zero (nz, by offset, for the slots that are part of the
// operator), a diagonal that is not positive and finite (badDiag 1), and each
// dimension's strength, the largest |a_-d| + |a_+d| (a slot -1: 0), point by point in
// the general loop's order.
template <int S, int D>
void CheckLine(const double* __restrict line, int n, int s, const int* slotK, int centreS,
               const int* sMinus, const int* sPlus, int* nz, double& badDiag,
               double* strength) {
  const int k = S > 0 ? S : s;
  int any[27] = {};
  double st[3] = {strength[0], strength[1], strength[2]};
  int bad = 0;
  for (int j = 0; j < n; ++j) {
    const double* c = line + static_cast<long>(j) * k;
    for (int m = 0; m < k; ++m) any[m] |= c[m] != 0.0;
    bad |= !(c[centreS] > 0.0) | !std::isfinite(c[centreS]);
    for (int d = 0; d < D; ++d)
      st[d] = std::max(st[d], std::fabs(sMinus[d] >= 0 ? c[sMinus[d]] : 0.0) +
                                  std::fabs(sPlus[d] >= 0 ? c[sPlus[d]] : 0.0));
  }
  for (int m = 0; m < k; ++m)
    if (any[m] && slotK[m] >= 0) nz[slotK[m]] = 1;
  if (bad) badDiag = 1.0;
  for (int d = 0; d < D; ++d) strength[d] = st[d];
}

void Layout(int D, MultigridHierarchy::LevelData& L, bool withB, bool vectors) {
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
  if (!vectors) return;
  L.x.assign(L.total, 0.0);
  if (withB) L.b.assign(L.total, 0.0);
  L.r.assign(L.total, 0.0);
}

}  // namespace MultigridDetail

void MultigridHierarchy::BuildLevels(MPI_Comm comm, int dimCount, const int* dims,
                                     const int* coords, const int* gstart, const int* gfinish,
                                     const int* start, const int* finish, const int* slotOf0,
                                     int slots0, MultigridArray&& stencil,
                                     const double* records, const MultigridOptions& options) {
  m_Levels.clear();
  m_Chol.clear();
  if (m_Comm != MPI_COMM_NULL) MPI_Comm_free(&m_Comm);
  Check(MPI_Comm_dup(comm, &m_Comm), "Multigrid: MPI_Comm_dup failed");
  const int D = m_D = dimCount;
  m_Options = options;
  const bool lineMode = options.smoother != MultigridSmoother::Point;
  const bool planeMode = options.smoother == MultigridSmoother::Plane && D == 3;
  const int allowed = planeMode ? 1 : m_Coarsenable;
  // The dimensions that may be coarsened, and whether a level of size n is the coarsest.
  auto coarsenable = [&](const int* n) {
    int mask = 0;
    for (int d = 0; d < D; ++d)
      if (n[d] >= 2 && !(lineMode && d == D - 1) && ((allowed >> d) & 1) &&
          !((m_Cyclic >> d) & 1 && n[d] % 2 != 0))
        mask |= 1 << d;
    return mask;
  };
  // A periodic dimension of odd size (above 1) ends the coarsening: the smoothers'
  // colours would not alternate around it, so only the coarsest solve may take it.
  auto isLast = [&](const int* n) {
    long points = 1;
    bool oddPeriod = false;
    for (int d = 0; d < D; ++d) {
      points *= n[d];
      if ((m_Cyclic >> d) & 1 && n[d] % 2 != 0 && n[d] > 1) oddPeriod = true;
    }
    return points <= options.coarsestPoints || coarsenable(n) == 0 || oddPeriod;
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
  AllGather(mine, 9, all.data(), "Multigrid set-up: the blocks");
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
  Layout(D, *L0, !m_PlaneOnly, false);
  L0->borrowed = Borrows(*L0, 0, false);  // level 0 is never the coarsest
  if (!L0->borrowed) Layout(D, *L0, !m_PlaneOnly);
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
    const int centreK = (K - 1) / 2;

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
          if ((m_Cyclic >> d) & 1) nc[d] = (nc[d] + m_Dims[d]) % m_Dims[d];  // wraps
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
      // The stencil's frame, read by the symmetry check and the Galerkin product (a plane
      // hierarchy's level 0 has it from the level it smooths).
      if (!(m_PlaneOnly && l == 0)) Exchange(l, framed.data(), L.slots);
    } else if (m_Cyclic != 0 && !(m_PlaneOnly && l == 0)) {
      Exchange(l, framed.data(), L.slots);  // the periodic frame, copied in place
    }

    // Kept terms: coefficients non-zero somewhere on the level (global), and the
    // strength of each dimension's couplings (global maximum, exact in any order).
    std::vector<int> nz(K, 0);
    double strength[3] = {0.0, 0.0, 0.0};
    double badDiag = 0.0, asymmetric = 0.0;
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
    // The operator the cycle is built from must be symmetric (checked on the fine level:
    // the Galerkin products of a symmetric one are); the frame holds the neighbours' rows.
    const bool checkSymmetry = l == 0 && !m_PlaneOnly;
    // A grid periodic in every dimension whose rows all sum to zero (to 1e-10 of the
    // diagonal) has the constants as the operator's null space.
    const bool checkNull =
        l == 0 && !m_PlaneOnly && m_Cyclic == (1 << D) - 1 && !options.nullSpaceConstant;
    double regularRow = 0.0;
    const int len = L.f[D - 1] - L.s[D - 1] + 1;
    // The symmetry check's couplings: slot, the opposite offset's slot, the offset and its
    // distance in framed points, decoded once (the check reads every owned point's row).
    int symSlot[27], symBack[27], symOff[27][3], nSym = 0;
    long symDelta[27];
    if (checkSymmetry)
      for (int k = 0; k < S; ++k) {
        const int kk = slotK[k];
        if (kk < 0 || kk == centreK) continue;
        int o[3] = {0, 0, 0};
        OffsetOfIndex(D, kk, o);
        symSlot[nSym] = k;
        symBack[nSym] = L.slotOf[K - 1 - kk];
        symDelta[nSym] = 0;
        for (int d = 0; d < 3; ++d) {
          symOff[nSym][d] = o[d];
          symDelta[nSym] += static_cast<long>(o[d]) * L.st[d];
        }
        ++nSym;
      }
    const bool wrapsX = (m_Cyclic >> (D - 1)) & 1;
    const bool lineChecks = options.setupKernels;
    const auto checkLine = D == 2 ? (S == 5 ? CheckLine<5, 2> : S == 9 ? CheckLine<9, 2>
                                                                   : CheckLine<0, 2>)
                                  : (S == 7    ? CheckLine<7, 3>
                                     : S == 9  ? CheckLine<9, 3>
                                     : S == 15 ? CheckLine<15, 3>
                                               : CheckLine<0, 3>);
    ForBoxLines(D, L.s, L.f, [&](const int* pos) {
      int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
      const long lineAt = L.Framed(p);
      const double* line = fr + lineAt * S;
      // Which couplings reach a row inside the grid (or across a periodic edge) along the
      // dimensions other than x: the same along the whole line.
      bool symLine[27];
      for (int e = 0; e < nSym; ++e) {
        int q[3] = {p[0] + symOff[e][0], p[1] + symOff[e][1], p[2] + symOff[e][2]};
        q[D - 1] = 0;
        symLine[e] = L.InsideOrWraps(q, D, m_Cyclic);
      }
      if (lineChecks)
        checkLine(line, len, S, slotK, centreS, sMinus, sPlus, nz.data(), badDiag, strength);
      if (lineChecks && !checkNull) {
        // The symmetry check coupling by coupling along the line, over the points whose
        // coupling reaches a row inside the grid along x (or across a periodic x).
        for (int e = 0; e < nSym; ++e) {
          if (!symLine[e]) continue;
          int j0 = 0, j1 = len - 1;
          if (!wrapsX) {
            j0 = std::max(j0, -L.s[D - 1] - symOff[e][D - 1]);
            j1 = std::min(j1, L.n[D - 1] - 1 - L.s[D - 1] - symOff[e][D - 1]);
          }
          const int back = symBack[e];
          const double* ca = line + symSlot[e];
          const double* cb = back >= 0 ? fr + (lineAt + symDelta[e]) * S + back : nullptr;
          bool bad = false;
          for (int j = j0; j <= j1; ++j) {
            const double a = ca[static_cast<long>(j) * S];
            const double b = cb ? cb[static_cast<long>(j) * S] : 0.0;
            bad = bad ||
                  !(std::fabs(a - b) <= kSymmetryTolerance * std::max(std::fabs(a), std::fabs(b)));
          }
          if (bad) asymmetric = 1.0;
        }
        return;
      }
      for (int j = 0; j < len; ++j) {
        const double* c = line + static_cast<long>(j) * S;
        if (!lineChecks) {
          for (int k = 0; k < S; ++k)
            if (slotK[k] >= 0 && c[k] != 0.0) nz[slotK[k]] = 1;
          if (!(c[centreS] > 0.0) || !std::isfinite(c[centreS])) badDiag = 1.0;
        }
        if (checkNull) {
          double sum = 0.0;
          for (int k = 0; k < S; ++k)
            if (slotK[k] >= 0) sum += c[k];
          if (!(std::fabs(sum) <= 1e-10 * std::fabs(c[centreS]))) regularRow = 1.0;
        }
        for (int e = 0; e < nSym; ++e) {
          if (!symLine[e]) continue;
          const int qx = L.s[D - 1] + j + symOff[e][D - 1];
          if (!wrapsX && (qx < 0 || qx >= L.n[D - 1])) continue;
          const int back = symBack[e];  // the opposite offset's slot
          const double a = c[symSlot[e]];
          const double b = back >= 0 ? fr[(lineAt + j + symDelta[e]) * S + back] : 0.0;
          if (!(std::fabs(a - b) <= kSymmetryTolerance * std::max(std::fabs(a), std::fabs(b))))
            asymmetric = 1.0;
        }
        if (!lineChecks)
          for (int d = 0; d < D; ++d)
            strength[d] =
                std::max(strength[d], std::fabs(sMinus[d] >= 0 ? c[sMinus[d]] : 0.0) +
                                          std::fabs(sPlus[d] >= 0 ? c[sPlus[d]] : 0.0));
      }
    });
    // One reduction: the strengths, the diagonal and symmetry checks and the kept terms
    // (0 or 1, exact as doubles).
    double redIn[6 + 27], redOut[6 + 27];
    redIn[0] = strength[0];
    redIn[1] = strength[1];
    redIn[2] = strength[2];
    redIn[3] = badDiag;
    redIn[4] = asymmetric;
    for (int k = 0; k < K; ++k) redIn[5 + k] = nz[k];
    redIn[5 + K] = regularRow;
    AllMax(redIn, redOut, 6 + K, "Multigrid set-up: a level's strengths");
    std::vector<int> nzAll(K);
    for (int k = 0; k < K; ++k) nzAll[k] = redOut[5 + k] > 0.0 ? 1 : 0;
    if (redOut[3] > 0.0)
      throw DV_Exception("Multigrid: a diagonal entry is not positive");
    if (redOut[4] > 0.0)
      throw DV_Exception(
          "Multigrid: the operator is not symmetric (a coupling and its transpose differ by "
          "more than 1e-10 of the larger); CG with this preconditioner needs a symmetric one");
    if (checkNull && !(redOut[5 + K] > 0.0))
      throw DV_Exception(
          "Multigrid: every dimension is cyclic (periodic) and every row sums to zero, so the "
          "operator is singular (the constants are its null space): pass "
          "MultigridOptions::nullSpaceConstant = true (ConjGradSolve with this "
          "preconditioner then solves for the consistent part: the right-hand side's mean "
          "left out, the solution of zero mean), or fix the solution at one point (a "
          "Dirichlet row)");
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
    L.smoother = planeMode ? MultigridSmoother::Plane
                           : lineMode ? MultigridSmoother::Line : MultigridSmoother::Point;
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
    if (lineMode && !planeMode) {
      if ((m_Cyclic >> (D - 1)) & 1)
        FactorPeriodicLines(l);
      else
        FactorLines(l);
    }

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
    Layout(D, *C, true, false);
    C->borrowed = Borrows(*C, l + 1, C->replicated && isLast(C->n));
    if (!C->borrowed) Layout(D, *C);

    // The planes' hierarchy first, so that its arrays come and go before the coarse
    // stencil is allocated.
    if (planeMode) BuildPlanes(l, fr);

    // Operator interpolation on a level coarsened in one dimension: its weights.
    L.interpDim = -1;
    // (A periodic coarsened dimension, or periodic lines, keep the fixed weights.)
    if (options.interpolation != MultigridInterpolation::Fixed && mask != 0 &&
        (mask & (mask - 1)) == 0 && (mask & m_Cyclic) == 0 &&
        !(lineMode && (m_Cyclic >> (D - 1)) & 1)) {
      int c = 0;
      while (!((mask >> c) & 1)) ++c;
      OperatorWeights(l, c, fr);
    }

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

}  // namespace Dorvak
