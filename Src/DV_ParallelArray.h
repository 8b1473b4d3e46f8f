// DV_ParallelArray: distributed arrays (the part that knows about the other processes),
// their neighbour records and ghost-layer exchange, the distributed vector algebra, and
// the block partition of an index range over the processes of one grid dimension.
//
// A distributed array is one global index box split into rectangular blocks, one per
// process of a Cartesian topology. Along dimension d the range is cut into DimSize(d)
// consecutive blocks (the first `total mod parts` blocks one element longer) and the
// process owns block DimRank(d). Its local array (CmArray) holds the block plus ghost
// layers as far as the stencil reaches; in a cyclic dimension the global range is widened
// by the stencil's reach on both sides, and the end blocks' outer ghost layers are filled
// from the block at the other end.
//
// ParArray holds no elements: it is the second base of the dimension-generic join
// ParArray_ND (DV_ParallelArray_ND.h), which pairs it with the local array of its
// dimension count, and through it of the concrete classes ParArray_2D / ParArray_3D and
// ParVector_2D / ParVector_3D; it reaches the local array through MyArray().
//
// Neighbours. Every one of the 3^D positions around the block has a Neighbour record
// (the block itself included, which never exists). The record index is a base-3 number
// whose most significant digit belongs to dimension 0; digit 0, 1, 2 means Prev, Same,
// Next on an even coordinate and Next, Same, Prev on an odd one, so two partners give
// each other the same index. In two dimensions, on even coordinates:
//
//                     dim 1 (X):  Prev   Same   Next
//         dim 0 (Y):  Prev          0      1      2            +---+-----------+---+
//                     Same          3     [4]     5            | 0 |     1     | 2 |
//                     Next          6      7      8            +---+-----------+---+
//                                                              |   |           |   |
//   Each existing neighbour has a send box (the last/first     | 3 |  local    | 5 |
//   layers of the local part facing it) and a receive box      |   |  part [4] |   |
//   (the ghost layers just outside the local part), both in    +---+-----------+---+
//   global indices, inclusive; thickness from the current      | 6 |     7     | 8 |
//   stencil's per-position reaches.                            +---+-----------+---+
//
// Exchange. Each non-empty box is described in place by a committed MPI datatype of
// nested strided levels from the box's first element (a contiguous run along the last
// dimension, one vector level per further dimension the box spans; rows that continue
// the run merge into it), so its description does not grow with the box's element count,
// with a persistent request built once per layout and stencil; an exchange only starts
// and completes requests, no element is packed by the library. The exception, on by
// default (SetLocalCopies): a transfer between this process and itself (a cyclic
// dimension with one process) is a direct copy of the send box into the receive box its
// tag matches, done when the send would start; its requests stay built but idle (two
// such copies on the same lines, the X faces of a one-process X dimension, share one
// walk). Tags: channel K .. K + 3^D - 1, send tag K + sum (pos_d+1)*3^d, receive tag
// K + sum (1-pos_d)*3^d. The requests are bound to the buffer address: after
// any change of layout or current stencil, RegenerateSendRecv() must run before the next
// exchange. The array remembers the local array's layout stamp (CmArray::LayoutStamp) at
// which its requests were built; an exchange started on requests of an earlier buffer,
// layout or stencil is refused with "Exchange requests describe an earlier layout or
// stencil of the array: call RegenerateSendRecv() first !!!" before any transfer starts
// (one integer comparison per exchange). A new layout (ParallelSimpleInitCyclic) is
// refused while a split-phase exchange is in progress.
//
// Destruction during a split-phase exchange (ExData_Init done, ExData_Finish not yet, for
// instance while an exception unwinds the stack): the destructor first completes every
// transfer still active (MPI_Wait; a persistent request that is not active returns at
// once), then frees requests and datatypes, and only then the local array releases its
// buffer. So MPI never writes into memory the array no longer owns. The partners must
// complete their side of that exchange (call the matching exchange of their array, also
// later); until they do, the destructor waits for them.
//
// Safe box: the local elements whose stencil neighbourhood touches neither a sent box
// nor a received ghost box; computation there may overlap a split-phase exchange. It is
// only ever narrowed (by every box definition), reset by InitNeighbours.
//
// Collectivity. Construction, InitNeighbours, RegenerateSendRecv and every exchange must
// be performed by all processes of the topology for the same arrays in the same order
// (tags come from a per-topology counter; exchanges are point-to-point with neighbours).
// ParallelSimpleInitCyclic, InitNeighbours and RegenerateSendRecv are collective set-up
// steps over the grid (Internal::CollectiveStep): when one fails on some processes, every
// grid process raises, the failing ones with their own message, the others with
// "<step> failed on grid rank(s) <list> !!!". Each costs one small MPI_Allreduce; the
// exchange itself gains no communication.
//
// Channels are drawn from the topology when the array is built and given back when it is
// destroyed (CustomTopology::DrawChannel / ReturnChannel), so loops that build temporary
// arrays reuse the same tags and never run past MPI_TAG_UB. Construction requires MPI to
// be running and the topology to be initialised ("Distributed array needs MPI running and
// an initialised topology !!!" otherwise).
#ifndef DV_PARALLELARRAY_H
#define DV_PARALLELARRAY_H

#include <mpi.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <ostream>
#include <string>

#include "DV_Common.h"
#include "DV_CommonArray.h"
#include "DV_CommonStencil.h"
#include "DV_GeneralMPI.h"
#include "DV_Topology.h"
#include "DV_WaitBound.h"

namespace Dorvak {

// Block partition of `total` elements over `parts` blocks (parts > 0). With
// q = total / parts and r = total % parts, block i has q + 1 elements if i < r, else q;
// blocks are contiguous and in index order. A negative index names the whole range:
// start 0, size total.
int StartOfPart(int total, int parts, int index);
int SizeOfPart(int total, int parts, int index);

template <class ElemType, int DimCount>
class ParArray {
 public:
  // Number of neighbour positions (and records), 3^DimCount.
  static constexpr int NeighbourCount = Internal::NeighbourPosCount(DimCount);

  // One of the 3^DimCount blocks around this process's block: position, existence,
  // partner rank, tags, the boxes exchanged with it and the MPI objects describing them.
  // Owned by the array's neighbour table; never copied.
  //
  // Invariants: a request is non-null only together with its datatype; a non-existing
  // neighbour, or a side whose box is empty, holds null handles on that side;
  // m_Sending / m_Receiving are true exactly between ExData_Init starting the request and
  // ExData_Finish waiting for it.
  class Neighbour {
   public:
    Neighbour();
    Neighbour(const Neighbour&) = delete;
    Neighbour& operator=(const Neighbour&) = delete;

    // Computes m_RecvMin/m_RecvMax from the current stencil and narrows the owner's safe
    // box. Local.
    virtual void DefineRecvBounds();
    // Defines the receive box, builds its datatype and the persistent receive request.
    // Local (no message is sent).
    virtual void PrepareToReceive();
    // Sets the neighbour up for `array` from its index: position, existence, tags, rank,
    // boxes, datatypes and persistent requests. Local.
    virtual void Init(ParArray& array, int index);
    // Release one side's request and datatype (MPI resets the handles to null). Local.
    virtual void FreeSendResources();
    virtual void FreeRecvResources();
    // Rebuilds boxes, datatypes and requests of both sides for the current layout and
    // stencil; refused while a split-phase transfer is in progress. Local.
    virtual void RegenerateSendRecv();
    // Whether the block at `pos` exists for this process (never the block itself, nothing
    // outside the grid; Prev/Next always exist in a cyclic dimension). Local.
    virtual bool NeighbourExists(const NeighbourPos* pos) const;
    // One diagnostic line: index, position, rank and boxes (or NO_SENDING /
    // NO_RECEIVING). Local.
    virtual std::ostream& Identify(std::ostream& os) const;
    // Completes the transfers still active (a split-phase exchange interrupted, see the
    // header paragraph), then releases both sides; a failing MPI release throws
    // DV_ParException.
    virtual ~Neighbour() noexcept(false);

    // Computes m_SendMin/m_SendMax from the current stencil and narrows the owner's safe
    // box. Local.
    void DefineSendBounds();
    // One blocking transfer to / from this neighbour (start and wait of the persistent
    // request); neighbour-collective with the partner. Refused (before any transfer)
    // when the requests describe an earlier layout or stencil.
    void Send();
    void Receive();

    // Whether this neighbour's partner may reach their mutual exchange at a different
    // step of the index walk: the position crosses the wrap-around of a cyclic dimension
    // with an odd number of processes (one process included: the neighbour is then this
    // process itself). The walking exchange modes handle such neighbours as a group.
    bool CrossesOddWrap() const;

