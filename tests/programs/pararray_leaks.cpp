// No MPI handle outlives the distributed arrays: counts every datatype and persistent
// request the library creates and frees (through the MPI profiling interface) while
// arrays are built, copied, re-stenciled, regenerated, exchanged and destroyed.
#include <mpi.h>

#include <cstdio>

#include "DV_GeneralMPI.h"
#include "DV_ParallelVector_2D.h"
#include "DV_Stencils.h"
#include "DV_Topology.h"

namespace {
// The live counts rise on creation and fall on release, per process; the created totals never fall
// and serve the leak report.
long g_liveTypes = 0;
long g_liveRequests = 0;
long g_createdTypes = 0;
long g_createdRequests = 0;

// Counts a datatype created by any constructor the library may call.
int CountType(int rc) {
  // A failed call yields no handle to free, so it must not raise the counts.
  if (rc == MPI_SUCCESS) {
    ++g_liveTypes;
    ++g_createdTypes;
  }
  return rc;
}
}  // namespace

// Profiling wrappers: the library's calls land here and are forwarded to MPI.
extern "C" {
// C linkage gives the wrappers the library's own entry point names, and forwarding to the PMPI_
// twin keeps them from calling themselves.
int MPI_Type_indexed(int count, const int blocklengths[], const int displacements[],
                     MPI_Datatype oldtype, MPI_Datatype* newtype) {
  return CountType(PMPI_Type_indexed(count, blocklengths, displacements, oldtype, newtype));
}
int MPI_Type_contiguous(int count, MPI_Datatype oldtype, MPI_Datatype* newtype) {
  return CountType(PMPI_Type_contiguous(count, oldtype, newtype));
}
int MPI_Type_vector(int count, int blocklength, int stride, MPI_Datatype oldtype,
                    MPI_Datatype* newtype) {
  return CountType(PMPI_Type_vector(count, blocklength, stride, oldtype, newtype));
}
int MPI_Type_create_hvector(int count, int blocklength, MPI_Aint stride, MPI_Datatype oldtype,
                            MPI_Datatype* newtype) {
  return CountType(PMPI_Type_create_hvector(count, blocklength, stride, oldtype, newtype));
}
// A type constructor without a wrapper above would have its free counted here but not its
// creation, pulling the live count too low; add a wrapper when the library starts using another
// one.
int MPI_Type_free(MPI_Datatype* type) {
  const int rc = PMPI_Type_free(type);
  if (rc == MPI_SUCCESS) --g_liveTypes;
  return rc;
}
int MPI_Send_init(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                  MPI_Comm comm, MPI_Request* request) {
  const int rc = PMPI_Send_init(buf, count, type, dest, tag, comm, request);
  if (rc == MPI_SUCCESS) {
    ++g_liveRequests;
    ++g_createdRequests;
  }
  return rc;
}
int MPI_Recv_init(void* buf, int count, MPI_Datatype type, int source, int tag,
                  MPI_Comm comm, MPI_Request* request) {
  const int rc = PMPI_Recv_init(buf, count, type, source, tag, comm, request);
  if (rc == MPI_SUCCESS) {
    ++g_liveRequests;
    ++g_createdRequests;
  }
  return rc;
}
// Completing a persistent request leaves it allocated, so this call is what balances MPI_Send_init
// and MPI_Recv_init.
int MPI_Request_free(MPI_Request* request) {
  const int rc = PMPI_Request_free(request);
  if (rc == MPI_SUCCESS) --g_liveRequests;
  return rc;
}
}

int main(int argc, char** argv) {
  using namespace Dorvak;
  int failed = 0;
  {
    MPI_Environment env(argc, argv);
    const int np = env.Size();
    CrossStencil_2D cross(1, 1, 1, 1);
    SimpleStencil_2D box(1, 1, 1, 1);
    CrossStencil_2D thin(1, 0, 1, 0);
    {
      // The topology and arrays sit in an inner block so that their destructors have run before
      // the final count, while env still keeps MPI up for the reduction.
      Topology_2D topo(np, 1, true);
      ParVector_2D<double> u(box, 4 * np, true, 9, true, topo);
      u = 1.0;
      u.ExchangeData();
      {
        ParVector_2D<double> copy(u);
        copy.DataExType() = 1;
        copy.ExchangeData();
        // The exchange types change with the stencil: one exchange runs under thin, then the
        // default is restored and the handles are rebuilt before the split exchange.
        copy.SetTemporaryStencil(thin);
        copy.DataExType() = 2;
        copy.ExchangeData();
        copy.ResetStencilToDefault();
        copy.RegenerateSendRecv();
        copy.ExData_Init();
        copy.ExData_Finish();
      }
      ParArray_2D<double> a(cross, 3 * np, false, 7, true, topo);
      // Gives a live array a new layout, from 3 * np by 7 to 5 * np by 8; handles of the first
      // layout left behind would show up in the final count.
      a.SimpleInit2DCyclic(5 * np, false, 8, true);
      a.RegenerateSendRecv();
      a.ExchangeData();
      // Guards against an empty pass: if the wrappers were bypassed, the counts would stay 0 and
      // the leak test below would succeed without having measured anything.
      if (g_liveTypes <= 0 || g_liveRequests <= 0) {
        std::printf("rank %d: no live handles while arrays exist (counting broken)\n",
                    env.MyRank());
        failed = 1;
      }
    }
    // Compares with 0 in both directions, so an unmatched free (a count of -1) fails as well as a
    // leftover handle.
    if (g_liveTypes != 0 || g_liveRequests != 0) {
      std::printf("rank %d: LEAK: %ld datatypes and %ld requests left (of %ld and %ld)\n",
                  env.MyRank(), g_liveTypes, g_liveRequests, g_createdTypes,
                  g_createdRequests);
      failed = 1;
    }
    int any = 0;
    // The maximum of the 0 or 1 flags spreads one failure to all processes: flags 0, 0, 1, 0 give
    // 1 everywhere, so every rank returns the same exit code.
    MPI_Allreduce(&failed, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    if (env.MyRank() == 0)
      std::printf(any ? "handle check FAILED\n" : "handle check passed: no datatype or request left\n");
    failed = any;
  }
  return failed;
}
