// DV_Topology: Cartesian process grids, their collective operations, the registry of live
// topologies, the default topology, the process identity text and the exception that
// carries it.
//
// A topology object may be declared before or after MPI starts. Its constructor appends
// it to the registry TopologyManager_ and, when no default topology exists, makes it
// DefaultTopology. Its MPI side (world rank and size, shape, Cartesian communicator) is
// built by Init: from the registry when the library starts MPI, or at once by a shape
// constructor when MPI already runs. The registry releases every communicator just before
// the library finalises MPI, so a topology that outlives MPI is destroyed without any MPI
// call.
//
// Processes outside the grid (more processes than grid cells) keep the object but have no
// communicator (IAmUsed() false): their coordinates are -1, grid rank -1, grid size 0,
// every rank lookup answers -1, and every collective returns its argument without any
// MPI call, so they never block.
//
// Errors. The Cartesian communicator returns MPI errors to the caller
// (MPI_ERRORS_RETURN) instead of aborting; collective operations test the codes with
// Internal::CheckMPI and throw DV_ParException with a fixed message and the identity of
// the process. Failed rank lookups answer -1.
//
// Bounded waits. The agreement of the collective steps and GlobalAND / GlobalOR wait
// through DV_WaitBound: with a wait bound set (DV_WAIT_TIMEOUT, SetWaitTimeout) a process
// that waits longer than the bound for the others writes one line naming the step and
// ends the job; with the bound off (the default) they make the same blocking calls as
// before.
//
// Channels. Each topology keeps a counter of message tags starting at ChannelMin; a
// distributed array draws its block of 3^DimCount tags with DrawChannel (the counter
// advances by the block width and the new value is the block's first tag) and gives it
// back with ReturnChannel when it is destroyed. Blocks of live arrays never overlap. A
// returned block is reused: the counter steps back when the returned block is the last
// one drawn (and over every returned block below it), otherwise the block waits in a free
// list and the next draw of the same width takes the lowest free block first. All of this
// depends only on the order of constructions and destructions, which every process of the
// grid performs alike, so every process hands out the same channels without any message.
// No block reaches beyond the highest tag MPI allows (MPI_TAG_UB; LimitTags lowers it
// for tests): a draw that would is refused with an error on every process alike.
//
// Collective failure. A set-up step that runs on every grid process (the layout and
// neighbour set-up of distributed arrays) may fail on some processes only. Such steps run
// through Internal::CollectiveStep: after the step every grid process contributes one
// flag to one MPI_Allreduce (FailedRanks); the processes where the step failed rethrow
// their own exception, the others throw DV_ParException naming the failing grid ranks.
//
// Reproducibility. The gather form of GlobalMIN/MAX/SUM (element types without an MPI
// reduction) combines the gathered values in one fixed order on every process: element 0
// first, then elements n-1, n-2, ..., 1.
//
// Reproducible sums. Off by default. SetReproducibleSums(true) makes every floating-point
// global sum of this topology (GlobalSUM of a float or double, and the sums, inner
// products and norms of the distributed vectors over it) exact and rounded once
// (DV_ReproSum.h): the result depends only on the terms, not on the process count, the
// grid, the blocks or the MPI implementation. The flag is local and no message checks it:
// every grid process sets the same value, between reductions. Choose it once, before
// the vectors are used; a later change is allowed and applies from the next reduction on
// (results computed before are not revisited, so a solve should not switch halfway).
// With the flag off every sum is the one described above, bit for bit.
#ifndef DV_TOPOLOGY_H
#define DV_TOPOLOGY_H

#include <mpi.h>

#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>

#include "DV_Common.h"
#include "DV_GeneralMPI.h"
#include "DV_ReproSum.h"
#include "DV_WaitBound.h"

namespace Dorvak {

// The first channel number of every topology.
const int ChannelMin = 1000;

class CustomTopology;

// Owning holder of one communicator; MPI_COMM_NULL when empty. Not copyable (two holders
// would free one communicator); moving transfers ownership.
class MPICommHolder {
 public:
  MPICommHolder() : m_Comm(MPI_COMM_NULL) {}
  explicit MPICommHolder(MPI_Comm c) : m_Comm(c) {}
  MPICommHolder(const MPICommHolder&) = delete;
  MPICommHolder& operator=(const MPICommHolder&) = delete;
  MPICommHolder(MPICommHolder&& other) noexcept : m_Comm(other.release()) {}
  MPICommHolder& operator=(MPICommHolder&& other) noexcept {
    if (this != std::addressof(other)) reset(other.release());
    return *this;
  }
  // Frees the held communicator (result not tested) and leaves the holder empty.
  ~MPICommHolder() { reset(MPI_COMM_NULL); }