    // The members are read by the owning array's exchange and by diagnostics; only Init,
    // RegenerateSendRecv and the exchange write them.
    ParArray* m_Owner;
    int m_Index;
    NeighbourPos m_Pos[DimCount];
    bool m_Exists;
    int m_Rank;      // partner's rank in the topology's communicator
    int m_SendTag;
    int m_RecvTag;
    int m_SendMin[DimCount], m_SendMax[DimCount];  // box of the local part sent to it
    int m_RecvMin[DimCount], m_RecvMax[DimCount];  // ghost box filled from it
    MPI_Datatype m_SendType;
    MPI_Datatype m_RecvType;
    MPI_Request m_SendRequest;
    MPI_Request m_RecvRequest;
    bool m_Sending;
    bool m_Receiving;
    // Local copies (ParArray::SetLocalCopies): when the partner is this process itself,
    // the record whose receive box this record's send box fills, else null; and whether
    // this record's receive box is filled by such a copy. Set by the owner after every
    // (re)build of the records; the requests and datatypes stay built either way.
    Neighbour* m_CopyInto;
    bool m_FilledByCopy;
    // Two local copies whose four boxes lie on the same lines (the two X faces of a block
    // whose X dimension has one process) are done in one walk over those lines, which
    // touches each line's cache lines once instead of twice: m_CopyAlong is the second
    // copy, done by this record's walk; m_CopiedAlong marks that second record.
    Neighbour* m_CopyAlong;
    bool m_CopiedAlong;

    // The exchange's start of one side: the send starts its request, or copies the send
    // box into m_CopyInto's receive box; the receive starts its request unless a copy
    // fills it. Local (the partner's matching start completes a transfer).
    void StartSendSide();
    void StartRecvSide();

   private:
    const CustomTopology& Topo() const { return *m_Owner->m_Topology; }
    // Builds the committed strided datatype of the box [lo, hi] into `type`, relative to
    // the box's first element, whose address it returns; leaves `type` null (and returns
    // null) when the box is empty.
    ElemType* BuildBoxType(const int* lo, const int* hi, MPI_Datatype& type,
                           const char* errCreate, const char* errCommit);
    // Datatype and persistent send request of the (already defined) send box.
    void PrepareToSend();
    // Lower the owner's safe box bound of dimension d to at most v / raise it to at
    // least v (v may lie beyond int; it is clamped).
    void NarrowSafeMax(int d, long long v) {
      if (v < m_Owner->m_SafeMax[d])
        m_Owner->m_SafeMax[d] = v < INT_MIN ? INT_MIN : static_cast<int>(v);
    }
    void NarrowSafeMin(int d, long long v) {
      if (v > m_Owner->m_SafeMin[d])
        m_Owner->m_SafeMin[d] = v > INT_MAX ? INT_MAX : static_cast<int>(v);
    }
    // Waits for one side's request if it is still active (nothing when inactive); the
    // result code is MPI's. The wait is bounded (DV_WaitBound.h); `operation` names it
    // in the line written when the bound passes. Local (the partner's matching transfer
    // completes it).
    int CompleteSide(MPI_Request& request, const char* operation);
    // The release steps of one side, shared by Free*Resources and the destructor.
    void ReleaseSide(MPI_Request& request, MPI_Datatype& type, const char* errRequest,
                     const char* errType, const char* operation);
  };

  // Binds the array to `topology` and draws its channel (DrawChannel: the topology's
  // counter grows by 3^DimCount and the grown value is the channel, unless a returned
  // block is reused). Requires MPI running and the topology initialised (else
  // DV_ParException). Local. Layout and neighbours are set later by the concrete class
  // (ParallelSimpleInitCyclic, InitNeighbours).
  explicit ParArray(const CustomTopology& topology);
  // Same topology, a new channel, mode 0, no neighbours yet; cyclic flags and nominal
  // range copied. The concrete class's copy constructor then calls InitNeighbours. Local.
  ParArray(const ParArray& other);
  // Copying the distribution of one array onto another is meaningless (channels and
  // neighbours belong to one array); the concrete classes assign elements instead.
  ParArray& operator=(const ParArray&) = delete;

  // The local array. Local.
  virtual CmArray<ElemType, DimCount>& MyArray() = 0;
  virtual const CmArray<ElemType, DimCount>& MyArrayConst() const = 0;
  // Same topology (pointer comparison). Local.
  virtual bool SamePhysically(const ParArray& other) const;
  // True for a purely local array; otherwise the topology comparison above. Local.
  virtual bool SamePhysically(const CmArray<ElemType, DimCount>& other) const;
  // Lays the local array out as this process's block of the global box
  // start[d] .. start[d] + size[d] - 1, widening cyclic dimensions by the stencil's
  // reach. Does not touch the neighbours. Refused while a split-phase exchange is in
  // progress. Collective set-up step over the grid (failures reach every process).
  virtual void ParallelSimpleInitCyclic(const int* start, const int* size, const bool* cyclic);
  // Resets the safe box to the local part and creates and initialises all neighbours
  // (datatypes, persistent requests). No message but the failure agreement: collective
  // set-up step over the grid.
  virtual void InitNeighbours();
  // Rebuilds every neighbour's boxes, datatypes and requests, in index order. Collective
  // set-up step over the grid.
  virtual void RegenerateSendRecv();
  // Throws DV_ParException(topology, msg). Local.
  [[noreturn]] virtual void ThrowError(const char* msg) const;
  // Nothing here; the concrete class writes the elements.
  virtual std::ostream& DumpElems(std::ostream& os, bool onlyLocal) const;
  // The topology's Identify line. Local.
  virtual std::ostream& DumpConfig(std::ostream& os) const;
  // Nothing here; the concrete class writes the text.
  virtual void SimpleTextOut(std::string text) const;
  // SamePhysically(other). Local.
  virtual bool operator==(const ParArray& other) const;
  // The smallest message tag of this array. Local.
  virtual int Channel() const;
  // Distributed half of installing a temporary stencil: the local array must already
  // have made it current; then every neighbour is regenerated. Local.
  virtual void SetTemporaryStencil(const CommonStencil<DimCount>& stencil);
  // Distributed half of going back to the default stencil. Local.
  virtual void ResetStencilToDefault();
  // Destroys the neighbours (completing active transfers, then releasing their MPI
  // handles), last index first, and gives the channel back to the topology. Local.
  virtual ~ParArray() noexcept(false);
  // Split phase, first half: starts every request not yet started. Neighbour-collective
  // (the matching calls of the neighbours complete it). Refused before any start when
  // the requests describe an earlier layout or stencil.
  virtual void ExData_Init() const;
  // Split phase, second half: waits for every request ExData_Init started.
  // Neighbour-collective.
  virtual void ExData_Finish();
  // One complete exchange in mode DataExType(): 0 all transfers in flight together,
  // 1 and 2 neighbour by neighbour in index order, other values nothing.
  // Neighbour-collective: all processes of the topology call it in the same order.
  // Refused as ExData_Init is.
  virtual void ExchangeData();
  // Safe box bounds of dimension d (global indices). Local.
  virtual int SafeMin(int d) const;
  virtual int SafeMax(int d) const;
  // The exchange mode, readable and settable. Local.
  virtual int& DataExType();
  // Local copies (on by default): an exchange between this process and itself (a cyclic
  // dimension with one process) copies each send box straight into the matching receive
  // box instead of sending it through MPI; the same elements land in the same ghosts.
  // Off, every transfer goes through the persistent requests. Takes effect at once;
  // refused while a split-phase exchange is in progress. Local.
  void SetLocalCopies(bool on);
  bool LocalCopies() const { return m_LocalCopies; }

  const CustomTopology& Topology() const { return *m_Topology; }
  // Whether dimension d is cyclic (periodic). Local.
  bool Cyclic(int d) const { return m_Cyclic[d]; }

 protected:
  const CustomTopology* m_Topology;  // not owned; outlives the array
  int m_SafeMin[DimCount];
  int m_SafeMax[DimCount];
  int m_Channel;                     // tags m_Channel .. m_Channel + 3^DimCount - 1
  int m_DataExType;                  // exchange mode of ExchangeData
  bool m_Cyclic[DimCount];
  int m_NominalStart[DimCount];      // the requested range, before cyclic widening
  int m_NominalFinish[DimCount];
  Neighbour* m_Neighbours;           // 3^DimCount records (new[]), null before InitNeighbours
  unsigned long m_ExchangeStamp;     // local array's LayoutStamp when the requests were built
  bool m_LocalCopies;                // see SetLocalCopies

  // Throws the stale-request error unless the requests describe the current layout and
  // stencil of the local array. Local, one comparison.
  void CheckExchangeCurrent() const;
  // Whether some neighbour has a split-phase transfer in progress. Local.
  bool ExchangeInProgress() const;

 private:
  // Modes 1 and 2: the neighbours whose partner may meet them at another step of the
  // index walk (CrossesOddWrap) are exchanged first, as one group with every receive
  // posted before any send is waited for; so no process waits for a message that its
  // partner (possibly itself) posts only later.
  void ExchangeOddWrapGroup();
  // The layout steps of ParallelSimpleInitCyclic (local).
  void LayOut(const int* start, const int* size, const bool* cyclic);
  // Throws unless MPI runs and the topology has been initialised.
  static void RequireRunningTopology(const CustomTopology& topology);
  // Mode 1 for one neighbour: start both requests, wait for both.
  void ExchangeStartWait(Neighbour& nb);
  // Pairs each send to this process itself with the record receiving it (Neighbour::
  // m_CopyInto, m_FilledByCopy) when local copies are on; clears the pairs otherwise.
  // Run after every (re)build of the records. Local.
  void LinkLocalCopies();

