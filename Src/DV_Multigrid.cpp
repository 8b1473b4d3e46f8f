// DV_Multigrid: the hierarchy's life cycle (Build, the layout of its stencil argument, the
// level reports) and the V-cycle (Cycle, Apply). The rest of the family: see the list at
// the end of DV_Multigrid.h's opening comment.
#include "DV_Multigrid.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "DV_MultigridLevels.h"

namespace Dorvak {

using namespace MultigridDetail;

MultigridHierarchy::MultigridHierarchy() {}

// Each dimension has finish - start + 1 owned points plus a frame of one point on both sides,
// hence the + 3. A box 0..3 by 0..1 gives 6 * 4 = 24 points.
long MultigridHierarchy::FramedStencilSize(int dimCount, const int* start, const int* finish) {
  long n = 1;
  for (int d = 0; d < dimCount; ++d) n *= finish[d] - start[d] + 3;
  return n;
}

// Counts the set bits among the low 27, one for each offset of a 3 x 3 x 3 neighbourhood.
int MultigridHierarchy::HeldCount(int held) {
  int n = 0;
  for (int k = 0; k < 27; ++k) n += (held >> k) & 1;
  return n;
}

// Row-major number of pos in the framed box, last dimension fastest. The + 1 makes room for the
// frame, so pos may run from start - 1 to finish + 1. In the box 0..3 by 0..1, (0, 0) gives 1 * 4
// + 1 = 5 and the last frame corner (4, 2) gives 5 * 4 + 3 = 23.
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
    // MPI forbids freeing a communicator after MPI_Finalize, so a hierarchy that outlives MPI
    // leaves it alone.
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
  info.planeSmoothed = static_cast<bool>(L.planes);
  return info;
}

namespace {
template <class V>
std::size_t HeldBytes(const V& v) {
  // Capacity rather than size, because reserved but unused elements occupy memory too.
  return v.capacity() * sizeof(typename V::value_type);
}
}  // namespace

MultigridBytes MultigridHierarchy::LevelBytes(int l) const {
  const LevelData& L = *m_Levels.at(l);
  MultigridBytes b;
  b.vectors = HeldBytes(L.x) + HeldBytes(L.b) + HeldBytes(L.r);
  b.coefficients = HeldBytes(L.a);
  b.factors = HeldBytes(L.invd) + HeldBytes(L.cp) + HeldBytes(L.inv) + HeldBytes(L.perZ) +
              HeldBytes(L.per);
  // The Cholesky array belongs to the hierarchy, not to a level; charging it to the coarsest one
  // makes the sum in Bytes count it once.
  if (l == LevelCount() - 1) b.factors += HeldBytes(m_Chol);
  b.weights = HeldBytes(L.pw);
  b.buffers = HeldBytes(L.sbuf) + HeldBytes(L.rbuf) + HeldBytes(L.work) + HeldBytes(L.carry);
  for (int p = 0; p < 3; ++p)
    for (int c = 0; c < 8; ++c) b.buffers += HeldBytes(L.lineIdx[p][c]) + HeldBytes(L.lineQ[p][c]);
  if (L.planes) b.planes = L.planes->Bytes().Total();
  return b;
}

MultigridBytes MultigridHierarchy::PlaneBytes(int l) const {
  const LevelData& L = *m_Levels.at(l);
  return L.planes ? L.planes->Bytes() : MultigridBytes();
}

MultigridBytes MultigridHierarchy::Bytes() const {
  MultigridBytes b;
  for (int l = 0; l < LevelCount(); ++l) b += LevelBytes(l);
  return b;
}

std::size_t MultigridHierarchy::ArenaBytes() const { return m_Arena.Reserved(); }