  // Frees the held communicator, if any, then holds c.
  void reset(MPI_Comm c) {
    if (m_Comm != MPI_COMM_NULL && m_Comm != c) MPI_Comm_free(&m_Comm);
    m_Comm = c;
  }
  MPI_Comm get() const { return m_Comm; }
  // Gives up ownership: returns the handle and becomes empty.
  MPI_Comm release() {
    MPI_Comm c = m_Comm;
    m_Comm = MPI_COMM_NULL;
    return c;
  }
  // The address of the held handle, so that MPI can create a communicator into it.
  MPI_Comm* operator&() { return &m_Comm; }

 private:
  MPI_Comm m_Comm;
};

// Abstract base of the process grids. The shapes (Topology_1D/2D/3D) supply only
// DefineTopology (dimension count, extents, periodic flags); everything else is here.
// Not copyable: it owns its arrays and its communicator.
class CustomTopology {
 public:
  // Registers the object; it becomes DefaultTopology if none exists. Local.
  CustomTopology();
  CustomTopology(const CustomTopology&) = delete;
  CustomTopology& operator=(const CustomTopology&) = delete;

  // Sets the dimension count and fresh extent and periodic arrays, all 0. Local.
  virtual void SetDimCount(int n);
  // Sets dimension count, extents and periodic flags (the shapes). Local.
  virtual void DefineTopology(int argc, char** argv) = 0;
  // Throws DV_Exception("Not enough processes to build required topology") when the
  // world is smaller than the grid. Local.
  virtual void ValidateTopology();
  // Creates the Cartesian communicator and learns grid rank, size and coordinates.
  // Collective over MPI_COMM_WORLD.
  virtual void CreateTopology();
  // Frees a held communicator (collective then), unregisters, clears DefaultTopology if
  // it is this object. Makes no MPI call once released or after MPI has ended.
  virtual ~CustomTopology();
  // Init with the command line stored by the registry. Collective over MPI_COMM_WORLD.
  virtual void InitMyself();
  // The set-up sequence: world rank and size, DefineTopology, ValidateTopology,
  // CreateTopology. On a topology already built, the old communicator is freed first and
  // the grid is built anew (the channel counter is kept). Collective over MPI_COMM_WORLD.
  virtual void Init(int argc, char** argv);
  // Frees the communicator if held; every other member keeps its value. Collective over
  // the grid.
  virtual void Finalize();
  // Writes "Topology: I am <identity>" and a flushing line end. Local, no MPI call.
  virtual void Identify(std::ostream& os) const;
  // Appends the identity of this process to s. Local, no MPI call.
  virtual void IdentifyShort(std::string& s) const;

  // Queries: local, no communication.
  virtual int DimCount() const;
  // The channel counter, modifiable; reading it does not change it.
  virtual int& NextChannel() const;
  // Extent of dim (>= 0); 1 for a dimension that does not exist (dim < 0 or beyond the
  // dimension count).
  virtual int DimSize(int dim) const;
  // This process's coordinate along dim (>= 0); 0 for a dimension that does not exist.
  virtual int DimRank(int dim) const;
  virtual int MPI_WorldRank() const;
  virtual int MPI_WorldSize() const;
  virtual int MPI_MyRank() const;   // grid rank, -1 outside the grid
  virtual int MPI_MySize() const;   // grid size, 0 outside the grid
  virtual MPI_Comm MPI_MyComm() const;
  virtual bool IAmUsed() const;     // holds a communicator

  // Rank lookups (grid ranks; -1 when there is no partner or outside the grid). Local.
  // Rank at coordinates c (DimCount() entries), no wrapping.
  virtual int RankOf(int* c) const;
  // The next/previous process along dim, no wrapping even in periodic dimensions.
  virtual int RankOfNext(int dim) const;
  virtual int RankOfPrev(int dim) const;
  // The neighbour at offsets pos[0..n-1] (missing entries Same); cyclic[dim] decides
  // wrapping (one wrap), not the topology's periodic flags.
  virtual int RankOfNeighbour(int n, const NeighbourPos* pos, const bool* cyclic) const;

