// DV_GeneralMPI: start and stop of MPI for the library, element types as MPI datatypes,
// and the owning holder of one MPI datatype.
//
// Start and stop. Whenever the library itself calls MPI_Init it hands the command line to
// the topology registry (DV_Topology.h), which builds every topology declared before MPI
// ran. Whenever it finalises MPI it first lets the registry release the topologies'
// communicators and empties the datatype cache, so that no MPI handle outlives MPI. The
// usual entry is the guard MPI_Environment, reference counted: the first guard that finds
// MPI not started starts it, nested and later guards only count, and the destruction that
// brings the count to zero ends MPI (unless the library already ended it).
//
// Datatypes. DataTypeToMPI<T>() gives the predefined datatype of the arithmetic types and,
// for every other type, a committed byte-contiguous datatype of sizeof(T) bytes from a
// cache that lives while MPI runs (Internal::CustomMPIDatatypes, keyed by size). The cache
// owns its entries; callers never free what it returns.
//
// Everything here is local to the process except MPI start-up and finalisation, which
// are collective over MPI_COMM_WORLD.
#ifndef DV_GENERALMPI_H
#define DV_GENERALMPI_H

#include <mpi.h>

#include <map>

#include "DV_Common.h"

namespace Dorvak {

// Calls MPI_Init with argc and a copy of argv, then the registry's Init with the values
// as MPI_Init left them (whatever MPI_Init returned). Returns MPI_Init's result code.
// Does not count as an environment. Before MPI_Init it (and MPI_Environment) sets
// OMPI_MCA_sharedfp=^sm,lockedfile unless the environment sets it: those Open MPI
// components abort on long file names, and the library uses no shared file pointer.
// Collective over MPI_COMM_WORLD.
int DV_MPI_Init(int& argc, char** argv);
// Whether MPI has been initialised (MPI_Initialized; stays true after MPI_Finalize).
// Local.
bool DV_MPI_Initialized();
// Whether the library has finalised MPI. Local.
bool DV_MPI_Finalized();
// The finalisation step: with the wait bound on (DV_WaitBound.h), a bounded barrier over
// MPI_COMM_WORLD ("Finalisation barrier (MPI_Barrier) before MPI_Finalize"); then the
// registry releases every topology's communicator, the datatype cache is emptied, then
// MPI_Finalize. When MPI is not running (never started,
// or already ended) no MPI call is made. Collective over MPI_COMM_WORLD.
void DV_MPI_Finalize();

// Reference-counted guard of MPI start and end. Construct one on main's stack; it may be
// nested (inner guards only count). Not copyable: a copy would count twice or not at all.
class MPI_Environment {
 public:
  // Counts itself; if MPI is not running, calls MPI_Init and builds every registered
  // topology; then learns rank and size in MPI_COMM_WORLD. Collective when it starts MPI.
  // If building a topology throws, the count is restored before the exception leaves.
  MPI_Environment(int& argc, char** argv);
  // As above with an argument count of 0 and no argument vector.
  MPI_Environment();
  MPI_Environment(const MPI_Environment&) = delete;
  MPI_Environment& operator=(const MPI_Environment&) = delete;
  // Uncounts itself; the last one runs the finalisation step unless the library already
  // ended MPI. May throw DV_Exception("Error freeing MPI datatype !!!") from the cache.
  ~MPI_Environment() noexcept(false);

  int InitResult() const { return m_InitResult; }  // MPI_Init's code, 0 if none made
  int MyRank() const { return m_MyRank; }          // rank in MPI_COMM_WORLD, -1 unknown
  int Size() const { return m_Size; }              // size of MPI_COMM_WORLD, 0 unknown

  // Number of environments constructed and not yet destroyed.
  static int EnvCount() { return m_EnvCount; }

 private:
  void Construct(int& argc, char** argv);