// Appends to out without clearing it. The values come point by point, and arrays that are empty on
// this level are left out, so the length of a point's record depends on the level.
void MultigridHierarchy::LevelArrays(int l, std::vector<double>& out) const {
  const LevelData& L = *m_Levels.at(l);
  const int D = m_D;
  const int len = L.f[D - 1] - L.s[D - 1] + 1;
  ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    const long i0 = L.Framed(p), q0 = L.Owned(p);
    for (int j = 0; j < len; ++j) {
      // The coefficients may be numbered with or without the frame; coefFramed selects the
      // matching index, and cs is the distance between the records of neighbouring points.
      const double* a = L.coef + (L.coefFramed ? i0 + j : q0 + j) * L.cs;
      out.insert(out.end(), a, a + L.nt);
      if (!L.cp.empty()) out.push_back(L.cp[q0 + j]);
      if (!L.inv.empty()) out.push_back(L.inv[q0 + j]);
      if (!L.invd.empty()) out.push_back(L.invd[q0 + j]);
      if (L.interpDim >= 0) out.insert(out.end(), &L.pw[2 * (i0 + j)], &L.pw[2 * (i0 + j)] + 2);
    }
  });
  if (L.planes)
    for (int k = 0; k < L.planes->LevelCount(); ++k) L.planes->LevelArrays(k, out);
  if (l == LevelCount() - 1) out.insert(out.end(), m_Chol.begin(), m_Chol.end());
}

void MultigridHierarchy::CheckCyclic(int dimCount, const int* gstart,
                                     const int* gfinish) const {
  const char* const names3[3] = {"z", "y", "x"};
  const char* const names2[2] = {"y", "x"};
  for (int d = 0; d < dimCount; ++d) {
    if (!((m_Cyclic >> d) & 1)) continue;
    const char* name = dimCount == 3 ? names3[d] : names2[d];
    const int n = gfinish[d] - gstart[d] + 1;
    // With 5 points, points 0 and 4 are neighbours across the wrap yet both even, so they would
    // share a colour.
    if (n % 2 != 0) {
      const std::string m =
          std::string("Multigrid: a cyclic (periodic) dimension needs an even number of "
                      "points (the smoothers' colours alternate along it); ") +
          name + " has " + std::to_string(n);
      throw DV_Exception(m.c_str());
    }
  }
}

// The arguments are tested before anything is released, so a throw from those tests keeps the
// previous hierarchy. Once m_Levels is cleared, a failure leaves no old levels to fall back on.
void MultigridHierarchy::Build(MPI_Comm comm, int dimCount, const int* dims, const int* coords,
                               const int* gstart, const int* gfinish, const int* start,
                               const int* finish, int held, MultigridArray&& stencil,
                               const MultigridOptions& options,
                               const CustomTopology* topo, int cyclic) {
  if (dimCount < 2 || dimCount > 3) throw DV_Exception("Multigrid: 2 or 3 dimensions");
  if (options.sweeps < 1 || options.coarsestPoints < 1)
    throw DV_Exception("Multigrid: sweeps and coarsest points must be positive");
  int K = 1;
  for (int d = 0; d < dimCount; ++d) K *= 3;
  int slotOf[27], slots = 0;
  // Packs the held offsets into consecutive slots and marks the others -1. In 2-D, held = 186
  // (bits 1, 3, 4, 5, 7) gives slots 0 to 4, with the centre, offset 4, in slot 2.
  for (int k = 0; k < K; ++k) slotOf[k] = (held >> k) & 1 ? slots++ : -1;
  // The centre is offset 4 of 9 or 13 of 27; a bit at K or above names no offset of this dimension
  // count.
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
  // Swapping with a temporary gives the storage back; clear() would keep the capacity, and with it
  // a block that may lie in the arena.
  MultigridArray().swap(m_Chol);
  m_Arena.Release();
  constexpr std::size_t kArenaFrom = 2 * Internal::kLargeBlock;
  std::optional<Internal::LargeArenaScope> arena;
  if (stencil.size() * sizeof(double) >= kArenaFrom) arena.emplace(m_Arena);
  // Taken before the move below, so it does not depend on the state stencil is left in.
  const double* records = stencil.data();
  m_Topo = topo;
  // Drops bits beyond the dimensions: cyclic = 6 in 2-D becomes 2. CheckCyclic reads m_Cyclic, so
  // this must come first.
  m_Cyclic = cyclic & ((1 << dimCount) - 1);
  CheckCyclic(dimCount, gstart, gfinish);
  BuildLevels(comm, dimCount, dims, coords, gstart, gfinish, start, finish, slotOf, slots,
              std::move(stencil), records, options);
}