  // Channels (see the header paragraph). DrawChannel hands out the first tag of a block
  // of `width` tags: the lowest returned block of that width, else the counter advanced
  // by width; throws DV_ParException("No message tags left for a new distributed array
  // (MPI_TAG_UB) !!!") when the block would end beyond HighestTag(). ReturnChannel gives
  // a drawn block back. Local; every grid process draws and returns in the same order.
  int DrawChannel(int width) const;
  void ReturnChannel(int channel, int width) const;
  // The highest tag a block may use: MPI_TAG_UB of MPI_COMM_WORLD (learnt by Init), or a
  // lower limit set by LimitTags. Local.
  int HighestTag() const;
  // Test hook: lowers the highest tag handed out to `highest` (never above MPI_TAG_UB),
  // so that running out of tags can be tested without millions of arrays. Local.
  void LimitTags(int highest);
  // Number of returned blocks waiting below the counter. Local.
  int FreeChannelCount() const { return static_cast<int>(m_FreeChannels.size()); }

  // The grid ranks whose flag is true, as "r1,r2,..." in increasing order, "" when no
  // flag is set. One MPI_Allreduce of one int when no flag is set, an MPI_Allgather more
  // when one is. Collective over the grid; outside the grid the own flag decides ("-1"
  // or "") without communication. Its waits are bounded (DV_WaitBound.h); `step` names
  // the set-up step in the line written when the bound passes.
  std::string FailedRanks(bool failed, const char* step = "FailedRanks") const;

  // Logical reductions of one flag per process. Collective over the grid; outside the
  // grid the flag comes back unchanged without communication. The wait is bounded
  // (DV_WaitBound.h).
  virtual bool GlobalAND(bool flag) const;
  virtual bool GlobalOR(bool flag) const;

  // MPI_Barrier over the grid (result not tested). Collective over the grid; does nothing
  // outside the grid.
  void Barrier() const;
  // Grid rank 0 writes text (no line end added) to std::cout, then every grid process
  // meets at the barrier. Collective over the grid; does nothing outside it.
  void SimpleTextOut(std::string text) const;
  // Minimum, maximum and sum of one value per process. MPI_Allreduce for int, long,
  // short, unsigned int/long/short, float, double, long double; for every other type
  // MPI_Allgather and a local combination in a fixed order (element 0, then n-1 down to
  // 1), bit-identical on all processes. Collective over the grid; outside the grid the
  // value comes back unchanged without communication.
  template <class T>
  T GlobalMIN(T value) const;
  template <class T>
  T GlobalMAX(T value) const;
  template <class T>
  T GlobalSUM(T value) const;

  // Reproducible sums (see the header paragraph). Local; set alike on every grid process.
  void SetReproducibleSums(bool on);
  bool ReproducibleSums() const { return m_ReproSums != nullptr; }
  // The topology's accumulator for the local terms of one reduction, empty between
  // reductions; nullptr when the mode is off. One reduction at a time uses it. Local.
  ExactSum* SumAccumulator() const { return m_ReproSums.get(); }
  // The exact sum over the grid of every process's terms: normalised fixed-point limbs
  // added by one MPI_Allreduce (MPI_INT64_T, MPI_SUM), exact, so independent of the
  // order in which MPI adds them. Collective over the grid; outside the grid the local
  // total without communication.
  FixedPointSum GlobalTotal(const ExactSum& terms) const;
  // GlobalTotal(terms) rounded once to nearest double (ties to even). Collective.
  double GlobalSUM(const ExactSum& terms) const;
  // The form the fused kernels use: terms == nullptr gives GlobalSUM(local); otherwise
  // the correctly rounded sum of everyone's terms (local is not used), and *terms is
  // emptied. T is float or double. Collective over the grid.
  template <class T>
  T GlobalSUM(T local, ExactSum* terms) const;

 protected:
  int m_WorldSize;
  int m_WorldRank;
  int m_MySize;
  int m_MyRank;
  MPI_Comm m_Comm;          // MPI_COMM_NULL: not built, released, or outside the grid
  int m_DimCount;
  DynArray<int> m_DimSizes;  // extents, m_DimCount entries
  DynArray<int> m_Periods;   // periodic flags 0/1, m_DimCount entries
  DynArray<int> m_Coords;    // own coordinates, all -1 outside the grid
  DynArray<int> m_Channel;   // one int: the channel counter, starts at ChannelMin
  int m_TagUB;               // MPI_TAG_UB (learnt by Init); INT_MAX before
  int m_TagLimit;            // LimitTags value; INT_MAX when not lowered
  // Returned blocks below the counter: first tag -> width.
  mutable std::map<int, int> m_FreeChannels;