  // Bounded waits (DV_WaitBound.h). What the exchange requests were built for, noted by
  // InitNeighbours and RegenerateSendRecv: the line written when a wait bound passes
  // names it, also during destruction, when the local array can no longer be asked.
  struct WaitIdentity {
    const char* stencil;  // StencilName() of the current stencil (the stencil outlives us)
    int reachMin[DimCount], reachMax[DimCount];  // StencilMin / StencilMax per dimension
    int boxLo[DimCount], boxHi[DimCount];        // the owned box, global indices
  } m_WaitIdentity;
  void NoteWaitIdentity();
  // Writes "<operation> of the array on channel K (tags K..K+3^D-1), <stencil> stencil
  // reach Min=[..] Max=[..], box [..]..[..], waiting for <transfers>": nb's send and/or
  // receive side, or with allPending every side of every neighbour that a split-phase
  // exchange started and has not finished.
  void DescribeWait(std::ostream& os, const char* operation, const Neighbour& nb, bool send,
                    bool recv, bool allPending) const;
  // Completes one request of nb (MPI_Wait, or the bounded poll when a bound is set),
  // described as above. MPI's result code. Local.
  int WaitFor(MPI_Request& request, const char* operation, const Neighbour& nb, bool send,
              bool recv, bool allPending) const {
    return Internal::WaitRequest(request, *m_Topology, [&](std::ostream& os) {
      DescribeWait(os, operation, nb, send, recv, allPending);
    });
  }
};

// ParVector: vector algebra over a distributed array. Every global reduction is the
// CmVector operation on this process's local part (the view m_MyVector), combined over
// the array's topology: sums through GlobalSUM, extrema by gathering the local values and
// combining them in a fixed order (rank 0's value first, then ranks n-1 down to 1), so
// every process obtains the same bits. Element-wise updates are local and run over the
// whole buffer, ghost layers included. Ghost elements never count in a reduction.
// When the topology's reproducible sums are on (CustomTopology::SetReproducibleSums) and
// the elements are double or float, Sum, InnerProduct, NormL1, NormL2sqr and NormL2
// instead add their owned terms (each computed as in the plain form) exactly and round
// the grid's total once (DV_ReproSum.h): the same bits on any process grid.
template <class ElemType, int DimCount>
class ParVector {
 public:
  // The CmVector view of the owner's local array.
  class MyVector : public CmVector<ElemType, DimCount> {
   public:
    explicit MyVector(ParVector* owner) : m_Owner(owner) {}
    CmArray<ElemType, DimCount>& ArrayForCmVector() override {
      return m_Owner->ArrayForParVector();
    }
    const CmArray<ElemType, DimCount>& ConstArrayForCmVector() const override {
      return m_Owner->ConstArrayForParVector();
    }
    ~MyVector() override {}

   private:
    ParVector* m_Owner;  // the vector containing this view; not owned
  };

  ParVector() : m_MyVector(this) {}
  // A copy gets its own view of its own array, never the source's.
  ParVector(const ParVector&) : m_MyVector(this) {}

  virtual ParArray<ElemType, DimCount>& ParArrayForParVector() = 0;
  virtual const ParArray<ElemType, DimCount>& ConstParArrayForParVector() const = 0;
  virtual CmArray<ElemType, DimCount>& ArrayForParVector() = 0;
  virtual const CmArray<ElemType, DimCount>& ConstArrayForParVector() const = 0;
  virtual ~ParVector() {}

  // Global reductions: collective over the topology's grid (a process outside the grid
  // gets its local value without communication).
  virtual ElemType Sum() const;
  virtual ElemType Sum_Local() const;  // local
  virtual ElemType InnerProduct(const ParVector& v) const;
  virtual ElemType InnerProduct_Local(const ParVector& v) const;  // local
  virtual ElemType NormL1() const;
  virtual ElemType NormL1_Local() const;  // local
  virtual ElemType NormL2sqr() const;
  virtual ElemType NormL2() const;
  virtual ElemType NormL2sqr_Local() const;  // local
  virtual ElemType NormL2_Local() const;     // local
  virtual ElemType NormLmax() const;
  virtual ElemType NormLmax_Local() const;  // local
  // Min and Max first learn collectively whether any grid process has an empty local
  // part; if so every grid process raises an error (the empty ones their local message)
  // instead of entering the gather.
  virtual ElemType Min() const;
  virtual ElemType Min_Local() const;  // local
  virtual ElemType Max() const;
  virtual ElemType Max_Local() const;  // local

  // Element-wise updates over the whole buffer, ghost layers included. Local.
  virtual ParVector& operator+=(const ElemType& s);
  virtual ParVector& operator+=(const ParVector& v);
  virtual ParVector& operator-=(const ElemType& s);
  virtual ParVector& operator-=(const ParVector& v);
  virtual ParVector& operator*=(const ElemType& s);
  virtual ParVector& operator*=(const ParVector& v);
  virtual ParVector& operator/=(const ElemType& s);
  virtual ParVector& operator/=(const ParVector& v);
  virtual ParVector& PlusMult(const ParVector& v, const ElemType& k);
  virtual ParVector& PlusMult(const ParVector& v, const ParVector& w);
  virtual ParVector& PlusDiv(const ParVector& v, const ParVector& w);

  // Subtracts an element-wise expression (a scalar times a vector) from every buffer
  // element, without a temporary array. Local.
  template <class Wrapped>
  ParVector& operator-=(const Internal::OpWrapper<ElemType, DimCount, Wrapped>& expr) {
    m_MyVector -= expr;
    return *this;
  }

  // The CmVector view of the local part.
  const CmVector<ElemType, DimCount>& LocalVector() const { return m_MyVector; }
  CmVector<ElemType, DimCount>& LocalVector() { return m_MyVector; }

 protected:
  // The view stays bound to its own vector: assignment copies nothing here (the
  // concrete classes copy the elements).
  ParVector& operator=(const ParVector&) { return *this; }

 private:
  const CustomTopology& Topo() const { return ConstParArrayForParVector().Topology(); }
  // Gathers one value per grid process and combines them in the fixed order; `greater`
  // selects the maximum, else the minimum. Collective over the grid.
  ElemType GatheredExtremum(ElemType local, bool greater) const;
  // Whether the local part is empty in some dimension.
  bool LocalPartEmpty() const { return ConstArrayForParVector().LocalEmpty(); }
  // The topology's accumulator when its reproducible sums are on and the element type
  // has them, else nullptr. Local.
  ExactSum* ExactTerms() const;
  // The reproducible form of a sum reduction: term(i) of every owned element into
  // terms, rounded once over the grid. Collective over the grid.
  template <class Term>
  ElemType ExactReduce(ExactSum* terms, Term term) const;

