/*
 * Arranges the processes of an MPI job in a Cartesian grid and answers questions about it: who
 * sits where, which rank is a neighbour, which message channel is free. A topology registers
 * itself on construction; Init, called by the manager or by a shape's own constructor, lets the
 * shape define extents and periods, checks them and creates the grid communicator. That
 * communicator is the shared state: while it is MPI_COMM_NULL, rank lookups give -1 and the
 * collectives work on the caller's value alone. Collective methods must be entered by all grid
 * processes in the same order, and the manager's Finalize must run before MPI ends.
 */
#include "DV_Topology.h"

#include <climits>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <vector>

#include "DV_WaitBound.h"

namespace Dorvak {

TopologyManager TopologyManager_;
// Static initialisation makes this null before any constructor runs, so the first topology built
// can claim it. The pointer owns nothing.
CustomTopology* DefaultTopology = nullptr;

namespace {
// True while MPI runs (initialised and not ended); both queries are allowed at any time.
bool MPIRunning() {
  int started = 0, ended = 0;
  MPI_Initialized(&started);
  MPI_Finalized(&ended);
  return started && !ended;
}

}  // namespace

namespace Internal {
// Turns a result code into an exception. Codes from the grid communicator get this far only
// because CreateTopology sets MPI_ERRORS_RETURN on it.
void CheckMPI(int rc, const CustomTopology& topo, const char* msg) {
  if (rc != MPI_SUCCESS) throw DV_ParException(topo, msg);
}
}  // namespace Internal

// CustomTopology: construction and life cycle --------------------------------------------

CustomTopology::CustomTopology()
    : m_WorldSize(0),
      m_WorldRank(-1),
      m_MySize(0),
      m_MyRank(-1),
      m_Comm(MPI_COMM_NULL),
      m_DimCount(0),
      m_Channel(1),
      m_TagUB(INT_MAX),
      m_TagLimit(INT_MAX) {
  m_Channel[0] = ChannelMin;
  if (DefaultTopology == nullptr) DefaultTopology = this;
  TopologyManager_.AddTopology(this);
}

// FreeComm comes first because releasing the communicator is a collective MPI call that still
// needs the handle. When the default topology dies, no surviving one is promoted; the next one
// constructed takes the place.
CustomTopology::~CustomTopology() {
  FreeComm();
  TopologyManager_.RemoveTopology(this);
  if (DefaultTopology == this) DefaultTopology = nullptr;
}

void CustomTopology::FreeComm() {
  if (m_Comm == MPI_COMM_NULL) return;
  // After MPI has ended (outside the library) the handle is gone with it.
  if (MPIRunning()) MPI_Comm_free(&m_Comm);
  // Needed for the branch where MPI has ended, since MPI_Comm_free resets the handle itself. A
  // repeated call then returns at the first test.
  m_Comm = MPI_COMM_NULL;
}

// Allocates and zeroes the extents and periods, so a DefineTopology must call this before it
// writes to either array.
void CustomTopology::SetDimCount(int n) {
  m_DimCount = n;
  m_DimSizes.Allocate(n);
  m_Periods.Allocate(n);
  for (int i = 0; i < n; ++i) m_DimSizes[i] = m_Periods[i] = 0;
}

void CustomTopology::ValidateTopology() {
  // The grid may be smaller than the world but not larger. A 2 x 3 grid needs 6 processes; with 8
  // running the check passes and two of them end up outside the grid.
  int cells = 1;
  for (int d = 0; d < DimCount(); ++d) cells *= DimSize(d);
  if (MPI_WorldSize() < cells)
    throw DV_Exception("Not enough processes to build required topology");
}

void CustomTopology::CreateTopology() {
  m_Coords.Allocate(m_DimCount);
  // The argument 1 before the communicator allows MPI to reorder ranks, so a process's grid rank
  // may differ from its world rank; the two must not be mixed in calls on m_Comm.
  const int err = MPI_Cart_create(MPI_COMM_WORLD, m_DimCount, m_DimSizes.Data(),
                                  m_Periods.Data(), 1, &m_Comm);
  DV_ASSERT(err == 0, "DV_Topology");
  // A process left over by the grid gets no communicator. It keeps the size 0 and rank -1 set in
  // Init and marks its coordinates with -1.
  if (m_Comm == MPI_COMM_NULL) {
    for (int d = 0; d < m_DimCount; ++d) m_Coords[d] = -1;
    return;
  }
  // Errors on the grid's own communicator come back as result codes, so that the
  // collectives can report them as DV_ParException instead of MPI aborting the job.
  MPI_Comm_set_errhandler(m_Comm, MPI_ERRORS_RETURN);
  MPI_Comm_size(m_Comm, &m_MySize);
  MPI_Comm_rank(m_Comm, &m_MyRank);
  MPI_Cart_coords(m_Comm, m_MyRank, m_DimCount, m_Coords.Data());
}

// Uses the arguments the manager stored, which are 0 and null until TopologyManager::Init has run.
void CustomTopology::InitMyself() { Init(TopologyManager_.Argc(), TopologyManager_.Argv()); }

void CustomTopology::Init(int argc, char** argv) {
  // A second Init rebuilds the grid: the old communicator is released first (every
  // process does so, in the same order, as for the first Init).
  FreeComm();
  // Reset here because CreateTopology returns early on a process outside the new grid, which would
  // otherwise keep the values of an earlier grid.
  m_MySize = 0;
  m_MyRank = -1;

  // The world size must be known before DefineTopology, where the shapes derive automatic extents
  // from it.
  MPI_Comm_rank(MPI_COMM_WORLD, &m_WorldRank);
  MPI_Comm_size(MPI_COMM_WORLD, &m_WorldSize);
  // MPI hands out this attribute as a pointer to the value. If it is not found, m_TagUB keeps its
  // former value, INT_MAX at first.
  int* ub = nullptr;
  int found = 0;
  if (MPI_Comm_get_attr(MPI_COMM_WORLD, MPI_TAG_UB, &ub, &found) == MPI_SUCCESS && found && ub)
    m_TagUB = *ub;
  // The order is fixed: the shape fills extents and periods, the check multiplies the extents, and
  // creation passes them to MPI. A grid that is too large throws before the collective creation
  // call is entered.
  DefineTopology(argc, argv);
  ValidateTopology();
  CreateTopology();
}

void CustomTopology::Finalize() {
  // MPI must still be running here, as this does not test for it. MPI_Comm_free sets the handle to
  // MPI_COMM_NULL, so IAmUsed turns false and the later destructor finds nothing left to free.
  if (IAmUsed()) MPI_Comm_free(&m_Comm);
}

// Identity -------------------------------------------------------------------------------

void CustomTopology::IdentifyShort(std::string& s) const {
  // The text is appended to s, not assigned; WriteParLine relies on this to keep its prefix.
  std::ostringstream os;
  os << MPI_WorldRank() << '/' << MPI_WorldSize() << " - ";
  Internal::WriteIntList(os, m_Coords.Data(), m_DimCount);
  os << " of ";
  Internal::WriteIntList(os, m_DimSizes.Data(), m_DimCount);
  os << " (" << MPI_MyRank() << '/' << MPI_MySize() << ") NC=" << NextChannel() << " Per=";
  Internal::WriteIntList(os, m_Periods.Data(), m_DimCount);
  s += os.str();
}

void CustomTopology::Identify(std::ostream& os) const {
  std::string id;
  IdentifyShort(id);
  os << "Topology: I am " << id << std::endl;
}

// Queries --------------------------------------------------------------------------------

int CustomTopology::DimCount() const { return m_DimCount; }
// A const method hands out a writable reference, which is how DrawChannel and ReturnChannel can
// move the counter on a const topology.
int& CustomTopology::NextChannel() const { return m_Channel[0]; }
// A dimension the grid does not have counts as extent 1, and DimRank gives 0 for it, so callers
// may ask about more dimensions than the grid divides.
int CustomTopology::DimSize(int dim) const {
  return (dim >= 0 && dim < m_DimCount) ? m_DimSizes[dim] : 1;
}
int CustomTopology::DimRank(int dim) const {
  // Coordinates exist only once the grid is built; before that this process is at 0.
  return (dim >= 0 && dim < m_DimCount && m_Coords.Data()) ? m_Coords[dim] : 0;
}
int CustomTopology::MPI_WorldRank() const { return m_WorldRank; }
int CustomTopology::MPI_WorldSize() const { return m_WorldSize; }
int CustomTopology::MPI_MyRank() const { return m_MyRank; }
int CustomTopology::MPI_MySize() const { return m_MySize; }
MPI_Comm CustomTopology::MPI_MyComm() const { return m_Comm; }
bool CustomTopology::IAmUsed() const { return m_Comm != MPI_COMM_NULL; }

// Rank lookups ---------------------------------------------------------------------------

int CustomTopology::RankOf(int* c) const {
  if (!IAmUsed()) return -1;
  // This test also rejects out-of-range coordinates in periodic dimensions. MPI_Cart_rank would
  // wrap those and return a rank, while here the answer is -1.
  for (int d = 0; d < DimCount(); ++d)
    if (c[d] < 0 || c[d] >= DimSize(d)) return -1;

  int rank = -1;
  if (MPI_Cart_rank(m_Comm, c, &rank) != MPI_SUCCESS) return -1;
  return rank;
}

// Periodicity is ignored: with extent 4, coordinate 2 yields the rank at 3, but coordinate 3
// yields -1 even in a periodic dimension. RankOfNeighbour is the lookup that wraps.
int CustomTopology::RankOfNext(int dim) const {
  if (!IAmUsed() || dim < 0 || dim >= DimCount()) return -1;
  if (DimRank(dim) >= DimSize(dim) - 1) return -1;

  DynArray<int> c(DimCount());
  for (int d = 0; d < DimCount(); ++d) c[d] = DimRank(d);
  c[dim] += 1;
  int rank = -1;
  if (MPI_Cart_rank(m_Comm, c.Data(), &rank) != MPI_SUCCESS) return -1;
  return rank;
}

// Mirror of RankOfNext: coordinate 0 has no predecessor, whether or not the dimension is periodic.
int CustomTopology::RankOfPrev(int dim) const {
  if (!IAmUsed() || dim < 0 || dim >= DimCount()) return -1;
  if (DimRank(dim) <= 0) return -1;

  DynArray<int> c(DimCount());
  for (int d = 0; d < DimCount(); ++d) c[d] = DimRank(d);
  c[dim] -= 1;
  int rank = -1;
  if (MPI_Cart_rank(m_Comm, c.Data(), &rank) != MPI_SUCCESS) return -1;
  return rank;
}

// pos supplies n entries and dimensions from n on keep this process's own coordinate, but cyclic
// must have an entry for each grid dimension. Wrapping follows cyclic, not the periods given to
// MPI.
int CustomTopology::RankOfNeighbour(int n, const NeighbourPos* pos, const bool* cyclic) const {
  if (!IAmUsed()) return -1;

  DynArray<int> c(DimCount());
  for (int d = 0; d < DimCount(); ++d) {
    c[d] = DimRank(d) + (d < n ? static_cast<int>(pos[d]) : 0);
    // One correction by the extent is enough for a step of one block: with extent 4, coordinate 3
    // plus 1 gives 4 and wraps to 0. With extent 1 the neighbour is this process itself.
    if (cyclic[d]) {
      if (c[d] < 0)
        c[d] += DimSize(d);
      else if (c[d] >= DimSize(d))
        c[d] -= DimSize(d);
    } else if (c[d] < 0 || c[d] >= DimSize(d)) {
      return -1;
    }
  }
  int rank = -1;
  if (MPI_Cart_rank(m_Comm, c.Data(), &rank) != MPI_SUCCESS) return -1;
  return rank;
}

// Channels -------------------------------------------------------------------------------

int CustomTopology::HighestTag() const { return m_TagLimit < m_TagUB ? m_TagLimit : m_TagUB; }

// Can only tighten the range: HighestTag takes the smaller of this limit and the one reported by
// MPI.
void CustomTopology::LimitTags(int highest) { m_TagLimit = highest; }

int CustomTopology::DrawChannel(int width) const {
  // A returned block is reused only when its width matches exactly; blocks are neither split nor
  // joined here. Nothing is communicated, so processes get matching channels only if they draw and
  // return in the same sequence.
  for (auto it = m_FreeChannels.begin(); it != m_FreeChannels.end(); ++it) {
    if (it->second != width) continue;
    const int channel = it->first;
    m_FreeChannels.erase(it);
    return channel;
  }
  int& counter = NextChannel();
  // Computed in 64 bits so that a counter near INT_MAX cannot overflow before the limit is tested.
  // The counter is written only after the test, so a refused draw leaves it unchanged.
  const long long first = static_cast<long long>(counter) + width;
  if (first + width - 1 > HighestTag())
    throw DV_ParException(*this,
                          "No message tags left for a new distributed array (MPI_TAG_UB) !!!");
  counter = static_cast<int>(first);
  return counter;
}

// The counter equals the channel of the newest block, so a different channel is only parked with
// its width. Starting at 10, draws of width 2 and 3 give 12 and 15. Returning 12 parks it;
// returning 15 then steps back to 12, finds the parked block and goes on to 10.
void CustomTopology::ReturnChannel(int channel, int width) const {
  int& counter = NextChannel();
  if (channel != counter) {
    m_FreeChannels[channel] = width;
    return;
  }
  // The last block drawn: step back over it and over every returned block just below.
  counter -= width;
  for (auto it = m_FreeChannels.find(counter); it != m_FreeChannels.end();
       it = m_FreeChannels.find(counter)) {
    counter -= it->second;
    m_FreeChannels.erase(it);
  }
}

// Collectives ----------------------------------------------------------------------------

std::string CustomTopology::FailedRanks(bool failed, const char* step) const {
  // Without a grid there is no rank to name, so "-1" stands for a failure of this process alone.
  if (!IAmUsed()) return failed ? "-1" : "";
  // Success costs a single reduction. The count is the same on all grid processes, so they agree
  // on whether to enter the gather that follows.
  int in = failed ? 1 : 0, count = 0;
  Internal::CheckMPI(
      Internal::CollectiveCall(
          *this, step, "agreement (MPI_Allreduce)",
          [&] { return MPI_Allreduce(&in, &count, 1, MPI_INT, MPI_SUM, m_Comm); },
          [&](MPI_Request* r) {
            return MPI_Iallreduce(&in, &count, 1, MPI_INT, MPI_SUM, m_Comm, r);
          }),
      *this, "MPI_Allreduce MPI_SUM");
  if (count == 0) return "";
  DynArray<int> all(m_MySize);
  Internal::CheckMPI(
      Internal::CollectiveCall(
          *this, step, "agreement (MPI_Allgather)",
          [&] { return MPI_Allgather(&in, 1, MPI_INT, all.Data(), 1, MPI_INT, m_Comm); },
          [&](MPI_Request* r) {
            return MPI_Iallgather(&in, 1, MPI_INT, all.Data(), 1, MPI_INT, m_Comm, r);
          }),
      *this, "MPI_Allgather");
  std::string list;
  // The gathered flags are identical everywhere, and so is the list: failures on ranks 1 and 3
  // give "1,3". An empty string means that nobody failed.
  for (int r = 0; r < m_MySize; ++r) {
    if (!all[r]) continue;
    if (!list.empty()) list += ',';
    list += std::to_string(r);
  }
  return list;
}

// Each grid process must call this, or the others wait in the reduction. A process outside the
// grid gets its own flag back.
bool CustomTopology::GlobalAND(bool flag) const {
  if (!IAmUsed()) return flag;

  int in = flag ? 1 : 0, out = 0;
  Internal::CheckMPI(LogicalReduce(in, out, MPI_LAND, "GlobalAND"), *this,
                     "MPI_Allreduce MPI_LAND");
  return out != 0;
}

bool CustomTopology::GlobalOR(bool flag) const {
  if (!IAmUsed()) return flag;

  int in = flag ? 1 : 0, out = 0;
  Internal::CheckMPI(LogicalReduce(in, out, MPI_LOR, "GlobalOR"), *this,
                     "MPI_Allreduce MPI_LOR");
  return out != 0;
}

// Supplies the same reduction in blocking and nonblocking form; the two must stay equivalent. The
// result code is returned unchecked, so that the caller can attach its own message.
int CustomTopology::LogicalReduce(int& in, int& out, MPI_Op op, const char* what) const {
  return Internal::CollectiveCall(
      *this, what, "(MPI_Allreduce)",
      [&] { return MPI_Allreduce(&in, &out, 1, MPI_INT, op, m_Comm); },
      [&](MPI_Request* r) { return MPI_Iallreduce(&in, &out, 1, MPI_INT, op, m_Comm, r); });
}

void CustomTopology::Barrier() const {
  if (!IAmUsed()) return;
  Internal::CollectiveCall(
      *this, "Barrier", "(MPI_Barrier)", [&] { return MPI_Barrier(m_Comm); },
      [&](MPI_Request* r) { return MPI_Ibarrier(m_Comm, r); });
}

void CustomTopology::SimpleTextOut(std::string text) const {
  if (!IAmUsed()) return;

  // Only the text of grid rank 0 is printed; other ranks' arguments are ignored. Flushing before
  // the barrier means no process moves on until rank 0 has written its text.
  if (MPI_MyRank() == 0) std::cout << text << std::flush;
  Barrier();
}

namespace Internal {

namespace {
// After a failed collective step: when some grid process ran out of memory in it, every
// grid process throws the collective DV_OutOfMemory; else returns. Collective over the
// grid (one gather of the needs, one broadcast of the lowest such rank's text).
void AgreeOutOfMemory(const CustomTopology& topo, const char* step,
                      const std::exception_ptr& own) {
  // Per process: 0 (no shortage), else 1 + the bytes asked for.
  unsigned long long need = 0;
  // The size is fixed because the broadcast needs the same count on all processes; snprintf cuts
  // longer texts.
  char text[256] = {0};
  // A process that did not fail has a null pointer here, keeps need at 0 and still joins the
  // gather. A failure of another kind also leaves need at 0, since the last handler ignores it.
  if (own) {
    try {
      std::rethrow_exception(own);
    } catch (const DV_OutOfMemory& e) {
      // The added 1 keeps a shortage with a request of 0 bytes distinct from no shortage.
      need = e.Bytes() + 1;
      std::snprintf(text, sizeof text, "%s in %s", e.What(), step);
    } catch (const std::bad_alloc&) {
      need = 1;
      std::snprintf(text, sizeof text, "%s", step);  // what was being allocated: unknown
    } catch (...) {
    }
  }
  const int n = topo.MPI_MySize();
  const MPI_Comm comm = topo.MPI_MyComm();
  std::vector<unsigned long long> all(static_cast<std::size_t>(n));
  CheckMPI(CollectiveCall(
               topo, step, "out-of-memory agreement (MPI_Allgather)",
               [&] {
                 return MPI_Allgather(&need, 1, MPI_UNSIGNED_LONG_LONG, all.data(), 1,
                                      MPI_UNSIGNED_LONG_LONG, comm);
               },
               [&](MPI_Request* r) {
                 return MPI_Iallgather(&need, 1, MPI_UNSIGNED_LONG_LONG, all.data(), 1,
                                       MPI_UNSIGNED_LONG_LONG, comm, r);
               }),
           topo, "MPI_Allgather");
  // With gathered needs of 0, 101, 1, 0 the root becomes rank 1, the largest request 100 bytes and
  // the rank list "1,2".
  int root = -1;
  unsigned long long most = 0;
  std::string ranks;
  for (int r = 0; r < n; ++r) {
    if (all[r] == 0) continue;
    if (root < 0) root = r;
    if (all[r] - 1 > most) most = all[r] - 1;
    if (!ranks.empty()) ranks += ',';
    ranks += std::to_string(r);
  }
  // All processes hold the same array, so they either all return here or all enter the broadcast.
  if (root < 0) return;
  CheckMPI(CollectiveCall(
               topo, step, "out-of-memory agreement (MPI_Bcast)",
               [&] { return MPI_Bcast(text, sizeof text, MPI_CHAR, root, comm); },
               [&](MPI_Request* r) {
                 return MPI_Ibcast(text, sizeof text, MPI_CHAR, root, comm, r);
               }),
           topo, "MPI_Bcast");
  text[sizeof text - 1] = '\0';
  throw DV_OutOfMemory(text, most, ranks, topo.MPI_MyRank() == 0);
}
}  // namespace

// Makes the outcome of a step common to the grid: either no process throws or all do. A memory
// shortage anywhere takes precedence. Otherwise, if only rank 2 of 4 failed, it rethrows its own
// exception while ranks 0, 1 and 3 throw a DV_ParException naming rank 2. Processes that succeeded
// must call this too, with a null pointer.
void FinishCollectiveStep(const CustomTopology& topo, const char* what,
                          const std::exception_ptr& own) {
  if (!topo.IAmUsed()) {
    if (own) std::rethrow_exception(own);
    return;
  }
  const std::string ranks = topo.FailedRanks(own != nullptr, what);
  if (ranks.empty()) return;
  AgreeOutOfMemory(topo, what, own);
  if (own) std::rethrow_exception(own);
  const std::string msg = std::string(what) + " failed on grid rank(s) " + ranks + " !!!";
  throw DV_ParException(topo, msg.c_str());
}

}  // namespace Internal

// Reproducible sums ----------------------------------------------------------------------

void CustomTopology::SetReproducibleSums(bool on) {
  // Switching on twice keeps the existing accumulator; switching off destroys it.
  if (!on)
    m_ReproSums.reset();
  else if (!m_ReproSums)
    m_ReproSums.reset(new ExactSum);
}

FixedPointSum CustomTopology::CombineTotal(const FixedPointSum& own) const {
  if (!IAmUsed()) return own;

  // MPI adds the words position by position with no carry between them, so FromWire receives plain
  // column sums.
  std::int64_t in[FixedPointSum::kWireCount], out[FixedPointSum::kWireCount];
  own.ToWire(in);
  // Integer words: the sum is exact in any order, so the nonblocking form is bit-safe.
  Internal::CheckMPI(
      Internal::CollectiveCall(
          *this, "Reproducible GlobalSUM", "(MPI_Allreduce)",
          [&] {
            return MPI_Allreduce(in, out, FixedPointSum::kWireCount, MPI_INT64_T, MPI_SUM,
                                 m_Comm);
          },
          [&](MPI_Request* r) {
            return MPI_Iallreduce(in, out, FixedPointSum::kWireCount, MPI_INT64_T, MPI_SUM,
                                  m_Comm, r);
          }),
      *this, "MPI_Allreduce MPI_SUM");
  FixedPointSum all;
  all.FromWire(out);
  return all;
}

FixedPointSum CustomTopology::GlobalTotal(const ExactSum& terms) const {
  return CombineTotal(terms.Total());
}

// Rounding happens once, after the exact totals of all processes are combined. Rounding each
// process's share first would make the result depend on how the terms are distributed.
double CustomTopology::GlobalSUM(const ExactSum& terms) const {
  return GlobalTotal(terms).Rounded<double>();
}

// Shapes ---------------------------------------------------------------------------------

Topology_1D::Topology_1D(int size, bool periodic, bool initNow)
    : m_ReqSize(size), m_ReqPeriodic(periodic) {
  // Called from the shape's constructor, not the base's, because Init needs this class's
  // DefineTopology, and a virtual call made during base construction would not reach it. If MPI is
  // not yet running, the grid waits for a later Init.
  if (initNow && MPIRunning()) InitMyself();
}
Topology_1D::Topology_1D(int size, bool initNow) : Topology_1D(size, false, initNow) {}
Topology_1D::Topology_1D(bool initNow) : Topology_1D(0, false, initNow) {}
Topology_1D::~Topology_1D() = default;

void Topology_1D::DefineTopology(int, char**) {
  SetDimCount(1);
  // A size of 0 or less takes the whole world.
  m_DimSizes[0] = m_ReqSize > 0 ? m_ReqSize : MPI_WorldSize();
  m_Periods[0] = m_ReqPeriodic ? 1 : 0;
}

Topology_2D::Topology_2D(int size0, bool periodic0, int size1, bool periodic1, bool initNow)
    : m_ReqSize{size0, size1}, m_ReqPeriodic{periodic0, periodic1} {
  if (initNow && MPIRunning()) InitMyself();
}
Topology_2D::Topology_2D(int size0, int size1, bool initNow)
    : Topology_2D(size0, false, size1, false, initNow) {}
Topology_2D::Topology_2D(bool initNow) : Topology_2D(0, false, 0, false, initNow) {}
Topology_2D::~Topology_2D() = default;

namespace {
// Requested extents (below 0 means automatic) and flags into the base's arrays; zero
// extents are filled by MPI_Dims_create over the world size.
void DefineShape(int k, const int* req, const bool* per, int worldSize, int* sizes,
                 int* periods) {
  // Serves only to detect a zero, meaning that at least one extent is left open.
  int product = 1;
  for (int d = 0; d < k; ++d) {
    sizes[d] = req[d] < 0 ? 0 : req[d];
    product *= sizes[d];
  }
  for (int d = 0; d < k; ++d) periods[d] = per[d] ? 1 : 0;
  // MPI fills only the zero entries, and the fixed ones must divide the world size: a request of 0
  // x 2 with 8 processes becomes 4 x 2. Without a zero the request stands as given, and
  // ValidateTopology judges it.
  if (product == 0) MPI_Dims_create(worldSize, k, sizes);
}
}  // namespace

void Topology_2D::DefineTopology(int, char**) {
  SetDimCount(2);
  DefineShape(2, m_ReqSize, m_ReqPeriodic, MPI_WorldSize(), m_DimSizes.Data(),
              m_Periods.Data());
}

Topology_3D::Topology_3D(int size0, bool periodic0, int size1, bool periodic1, int size2,
                         bool periodic2, bool initNow)
    : m_ReqSize{size0, size1, size2}, m_ReqPeriodic{periodic0, periodic1, periodic2} {
  if (initNow && MPIRunning()) InitMyself();
}
Topology_3D::Topology_3D(int size0, int size1, int size2, bool initNow)
    : Topology_3D(size0, false, size1, false, size2, false, initNow) {}
Topology_3D::Topology_3D(bool initNow) : Topology_3D(0, false, 0, false, 0, false, initNow) {}
Topology_3D::~Topology_3D() = default;

void Topology_3D::DefineTopology(int, char**) {
  SetDimCount(3);
  DefineShape(3, m_ReqSize, m_ReqPeriodic, MPI_WorldSize(), m_DimSizes.Data(),
              m_Periods.Data());
}

// The choice of a process grid ------------------------------------------------------------

namespace {
// More processes than grid points in a dimension would leave some process without a point.
bool FitsGrid(int k, const int* dims, const int* gridSize) {
  for (int d = 0; d < k; ++d)
    if (dims[d] > gridSize[d]) return false;
  return true;
}
}  // namespace

// Returns whether the chosen grid fits gridSize. On false, dims is still filled with a fallback
// that uses all the processes, so a caller must look at the result before relying on the fit.
bool ChooseProcessGrid(int processCount, int dimCount, const int* gridSize,
                       ProcessGridPreference pref, int* dims) {
  if (dimCount < 1 || dimCount > 3 || processCount < 1 || gridSize == nullptr ||
      dims == nullptr)
    throw DV_Exception("ChooseProcessGrid: 1 to 3 dimensions and at least one process");
  for (int d = 0; d < dimCount; ++d)
    if (gridSize[d] < 1) throw DV_Exception("ChooseProcessGrid: a grid size below 1");
  auto balanced = [&] {
    // Zeros leave all the extents for MPI to choose.
    for (int d = 0; d < dimCount; ++d) dims[d] = 0;
    MPI_Dims_create(processCount, dimCount, dims);
  };
  if (pref == ProcessGridPreference::kBalanced) {
    if (!MPIRunning()) throw DV_Exception("ChooseProcessGrid: kBalanced needs MPI running");
    balanced();
    return FitsGrid(dimCount, dims, gridSize);
  }
  // kKeepLastWhole: every ordered factorisation px * p0 * (p1) = processCount that fits,
  // px as small as possible; in 2-D p0 takes the rest, in 3-D p0 and p1 share it as evenly
  // as fits (p0 >= p1 where both orientations fit).
  const int last = dimCount - 1;
  bool found = false;
  int best[3] = {0, 0, 0};
  // The loop stops at the first px that works, which makes it the smallest. In 2-D, 6 processes on
  // a 4 x 100 grid fail with px = 1, as 6 exceeds 4, and settle on 3 x 2 with px = 2.
  for (int px = 1; px <= processCount && !found; ++px) {
    if (processCount % px != 0 || px > gridSize[last]) continue;
    const int rest = processCount / px;
    if (dimCount == 1) {
      // In 1-D nothing may be left over, so only px equal to processCount qualifies, provided it
      // passed the size test above.
      found = rest == 1;
      best[0] = px;
    } else if (dimCount == 2) {
      found = rest <= gridSize[0];
      best[0] = rest;
      best[1] = px;
    } else {
      // The rest split over z and y as evenly as it goes, z taking the larger factor: the
      // most balanced pair that fits wins. (Measured at 128^3 with the plane smoother, set-up
      // + solve: 7x2x1 0.53-0.64 s against 14x1x1 0.78-1.0 s, 4x2x1 0.52-0.63 against 8x1x1
      // 0.77-1.0: a z-only grid replicates the coarse z levels early.)
      for (int p1 = 1; p1 * p1 <= rest; ++p1) {
        // For 12 processes on a 64 x 64 x 64 grid, px = 1 leaves 12 and the pairs tried are 12 x
        // 1, 6 x 2 and 4 x 3; the last one wins, giving 4 x 3 x 1. If dimension 0 had only 3
        // points, the swapped pair 3 x 4 would be taken instead.
        if (rest % p1 != 0) continue;
        const int pairs[2][2] = {{rest / p1, p1}, {p1, rest / p1}};
        for (const auto& pr : pairs) {
          if (pr[0] > gridSize[0] || pr[1] > gridSize[1]) continue;
          // A later (larger) p1 is more balanced; keep the first fitting orientation of it.
          found = true;
          best[0] = pr[0];
          best[1] = pr[1];
          best[2] = px;
          // Leaves only the loop over the two orientations; larger values of p1 are still tried
          // and may overwrite best.
          break;
        }
      }
    }
  }
  if (found) {
    for (int d = 0; d < dimCount; ++d) dims[d] = best[d];
    return true;
  }
  if (MPIRunning()) {
    balanced();
  } else {
    // MPI_Dims_create is not called while MPI is not running, so all the processes are stacked
    // along dimension 0.
    dims[0] = processCount;
    for (int d = 1; d < dimCount; ++d) dims[d] = 1;
  }
  return false;
}

// Registry -------------------------------------------------------------------------------

TopologyManager::TopologyManager() : m_Argc(0), m_Argv(nullptr) {}
TopologyManager::~TopologyManager() = default;

// The registry stores bare pointers and owns none of them; the topology's destructor takes its
// entry out again.
void TopologyManager::AddTopology(CustomTopology* t) { push_back(t); }

void TopologyManager::RemoveTopology(CustomTopology* t) {
  for (iterator it = begin(); it != end(); ++it) {
    if (*it == t) {
      erase(it);
      // Returning at once matters, because erase invalidates the iterator. A pointer that is not
      // registered changes nothing.
      return;
    }
  }
}

// MPI must already be initialised. The arguments are stored by pointer for later InitMyself calls,
// so argv has to stay valid. Topologies are initialised in order of construction, and since grid
// creation is collective, all processes must construct them in the same order.
void TopologyManager::Init(int argc, char** argv) {
  m_Argc = argc;
  m_Argv = argv;
  // Index walk: a topology's Init does not change the sequence, but an index stays valid
  // even if it did.
  for (size_type i = 0; i < size(); ++i) (*this)[i]->Init(argc, argv);
}

void TopologyManager::Finalize() {
  for (size_type i = 0; i < size(); ++i) (*this)[i]->Finalize();
}

// DV_ParException --------------------------------------------------------------------------

namespace {
const char* const kNoDefault = "none";

// Writes prefix, then the identity of t (or "none" when t is null), then "}" and a
// flushing line end, in one piece.
void WriteParLine(std::string line, const CustomTopology* t) {
  // t is null when an exception without a topology is raised while no default exists.
  if (t)
    t->IdentifyShort(line);
  else
    line += kNoDefault;
  line += '}';
  std::cout << line << std::endl;
}
}  // namespace

// The line is printed on construction, so the error shows even if the exception is caught and
// dropped. Only a pointer to t is kept, so the topology must outlive any use of it through the
// exception.
DV_ParException::DV_ParException(const CustomTopology& t, const char* msg)
    : DV_Exception(&msg), m_Topology(&t) {
  WriteParLine(std::string("*** DV err: ") + Message() + " {", m_Topology);
}

// Reports the default topology as it is at this moment, which need not be the one where the error
// arose.
DV_ParException::DV_ParException(const char* msg)
    : DV_Exception(&msg), m_Topology(DefaultTopology) {
  WriteParLine(std::string("*** DV err: ") + Message() + " {default - ", m_Topology);
}

DV_ParException::DV_ParException(const CustomTopology& t)
    : DV_Exception(false), m_Topology(&t) {
  WriteParLine("*** DV error! {", m_Topology);
}

DV_ParException::DV_ParException() : DV_Exception(false), m_Topology(DefaultTopology) {
  WriteParLine("*** DV error! {default - ", m_Topology);
}

DV_ParException::~DV_ParException() = default;

}  // namespace Dorvak