 private:
  // The accumulator of SumAccumulator(); present exactly while the mode is on.
  std::unique_ptr<ExactSum> m_ReproSums;
  // Adds the processes' exact sums (one MPI_Allreduce); outside the grid returns own.
  FixedPointSum CombineTotal(const FixedPointSum& own) const;
  enum class Combine { Min, Max, Sum };
  template <class T>
  T Reduce(T value, MPI_Op op, const char* msg) const;
  template <class T>
  T GatherCombine(T value, Combine how) const;
  void FreeComm();
  // MPI_Allreduce of one int with op over the grid, bounded as a collective named `what`.
  int LogicalReduce(int& in, int& out, MPI_Op op, const char* what) const;
};

// One dimension: requested extent (0 or less: all processes) and periodic flag.
class Topology_1D : public CustomTopology {
 public:
  Topology_1D(int size, bool periodic, bool initNow);
  Topology_1D(int size, bool initNow);
  explicit Topology_1D(bool initNow);
  ~Topology_1D() override;
  void DefineTopology(int argc, char** argv) override;

 protected:
  int m_ReqSize;
  bool m_ReqPeriodic;
};

// Two dimensions: requested extents (0 or below: chosen by MPI_Dims_create) and flags.
class Topology_2D : public CustomTopology {
 public:
  Topology_2D(int size0, bool periodic0, int size1, bool periodic1, bool initNow);
  Topology_2D(int size0, int size1, bool initNow);
  explicit Topology_2D(bool initNow);
  ~Topology_2D() override;
  void DefineTopology(int argc, char** argv) override;

 protected:
  int m_ReqSize[2];
  bool m_ReqPeriodic[2];
};

// Three dimensions: requested extents (0 or below: chosen by MPI_Dims_create) and flags.
class Topology_3D : public CustomTopology {
 public:
  Topology_3D(int size0, bool periodic0, int size1, bool periodic1, int size2,
              bool periodic2, bool initNow);
  Topology_3D(int size0, int size1, int size2, bool initNow);
  explicit Topology_3D(bool initNow);
  ~Topology_3D() override;
  void DefineTopology(int argc, char** argv) override;

 protected:
  int m_ReqSize[3];
  bool m_ReqPeriodic[3];
};

// The choice of a process grid for a problem of given size (ChooseProcessGrid).
//   kBalanced      MPI_Dims_create's choice (the extents of the automatic shapes, as
//                  balanced as the process count allows); needs MPI running.
//   kKeepLastWhole the last dimension (x, contiguous in memory) is split only when the
//                  other dimensions cannot take the processes; in 2-D y takes them all,
//                  in 3-D z and y share them as evenly as fits (z the larger factor).
//                  For solvers that work along whole x-lines or whole xy-planes, such as
//                  the multigrid preconditioner's line and plane relaxation
//                  (DV_Multigrid.h): a line split across processes is eliminated in a
//                  pipeline along them; in 3-D a z-only split replicates the coarse z
//                  levels early (at 128^3 on 14 processes 14x1x1 took 1.3-1.5x the time
//                  of 7x2x1), while a split in y costs the plane hierarchies exchanges
//                  (docs/SCALING.md counts both).
enum class ProcessGridPreference { kBalanced, kKeepLastWhole };

// Chooses the extents dims[0 .. dimCount-1] (dimension 0 first, the last one x) of a grid
// of processCount processes for a grid of gridSize[0 .. dimCount-1] points, after pref.
// Returns true when every process gets at least one point in every dimension
// (dims[d] <= gridSize[d]). kKeepLastWhole: among the factorisations of processCount
// that do, the one with the fewest processes along x, then (3-D) the most even split of
// the rest over z and y, z the larger where both orientations fit;
// when none does, false, and dims is MPI_Dims_create's choice if MPI runs, else
// processCount along dimension 0 (the caller reports that the grid is too small).
// kBalanced: MPI_Dims_create's choice, and whether it fits (throws DV_Exception when MPI
// does not run). dimCount 1 to 3, processCount >= 1, grid sizes >= 1; else throws
// DV_Exception. Local: no communication (kKeepLastWhole calls MPI only for the fall-back).
bool ChooseProcessGrid(int processCount, int dimCount, const int* gridSize,
                       ProcessGridPreference pref, int* dims);

// The registry: every live topology in registration order (not owned), and the command
// line that MPI start-up saw. Not copyable.
class TopologyManager : public std::deque<CustomTopology*> {
 public:
  TopologyManager();
  TopologyManager(const TopologyManager&) = delete;
  TopologyManager& operator=(const TopologyManager&) = delete;

