// The wrappers of mpi_counts.h.
#include "mpi_counts.h"

#include <mpi.h>

#include <map>

namespace DvCounts {
namespace {

// Tallies the program's MPI traffic by defining MPI_ functions that update counters and forward to
// their PMPI_ counterparts. Calling PMPI_ inside the wrappers keeps the bookkeeping's own messages
// out of the counts and avoids recursion. The clock travels on duplicated communicators, so its
// messages cannot match the program's receives. The wrappers share the globals below without
// locking. Pausing stops the counters, while clock messages continue so that sends and receives
// still pair up.
Counters g_counts;
bool g_paused = false;
long g_clock = 0;
std::map<MPI_Comm, MPI_Comm> g_shadow;          // communicator -> its clock channel
std::map<MPI_Request, double> g_persistentSend;  // persistent send -> bytes

// A collective over one process is a local copy: not counted.
bool Counted(MPI_Comm comm) {
  if (g_paused) return false;
  int size = 0;
  PMPI_Comm_size(comm, &size);
  return size > 1;
}

double Bytes(int count, MPI_Datatype type) {
  int size = 0;
  PMPI_Type_size(type, &size);
  return static_cast<double>(count) * size;
}

// The duplication is collective, so every member of comm must arrive here. The null check covers
// processes left out of a Cartesian grid or split, which receive MPI_COMM_NULL.
void AddShadow(MPI_Comm comm) {
  if (comm == MPI_COMM_NULL) return;
  MPI_Comm shadow;
  PMPI_Comm_dup(comm, &shadow);
  g_shadow[comm] = shadow;
}

// Every member's clock becomes the largest (a collective synchronises them).
void MergeClock(MPI_Comm comm) {
  long mine = g_clock, all = 0;
  auto it = g_shadow.find(comm);
  PMPI_Allreduce(&mine, &all, 1, MPI_LONG, MPI_MAX, it == g_shadow.end() ? comm : it->second);
  g_clock = all;
}

}  // namespace

// The clock is copied in only here, and the returned reference sees later counting and resets;
// copy the struct to keep a snapshot.
const Counters& Get() {
  g_counts.clock = static_cast<double>(g_clock);
  return g_counts;
}
// Shadows, persistent-send sizes and the pause state survive, since communicators and requests
// outlive a measurement.
void Reset() {
  g_counts = Counters();
  g_clock = 0;
}
void Pause(bool paused) { g_paused = paused; }

}  // namespace DvCounts

using namespace DvCounts;