  MyVector m_MyVector;
};

// The scaled-vector expression s * v of a distributed vector, formed from its local view.
template <class ElemType, int DimCount>
Internal::ScaledArrayExpr<ElemType, DimCount> operator*(const ElemType& s,
                                                        const ParVector<ElemType, DimCount>& v) {
  return s * v.LocalVector();
}

// ------------------------------------------------------------------------------------
// Out-of-line definitions: Neighbour
// ------------------------------------------------------------------------------------

template <class ElemType, int DimCount>
ParArray<ElemType, DimCount>::Neighbour::Neighbour()
    : m_Owner(nullptr),
      m_Index(-1),
      m_Exists(false),
      m_Rank(-2),
      m_SendTag(0),
      m_RecvTag(0),
      m_SendType(MPI_DATATYPE_NULL),
      m_RecvType(MPI_DATATYPE_NULL),
      m_SendRequest(MPI_REQUEST_NULL),
      m_RecvRequest(MPI_REQUEST_NULL),
      m_Sending(false),
      m_Receiving(false),
      m_CopyInto(nullptr),
      m_FilledByCopy(false),
      m_CopyAlong(nullptr),
      m_CopiedAlong(false) {
  for (int d = 0; d < DimCount; ++d) {
    m_Pos[d] = Same;
    m_SendMin[d] = m_SendMax[d] = m_RecvMin[d] = m_RecvMax[d] = 0;
  }
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::Neighbour::Init(ParArray& array, int index) {
  m_Owner = &array;
  m_Index = index;
  const CustomTopology& topo = Topo();

  // Position: dimension 0 is the most significant base-3 digit; odd coordinates mirror
  // Prev and Next, so both partners of a pair use the same index.
  int rest = index;
  for (int d = DimCount - 1; d >= 0; --d) {
    const int digit = rest % 3;
    rest /= 3;
    m_Pos[d] = static_cast<NeighbourPos>(topo.DimRank(d) % 2 == 0 ? digit - 1 : 1 - digit);
  }

  m_Exists = NeighbourExists(m_Pos);
  if (!m_Exists) return;

  const int channel = m_Owner->Channel();
  int weight = 1;
  m_SendTag = channel;
  m_RecvTag = channel;
  for (int d = 0; d < DimCount; ++d) {
    m_SendTag += (static_cast<int>(m_Pos[d]) + 1) * weight;
    m_RecvTag += (1 - static_cast<int>(m_Pos[d])) * weight;
    weight *= 3;
  }
  m_Rank = topo.RankOfNeighbour(DimCount, m_Pos, m_Owner->m_Cyclic);

  DefineSendBounds();
  PrepareToSend();
  PrepareToReceive();
}

template <class ElemType, int DimCount>
bool ParArray<ElemType, DimCount>::Neighbour::NeighbourExists(const NeighbourPos* pos) const {
  const CustomTopology& topo = Topo();
  bool ok = topo.IAmUsed();
  bool allSame = true;
  for (int d = 0; d < DimCount && ok; ++d) {
    switch (pos[d]) {
      case Same:
        break;
      case Next:
        allSame = false;
        ok = topo.DimRank(d) < topo.DimSize(d) - 1 || m_Owner->m_Cyclic[d];
        break;
      case Prev:
        allSame = false;
        ok = topo.DimRank(d) > 0 || m_Owner->m_Cyclic[d];
        break;
      default:
        throw DV_ParException(topo, "NeighbourExists - unknown neighbour position specifier");
    }
  }
  return ok && !allSame;
}

template <class ElemType, int DimCount>
bool ParArray<ElemType, DimCount>::Neighbour::CrossesOddWrap() const {
  const CustomTopology& topo = Topo();
  for (int d = 0; d < DimCount; ++d) {
    if (m_Pos[d] == Same || !m_Owner->m_Cyclic[d] || topo.DimSize(d) % 2 == 0) continue;
    if (m_Pos[d] == Next && topo.DimRank(d) == topo.DimSize(d) - 1) return true;
    if (m_Pos[d] == Prev && topo.DimRank(d) == 0) return true;
  }
  return false;
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::Neighbour::DefineSendBounds() {
  if (!m_Exists) return;

  const CmArray<ElemType, DimCount>& a = m_Owner->MyArrayConst();
  for (int d = 0; d < DimCount; ++d) {
    const int s = a.m_StartLocal[d];
    const int f = a.m_FinishLocal[d];
    switch (m_Pos[d]) {
      case Same:
        m_SendMin[d] = s;
        m_SendMax[d] = f;
        break;
      case Next: {
        // Wide arithmetic throughout: reaches may be near INT_MAX.
        m_SendMax[d] = f;
        const long long m = static_cast<long long>(f) - a.StencilMinPos(d, m_Pos) + 1;
        if (s > m)
          throw DV_ParException(Topo(), "DefineSendBounds: Next -- a local part is too small !");
        m_SendMin[d] = static_cast<int>(m);
        NarrowSafeMax(d, m - a.StencilMax(d) - 1);
        break;
      }
      case Prev: {
        m_SendMin[d] = s;
        const long long m = static_cast<long long>(s) + a.StencilMaxPos(d, m_Pos) - 1;
        if (f < m)
          throw DV_ParException(Topo(), "DefineSendBounds: Prev -- a local part is too small !");
        m_SendMax[d] = static_cast<int>(m);
        NarrowSafeMin(d, m + a.StencilMin(d) + 1);
        break;
      }
      default:
        throw DV_ParException(Topo(), "DefineSendBounds - unknown neighbour position specifier");
    }
  }
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::Neighbour::DefineRecvBounds() {
  if (!m_Exists) return;

  const CmArray<ElemType, DimCount>& a = m_Owner->MyArrayConst();
  for (int d = 0; d < DimCount; ++d) {
    const int s = a.m_StartLocal[d];
    const int f = a.m_FinishLocal[d];
    const int realStart = a.StartReal(d);
    const int realSize = a.m_SizeReal[d];
    switch (m_Pos[d]) {
      case Same:
        m_RecvMin[d] = s;
        m_RecvMax[d] = f;
        break;
      case Next: {
        m_RecvMin[d] = f + 1;
        const long long hi = static_cast<long long>(f) + a.StencilMaxPos(d, m_Pos);
        if (hi > static_cast<long long>(realStart) + realSize - 1)
          throw DV_ParException(Topo(), "DefineRecvBounds - error calculating Next bounds");
        m_RecvMax[d] = static_cast<int>(hi);
        NarrowSafeMax(d, static_cast<long long>(m_RecvMin[d]) - a.StencilMax(d) - 1);
        break;
      }
      case Prev: {
        m_RecvMax[d] = s - 1;
        const long long lo = static_cast<long long>(s) - a.StencilMinPos(d, m_Pos);
        if (lo < realStart)
          throw DV_ParException(Topo(), "DefineRecvBounds - error calculating Prev bounds");
        m_RecvMin[d] = static_cast<int>(lo);
        NarrowSafeMin(d, static_cast<long long>(m_RecvMax[d]) + a.StencilMin(d) + 1);
        break;
      }
      default:
        throw DV_ParException(Topo(), "DefineRecvBounds - unknown neighbour position specifier");
    }
  }
}

template <class ElemType, int DimCount>
ElemType* ParArray<ElemType, DimCount>::Neighbour::BuildBoxType(const int* lo, const int* hi,
                                                                MPI_Datatype& type,
                                                                const char* errCreate,
                                                                const char* errCommit) {
  long long count = 1;
  for (int d = 0; d < DimCount; ++d) {
    const int extent = hi[d] - lo[d] + 1;
    count *= extent > 0 ? extent : 0;
  }
  if (count <= 0) return nullptr;

  // The box as nested strided levels, innermost first: a contiguous run along the last
  // dimension, then one (count, stride) level per further dimension of extent > 1. A
  // dimension whose stride continues the run merges into it (a box of whole rows is one
  // run); the description has at most DimCount levels whatever the box's element count.
  // Strided levels are not merged with each other: MPICH copies a vector of vectors of
  // one-element blocks several times faster than the single long vector they would
  // merge into.
  const CmArray<ElemType, DimCount>& a = m_Owner->MyArrayConst();
  int run = hi[DimCount - 1] - lo[DimCount - 1] + 1;
  int levels = 0;
  int levelCount[DimCount], levelStride[DimCount];  // stride in elements
  for (int d = DimCount - 2; d >= 0; --d) {
    const int extent = hi[d] - lo[d] + 1;
    const int stride = a.m_ElemCoeffs[d];
    if (extent == 1) continue;
    if (levels == 0 && stride == run) {
      run *= extent;
    } else {
      levelCount[levels] = extent;
      levelStride[levels] = stride;
      ++levels;
    }
  }

  const MPI_Datatype elem = DataTypeToMPI<ElemType>();
  if (levels == 0) {
    Internal::CheckMPI(MPI_Type_contiguous(run, elem, &type), Topo(), errCreate);
  } else {
    MPI_Aint elemLb = 0, elemExtent = 0;
    Internal::CheckMPI(MPI_Type_get_extent(elem, &elemLb, &elemExtent), Topo(), errCreate);
    Internal::CheckMPI(MPI_Type_vector(levelCount[0], run, levelStride[0], elem, &type), Topo(),
                       errCreate);
    for (int k = 1; k < levels; ++k) {
      // The inner level is referenced by the outer one; freeing the handle leaves it alive
      // as long as the outer type needs it.
      MPI_Datatype inner = type;
      type = MPI_DATATYPE_NULL;
      const int rc = MPI_Type_create_hvector(
          levelCount[k], 1, static_cast<MPI_Aint>(levelStride[k]) * elemExtent, inner, &type);
      MPI_Type_free(&inner);
      Internal::CheckMPI(rc, Topo(), errCreate);
    }
  }
  Internal::CheckMPI(MPI_Type_commit(&type), Topo(), errCommit);
  int first = lo[DimCount - 1] + a.m_ElemCoeffs[DimCount - 1];
  for (int d = 0; d < DimCount - 1; ++d) first += a.m_ElemCoeffs[d] * lo[d];
  return a.m_Data + first;
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::Neighbour::PrepareToSend() {
  if (!m_Exists) return;
  const ElemType* box = BuildBoxType(m_SendMin, m_SendMax, m_SendType,
                                     "Error creating MPI indexed type for sending",
                                     "Error commiting MPI type for sending");
  if (m_SendType != MPI_DATATYPE_NULL) {
    Internal::CheckMPI(MPI_Send_init(box, 1, m_SendType, m_Rank,
                                     m_SendTag, Topo().MPI_MyComm(), &m_SendRequest),
                       Topo(), "Error initializing MPI send");
  }
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::Neighbour::PrepareToReceive() {
  if (!m_Exists) return;
  DefineRecvBounds();
  if (!m_Exists) return;
  ElemType* box = BuildBoxType(m_RecvMin, m_RecvMax, m_RecvType,
                               "Error creating MPI indexed type for receiving",
                               "Error commiting MPI type for receiving");
  if (m_RecvType != MPI_DATATYPE_NULL) {
    Internal::CheckMPI(MPI_Recv_init(box, 1, m_RecvType, m_Rank,
                                     m_RecvTag, Topo().MPI_MyComm(), &m_RecvRequest),
                       Topo(), "Error initializing MPI receive");
  }
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::Neighbour::ReleaseSide(MPI_Request& request,
                                                          MPI_Datatype& type,
                                                          const char* errRequest,
                                                          const char* errType,
                                                          const char* operation) {
  if (!m_Exists || type == MPI_DATATYPE_NULL) return;
  if (request != MPI_REQUEST_NULL) {
    // An active request must be completed before it may be freed, and before the buffer
    // it reads or writes is released (MPI_Wait returns at once on an inactive one).
    Internal::CheckMPI(CompleteSide(request, operation), Topo(), errRequest);
    Internal::CheckMPI(MPI_Request_free(&request), Topo(), errRequest);
  }
  Internal::CheckMPI(MPI_Type_free(&type), Topo(), errType);
}

template <class ElemType, int DimCount>
int ParArray<ElemType, DimCount>::Neighbour::CompleteSide(MPI_Request& request,
                                                          const char* operation) {
  const bool isSend = &request == &m_SendRequest;
  const bool flagged = isSend ? m_Sending : m_Receiving;
  // Only this record is named: during destruction the records after it are gone.
  const int rc = m_Owner->WaitFor(request, operation, *this, m_Sending || isSend,
                                  m_Receiving || !isSend, false);
  if (flagged) (isSend ? m_Sending : m_Receiving) = false;
  return rc;
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::Neighbour::FreeSendResources() {
  ReleaseSide(m_SendRequest, m_SendType, "Error freeing neighbour send request",
              "Error freeing neighbour send type", "FreeSendResources");
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::Neighbour::FreeRecvResources() {
  ReleaseSide(m_RecvRequest, m_RecvType, "Error freeing neighbour receive request",
              "Error freeing neighbour receive type", "FreeRecvResources");
}

template <class ElemType, int DimCount>
ParArray<ElemType, DimCount>::Neighbour::~Neighbour() noexcept(false) {
  // Both sides are completed before either is released: a partner may need our send to
  // complete before it sends what our receive waits for.
  const char* const operation = "destruction";
  if (m_Exists) {
    if (m_SendRequest != MPI_REQUEST_NULL) CompleteSide(m_SendRequest, operation);
    if (m_RecvRequest != MPI_REQUEST_NULL) CompleteSide(m_RecvRequest, operation);
  }
  ReleaseSide(m_SendRequest, m_SendType, "Error freeing neighbour send request",
              "Error freeing neighbour send type", operation);
  ReleaseSide(m_RecvRequest, m_RecvType, "Error freeing neighbour receive request",
              "Error freeing neighbour receive type", operation);
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::Neighbour::RegenerateSendRecv() {
  if (!m_Exists) return;
  if (m_Sending) m_Owner->ThrowError("Will not regenerate send/recv info while sending in progress !!!");
  if (m_Receiving)
    m_Owner->ThrowError("Will not regenerate send/recv info while receiving in progress !!!");

  FreeSendResources();
  m_SendType = MPI_DATATYPE_NULL;
  m_SendRequest = MPI_REQUEST_NULL;
  FreeRecvResources();
  m_RecvType = MPI_DATATYPE_NULL;
  m_RecvRequest = MPI_REQUEST_NULL;
  DefineSendBounds();
  PrepareToSend();
  PrepareToReceive();
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::Neighbour::Send() {
  if (!m_Exists || m_SendRequest == MPI_REQUEST_NULL) return;
  m_Owner->CheckExchangeCurrent();
  Internal::CheckMPI(MPI_Start(&m_SendRequest), Topo(), "Error starting send request");
  Internal::CheckMPI(m_Owner->WaitFor(m_SendRequest, "Neighbour::Send", *this, true, false, false),
                     Topo(), "Error waiting for send end");
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::Neighbour::Receive() {
  if (!m_Exists || m_RecvRequest == MPI_REQUEST_NULL) return;
  m_Owner->CheckExchangeCurrent();
  Internal::CheckMPI(MPI_Start(&m_RecvRequest), Topo(), "Error starting receive request");
  Internal::CheckMPI(
      m_Owner->WaitFor(m_RecvRequest, "Neighbour::Receive", *this, false, true, false), Topo(),
      "Error waiting for receive end");
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::Neighbour::StartSendSide() {
  if (m_CopyInto == nullptr) {
    Internal::CheckMPI(MPI_Start(&m_SendRequest), Topo(), "Error starting send request");
    return;
  }
  if (m_CopiedAlong) return;  // done by the walk of the record it shares its lines with

  // Each copy's two boxes have the same extents and lie in the same buffer, so a line of
  // one is at the same offset from its box's first element as the line of the other;
  // a copy done along shares the extents of the lines as well.
  CmArray<ElemType, DimCount>& a = m_Owner->MyArray();
  const int* coeffs = a.m_ElemCoeffs;
  const Neighbour* copies[2] = {this, m_CopyAlong};
  const int count = m_CopyAlong != nullptr ? 2 : 1;
  const ElemType* src[2];
  ElemType* dst[2];
  int len[2];
  for (int c = 0; c < count; ++c) {
    const Neighbour& nb = *copies[c];
    int from = nb.m_SendMin[DimCount - 1] + coeffs[DimCount - 1];
    int into = nb.m_CopyInto->m_RecvMin[DimCount - 1] + coeffs[DimCount - 1];
    for (int d = 0; d < DimCount - 1; ++d) {
      from += coeffs[d] * nb.m_SendMin[d];
      into += coeffs[d] * nb.m_CopyInto->m_RecvMin[d];
    }
    src[c] = a.m_Data + from;
    dst[c] = a.m_Data + into;
    len[c] = nb.m_SendMax[DimCount - 1] - nb.m_SendMin[DimCount - 1] + 1;
  }
  int extent[DimCount], cur[DimCount];
  for (int d = 0; d < DimCount - 1; ++d) {
    extent[d] = m_SendMax[d] - m_SendMin[d] + 1;
    cur[d] = 0;
  }
  int line = 0;
  for (;;) {
    for (int c = 0; c < count; ++c)
      for (int j = 0; j < len[c]; ++j) dst[c][line + j] = src[c][line + j];
    // Next line: the odometer over dimensions DimCount-2 .. 0.
    int d = DimCount - 2;
    for (; d >= 0; --d) {
      line += coeffs[d];
      if (++cur[d] < extent[d]) break;
      line -= coeffs[d] * extent[d];
      cur[d] = 0;
    }
    if (d < 0) break;
  }
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::Neighbour::StartRecvSide() {
  if (m_FilledByCopy) return;
  Internal::CheckMPI(MPI_Start(&m_RecvRequest), Topo(), "Error starting receive request");
}

template <class ElemType, int DimCount>
std::ostream& ParArray<ElemType, DimCount>::Neighbour::Identify(std::ostream& os) const {
  auto list = [&os](const int* v) {
    os << "[";
    for (int d = 0; d < DimCount; ++d) os << (d > 0 ? "," : "") << v[d];
    os << "]";
  };
  int pos[DimCount];
  for (int d = 0; d < DimCount; ++d) pos[d] = static_cast<int>(m_Pos[d]);
  os << "Neighbour " << m_Index << " ";
  list(pos);
  if (m_Exists) {
    os << " Rank=" << m_Rank;
    if (m_SendRequest != MPI_REQUEST_NULL) {
      os << " S-Min=";
      list(m_SendMin);
      os << " S-Max=";
      list(m_SendMax);
    } else {
      os << " NO_SENDING";
    }
    if (m_RecvRequest != MPI_REQUEST_NULL) {
      os << " R-Min=";
      list(m_RecvMin);
      os << " R-Max=";
      list(m_RecvMax);
    } else {
      os << " NO_RECEIVING";
    }
  }
  os << std::endl;
  return os;
}

// ------------------------------------------------------------------------------------
// Out-of-line definitions: ParArray
// ------------------------------------------------------------------------------------

template <class ElemType, int DimCount>
ParArray<ElemType, DimCount>::ParArray(const CustomTopology& topology)
    : m_Topology(&topology),
      m_Channel(0),
      m_DataExType(0),
      m_Neighbours(nullptr),
      m_ExchangeStamp(0),
      m_LocalCopies(true),
      m_WaitIdentity() {
  RequireRunningTopology(topology);
  m_Channel = topology.DrawChannel(NeighbourCount);
  for (int d = 0; d < DimCount; ++d) {
    m_SafeMin[d] = 0;
    m_SafeMax[d] = -1;
    m_Cyclic[d] = false;
    m_NominalStart[d] = 0;
    m_NominalFinish[d] = -1;
  }
}

template <class ElemType, int DimCount>
ParArray<ElemType, DimCount>::ParArray(const ParArray& other)
    : m_Topology(other.m_Topology),
      m_Channel(0),
      m_DataExType(0),
      m_Neighbours(nullptr),
      m_ExchangeStamp(0),
      m_LocalCopies(other.m_LocalCopies),
      m_WaitIdentity() {
  RequireRunningTopology(*m_Topology);
  m_Channel = m_Topology->DrawChannel(NeighbourCount);
  for (int d = 0; d < DimCount; ++d) {
    m_SafeMin[d] = 0;
    m_SafeMax[d] = -1;
    m_Cyclic[d] = other.m_Cyclic[d];
    m_NominalStart[d] = other.m_NominalStart[d];
    m_NominalFinish[d] = other.m_NominalFinish[d];
  }
}

template <class ElemType, int DimCount>
ParArray<ElemType, DimCount>::~ParArray() noexcept(false) {
  // The channel goes back even if releasing a neighbour throws.
  struct ChannelBack {
    const CustomTopology* topo;
    int channel;
    ~ChannelBack() { topo->ReturnChannel(channel, NeighbourCount); }
  } back{m_Topology, m_Channel};
  // The transfers in flight must complete before their buffers go; without the wait
  // bound that waits for the partners' matching exchange as long as it takes, so say so
  // first (a job whose partners never exchange then shows why it hangs).
  if (!Internal::WaitBounded() && ExchangeInProgress()) {
    std::cout.flush();
    std::fprintf(stderr,
                 "*** DV warning: the array on channel %d is destroyed during its "
                 "split-phase exchange (ExData_Init without ExData_Finish); completing "
                 "its transfers waits for the partners' matching exchange (grid rank %d)\n",
                 m_Channel, m_Topology->MPI_MyRank());
    std::fflush(stderr);
  }
  delete[] m_Neighbours;
}

template <class ElemType, int DimCount>
bool ParArray<ElemType, DimCount>::SamePhysically(const ParArray& other) const {
  return m_Topology == other.m_Topology;
}

template <class ElemType, int DimCount>
bool ParArray<ElemType, DimCount>::SamePhysically(
    const CmArray<ElemType, DimCount>& other) const {
  const ParArray* p = other.ParallelCast();
  if (p == nullptr) return true;
  const ParArray* direct = dynamic_cast<const ParArray*>(&other);
  return SamePhysically(direct != nullptr ? *direct : *p);
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::ParallelSimpleInitCyclic(const int* start, const int* size,
                                                            const bool* cyclic) {
  if (ExchangeInProgress())
    ThrowError("Will not re-initialise the layout while an exchange is in progress !!!");
  Internal::CollectiveStep(*m_Topology, "ParallelSimpleInitCyclic",
                           [&] { LayOut(start, size, cyclic); });
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::LayOut(const int* start, const int* size, const bool* cyclic) {
  CmArray<ElemType, DimCount>& a = MyArray();
  const CustomTopology& topo = *m_Topology;
  int globalStart[DimCount], globalSize[DimCount], localStart[DimCount], localFinish[DimCount];
  for (int d = 0; d < DimCount; ++d) m_Cyclic[d] = cyclic[d];
  for (int d = 0; d < DimCount; ++d) {
    m_NominalStart[d] = start[d];
    m_NominalFinish[d] = start[d] + size[d] - 1;
    globalStart[d] = start[d];
    globalSize[d] = size[d];
    if (!topo.IAmUsed()) {
      localStart[d] = 0;
      localFinish[d] = -1;
    } else {
      const int n = topo.DimSize(d);
      const int p = topo.DimRank(d);
      localStart[d] = start[d] + StartOfPart(size[d], n, p);
      localFinish[d] = localStart[d] + SizeOfPart(size[d], n, p) - 1;
    }
    if (cyclic[d]) a.WidenCyclic(d, globalStart[d], globalSize[d]);
  }
  a.Init(globalStart, globalSize, localStart, localFinish);
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::InitNeighbours() {
  const CmArray<ElemType, DimCount>& a = MyArrayConst();
  for (int d = 0; d < DimCount; ++d) {
    m_SafeMin[d] = a.m_StartLocal[d];
    m_SafeMax[d] = a.m_FinishLocal[d];
  }
  Internal::CollectiveStep(*m_Topology, "InitNeighbours", [&] {
    // A second call replaces the earlier records (releasing their MPI objects) first.
    delete[] m_Neighbours;
    m_Neighbours = nullptr;
    m_Neighbours = new Neighbour[NeighbourCount];
    for (int i = 0; i < NeighbourCount; ++i) m_Neighbours[i].Init(*this, i);
    LinkLocalCopies();
    m_ExchangeStamp = MyArrayConst().LayoutStamp();
    NoteWaitIdentity();
  });
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::RegenerateSendRecv() {
  if (m_Neighbours == nullptr) return;
  Internal::CollectiveStep(*m_Topology, "RegenerateSendRecv", [&] {
    for (int i = 0; i < NeighbourCount; ++i) m_Neighbours[i].RegenerateSendRecv();
    LinkLocalCopies();
    m_ExchangeStamp = MyArrayConst().LayoutStamp();
    NoteWaitIdentity();
  });
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::LinkLocalCopies() {
  for (int i = 0; i < NeighbourCount; ++i) {
    m_Neighbours[i].m_CopyInto = nullptr;
    m_Neighbours[i].m_FilledByCopy = false;
    m_Neighbours[i].m_CopyAlong = nullptr;
    m_Neighbours[i].m_CopiedAlong = false;
  }
  if (!m_LocalCopies) return;
  const int myRank = m_Topology->MPI_MyRank();
  for (int i = 0; i < NeighbourCount; ++i) {
    Neighbour& from = m_Neighbours[i];
    if (!from.m_Exists || from.m_Rank != myRank || from.m_SendRequest == MPI_REQUEST_NULL)
      continue;
    // The receive of this process that the send's tag would match.
    for (int j = 0; j < NeighbourCount; ++j) {
      Neighbour& into = m_Neighbours[j];
      if (!into.m_Exists || into.m_Rank != myRank || into.m_RecvTag != from.m_SendTag ||
          into.m_RecvRequest == MPI_REQUEST_NULL || into.m_FilledByCopy)
        continue;
      bool sameExtents = true;
      for (int d = 0; d < DimCount; ++d)
        sameExtents = sameExtents && from.m_SendMax[d] - from.m_SendMin[d] ==
                                         into.m_RecvMax[d] - into.m_RecvMin[d];
      if (!sameExtents) continue;  // cannot happen for a consistent layout; MPI then reports it
      from.m_CopyInto = &into;
      into.m_FilledByCopy = true;
      break;
    }
  }
  // Copies whose send and receive boxes all lie on the same lines go in pairs.
  auto onLines = [](const int* lo, const int* hi, const Neighbour& first) {
    for (int d = 0; d < DimCount - 1; ++d)
      if (lo[d] != first.m_SendMin[d] || hi[d] != first.m_SendMax[d]) return false;
    return true;
  };
  for (int i = 0; i < NeighbourCount; ++i) {
    Neighbour& first = m_Neighbours[i];
    if (first.m_CopyInto == nullptr || first.m_CopiedAlong ||
        !onLines(first.m_CopyInto->m_RecvMin, first.m_CopyInto->m_RecvMax, first))
      continue;
    for (int j = i + 1; j < NeighbourCount; ++j) {
      Neighbour& second = m_Neighbours[j];
      if (second.m_CopyInto == nullptr || second.m_CopiedAlong ||
          !onLines(second.m_SendMin, second.m_SendMax, first) ||
          !onLines(second.m_CopyInto->m_RecvMin, second.m_CopyInto->m_RecvMax, first))
        continue;
      first.m_CopyAlong = &second;
      second.m_CopiedAlong = true;
      break;
    }
  }
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::SetLocalCopies(bool on) {
  if (ExchangeInProgress())
    ThrowError("Will not switch local copies while an exchange is in progress !!!");
  m_LocalCopies = on;
  if (m_Neighbours != nullptr) LinkLocalCopies();
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::CheckExchangeCurrent() const {
  if (m_ExchangeStamp == MyArrayConst().LayoutStamp()) return;
  // Stale: harmless only when there is no neighbour to exchange with.
  bool any = false;
  for (int i = 0; i < NeighbourCount && !any; ++i) any = m_Neighbours[i].m_Exists;
  if (any)
    ThrowError("Exchange requests describe an earlier layout or stencil of the array: "
               "call RegenerateSendRecv() first !!!");
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::NoteWaitIdentity() {
  const CmArray<ElemType, DimCount>& a = MyArrayConst();
  m_WaitIdentity.stencil = a.CurrentStencil().StencilName();
  for (int d = 0; d < DimCount; ++d) {
    m_WaitIdentity.reachMin[d] = a.StencilMin(d);
    m_WaitIdentity.reachMax[d] = a.StencilMax(d);
    m_WaitIdentity.boxLo[d] = a.m_StartLocal[d];
    m_WaitIdentity.boxHi[d] = a.m_FinishLocal[d];
  }
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::DescribeWait(std::ostream& os, const char* operation,
                                                const Neighbour& nb, bool send, bool recv,
                                                bool allPending) const {
  const WaitIdentity& w = m_WaitIdentity;
  os << operation << " of the array on channel " << m_Channel << " (tags " << m_Channel
     << ".." << m_Channel + NeighbourCount - 1 << "), "
     << (w.stencil ? w.stencil : "no") << " stencil reach Min=";
  Internal::WriteIntList(os, w.reachMin, DimCount) << " Max=";
  Internal::WriteIntList(os, w.reachMax, DimCount) << ", box ";
  Internal::WriteIntList(os, w.boxLo, DimCount) << "..";
  Internal::WriteIntList(os, w.boxHi, DimCount) << ", waiting for";
  const char* sep = " ";
  auto side = [&](const Neighbour& n, bool isSend) {
    os << sep << (isSend ? "send to rank " : "receive from rank ") << n.m_Rank << " tag "
       << (isSend ? n.m_SendTag : n.m_RecvTag);
    sep = ", ";
  };
  if (!allPending) {
    if (send) side(nb, true);
    if (recv) side(nb, false);
    return;
  }
  for (int i = 0; i < NeighbourCount; ++i) {
    const Neighbour& n = m_Neighbours[i];
    if (n.m_Sending) side(n, true);
    if (n.m_Receiving) side(n, false);
  }
}

template <class ElemType, int DimCount>
bool ParArray<ElemType, DimCount>::ExchangeInProgress() const {
  if (m_Neighbours == nullptr) return false;
  for (int i = 0; i < NeighbourCount; ++i)
    if (m_Neighbours[i].m_Sending || m_Neighbours[i].m_Receiving) return true;
  return false;
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::RequireRunningTopology(const CustomTopology& topology) {
  int started = 0, ended = 0;
  MPI_Initialized(&started);
  MPI_Finalized(&ended);
  if (!started || ended || topology.MPI_WorldSize() <= 0)
    throw DV_ParException(topology,
                          "Distributed array needs MPI running and an initialised topology !!!");
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::ThrowError(const char* msg) const {
  throw DV_ParException(*m_Topology, msg);
}

template <class ElemType, int DimCount>
std::ostream& ParArray<ElemType, DimCount>::DumpElems(std::ostream& os, bool) const {
  return os;
}

template <class ElemType, int DimCount>
std::ostream& ParArray<ElemType, DimCount>::DumpConfig(std::ostream& os) const {
  m_Topology->Identify(os);
  return os;
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::SimpleTextOut(std::string) const {}

template <class ElemType, int DimCount>
bool ParArray<ElemType, DimCount>::operator==(const ParArray& other) const {
  return SamePhysically(other);
}

template <class ElemType, int DimCount>
int ParArray<ElemType, DimCount>::Channel() const {
  return m_Channel;
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::SetTemporaryStencil(const CommonStencil<DimCount>& stencil) {
  if (!MyArrayConst().StencilIsCurrent(stencil))
    ThrowError("Regeneration for temporary stencil takes place too early !!!");
  RegenerateSendRecv();
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::ResetStencilToDefault() {
  if (MyArrayConst().TemporaryStencilNow())
    ThrowError("Regeneration for standard stencil takes place too early !!!");
  RegenerateSendRecv();
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::ExData_Init() const {
  if (m_Neighbours == nullptr) return;
  CheckExchangeCurrent();
  for (int i = 0; i < NeighbourCount; ++i) {
    Neighbour& nb = m_Neighbours[i];
    if (!nb.m_Exists) continue;
    if (nb.m_SendRequest != MPI_REQUEST_NULL && !nb.m_Sending) {
      nb.StartSendSide();
      nb.m_Sending = true;
    }
    if (nb.m_RecvRequest != MPI_REQUEST_NULL && !nb.m_Receiving) {
      nb.StartRecvSide();
      nb.m_Receiving = true;
    }
  }
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::ExData_Finish() {
  if (m_Neighbours == nullptr) return;
  for (int i = 0; i < NeighbourCount; ++i) {
    Neighbour& nb = m_Neighbours[i];
    if (!nb.m_Exists) continue;
    // A side done by a local copy has no active request; waiting for it returns at once.
    if (nb.m_SendRequest != MPI_REQUEST_NULL && nb.m_Sending) {
      Internal::CheckMPI(WaitFor(nb.m_SendRequest, "ExData_Finish", nb, true, false, true),
                         *m_Topology, "Error waiting for sending completion");
      nb.m_Sending = false;
    }
    if (nb.m_RecvRequest != MPI_REQUEST_NULL && nb.m_Receiving) {
      Internal::CheckMPI(WaitFor(nb.m_RecvRequest, "ExData_Finish", nb, false, true, true),
                         *m_Topology, "Error waiting for receiving completion");
      nb.m_Receiving = false;
    }
  }
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::ExchangeStartWait(Neighbour& nb) {
  const char* const kMode1 = "ExchangeData (mode 1)";
  if (nb.m_SendRequest != MPI_REQUEST_NULL) nb.StartSendSide();
  if (nb.m_RecvRequest != MPI_REQUEST_NULL) nb.StartRecvSide();
  if (nb.m_SendRequest != MPI_REQUEST_NULL)
    Internal::CheckMPI(WaitFor(nb.m_SendRequest, kMode1, nb, true, true, false), *m_Topology,
                       "Error waiting for send end");
  if (nb.m_RecvRequest != MPI_REQUEST_NULL)
    Internal::CheckMPI(WaitFor(nb.m_RecvRequest, kMode1, nb, true, true, false), *m_Topology,
                       "Error waiting for reception end");
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::ExchangeOddWrapGroup() {
  // Every receive of the group is posted, then every send started, before anything is
  // waited for; each partner does the same before it blocks, so all waits complete.
  const char* const kWrapGroup = "ExchangeData (cyclic wrap-around group)";
  for (int i = 0; i < NeighbourCount; ++i) {
    Neighbour& nb = m_Neighbours[i];
    if (nb.m_Exists && nb.m_RecvRequest != MPI_REQUEST_NULL && nb.CrossesOddWrap())
      nb.StartRecvSide();
  }
  for (int i = 0; i < NeighbourCount; ++i) {
    Neighbour& nb = m_Neighbours[i];
    if (nb.m_Exists && nb.m_SendRequest != MPI_REQUEST_NULL && nb.CrossesOddWrap())
      nb.StartSendSide();
  }
  for (int i = 0; i < NeighbourCount; ++i) {
    Neighbour& nb = m_Neighbours[i];
    if (!nb.m_Exists || !nb.CrossesOddWrap()) continue;
    if (nb.m_SendRequest != MPI_REQUEST_NULL)
      Internal::CheckMPI(WaitFor(nb.m_SendRequest, kWrapGroup, nb, true, true, false),
                         *m_Topology, "Error waiting for send end");
    if (nb.m_RecvRequest != MPI_REQUEST_NULL)
      Internal::CheckMPI(WaitFor(nb.m_RecvRequest, kWrapGroup, nb, true, true, false),
                         *m_Topology, "Error waiting for reception end");
  }
}

template <class ElemType, int DimCount>
void ParArray<ElemType, DimCount>::ExchangeData() {
  if (m_DataExType == 0) {
    ExData_Init();
    ExData_Finish();
    return;
  }
  if ((m_DataExType != 1 && m_DataExType != 2) || m_Neighbours == nullptr) return;
  // Modes 1 and 2 start the same requests one by one: starting an active one is
  // erroneous in MPI (and the partners would wait for a second copy).
  if (ExchangeInProgress())
    ThrowError(m_DataExType == 1
                   ? "ExchangeData (mode 1) while the split-phase exchange is in flight "
                     "(ExData_Init without ExData_Finish) !!!"
                   : "ExchangeData (mode 2) while the split-phase exchange is in flight "
                     "(ExData_Init without ExData_Finish) !!!");

  CheckExchangeCurrent();
  ExchangeOddWrapGroup();
  const int myRank = m_Topology->MPI_MyRank();
  for (int i = 0; i < NeighbourCount; ++i) {
    Neighbour& nb = m_Neighbours[i];
    if (!nb.m_Exists || nb.CrossesOddWrap()) continue;
    if (m_DataExType == 1) {
      if (nb.m_SendRequest != MPI_REQUEST_NULL || nb.m_RecvRequest != MPI_REQUEST_NULL)
        ExchangeStartWait(nb);
    } else if (nb.m_Rank > myRank) {
      nb.Send();
      nb.Receive();
    } else {
      nb.Receive();
      nb.Send();
    }
  }
}

template <class ElemType, int DimCount>
int ParArray<ElemType, DimCount>::SafeMin(int d) const {
  return m_SafeMin[d];
}

template <class ElemType, int DimCount>
int ParArray<ElemType, DimCount>::SafeMax(int d) const {
  return m_SafeMax[d];
}

template <class ElemType, int DimCount>
int& ParArray<ElemType, DimCount>::DataExType() {
  return m_DataExType;
}

// ------------------------------------------------------------------------------------
// Out-of-line definitions: ParVector
// ------------------------------------------------------------------------------------

template <class ElemType, int DimCount>
ElemType ParVector<ElemType, DimCount>::GatheredExtremum(ElemType local, bool greater) const {
  const CustomTopology& topo = Topo();
  const int n = topo.MPI_MySize();
  if (!topo.IAmUsed() || n <= 0) return local;

  DynArray<ElemType> all(n);
  const MPI_Datatype dt = DataTypeToMPI<ElemType>();
  Internal::CheckMPI(
      Internal::CollectiveCall(
          topo, greater ? "Max / NormLmax" : "Min", "gather (MPI_Allgather)",
          [&] { return MPI_Allgather(&local, 1, dt, all.Data(), 1, dt, topo.MPI_MyComm()); },
          [&](MPI_Request* r) {
            return MPI_Iallgather(&local, 1, dt, all.Data(), 1, dt, topo.MPI_MyComm(), r);
          }),
      topo, "MPI_Allgather");
  ElemType r = all[0];
  for (int j = n - 1; j >= 1; --j) {
    if (greater ? (all[j] > r) : (all[j] < r)) r = all[j];
  }
  return r;
}

template <class ElemType, int DimCount>
ExactSum* ParVector<ElemType, DimCount>::ExactTerms() const {
  if constexpr (std::is_same_v<ElemType, double> || std::is_same_v<ElemType, float>)
    return Topo().SumAccumulator();
  else
    return nullptr;
}

template <class ElemType, int DimCount>
template <class Term>
ElemType ParVector<ElemType, DimCount>::ExactReduce(ExactSum* terms, Term term) const {
  // The order of the terms does not matter: every element of the owned box once.
  ConstArrayForParVector().ForEachLocalRow([&](int begin, int len) {
    for (int i = begin; i < begin + len; ++i) terms->Add(term(i));
  });
  if constexpr (std::is_same_v<ElemType, double> || std::is_same_v<ElemType, float>)
    return Topo().GlobalSUM(ElemType(0), terms);
  else
    return ElemType(0);  // never reached: ExactTerms() is nullptr for other types
}

template <class ElemType, int DimCount>
ElemType ParVector<ElemType, DimCount>::Sum() const {
  if (ExactSum* terms = ExactTerms()) {
    const ElemType* e = ConstArrayForParVector().m_Data;
    return ExactReduce(terms, [e](int i) { return e[i]; });
  }
  return Topo().GlobalSUM(Sum_Local());
}

template <class ElemType, int DimCount>
ElemType ParVector<ElemType, DimCount>::Sum_Local() const {
  return m_MyVector.Sum_Local();
}

template <class ElemType, int DimCount>
ElemType ParVector<ElemType, DimCount>::InnerProduct(const ParVector& v) const {
  if (ExactSum* terms = ExactTerms()) {
    const CmArray<ElemType, DimCount>& A = ConstArrayForParVector();
    const CmArray<ElemType, DimCount>& W = v.ConstArrayForParVector();
    if (!A.SamePhysically(W)) {
      A.ThrowError(" InnerProduct: Different configurations of arrays");
      return ElemType(0);
    }
    const ElemType* e = A.m_Data;
    const ElemType* wp = W.m_Data;
    return ExactReduce(terms, [e, wp](int i) { return wp[i] * e[i]; });
  }
  return Topo().GlobalSUM(m_MyVector.InnerProduct_Local(v.m_MyVector));
}

template <class ElemType, int DimCount>
ElemType ParVector<ElemType, DimCount>::InnerProduct_Local(const ParVector& v) const {
  return m_MyVector.InnerProduct_Local(v.m_MyVector);
}

template <class ElemType, int DimCount>
ElemType ParVector<ElemType, DimCount>::NormL1() const {
  if (ExactSum* terms = ExactTerms()) {
    const ElemType* e = ConstArrayForParVector().m_Data;
    return ExactReduce(terms, [e](int i) { return Internal::AbsOf(e[i]); });
  }
  return Topo().GlobalSUM(NormL1_Local());
}

template <class ElemType, int DimCount>
ElemType ParVector<ElemType, DimCount>::NormL1_Local() const {
  return m_MyVector.NormL1_Local();
}

template <class ElemType, int DimCount>
ElemType ParVector<ElemType, DimCount>::NormL2sqr() const {
  if (ExactSum* terms = ExactTerms()) {
    const ElemType* e = ConstArrayForParVector().m_Data;
    return ExactReduce(terms, [e](int i) { return e[i] * e[i]; });
  }
  return Topo().GlobalSUM(NormL2sqr_Local());
}

template <class ElemType, int DimCount>
ElemType ParVector<ElemType, DimCount>::NormL2() const {
  using std::sqrt;
  if (ExactTerms()) return sqrt(NormL2sqr());
  return sqrt(Topo().GlobalSUM(NormL2sqr_Local()));
}

template <class ElemType, int DimCount>
ElemType ParVector<ElemType, DimCount>::NormL2sqr_Local() const {
  return m_MyVector.NormL2sqr_Local();
}

template <class ElemType, int DimCount>
ElemType ParVector<ElemType, DimCount>::NormL2_Local() const {
  using std::sqrt;
  return sqrt(m_MyVector.NormL2sqr_Local());
}

template <class ElemType, int DimCount>
ElemType ParVector<ElemType, DimCount>::NormLmax() const {
  return GatheredExtremum(NormLmax_Local(), true);
}

template <class ElemType, int DimCount>
ElemType ParVector<ElemType, DimCount>::NormLmax_Local() const {
  return m_MyVector.NormLmax_Local();
}

template <class ElemType, int DimCount>
ElemType ParVector<ElemType, DimCount>::Min() const {
  const CustomTopology& topo = Topo();
  // Outside the grid the local operation raises its error without communication. In
  // the grid, an empty part anywhere makes every grid process raise, so none is left
  // waiting in the gather.
  if (topo.IAmUsed() && topo.GlobalOR(LocalPartEmpty())) {
    if (LocalPartEmpty()) Min_Local();
    ConstArrayForParVector().ThrowError("No elements to determine Min from !!!");
  }
  return GatheredExtremum(Min_Local(), false);
}

template <class ElemType, int DimCount>
ElemType ParVector<ElemType, DimCount>::Min_Local() const {
  return m_MyVector.Min_Local();
}

template <class ElemType, int DimCount>
ElemType ParVector<ElemType, DimCount>::Max() const {
  const CustomTopology& topo = Topo();
  if (topo.IAmUsed() && topo.GlobalOR(LocalPartEmpty())) {
    if (LocalPartEmpty()) Max_Local();
    ConstArrayForParVector().ThrowError("No elements to determine Max from !!!");
  }
  return GatheredExtremum(Max_Local(), true);
}

template <class ElemType, int DimCount>
ElemType ParVector<ElemType, DimCount>::Max_Local() const {
  return m_MyVector.Max_Local();
}

template <class ElemType, int DimCount>
ParVector<ElemType, DimCount>& ParVector<ElemType, DimCount>::operator+=(const ElemType& s) {
  m_MyVector += s;
  return *this;
}

template <class ElemType, int DimCount>
ParVector<ElemType, DimCount>& ParVector<ElemType, DimCount>::operator+=(const ParVector& v) {
  m_MyVector += v.m_MyVector;
  return *this;
}

template <class ElemType, int DimCount>
ParVector<ElemType, DimCount>& ParVector<ElemType, DimCount>::operator-=(const ElemType& s) {
  m_MyVector -= s;
  return *this;
}

template <class ElemType, int DimCount>
ParVector<ElemType, DimCount>& ParVector<ElemType, DimCount>::operator-=(const ParVector& v) {
  m_MyVector -= v.m_MyVector;
  return *this;
}

template <class ElemType, int DimCount>
ParVector<ElemType, DimCount>& ParVector<ElemType, DimCount>::operator*=(const ElemType& s) {
  m_MyVector *= s;
  return *this;
}

template <class ElemType, int DimCount>
ParVector<ElemType, DimCount>& ParVector<ElemType, DimCount>::operator*=(const ParVector& v) {
  m_MyVector *= v.m_MyVector;
  return *this;
}

template <class ElemType, int DimCount>
ParVector<ElemType, DimCount>& ParVector<ElemType, DimCount>::operator/=(const ElemType& s) {
  m_MyVector /= s;
  return *this;
}

template <class ElemType, int DimCount>
ParVector<ElemType, DimCount>& ParVector<ElemType, DimCount>::operator/=(const ParVector& v) {
  m_MyVector /= v.m_MyVector;
  return *this;
}

template <class ElemType, int DimCount>
ParVector<ElemType, DimCount>& ParVector<ElemType, DimCount>::PlusMult(const ParVector& v,
                                                                       const ElemType& k) {
  CmArray<ElemType, DimCount>& a = ArrayForParVector();
  const CmArray<ElemType, DimCount>& b = v.ConstArrayForParVector();
  if (!a.SamePhysically(b)) a.ThrowError("PlusMult(const): Different configurations of arrays");
  ElemType* e = a.m_Data;
  const ElemType* x = b.m_Data;
  for (int i = a.RealCount() - 1; i >= 0; --i) e[i] = k * x[i] + e[i];
  return *this;
}

template <class ElemType, int DimCount>
ParVector<ElemType, DimCount>& ParVector<ElemType, DimCount>::PlusMult(const ParVector& v,
                                                                       const ParVector& w) {
  CmArray<ElemType, DimCount>& a = ArrayForParVector();
  const CmArray<ElemType, DimCount>& va = v.ConstArrayForParVector();
  const CmArray<ElemType, DimCount>& wa = w.ConstArrayForParVector();
  if (!a.SamePhysically(va) || !a.SamePhysically(wa))
    a.ThrowError("PlusMult(Arr): Different configurations of arrays");
  ElemType* e = a.m_Data;
  const ElemType* x = va.m_Data;
  const ElemType* y = wa.m_Data;
  for (int i = a.RealCount() - 1; i >= 0; --i) e[i] = x[i] * y[i] + e[i];
  return *this;
}

template <class ElemType, int DimCount>
ParVector<ElemType, DimCount>& ParVector<ElemType, DimCount>::PlusDiv(const ParVector& v,
                                                                      const ParVector& w) {
  CmArray<ElemType, DimCount>& a = ArrayForParVector();
  const CmArray<ElemType, DimCount>& va = v.ConstArrayForParVector();
  const CmArray<ElemType, DimCount>& wa = w.ConstArrayForParVector();
  if (!a.SamePhysically(va) || !a.SamePhysically(wa))
    a.ThrowError("PlusDiv: Different configurations of arrays");
  ElemType* e = a.m_Data;
  const ElemType* x = va.m_Data;
  const ElemType* y = wa.m_Data;
  for (int i = a.RealCount() - 1; i >= 0; --i) e[i] = x[i] / y[i] + e[i];
  return *this;
}

}  // namespace Dorvak

#endif  // DV_PARALLELARRAY_H