  // Stores argc/argv, then Init(argc, argv) on every topology, oldest first. An
  // exception leaves at once. Collective over MPI_COMM_WORLD.
  virtual void Init(int argc, char** argv);
  // Finalize() on every topology, oldest first. Collective.
  virtual void Finalize();
  // Releases the sequence only.
  virtual ~TopologyManager();

  void AddTopology(CustomTopology* t);     // appends, no duplicate test
  void RemoveTopology(CustomTopology* t);  // removes the first equal entry, if any
  int Argc() const { return m_Argc; }
  char** Argv() const { return m_Argv; }

 private:
  int m_Argc;
  char** m_Argv;
};

extern TopologyManager TopologyManager_;
// The topology used when none is given; set by the first topology constructed while it
// is null, cleared by that topology's destructor. Not owned.
extern CustomTopology* DefaultTopology;

// The exception of communication and distributed objects: DV_Exception plus the topology
// whose identity its report line carries (not owned). The line is written at
// construction:
//   DV_ParException(t, msg)  "*** DV err: <msg> {<ident(t)>}"
//   DV_ParException(msg)     "*** DV err: <msg> {default - <ident(DefaultTopology)>}"
//   DV_ParException(t)       "*** DV error! {<ident(t)>}"
//   DV_ParException()        "*** DV error! {default - <ident(DefaultTopology)>}"
// Without a default topology the forms without t write "none" in place of the identity
// and keep a null topology.
class DV_ParException : public DV_Exception {
 public:
  DV_ParException(const CustomTopology& t, const char* msg);
  explicit DV_ParException(const char* msg);
  explicit DV_ParException(const CustomTopology& t);
  DV_ParException();
  DV_ParException(const DV_ParException&) = default;
  DV_ParException& operator=(const DV_ParException&) = default;
  ~DV_ParException() override;

  const CustomTopology* Topology() const { return m_Topology; }