extern "C" {

int MPI_Cart_create(MPI_Comm old, int ndims, const int dims[], const int periods[], int reorder,
                    MPI_Comm* cart) {
  const int rc = PMPI_Cart_create(old, ndims, dims, periods, reorder, cart);
  if (rc == MPI_SUCCESS) AddShadow(*cart);
  return rc;
}

int MPI_Comm_dup(MPI_Comm comm, MPI_Comm* dup) {
  const int rc = PMPI_Comm_dup(comm, dup);
  if (rc == MPI_SUCCESS) AddShadow(*dup);
  return rc;
}

int MPI_Comm_split(MPI_Comm comm, int color, int key, MPI_Comm* out) {
  const int rc = PMPI_Comm_split(comm, color, key, out);
  if (rc == MPI_SUCCESS) AddShadow(*out);
  return rc;
}

// The shadow goes first because PMPI_Comm_free sets the handle to MPI_COMM_NULL, losing the map
// key.
int MPI_Comm_free(MPI_Comm* comm) {
  auto it = g_shadow.find(*comm);
  if (it != g_shadow.end()) {
    PMPI_Comm_free(&it->second);
    g_shadow.erase(it);
  }
  return PMPI_Comm_free(comm);
}

int MPI_Send(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
  const int rc = PMPI_Send(buf, count, type, dest, tag, comm);
  if (!g_paused) {
    g_counts.pipeSends += 1;
    g_counts.pipeBytes += Bytes(count, type);
  }
  auto it = g_shadow.find(comm);
  // Must mirror the condition in MPI_Recv: each clock sent needs one receive there.
  if (it != g_shadow.end() && dest != MPI_PROC_NULL)
    PMPI_Send(&g_clock, 1, MPI_LONG, dest, tag, it->second);
  return rc;
}

int MPI_Recv(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
             MPI_Status* status) {
  MPI_Status own;
  // A real status is needed even if the caller ignores it, because the clock must be fetched from
  // the actual source and tag after a wildcard receive.
  MPI_Status* st = status == MPI_STATUS_IGNORE ? &own : status;
  const int rc = PMPI_Recv(buf, count, type, source, tag, comm, st);
  auto it = g_shadow.find(comm);
  if (rc == MPI_SUCCESS && it != g_shadow.end() && st->MPI_SOURCE != MPI_PROC_NULL) {
    long theirs = 0;
    PMPI_Recv(&theirs, 1, MPI_LONG, st->MPI_SOURCE, st->MPI_TAG, it->second, MPI_STATUS_IGNORE);
    // A receiver at 1 getting clock 4 moves to 5; one already at 7 stays there.
    if (theirs + 1 > g_clock) g_clock = theirs + 1;
  }
  return rc;
}

int MPI_Isend(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm,
              MPI_Request* req) {
  if (!g_paused) {
    g_counts.exchangeSends += 1;
    g_counts.exchangeBytes += Bytes(count, type);
  }
  return PMPI_Isend(buf, count, type, dest, tag, comm, req);
}

int MPI_Send_init(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                  MPI_Comm comm, MPI_Request* req) {
  const int rc = PMPI_Send_init(buf, count, type, dest, tag, comm, req);
  // Only the size is recorded; counting happens per start, so three starts of an 800-byte send add
  // 3 sends and 2400 bytes.
  if (rc == MPI_SUCCESS) g_persistentSend[*req] = Bytes(count, type);
  return rc;
}

int MPI_Start(MPI_Request* req) {
  auto it = g_persistentSend.find(*req);
  if (it != g_persistentSend.end() && !g_paused) {
    g_counts.exchangeSends += 1;
    g_counts.exchangeBytes += it->second;
  }
  return PMPI_Start(req);
}

int MPI_Startall(int n, MPI_Request reqs[]) {
  for (int i = 0; i < n; ++i) {
    // Requests absent from the map, such as persistent receives, are started uncounted.
    auto it = g_persistentSend.find(reqs[i]);
    if (it != g_persistentSend.end() && !g_paused) {
      g_counts.exchangeSends += 1;
      g_counts.exchangeBytes += it->second;
    }
  }
  return PMPI_Startall(n, reqs);
}

int MPI_Request_free(MPI_Request* req) {
  // Erase before freeing, which resets the handle to MPI_REQUEST_NULL; a stale entry could match a
  // reused handle.
  g_persistentSend.erase(*req);
  return PMPI_Request_free(req);
}

int MPI_Waitall(int n, MPI_Request reqs[], MPI_Status statuses[]) {
  // One round per call, however many requests it completes.
  if (!g_paused) g_counts.exchangeRounds += 1;
  return PMPI_Waitall(n, reqs, statuses);
}

int MPI_Allreduce(const void* in, void* out, int count, MPI_Datatype type, MPI_Op op,
                  MPI_Comm comm) {
  if (Counted(comm)) {
    g_counts.reductions += 1;
    g_counts.reductionBytes += Bytes(count, type);
  }
  MergeClock(comm);
  return PMPI_Allreduce(in, out, count, type, op, comm);
}

int MPI_Iallreduce(const void* in, void* out, int count, MPI_Datatype type, MPI_Op op,
                   MPI_Comm comm, MPI_Request* req) {
  if (Counted(comm)) {
    g_counts.reductions += 1;
    g_counts.reductionBytes += Bytes(count, type);
  }
  MergeClock(comm);
  return PMPI_Iallreduce(in, out, count, type, op, comm, req);
}

int MPI_Allgather(const void* in, int incount, MPI_Datatype intype, void* out, int outcount,
                  MPI_Datatype outtype, MPI_Comm comm) {
  if (Counted(comm)) {
    int size = 0;
    PMPI_Comm_size(comm, &size);
    g_counts.gathers += 1;
    // outcount is per process, so 10 doubles from each of 4 processes count as 320 bytes, own
    // share included.
    g_counts.gatherBytes += Bytes(outcount, outtype) * size;
  }
  MergeClock(comm);
  return PMPI_Allgather(in, incount, intype, out, outcount, outtype, comm);
}

int MPI_Iallgather(const void* in, int incount, MPI_Datatype intype, void* out, int outcount,
                   MPI_Datatype outtype, MPI_Comm comm, MPI_Request* req) {
  if (Counted(comm)) {
    int size = 0;
    PMPI_Comm_size(comm, &size);
    g_counts.gathers += 1;
    g_counts.gatherBytes += Bytes(outcount, outtype) * size;
  }
  MergeClock(comm);
  return PMPI_Iallgather(in, incount, intype, out, outcount, outtype, comm, req);
}

int MPI_Allgatherv(const void* in, int incount, MPI_Datatype intype, void* out,
                   const int counts[], const int displs[], MPI_Datatype outtype, MPI_Comm comm) {
  if (Counted(comm)) {
    int size = 0;
    PMPI_Comm_size(comm, &size);
    double total = 0;
    for (int i = 0; i < size; ++i) total += counts[i];
    g_counts.gathers += 1;
    // Counts of 3 and 5 doubles give 8 * 8 = 64 bytes; displacement gaps add nothing.
    g_counts.gatherBytes += Bytes(1, outtype) * total;
  }
  MergeClock(comm);
  return PMPI_Allgatherv(in, incount, intype, out, counts, displs, outtype, comm);
}

}  // extern "C"