// Solves approximately for L.x from L.b, which must be filled beforehand; the old x is no initial
// guess. Each level smooths, restricts, recurses to l + 1, prolongates and smooths again, until
// the last level ends the recursion.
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
    // Starts at the first owned plane of the wanted parity: with s[0] = 3 and parity 0 that is z =
    // 4. Planes of the other parity keep their values.
    for (int z = L.s[0] + ((L.s[0] & 1) != m_Parity); z <= L.f[0]; z += 2) {
      double* plane = &L.x[static_cast<size_t>(z - L.s[0] + 1) * L.st[0]];
      std::fill(plane, plane + L.st[0], 0.0);
    }
  }
  // The finest level ignores m_Half and smooths on both sides. Below it, 2 skips the smoothing
  // before the restriction and 1 the one after the prolongation; the last level runs its second
  // smoothing in either case.
  const int half = l > 0 ? m_Half : 0;
  if (last) {
    if (half != 2) Smooth(l, true);
    Smooth(l, false);
    return;
  }
  // MultigridOptions::repeatCoarseCycles: with Operator a 2-D level 2, 5, 8, ... twice,
  // the second pass from the first's x (its pre-smoothing then exchanges before its first
  // colour too).
  const bool twice = m_Options.repeatCoarseCycles &&
                     m_Options.interpolation == MultigridInterpolation::Operator && m_D == 2 &&
                     l % 3 == 2;
  for (int pass = 0; pass < (twice ? 2 : 1); ++pass) {
    m_SmoothOnX = pass > 0;
    if (half != 2) Smooth(l, true);
    // Reset before the recursion, since the last level smooths without setting the flag itself.
    m_SmoothOnX = false;
    // The flag is true only while x is still as cleared above; a second pass starts from a
    // computed x.
    Restrict(l, half == 2 && pass == 0);
    Cycle(l + 1);
    Prolongate(l);
    if (half != 1) Smooth(l, false);
  }
}

void MultigridHierarchy::Apply(double* x, const double* b) {
  if (m_Levels.size() < 2) throw DV_Exception("Multigrid: Apply before Setup");

  const LevelData& L = *m_Levels[0];
  long st[3] = {0, 0, 0};
  // The last dimension's stride stays 0 and is not read, because lines along it are contiguous.
  for (int d = 0; d < m_D - 1; ++d) st[d] = L.ost[d];
  Apply(x, st, b, st);
}

// b is copied in completely before x is first written, so both may be the same buffer. The
// incoming values of x are not used.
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

namespace Internal {
void MultigridBuildOutOfMemory(const CustomTopology& topo, unsigned long long estimate) {
  const char* const what =
      "the multigrid hierarchy (beyond the set-up's estimate) in Multigrid set-up";
  // A single process can throw, as no other waits for it; with several, a throw here would leave
  // the rest blocked in their exchanges.
  if (topo.MPI_MySize() <= 1) throw DV_OutOfMemory(what, estimate, "0", true);
  std::ostringstream msg;
  msg << "Out of memory for " << what << " (estimated " << estimate
      << " bytes per process) on this process; the others are in the set-up's exchanges "
         "and cannot be told: ending the job !!!";
  // Constructed for the report it makes, not thrown.
  const DV_ParException report(topo, msg.str().c_str());
  (void)report;
  std::cout.flush();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the line out first
  MPI_Abort(MPI_COMM_WORLD, 1);
  // Reached only if MPI_Abort returns; control must not go back to the caller.
  std::abort();
}
}  // namespace Internal

}  // namespace Dorvak