  static int m_EnvCount;
  int m_InitResult;
  int m_MyRank;
  int m_Size;
};

// Owning holder of one MPI datatype; MPI_DATATYPE_NULL means empty.
//
// Copying is allowed only for holders that hold no type (containers of neighbour records
// copy empty holders); copying a holder that holds a type is an assertion failure, since
// both copies would free the same datatype. Moving transfers ownership and leaves the
// source empty.
class DV_MPI_Datatype {
 public:
  DV_MPI_Datatype() : m_Type(MPI_DATATYPE_NULL) {}
  // Takes ownership of the given handle.
  DV_MPI_Datatype(const MPI_Datatype& t) : m_Type(t) {}
  DV_MPI_Datatype(const DV_MPI_Datatype& other);
  DV_MPI_Datatype& operator=(const DV_MPI_Datatype& other);
  DV_MPI_Datatype(DV_MPI_Datatype&& other) noexcept : m_Type(other.m_Type) {
    other.m_Type = MPI_DATATYPE_NULL;
  }
  // Frees the type held before (may throw as the destructor does), then takes over.
  DV_MPI_Datatype& operator=(DV_MPI_Datatype&& other) noexcept(false);
  // If a type is held: MPI_Type_free; a failure throws
  // DV_Exception("Error freeing MPI datatype !!!"). Makes no MPI call when empty, and
  // none after MPI has ended (the handle died with MPI).
  virtual ~DV_MPI_Datatype() noexcept(false);
  // MPI_Type_free on the held handle (which leaves it null); MPI's result code. Local.
  virtual int Free();
  // MPI_Type_commit on the held handle; MPI's result code. Local.
  virtual int Commit();

  // The held handle, modifiable, so that MPI can create a datatype directly into it.
  operator MPI_Datatype&() { return m_Type; }
  MPI_Datatype Get() const { return m_Type; }
  bool IsNull() const { return m_Type == MPI_DATATYPE_NULL; }

 private:
  MPI_Datatype m_Type;
};

namespace Internal {
// Committed contiguous datatypes of n MPI_BYTE elements, keyed by n. Emptied by the
// finalisation step while MPI still runs.
extern std::map<int, DV_MPI_Datatype> CustomMPIDatatypes;

// The cached contiguous datatype of n bytes, created and committed on first request.
// Requires MPI initialised and not finalised by the library (assertions). Local.
MPI_Datatype MPI_DatatypeOfSize(int n);
}  // namespace Internal

// The MPI datatype of an element type: predefined for the eleven arithmetic types below,
// a cached byte-contiguous type of sizeof(T) for every other type (only while MPI runs).
template <class T>
inline MPI_Datatype DataTypeToMPI() {
  return Internal::MPI_DatatypeOfSize(static_cast<int>(sizeof(T)));
}
template <>
inline MPI_Datatype DataTypeToMPI<signed char>() { return MPI_CHAR; }
template <>
inline MPI_Datatype DataTypeToMPI<short>() { return MPI_SHORT; }
template <>
inline MPI_Datatype DataTypeToMPI<int>() { return MPI_INT; }
template <>
inline MPI_Datatype DataTypeToMPI<long>() { return MPI_LONG; }
template <>
inline MPI_Datatype DataTypeToMPI<unsigned char>() { return MPI_UNSIGNED_CHAR; }
template <>
inline MPI_Datatype DataTypeToMPI<unsigned short>() { return MPI_UNSIGNED_SHORT; }
template <>
inline MPI_Datatype DataTypeToMPI<unsigned int>() { return MPI_UNSIGNED; }
template <>
inline MPI_Datatype DataTypeToMPI<unsigned long>() { return MPI_UNSIGNED_LONG; }
template <>
inline MPI_Datatype DataTypeToMPI<float>() { return MPI_FLOAT; }
template <>
inline MPI_Datatype DataTypeToMPI<double>() { return MPI_DOUBLE; }
template <>
inline MPI_Datatype DataTypeToMPI<long double>() { return MPI_LONG_DOUBLE; }

}  // namespace Dorvak

#endif  // DV_GENERALMPI_H
