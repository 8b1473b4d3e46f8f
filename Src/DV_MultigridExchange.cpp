// DV_MultigridExchange: the multigrid family's messages. A distributed level's one-point
// frame exchange with its neighbours (the plan in LevelData::nbs: receives posted first,
// then the packed sends, then the waits), the gather of a level that becomes replicated
// (every process's block in global order), the line pipelines' carries between the
// processes along a line, and the set-up's reductions. A failed MPI call throws through
// the library's helper (Internal::CheckMPI: DV_ParException naming the grid), and every
// wait goes through the library's bounded waits (DV_WaitBound.h: the blocking call itself
// while the bound is off). A hierarchy without a grid (topo null at Build: a plane
// hierarchy of a replicated level, alone on MPI_COMM_SELF, or a caller of Build without
// one) throws DV_Exception and waits unbounded.
#include <algorithm>
#include <ostream>

#include "DV_MultigridLevels.h"
#include "DV_Topology.h"
#include "DV_WaitBound.h"

namespace Dorvak {

using namespace MultigridDetail;

namespace {

// One blocking collective: bounded through the grid when there is one.
template <class Blocking, class Start>
int Collective(const CustomTopology* topo, const char* step, const char* call,
               Blocking&& blocking, Start&& start) {
  if (topo == nullptr) return blocking();
  return Internal::CollectiveCall(*topo, step, call, blocking, start);
}

}  // namespace

void MultigridHierarchy::Check(int rc, const char* what) const {
  if (m_Topo != nullptr)
    Internal::CheckMPI(rc, *m_Topo, what);
  else if (rc != MPI_SUCCESS)
    throw DV_Exception(what);
}

void MultigridHierarchy::Exchange(int l, double* field, int comps) {
  LevelData& L = *m_Levels[l];
  if (L.replicated || L.nbs.empty()) {
    if (L.replicated && m_Cyclic != 0) WrapFrame(L, field, comps);
    return;
  }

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
    Check(MPI_Irecv(L.rbuf.data() + at, nb.count * comps, MPI_DOUBLE, nb.rank, nb.tagRecv,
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
    Check(MPI_Isend(L.sbuf.data() + at, nb.count * comps, MPI_DOUBLE, nb.rank, nb.tagSend,
                       m_Comm, &req[2 * i + 1]),
          "Multigrid: MPI_Isend failed");
    at += static_cast<size_t>(nb.count) * comps;
  }
  if (m_Topo == nullptr || !Internal::WaitBounded()) {
    Check(MPI_Waitall(static_cast<int>(req.size()), req.data(), MPI_STATUSES_IGNORE),
          "Multigrid: MPI_Waitall failed");
  } else {
    for (size_t i = 0; i < req.size(); ++i) {
      const auto& nb = L.nbs[i / 2];
      const bool send = i % 2 != 0;
      Check(Internal::WaitRequest(req[i], *m_Topo, [&](std::ostream& os) {
              os << "the multigrid level " << l << " frame exchange, waiting for the "
                 << (send ? "send to" : "receive from") << " rank " << nb.rank << " tag "
                 << (send ? nb.tagSend : nb.tagRecv);
            }),
            "Multigrid: MPI_Wait failed");
    }
  }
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

// A replicated level's frame across its periodic dimensions: the layer before the first
// index takes the last index's values and the layer after the last the first's, one
// dimension after the other over the whole framed extent of the others (so the corners
// take the values diagonally across). Local.
void MultigridHierarchy::WrapFrame(LevelData& L, double* field, int comps) const {
  const int D = m_D;
  int m[3] = {1, 1, 1};
  for (int d = 0; d < D; ++d) m[d] = L.f[d] - L.s[d] + 3;
  for (int d = 0; d < D; ++d) {
    if (!((m_Cyclic >> d) & 1)) continue;
    int a[3];
    int lo[3] = {0, 0, 0}, hi[3] = {m[0] - 1, m[1] - 1, m[2] - 1};
    lo[d] = hi[d] = 0;
    for (a[0] = lo[0]; a[0] <= hi[0]; ++a[0])
      for (a[1] = lo[1]; a[1] <= hi[1]; ++a[1])
        for (a[2] = lo[2]; a[2] <= hi[2]; ++a[2]) {
          long base = 0;
          for (int e = 0; e < 3; ++e) base += static_cast<long>(a[e]) * L.st[e];
          const long st = L.st[d];
          const long first = base + st, last = base + (m[d] - 2) * st;
          const long before = base, after = base + (m[d] - 1) * st;
          for (int c = 0; c < comps; ++c) {
            field[before * comps + c] = field[last * comps + c];
            field[after * comps + c] = field[first * comps + c];
          }
        }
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
  const int rc = Collective(m_Topo, "Multigrid: the gather of a replicated level", "(MPI_Allgatherv)",
             [&] {
               return MPI_Allgatherv(send.data(), counts[rank], MPI_DOUBLE, recv.data(),
                                     counts.data(), displs.data(), MPI_DOUBLE, m_Comm);
             },
             [&](MPI_Request* q) {
               return MPI_Iallgatherv(send.data(), counts[rank], MPI_DOUBLE, recv.data(),
                                      counts.data(), displs.data(), MPI_DOUBLE, m_Comm, q);
             });
  Check(rc, "Multigrid: MPI_Allgatherv failed");
  for (int q = 0; q < size; ++q) walk(q, recv.data() + displs[q], false);
}

// The carries of every line from the process before (or after), and to the next one.
void MultigridHierarchy::CarryIn(std::vector<double>& carry, int rank, int tag) {
  if (rank < 0) return;

  const int n = static_cast<int>(carry.size());
  if (m_Topo == nullptr || !Internal::WaitBounded()) {
    Check(MPI_Recv(carry.data(), n, MPI_DOUBLE, rank, tag, m_Comm, MPI_STATUS_IGNORE),
          "Multigrid: MPI_Recv failed");
    return;
  }
  MPI_Request req = MPI_REQUEST_NULL;
  Check(MPI_Irecv(carry.data(), n, MPI_DOUBLE, rank, tag, m_Comm, &req),
        "Multigrid: MPI_Irecv failed");
  Check(Internal::WaitRequest(req, *m_Topo, [&](std::ostream& os) {
          os << "a multigrid line pipeline, waiting for the receive from rank " << rank
             << " tag " << tag;
        }),
        "Multigrid: MPI_Recv failed");
}

void MultigridHierarchy::CarryOut(std::vector<double>& carry, int rank, int tag) {
  if (rank < 0) return;

  const int n = static_cast<int>(carry.size());
  if (m_Topo == nullptr || !Internal::WaitBounded()) {
    Check(MPI_Send(carry.data(), n, MPI_DOUBLE, rank, tag, m_Comm),
          "Multigrid: MPI_Send failed");
    return;
  }
  MPI_Request req = MPI_REQUEST_NULL;
  Check(MPI_Isend(carry.data(), n, MPI_DOUBLE, rank, tag, m_Comm, &req),
        "Multigrid: MPI_Isend failed");
  Check(Internal::WaitRequest(req, *m_Topo, [&](std::ostream& os) {
          os << "a multigrid line pipeline, waiting for the send to rank " << rank << " tag "
             << tag;
        }),
        "Multigrid: MPI_Send failed");
}

void MultigridHierarchy::AllMax(const double* in, double* out, int n, const char* step) {
  const int rc = Collective(
      m_Topo, step, "(MPI_Allreduce)",
      [&] { return MPI_Allreduce(in, out, n, MPI_DOUBLE, MPI_MAX, m_Comm); },
      [&](MPI_Request* q) { return MPI_Iallreduce(in, out, n, MPI_DOUBLE, MPI_MAX, m_Comm, q); });
  Check(rc, "Multigrid: MPI_Allreduce failed");
}

void MultigridHierarchy::AllMax(const int* in, int* out, int n, const char* step) {
  const int rc = Collective(
      m_Topo, step, "(MPI_Allreduce)",
      [&] { return MPI_Allreduce(in, out, n, MPI_INT, MPI_MAX, m_Comm); },
      [&](MPI_Request* q) { return MPI_Iallreduce(in, out, n, MPI_INT, MPI_MAX, m_Comm, q); });
  Check(rc, "Multigrid: MPI_Allreduce failed");
}

void MultigridHierarchy::AllGather(const int* in, int n, int* out, const char* step) {
  const int rc = Collective(
      m_Topo, step, "(MPI_Allgather)",
      [&] { return MPI_Allgather(in, n, MPI_INT, out, n, MPI_INT, m_Comm); },
      [&](MPI_Request* q) { return MPI_Iallgather(in, n, MPI_INT, out, n, MPI_INT, m_Comm, q); });
  Check(rc, "Multigrid: MPI_Allgather failed");
}

}  // namespace Dorvak