 private:
  const CustomTopology* m_Topology;
};

namespace Internal {
// The one MPI result check of the library: throws DV_ParException(topo, msg) when rc is
// not MPI_SUCCESS. Local.
void CheckMPI(int rc, const CustomTopology& topo, const char* msg);

// The agreement half of CollectiveStep, for a step whose failure (own, null when none)
// was caught elsewhere (a constructor's function-try-block): returns when no grid process
// failed, else throws as CollectiveStep describes. Collective over the grid.
void FinishCollectiveStep(const CustomTopology& topo, const char* what,
                          const std::exception_ptr& own);

// Runs step() as a collective set-up step over topo's grid: when it throws on some grid
// processes, every grid process throws. When some process ran out of memory in the step
// (DV_OutOfMemory or std::bad_alloc), every grid process throws the collective
// DV_OutOfMemory (the lowest such rank's What(), the largest Bytes(), the list of those
// ranks; grid rank 0 writes the line). Otherwise the failing ones rethrow their own
// exception; the others throw DV_ParException(topo, "<what> failed on grid rank(s) <list>
// !!!"). Costs one MPI_Allreduce of one int after the step when nothing failed; that wait
// is bounded (DV_WaitBound.h) and named "<what> agreement". Collective over the grid;
// outside the grid the step runs alone.
template <class F>
void CollectiveStep(const CustomTopology& topo, const char* what, F&& step) {
  std::exception_ptr own;
  try {
    const CollectiveStepScope scope;
    step();
  } catch (...) {
    own = std::current_exception();
  }
  FinishCollectiveStep(topo, what, own);
}

// Element types that the collectives reduce with MPI_Allreduce.
template <class T>
struct HasMPIReduction {
  static const bool value = false;
};
#define DV_MPI_REDUCIBLE(T)            \
  template <>                          \
  struct HasMPIReduction<T> {          \
    static const bool value = true;    \
  };
DV_MPI_REDUCIBLE(int)
DV_MPI_REDUCIBLE(long)
DV_MPI_REDUCIBLE(short)
DV_MPI_REDUCIBLE(unsigned int)
DV_MPI_REDUCIBLE(unsigned long)
DV_MPI_REDUCIBLE(unsigned short)
DV_MPI_REDUCIBLE(float)
DV_MPI_REDUCIBLE(double)
DV_MPI_REDUCIBLE(long double)
#undef DV_MPI_REDUCIBLE
}  // namespace Internal

// ---------------------------------------------------------------------------------------
// Template definitions
// ---------------------------------------------------------------------------------------

// Bounded (DV_WaitBound.h): integer reductions through MPI_Iallreduce (exact in any
// order), floating-point ones through a bounded arrival and then the same MPI_Allreduce
// as without the bound (the same bits).
template <class T>
T CustomTopology::Reduce(T value, MPI_Op op, const char* msg) const {
  T result = value;
  const MPI_Datatype dt = DataTypeToMPI<T>();
  const char* const step = op == MPI_SUM ? "GlobalSUM" : op == MPI_MIN ? "GlobalMIN" : "GlobalMAX";
  auto blocking = [&] { return MPI_Allreduce(&value, &result, 1, dt, op, m_Comm); };
  int rc;
  if constexpr (std::is_floating_point_v<T>)
    rc = Internal::ArrivalCall(m_Comm, this, step, "(MPI_Allreduce)", blocking);
  else
    rc = Internal::CollectiveCall(*this, step, "(MPI_Allreduce)", blocking, [&](MPI_Request* r) {
      return MPI_Iallreduce(&value, &result, 1, dt, op, m_Comm, r);
    });
  Internal::CheckMPI(rc, *this, msg);
  return result;
}

template <class T>
T CustomTopology::GatherCombine(T value, Combine how) const {
  const int n = MPI_MySize();
  if (n <= 0) return value;

  DynArray<T> all(n);
  const MPI_Datatype dt = DataTypeToMPI<T>();
  const int rc = Internal::CollectiveCall(
      *this, "Global combination", "gather (MPI_Allgather)",
      [&] { return MPI_Allgather(&value, 1, dt, all.Data(), 1, dt, m_Comm); },
      [&](MPI_Request* r) { return MPI_Iallgather(&value, 1, dt, all.Data(), 1, dt, m_Comm, r); });
  Internal::CheckMPI(rc, *this, "MPI_Allgather");
  // Element i is the value of grid rank i. Fixed order: 0, then n-1 down to 1.
  T r = all[0];
  for (int i = n - 1; i >= 1; --i) {
    switch (how) {
      case Combine::Sum:
        r = r + all[i];
        break;
      case Combine::Min:
        if (all[i] < r) r = all[i];
        break;
      case Combine::Max:
        if (all[i] > r) r = all[i];
        break;
    }
  }
  return r;
}

template <class T>
T CustomTopology::GlobalMIN(T value) const {
  if (!IAmUsed()) return value;

  if constexpr (Internal::HasMPIReduction<T>::value)
    return Reduce(value, MPI_MIN, "MPI_Allreduce MPI_MIN");
  else
    return GatherCombine(value, Combine::Min);
}

template <class T>
T CustomTopology::GlobalMAX(T value) const {
  if (!IAmUsed()) return value;

  if constexpr (Internal::HasMPIReduction<T>::value)
    return Reduce(value, MPI_MAX, "MPI_Allreduce MPI_MAX");
  else
    return GatherCombine(value, Combine::Max);
}

template <class T>
T CustomTopology::GlobalSUM(T value) const {
  if (!IAmUsed()) return value;

  if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    if (m_ReproSums) {
      FixedPointSum own;
      own.Add(value);
      return CombineTotal(own).template Rounded<T>();
    }
  }
  if constexpr (Internal::HasMPIReduction<T>::value)
    return Reduce(value, MPI_SUM, "MPI_Allreduce MPI_SUM");
  else
    return GatherCombine(value, Combine::Sum);
}

template <class T>
T CustomTopology::GlobalSUM(T local, ExactSum* terms) const {
  static_assert(std::is_same_v<T, double> || std::is_same_v<T, float>,
                "exact sums round to double or float");
  if (terms == nullptr) return GlobalSUM(local);

  // Emptied before the communication, so that a failure leaves no stale terms behind.
  const FixedPointSum own = terms->Total();
  terms->Clear();
  return CombineTotal(own).template Rounded<T>();
}

}  // namespace Dorvak

#endif  // DV_TOPOLOGY_H
