#include "DV_GeneralMPI.h"

#include <cstdlib>
#include <utility>

#include "DV_Topology.h"
#include "DV_WaitBound.h"

namespace Dorvak {

namespace {
// Before MPI starts: keeps Open MPI's shared-file-pointer components "sm" and
// "lockedfile" out of the file opens of every program built on the library
// (OMPI_MCA_sharedfp=^sm,lockedfile, unless the environment already chooses). Both build
// names from the file's name plus a suffix: sm's file in the session folder exceeds the
// 255-character name limit from file names of about 236 characters (the limit depends
// on the process id) and then aborts with "buffer overflow detected" or hangs;
// lockedfile hangs at names of that length. The library's image I/O never uses a shared
// file pointer, and the remaining component ("individual") opens nothing until one is
// used. MPICH ignores the variable.
void PrepareMPIIO() { ::setenv("OMPI_MCA_sharedfp", "^sm,lockedfile", 0); }

// The library's own record that it has ended MPI (set by the finalisation step to whether
// MPI_Finalize succeeded).
bool dv_MPI_Finalized = false;

// MPI_Finalized may be called at any time, also before MPI_Init.
bool MPIEnded() {
  int ended = 0;
  MPI_Finalized(&ended);
  return ended != 0;
}

void FinalizeStep() {
  int started = 0;
  MPI_Initialized(&started);
  if (!started) return;  // nothing to release, and MPI_Finalize would be erroneous
  if (MPIEnded()) {
    // Ended outside the library: the handles died with MPI, no call may be made.
    dv_MPI_Finalized = true;
    return;
  }
  // With the wait bound on, the processes first meet in a bounded barrier: MPI_Finalize
  // itself may wait for a stopped or lost partner, without a bound.
  if (Internal::WaitBounded())
    Internal::CommCollectiveCall(
        MPI_COMM_WORLD, nullptr, "Finalisation", "barrier (MPI_Barrier) before MPI_Finalize",
        [] { return MPI_Barrier(MPI_COMM_WORLD); },
        [](MPI_Request* r) { return MPI_Ibarrier(MPI_COMM_WORLD, r); });
  TopologyManager_.Finalize();
  // Empty the cache one entry at a time: the handle is moved out and the entry erased
  // before the datatype is freed, so a failing free (which throws from the holder's
  // destructor) leaves the cache consistent and never frees a type twice.
  while (!Internal::CustomMPIDatatypes.empty()) {
    auto it = Internal::CustomMPIDatatypes.begin();
    DV_MPI_Datatype held(std::move(it->second));
    Internal::CustomMPIDatatypes.erase(it);
  }
  dv_MPI_Finalized = (MPI_Finalize() == 0);
}
}  // namespace

int DV_MPI_Init(int& argc, char** argv) {
  char** a = argv;
  PrepareMPIIO();
  const int rc = MPI_Init(&argc, &a);
  TopologyManager_.Init(argc, a);
  return rc;
}

bool DV_MPI_Initialized() {
  int flag = 0;
  const int res2 = MPI_Initialized(&flag);
  DV_ASSERT(res2 == 0, "DV_GeneralMPI");
  return flag != 0;
}

bool DV_MPI_Finalized() { return dv_MPI_Finalized; }

void DV_MPI_Finalize() { FinalizeStep(); }

// MPI_Environment ----------------------------------------------------------------------

int MPI_Environment::m_EnvCount = 0;

MPI_Environment::MPI_Environment(int& argc, char** argv) { Construct(argc, argv); }

MPI_Environment::MPI_Environment() {
  int argc = 0;
  Construct(argc, nullptr);
}

void MPI_Environment::Construct(int& argc, char** argv) {
  m_InitResult = 0;
  m_MyRank = -1;
  m_Size = 0;
  ++m_EnvCount;

  int flag = 0;
  const int res2 = MPI_Initialized(&flag);
  DV_ASSERT(res2 == 0, "DV_GeneralMPI");
  if (!flag) {
    char** a = argv;
    PrepareMPIIO();
    const int rc = MPI_Init(&argc, &a);
    try {
      TopologyManager_.Init(argc, a);
    } catch (...) {
      // The object never comes to life, so its destructor will not uncount it.
      --m_EnvCount;
      throw;
    }
    m_InitResult = rc;
  }
  if (m_InitResult == 0) {
    if (MPI_Comm_rank(MPI_COMM_WORLD, &m_MyRank) != 0) m_MyRank = -1;
    if (MPI_Comm_size(MPI_COMM_WORLD, &m_Size) != 0) m_Size = 0;
  }
}

MPI_Environment::~MPI_Environment() noexcept(false) {
  --m_EnvCount;
  if (m_EnvCount <= 0 && !dv_MPI_Finalized) FinalizeStep();
}

// DV_MPI_Datatype ------------------------------------------------------------------------

DV_MPI_Datatype::DV_MPI_Datatype(const DV_MPI_Datatype& other) : m_Type(other.m_Type) {
  DV_ASSERT_TEXT(other.m_Type == MPI_DATATYPE_NULL, "copied holder holds no type",
                 "DV_GeneralMPI");
}

DV_MPI_Datatype& DV_MPI_Datatype::operator=(const DV_MPI_Datatype& other) {
  DV_ASSERT_TEXT(other.m_Type == MPI_DATATYPE_NULL, "copied holder holds no type",
                 "DV_GeneralMPI");
  if (this != &other) {
    DV_MPI_Datatype old(std::move(*this));  // frees the type held before
    m_Type = other.m_Type;
  }
  return *this;
}

DV_MPI_Datatype& DV_MPI_Datatype::operator=(DV_MPI_Datatype&& other) noexcept(false) {
  if (this != &other) {
    DV_MPI_Datatype old(std::move(*this));  // frees the type held before
    m_Type = other.m_Type;
    other.m_Type = MPI_DATATYPE_NULL;
  }
  return *this;
}

DV_MPI_Datatype::~DV_MPI_Datatype() noexcept(false) {
  if (m_Type == MPI_DATATYPE_NULL) return;
  if (MPIEnded()) return;  // freed with MPI; a call now would be erroneous
  if (MPI_Type_free(&m_Type) != 0) throw DV_Exception("Error freeing MPI datatype !!!");
}

int DV_MPI_Datatype::Free() { return MPI_Type_free(&m_Type); }

int DV_MPI_Datatype::Commit() { return MPI_Type_commit(&m_Type); }

// The datatype cache ----------------------------------------------------------------------

namespace Internal {

std::map<int, DV_MPI_Datatype> CustomMPIDatatypes;

MPI_Datatype MPI_DatatypeOfSize(int n) {
  DV_ASSERT(DV_MPI_Initialized(), "DV_GeneralMPI");
  DV_ASSERT(!DV_MPI_Finalized(), "DV_GeneralMPI");

  DV_MPI_Datatype& entry = CustomMPIDatatypes[n];
  if (entry.IsNull()) {
    int res = MPI_Type_contiguous(n, MPI_BYTE, &static_cast<MPI_Datatype&>(entry));
    DV_ASSERT(res == 0, "DV_GeneralMPI");
    res = entry.Commit();
    DV_ASSERT(res == 0, "DV_GeneralMPI");
  }
  return entry.Get();
}

}  // namespace Internal

}  // namespace Dorvak
