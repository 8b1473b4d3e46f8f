// DV_CommonArray: one process's block of a grid function (CmArray) and vector algebra
// over such a block (CmVector).
//
// Index ranges. Per dimension d an array knows three nested inclusive ranges of global
// indices:
//   global [m_StartGlobal, m_FinishGlobal]  every index the array may address (a cyclic
//                                           dimension already includes its wrap layers)
//   real   [m_StartReal, m_StartReal + m_SizeReal - 1]   the indices held in memory
//   local  [m_StartLocal, m_FinishLocal]    the indices this process owns
// Real elements outside the local range are ghost elements. For two dimensions, with a
// ghost frame of one layer (dimension 0 = Y runs down, dimension 1 = X runs right):
//
//        X: StartReal[1]                        StartReal[1]+SizeReal[1]-1
//   Y: StartReal[0]  g g g g g g g g g g g g g
//                    g L L L L L L L L L L L g     L = local (owned) element
//                    g L L L L L L L L L L L g     g = ghost element, filled by the
//                    g L L L L L L L L L L L g         exchange from the neighbour
//                    g g g g g g g g g g g g g         block it mirrors
//
// The 3^D neighbouring blocks are numbered with dimension 0 fastest (DV_CommonStencil.h).
//
// Storage. m_Data holds the real range row-major, the last dimension contiguous. Entry k
// (k < D-1) of m_ElemCoeffs is the stride of dimension k; the last entry is the offset
// -sum(m_StartReal[k] * stride k). Element (i0, ..., iD-1) therefore lives at
//     m_Data[ sum_{k<D-1} m_ElemCoeffs[k]*ik  +  iD-1  +  m_ElemCoeffs[D-1] ]
// (for D = 2: m_Data[m_ElemCoeffs[0]*i0 + i1 + m_ElemCoeffs[1]]). Vectors, distributed
// arrays, matrix metrics and the driver read the layout members directly.
//
// Invariants after a successful initialisation: the real range lies inside the global
// range; the local range starts inside the real range and ends before its end; m_Data
// holds the product of m_SizeReal elements, uninitialised until written. A buffer of
// elements that need no construction (int, double, ...) lives in a LargeAllocate block
// (DV_Common.h), so a large one is offered huge pages: on a machine that maps fresh
// memory 4 KiB at a time that is most of the cost of a new vector's first pass. Other
// element types come from new[]. The layout is fixed at initialisation: a
// temporary stencil changes what the reach queries report and what the exchange fills,
// never the memory layout.
//
// Element access. Elem() and operator() take global indices and test nothing in a
// default build. With DV_BOUNDS_CHECK defined (CMake option DV_BOUNDS_CHECK, on in the
// sanitizer configuration of scripts/test) they first test the position against the real
// box and raise through ThrowError "Element access outside the array's box: index [..]
// not in [lo..hi,...] (<element type> array of <D> dimensions at <address>)".
//
// Layout stamp. LayoutStamp() changes whenever the buffer is released or reallocated and
// whenever the current stencil changes; the distributed array compares it with the stamp
// its exchange requests were built at.
//
// Everything here is local: no operation communicates. The distributed array (a
// subclass) replaces the exchange, the error reporting and the dumps.
//
// CmVector works on an array named by its subclass. Whole-buffer forms walk the buffer
// from the last element down to the first into one sum. _Local forms walk the local part
// row by row in increasing buffer order, summing each row into a partial sum that is
// added to the total when the row ends, except when the local part fills the whole real
// range: then they return the whole-buffer result. The two orders may differ in the last
// bits; both are part of the contract.
#ifndef DV_COMMONARRAY_H
#define DV_COMMONARRAY_H

#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <ostream>
#include <string>
#include <type_traits>

#include "DV_Common.h"
#include "DV_CommonStencil.h"

namespace Dorvak {

// Named only as ParallelCast's return type: the local layer declares the distributed
// array but never includes DV_ParallelArray.h (which includes this header).
template <class ElemType, int DimCount>
class ParArray;
template <class ElemType, int DimCount>
class CmVector;

namespace Internal {
// A readable element type name for messages ("element" for types without one).
template <class T>
const char* ElemTypeName() {
  if constexpr (std::is_same<T, double>::value) return "double";
  else if constexpr (std::is_same<T, float>::value) return "float";
  else if constexpr (std::is_same<T, int>::value) return "int";
  else if constexpr (std::is_same<T, long>::value) return "long";
  else if constexpr (std::is_same<T, char>::value) return "char";
  else if constexpr (std::is_same<T, bool>::value) return "bool";
  else return "element";
}
}  // namespace Internal

template <class ElemType, int DimCount>
class CmArray {
  static_assert(DimCount >= 1, "an array has at least one dimension");

 public:
  // m_Data null, default stencil s (not owned: it must outlive the array), no temporary
  // stencil. The layout stays zero until an initialisation runs.
  explicit CmArray(const CommonStencil<DimCount>& s);
  // Same default stencil, no temporary stencil, the source's layout (checked), a new
  // buffer and a copy of every real element. A source without a buffer gives a copy
  // without a buffer.
  CmArray(const CmArray& src);

  // ---- Virtual interface; the order is the order of the virtual table. ----

  // The distributed view of the object; null for a plain array.
  virtual ParArray<ElemType, DimCount>* ParallelCast() const;

  // Exchange of ghost elements. For a plain array: ExData_Init does nothing and
  // ExData_Finish fills the ghost elements within the current stencil's reach by
  // periodic continuation of the local part. Local (no communication).
  virtual void ExData_Init() const;
  virtual void ExData_Finish();
  virtual void ExchangeData();

  // Installs s as temporary stencil; throws through ThrowError "Temporary stencil can't
  // be bigger !!!" (and changes nothing) when s > the default stencil. s must stay alive
  // until it is reset. Local for a plain array.
  virtual void SetTemporaryStencil(const CommonStencil<DimCount>& s);
  virtual void ResetStencilToDefault();
  // True when s is the current stencil object or compares == to it.
  virtual bool StencilIsCurrent(const CommonStencil<DimCount>& s) const;
  virtual bool TemporaryStencilNow() const;
  virtual int StencilPointCount() const;
  // The temporary stencil when one is set, else the default one.
  virtual const CommonStencil<DimCount>& CurrentStencil() const;

  // Initialisation steps. Init derives the real range, then PrepareElemCoeffs,
  // CheckParams (reports the first failed test of each dimension through ThrowError) and
  // InitArray (allocates, elements uninitialised), in this order.
  virtual void PrepareElemCoeffs();
  virtual void CheckParams();
  virtual void InitArray();
  // Every initialisation overload ends in this one (which the distributed array
  // replaces): start, size and one cyclic flag per dimension; the whole range is local,
  // a cyclic dimension gets wrap-around layers as deep as the stencil reaches.
  virtual void SimpleInitCyclic(const int* start, const int* size, const bool* cyclic);
  virtual void SimpleInitCyclic(const int* start, const int* size, bool cyclic);
  virtual void SimpleInitCyclic(const int* size, const bool* cyclic);
  virtual void SimpleInitCyclic(const int* size, bool cyclic);
  virtual void SimpleInit(const int* size);
  virtual void SimpleInit(const int* start, const int* size);

  // The single reporting path: throws DV_Exception(msg) (whose construction writes the
  // message line). Never returns for the library's arrays.
  virtual void ThrowError(const char* msg) const;

  // General layout: global start, global size, local start, local finish. A second
  // initialisation releases the earlier buffer first, so a failed one leaves no buffer.
  virtual void Init(const int* startGlobal, const int* sizeGlobal, const int* startLocal,
                    const int* finishLocal);
  // Takes src's layout (not its stencils, not its elements), checks it and allocates.
  virtual void CopyInit(const CmArray& src);

  virtual ~CmArray();

  virtual int Dims() const;
  virtual int StartGlobal(int d) const;
  virtual int SizeGlobal(int d) const;
  virtual int FinishGlobal(int d) const;
  virtual int StartReal(int d) const;

  // Reaches of the current stencil, a negative value read as 0.
  virtual int StencilMin(int d) const;
  virtual int StencilMinPos(int d, const NeighbourPos* pos) const;
  virtual int StencilMax(int d) const;
  virtual int StencilMaxPos(int d, const NeighbourPos* pos) const;

  // Text output. DumpDimCountArr writes "[a,b]"; AddArray appends the same text;
  // SimpleTextOut writes text (up to its first NUL) to std::cout without a line end.
  virtual std::ostream& DumpDimCountArr(std::ostream& os, const int* values) const;
  virtual void AddArray(std::string& s, const int* values) const;
  virtual void SimpleTextOut(std::string text) const;

  // Compatibility test of every element-wise operation: SameConfig for a plain array.
  virtual bool SamePhysically(const CmArray& other) const;

  // One line per buffer element ("*" marks ghosts; onlyLocal skips them), then the layout
  // and the current stencil's dump.
  virtual std::ostream& DumpElems(std::ostream& os, bool onlyLocal) const;
  virtual std::ostream& DumpConfig(std::ostream& os) const;

  // Whole-buffer operations, ghost elements included (walk by buffer index).
  virtual CmArray& operator=(const ElemType& value);
  virtual CmArray& operator=(const CmArray& src);
  virtual bool operator==(const CmArray& other) const;
  virtual CmArray& Op(const CmArray& a, ElemType (*f)(const ElemType&, const ElemType&));
  virtual CmArray& Op(const CmArray& a, const ElemType& v,
                      ElemType (*f)(const ElemType&, const ElemType&, const ElemType&));
  virtual CmArray& Op(const CmArray& a, const CmArray& b,
                      ElemType (*f)(const ElemType&, const ElemType&, const ElemType&));
  // Same real sizes and same global sizes in every dimension (starts are not compared),
  // and either both arrays hold a buffer or neither does.
  virtual bool SameConfig(const CmArray& other) const;
  // The agreement of a set-up step over this array's processes (an object built from
  // it, such as a matrix): for a plain array rethrows own (when not null); the
  // distributed array runs Internal::FinishCollectiveStep over its topology.
  virtual void FinishSetUpStep(const char* what, const std::exception_ptr& own) const;

  // ---- Non-virtual helpers ----

  // Number of elements in the buffer (product of m_SizeReal); 0 while there is no buffer.
  int RealCount() const;
  // Buffer index of a global position (DimCount entries); no range test.
  int ElemIndex(const int* pos) const {
    int idx = pos[DimCount - 1] + m_ElemCoeffs[DimCount - 1];
    for (int k = 0; k < DimCount - 1; ++k) idx += m_ElemCoeffs[k] * pos[k];
    return idx;
  }
  // Element at a global position; range-tested only with DV_BOUNDS_CHECK.
  ElemType& Elem(const int* pos) { return m_Data[CheckedIndex(pos)]; }
  const ElemType& Elem(const int* pos) const { return m_Data[CheckedIndex(pos)]; }
  // Element at global indices (i0, ..., iD-1); range-tested only with DV_BOUNDS_CHECK.
  template <class... Idx>
  ElemType& operator()(Idx... idx) {
    static_assert(sizeof...(Idx) == DimCount, "one index per dimension");
    const int pos[DimCount] = {static_cast<int>(idx)...};
    return m_Data[CheckedIndex(pos)];
  }
  template <class... Idx>
  const ElemType& operator()(Idx... idx) const {
    static_assert(sizeof...(Idx) == DimCount, "one index per dimension");
    const int pos[DimCount] = {static_cast<int>(idx)...};
    return m_Data[CheckedIndex(pos)];
  }
  // ElemIndex, preceded by the range test when DV_BOUNDS_CHECK is defined.
  int CheckedIndex(const int* pos) const {
#ifdef DV_BOUNDS_CHECK
    bool inside = m_Data != nullptr;
    for (int d = 0; d < DimCount && inside; ++d)
      inside = pos[d] >= m_StartReal[d] && pos[d] - m_StartReal[d] < m_SizeReal[d];
    if (!inside) OutsideBox(pos);
#endif
    return ElemIndex(pos);
  }
  // Widens a cyclic dimension's global range by the current stencil's reaches (start
  // - StencilMin, size + StencilMin + StencilMax), refusing through ThrowError("Stencil
  // reach too large for the array's index range !!!") a result beyond int.
  void WidenCyclic(int d, int& start, int& size) const {
    const long long s = static_cast<long long>(start) - StencilMin(d);
    const long long z = static_cast<long long>(size) + StencilMin(d) + StencilMax(d);
    if (s < INT_MIN || z > INT_MAX || s + z - 1 > INT_MAX)
      ThrowError("Stencil reach too large for the array's index range !!!");
    start = static_cast<int>(s);
    size = static_cast<int>(z);
  }
  // Raises the element access error for pos (see the header paragraph).
  [[noreturn]] void OutsideBox(const int* pos) const;
  // Changes whenever the buffer or the current stencil changes.
  unsigned long LayoutStamp() const { return m_LayoutStamp; }
  // Whether the local part is empty (an extent of 0 or less in some dimension).
  bool LocalEmpty() const;
  // Whether the local part fills the real range in every dimension.
  bool LocalFillsReal() const;
  // Calls f(begin, length) for every row of the local part (fixed indices in dimensions
  // 0..D-2, the last dimension from m_StartLocal to m_FinishLocal), rows in increasing
  // buffer order; begin is the buffer index of the row's first element. The position is
  // decoded once per row. With skipFirst the first row starts one element later.
  template <class F>
  void ForEachLocalRow(F&& f, bool skipFirst = false) const;
  // Writes the eight layout lines of DumpConfig (without the stencil's dump).
  std::ostream& DumpLayout(std::ostream& os) const;

  // ---- Layout (read directly by vectors, distributed arrays, matrices, the driver) ----
  int m_StartGlobal[DimCount];
  int m_SizeGlobal[DimCount];
  int m_FinishGlobal[DimCount];  // m_StartGlobal + m_SizeGlobal - 1
  int m_StartReal[DimCount];
  int m_SizeReal[DimCount];
  int m_ElemCoeffs[DimCount];  // strides of dimensions 0..D-2, then the offset
  int m_StartLocal[DimCount];
  int m_FinishLocal[DimCount];
  ElemType* m_Data;  // owned (LargeAllocate or new[], see kPlainBuffer); null until initialised
  const CommonStencil<DimCount>* m_Stencil;       // default stencil; not owned
  const CommonStencil<DimCount>* m_TempStencil;   // temporary stencil or null; not owned
  unsigned long m_LayoutStamp = 0;                // see LayoutStamp()

 private:
  // The buffer is a LargeAllocate block (elements left unconstructed) when the element
  // type needs no construction or destruction, else an array from new[].
  static constexpr bool kPlainBuffer = std::is_trivially_default_constructible<ElemType>::value &&
                                       std::is_trivially_destructible<ElemType>::value;
  void ReleaseBuffer();
  void CopyLayoutFrom(const CmArray& src);
};

namespace Internal {

// Multiplication tag of an expression node: element i is left[i] * right[i].
struct et_mult {
  template <class E>
  static E Apply(const E& a, const E& b) {
    return a * b;
  }
};

// Evaluators: the light objects a consuming loop reads element i from. They hold plain
// values and pointers only, so a loop over them compiles to a plain streaming loop.
template <class ElemType>
struct ScalarEval {
  ElemType m_Val;
  ElemType operator[](int) const { return m_Val; }
};
template <class ElemType>
struct BufferEval {
  const ElemType* m_Ptr;
  ElemType operator[](int i) const { return m_Ptr[i]; }
};
template <class ElemType, class LeftEval, class RightEval, class Tag>
struct NodeEval {
  LeftEval m_Left;
  RightEval m_Right;
  ElemType operator[](int i) const { return Tag::Apply(m_Left[i], m_Right[i]); }
};

// One operand of an element-wise expression. The primary template wraps an expression
// node (held by value); the specialisations wrap a scalar (a copy) and an array (a
// reference: the array must outlive the expression).
template <class ElemType, int DimCount, class T>
class OpWrapper {
 public:
  explicit OpWrapper(const T& node) : m_Node(node) {}
  ElemType operator[](int i) const { return m_Node[i]; }
  // Whether target accepts every array the expression refers to (SamePhysically).
  bool FitsTarget(const CmArray<ElemType, DimCount>& target) const {
    return m_Node.FitsTarget(target);
  }
  auto Bind() const { return m_Node.Bind(); }

 private:
  T m_Node;
};

template <class ElemType, int DimCount>
class OpWrapper<ElemType, DimCount, ElemType> {
 public:
  explicit OpWrapper(const ElemType& v) : m_Val(v) {}
  ElemType operator[](int) const { return m_Val; }
  bool FitsTarget(const CmArray<ElemType, DimCount>&) const { return true; }
  ScalarEval<ElemType> Bind() const { return ScalarEval<ElemType>{m_Val}; }

 private:
  ElemType m_Val;
};

template <class ElemType, int DimCount>
class OpWrapper<ElemType, DimCount, CmArray<ElemType, DimCount>> {
 public:
  explicit OpWrapper(const CmArray<ElemType, DimCount>& a) : m_Arr(a) {}
  ElemType operator[](int i) const { return m_Arr.m_Data[i]; }
  bool FitsTarget(const CmArray<ElemType, DimCount>& target) const {
    return target.SamePhysically(m_Arr);
  }
  BufferEval<ElemType> Bind() const { return BufferEval<ElemType>{m_Arr.m_Data}; }

 private:
  const CmArray<ElemType, DimCount>& m_Arr;
};

// Two-operand node: element i is Tag::Apply(left[i], right[i]). Holds both wrappers by
// value, left first.
template <class Left, class Right, class ElemType, int DimCount, class Tag>
class OpArr2 {
 public:
  OpArr2(const Left& l, const Right& r) : m_Left(l), m_Right(r) {}
  ElemType operator[](int i) const { return Tag::Apply(m_Left[i], m_Right[i]); }
  bool FitsTarget(const CmArray<ElemType, DimCount>& target) const {
    return m_Left.FitsTarget(target) && m_Right.FitsTarget(target);
  }
  auto Bind() const {
    using LE = decltype(m_Left.Bind());
    using RE = decltype(m_Right.Bind());
    return NodeEval<ElemType, LE, RE, Tag>{m_Left.Bind(), m_Right.Bind()};
  }

 private:
  Left m_Left;
  Right m_Right;
};

// The expression "scalar times vector": a scalar copy followed by a reference to the
// vector's array.
template <class ElemType, int DimCount>
using ScaledArrayExpr =
    OpWrapper<ElemType, DimCount,
              OpArr2<OpWrapper<ElemType, DimCount, ElemType>,
                     OpWrapper<ElemType, DimCount, CmArray<ElemType, DimCount>>, ElemType,
                     DimCount, et_mult>>;

// Builds the scaled-array expression s * a.
template <class ElemType, int DimCount>
ScaledArrayExpr<ElemType, DimCount> MakeScaledArray(const ElemType& s,
                                                    const CmArray<ElemType, DimCount>& a) {
  using ScalarW = OpWrapper<ElemType, DimCount, ElemType>;
  using ArrayW = OpWrapper<ElemType, DimCount, CmArray<ElemType, DimCount>>;
  using Node = OpArr2<ScalarW, ArrayW, ElemType, DimCount, et_mult>;
  return ScaledArrayExpr<ElemType, DimCount>(Node(ScalarW(s), ArrayW(a)));
}

}  // namespace Internal

// Vector algebra over the array a subclass names. Holds no data. Every operation asks
// for the array anew; operand vectors are read through ConstArrayForCmVector. All
// operations are local (no communication). Failures go through the target array's
// ThrowError, which throws; updates then leave the target unchanged.
template <class ElemType, int DimCount>
class CmVector {
 public:
  using Array = CmArray<ElemType, DimCount>;

  virtual Array& ArrayForCmVector() = 0;
  virtual const Array& ConstArrayForCmVector() const = 0;
  virtual ~CmVector() {}

  // Reductions. Plain forms: whole buffer, ghosts included, last element first. _Local
  // forms: the local part row by row (or the whole-buffer result when the local part
  // fills the real range).
  virtual ElemType Sum() const;
  virtual ElemType Sum_Local() const;
  virtual ElemType InnerProduct(const CmVector& w) const;
  virtual ElemType InnerProduct_Local(const CmVector& w) const;
  virtual ElemType NormL1() const;
  virtual ElemType NormL1_Local() const;
  virtual ElemType NormL2sqr() const;
  virtual ElemType NormL2() const;
  virtual ElemType NormL2sqr_Local() const;
  virtual ElemType NormL2_Local() const;
  virtual ElemType NormLmax() const;
  virtual ElemType NormLmax_Local() const;
  virtual ElemType Min() const;
  virtual ElemType Min_Local() const;
  virtual ElemType Max() const;
  virtual ElemType Max_Local() const;

  // Element-wise updates of the whole buffer, ghosts included, last element first.
  virtual CmVector& operator+=(const ElemType& s);
  virtual CmVector& operator+=(const CmVector& a);
  virtual CmVector& operator-=(const ElemType& s);
  virtual CmVector& operator-=(const CmVector& a);
  virtual CmVector& operator*=(const ElemType& s);
  virtual CmVector& operator*=(const CmVector& a);
  virtual CmVector& operator/=(const ElemType& s);
  virtual CmVector& operator/=(const CmVector& a);
  // e = e + s * a
  virtual CmVector& PlusMult(const CmVector& a, const ElemType& s);
  // e = e + a * b
  virtual CmVector& PlusMult(const CmVector& a, const CmVector& b);
  // e = e + a / b
  virtual CmVector& PlusDiv(const CmVector& a, const CmVector& b);

  // e = e - expr[i] for every buffer element, without a temporary array (for instance
  // v -= s * w). Every array the expression refers to must be accepted by the target's
  // SamePhysically, else "Operator-=: Different configurations of vectors".
  template <class T>
  CmVector& operator-=(const Internal::OpWrapper<ElemType, DimCount, T>& expr);

 private:
  ElemType WholeNormL2sqr() const;
  ElemType LocalNormL2sqr() const;
};

// The expression s * v (a copy of s, a reference to v's array); consumed by
// CmVector::operator-=. It must not outlive v.
template <class ElemType, int DimCount>
Internal::ScaledArrayExpr<ElemType, DimCount> operator*(const ElemType& s,
                                                        const CmVector<ElemType, DimCount>& v) {
  return Internal::MakeScaledArray(s, v.ConstArrayForCmVector());
}

// ====================================================================================
// CmArray: out-of-line definitions
// ====================================================================================

template <class ElemType, int DimCount>
CmArray<ElemType, DimCount>::CmArray(const CommonStencil<DimCount>& s)
    : m_StartGlobal{},
      m_SizeGlobal{},
      m_FinishGlobal{},
      m_StartReal{},
      m_SizeReal{},
      m_ElemCoeffs{},
      m_StartLocal{},
      m_FinishLocal{},
      m_Data(nullptr),
      m_Stencil(&s),
      m_TempStencil(nullptr) {}

template <class ElemType, int DimCount>
CmArray<ElemType, DimCount>::CmArray(const CmArray& src)
    : m_StartGlobal{},
      m_SizeGlobal{},
      m_FinishGlobal{},
      m_StartReal{},
      m_SizeReal{},
      m_ElemCoeffs{},
      m_StartLocal{},
      m_FinishLocal{},
      m_Data(nullptr),
      m_Stencil(src.m_Stencil),
      m_TempStencil(nullptr) {
  if (src.m_Data == nullptr) {
    // Nothing to allocate or copy: the copy is as uninitialised as its source.
    CopyLayoutFrom(src);
    return;
  }
  // Within the constructor these calls reach this class's own CheckParams and InitArray.
  CopyLayoutFrom(src);
  CheckParams();
  InitArray();
  const int n = RealCount();
  for (int i = 0; i < n; ++i) m_Data[i] = src.m_Data[i];
}

template <class ElemType, int DimCount>
CmArray<ElemType, DimCount>::~CmArray() {
  ReleaseBuffer();
}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::ReleaseBuffer() {
  if constexpr (kPlainBuffer)
    Internal::LargeFree(m_Data);
  else
    delete[] m_Data;
  m_Data = nullptr;
  ++m_LayoutStamp;
}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::OutsideBox(const int* pos) const {
  std::string msg = "Element access outside the array's box: index [";
  for (int d = 0; d < DimCount; ++d) msg += (d ? "," : "") + std::to_string(pos[d]);
  msg += "] not in [";
  for (int d = 0; d < DimCount; ++d)
    msg += (d ? "," : "") + std::to_string(m_StartReal[d]) + ".." +
           std::to_string(m_StartReal[d] + m_SizeReal[d] - 1);
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", static_cast<const void*>(this));
  msg += std::string("] (") + Internal::ElemTypeName<ElemType>() + " array of " +
         std::to_string(DimCount) + " dimensions at " + addr + (m_Data == nullptr ? ", no buffer" : "") + ")";
  ThrowError(msg.c_str());
  throw DV_Exception(msg.c_str());  // not reached: ThrowError throws
}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::CopyLayoutFrom(const CmArray& src) {
  for (int d = 0; d < DimCount; ++d) {
    m_StartGlobal[d] = src.m_StartGlobal[d];
    m_SizeGlobal[d] = src.m_SizeGlobal[d];
    m_FinishGlobal[d] = src.m_FinishGlobal[d];
    m_StartReal[d] = src.m_StartReal[d];
    m_SizeReal[d] = src.m_SizeReal[d];
    m_ElemCoeffs[d] = src.m_ElemCoeffs[d];
    m_StartLocal[d] = src.m_StartLocal[d];
    m_FinishLocal[d] = src.m_FinishLocal[d];
  }
}

template <class ElemType, int DimCount>
ParArray<ElemType, DimCount>* CmArray<ElemType, DimCount>::ParallelCast() const {
  return nullptr;
}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::FinishSetUpStep(const char*,
                                                  const std::exception_ptr& own) const {
  if (own) std::rethrow_exception(own);
}

// ---- Stencil bookkeeping ----

template <class ElemType, int DimCount>
const CommonStencil<DimCount>& CmArray<ElemType, DimCount>::CurrentStencil() const {
  return m_TempStencil != nullptr ? *m_TempStencil : *m_Stencil;
}

template <class ElemType, int DimCount>
bool CmArray<ElemType, DimCount>::TemporaryStencilNow() const {
  return m_TempStencil != nullptr;
}

template <class ElemType, int DimCount>
bool CmArray<ElemType, DimCount>::StencilIsCurrent(const CommonStencil<DimCount>& s) const {
  const CommonStencil<DimCount>& cur = CurrentStencil();
  if (&s == &cur) return true;
  return s == cur;
}

template <class ElemType, int DimCount>
int CmArray<ElemType, DimCount>::StencilPointCount() const {
  return CurrentStencil().ActivePointCount();
}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::SetTemporaryStencil(const CommonStencil<DimCount>& s) {
  if (s > *m_Stencil) ThrowError("Temporary stencil can't be bigger !!!");

  m_TempStencil = &s;
  ++m_LayoutStamp;
}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::ResetStencilToDefault() {
  m_TempStencil = nullptr;
  ++m_LayoutStamp;
}

template <class ElemType, int DimCount>
int CmArray<ElemType, DimCount>::StencilMin(int d) const {
  const int r = CurrentStencil().GetStencilMin(d);
  return r < 0 ? 0 : r;
}

template <class ElemType, int DimCount>
int CmArray<ElemType, DimCount>::StencilMax(int d) const {
  const int r = CurrentStencil().GetStencilMax(d);
  return r < 0 ? 0 : r;
}

template <class ElemType, int DimCount>
int CmArray<ElemType, DimCount>::StencilMinPos(int d, const NeighbourPos* pos) const {
  const int r = CurrentStencil().GetStencilMinPos(d, pos);
  return r < 0 ? 0 : r;
}

template <class ElemType, int DimCount>
int CmArray<ElemType, DimCount>::StencilMaxPos(int d, const NeighbourPos* pos) const {
  const int r = CurrentStencil().GetStencilMaxPos(d, pos);
  return r < 0 ? 0 : r;
}

// ---- Local exchange ----

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::ExData_Init() const {}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::ExchangeData() {
  ExData_Init();
  ExData_Finish();
}

// Walks the buffer from the last element down. A ghost element at overshoot off (per
// dimension, measured from the nearer end of the local range) belongs to the neighbour
// position np = sign(off); when the current stencil reaches it from np in every
// dimension with off != 0, it receives the element one local period away. Runs of local
// elements are skipped whole. The stencil's per-position reaches are read once, not per
// element. A source outside the real range (possible only for an inverted local range)
// leaves the ghost unchanged.
template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::ExData_Finish() {
  const int count = RealCount();
  if (count <= 0) return;

  constexpr int kPosCount = CommonStencil<DimCount>::PosCount;
  constexpr int L = DimCount - 1;
  const CommonStencil<DimCount>& st = CurrentStencil();
  int reachMax[kPosCount][DimCount];
  int reachMin[kPosCount][DimCount];
  NeighbourPos np[DimCount];
  for (int c = 0; c < kPosCount; ++c) {
    Internal::NeighbourPosFromIndex<DimCount>(c, np);
    for (int d = 0; d < DimCount; ++d) {
      reachMax[c][d] = st.GetStencilMaxPos(d, np);
      reachMin[c][d] = st.GetStencilMinPos(d, np);
    }
  }

  int pos[DimCount];
  int lastReal[DimCount];
  for (int d = 0; d < DimCount; ++d) {
    lastReal[d] = m_StartReal[d] + m_SizeReal[d] - 1;
    pos[d] = lastReal[d];
  }
  for (int n = count - 1; n >= 0; --n) {
    bool local = true;
    for (int d = 0; d < DimCount && local; ++d)
      local = pos[d] >= m_StartLocal[d] && pos[d] <= m_FinishLocal[d];
    if (local) {
      // Every element of this row from m_StartLocal[L] up to pos[L] is local.
      n -= pos[L] - m_StartLocal[L];
      pos[L] = m_StartLocal[L];
    } else {
      int off[DimCount];
      int code = 0;
      for (int d = L; d >= 0; --d) {
        if (pos[d] > m_FinishLocal[d])
          off[d] = pos[d] - m_FinishLocal[d];
        else if (pos[d] < m_StartLocal[d])
          off[d] = pos[d] - m_StartLocal[d];
        else
          off[d] = 0;
        code = code * 3 + (off[d] > 0 ? 2 : (off[d] < 0 ? 0 : 1));
      }
      bool reached = true;
      for (int d = 0; d < DimCount && reached; ++d) {
        if (off[d] > 0)
          reached = reachMax[code][d] >= off[d];
        else if (off[d] < 0)
          reached = reachMin[code][d] >= -off[d];
      }
      if (reached) {
        int src[DimCount];
        bool inside = true;
        for (int d = 0; d < DimCount; ++d) {
          if (off[d] > 0)
            src[d] = m_StartLocal[d] + off[d] - 1;
          else if (off[d] < 0)
            src[d] = m_FinishLocal[d] + off[d] + 1;
          else
            src[d] = pos[d];
          inside = inside && src[d] >= m_StartReal[d] && src[d] <= lastReal[d];
        }
        if (inside) m_Data[n] = m_Data[ElemIndex(src)];
      }
    }
    // One position back (last dimension fastest).
    for (int d = L; d >= 0; --d) {
      if (--pos[d] >= m_StartReal[d]) break;
      pos[d] = lastReal[d];
    }
  }
}

// ---- Initialisation ----

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::PrepareElemCoeffs() {
  int stride = 1;
  int offset = 0;
  for (int k = DimCount - 1; k >= 0; --k) {
    if (k < DimCount - 1) m_ElemCoeffs[k] = stride;
    offset -= m_StartReal[k] * stride;
    stride *= m_SizeReal[k];
  }
  m_ElemCoeffs[DimCount - 1] = offset;
}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::CheckParams() {
  for (int d = 0; d < DimCount; ++d) {
    if (m_SizeGlobal[d] <= 0) ThrowError("global size must be positive");
    if (m_SizeReal[d] <= 0) ThrowError("real size must be positive");
    if (m_SizeReal[d] > m_SizeGlobal[d]) ThrowError("real size is too big");
    if (m_StartReal[d] < m_StartGlobal[d]) ThrowError("real dim start is too small");
    if (m_StartReal[d] + m_SizeReal[d] > m_StartGlobal[d] + m_SizeGlobal[d])
      ThrowError("real dim start is too big");
    if (m_StartLocal[d] < m_StartReal[d]) ThrowError("Local start is too small");
    if (m_FinishLocal[d] >= m_StartReal[d] + m_SizeReal[d]) ThrowError("Local finish is too big");
  }
}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::InitArray() {
  ReleaseBuffer();
  long long count = 1;
  for (int d = 0; d < DimCount; ++d) count *= m_SizeReal[d];
  if (count <= 0) return;
  const unsigned long long bytes = static_cast<unsigned long long>(count) * sizeof(ElemType);
  try {
    if constexpr (kPlainBuffer)
      m_Data = static_cast<ElemType*>(Internal::LargeAllocate(static_cast<size_t>(bytes)));
    else
      m_Data = new ElemType[static_cast<size_t>(count)];
  } catch (const std::bad_alloc&) {
    std::string what = "the elements of a ";
    for (int d = 0; d < DimCount; ++d)
      what += (d ? " x " : "") + std::to_string(m_SizeReal[d]);
    what += " array (ghost layers included)";
    Internal::ThrowOutOfMemory(what.c_str(), bytes);
  }
}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::Init(const int* startGlobal, const int* sizeGlobal,
                                       const int* startLocal, const int* finishLocal) {
  ReleaseBuffer();
  for (int d = 0; d < DimCount; ++d) {
    m_StartGlobal[d] = startGlobal[d];
    m_SizeGlobal[d] = sizeGlobal[d];
    m_FinishGlobal[d] = startGlobal[d] + sizeGlobal[d] - 1;
    m_StartLocal[d] = startLocal[d];
    m_FinishLocal[d] = finishLocal[d];
    // Wide arithmetic: a reach near INT_MAX must not overflow before the clamping.
    const long long lo = static_cast<long long>(m_StartLocal[d]) - StencilMin(d);
    m_StartReal[d] = lo > m_StartGlobal[d] ? static_cast<int>(lo) : m_StartGlobal[d];
    const long long hi = static_cast<long long>(m_FinishLocal[d]) + StencilMax(d);
    const int realFinish = m_FinishGlobal[d] < hi ? m_FinishGlobal[d] : static_cast<int>(hi);
    m_SizeReal[d] = realFinish - m_StartReal[d] + 1;
  }
  PrepareElemCoeffs();
  CheckParams();
  InitArray();
}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::SimpleInitCyclic(const int* start, const int* size,
                                                   const bool* cyclic) {
  int gStart[DimCount], gSize[DimCount], lFinish[DimCount];
  for (int d = 0; d < DimCount; ++d) {
    gStart[d] = start[d];
    gSize[d] = size[d];
    lFinish[d] = start[d] + size[d] - 1;
    if (cyclic[d]) WidenCyclic(d, gStart[d], gSize[d]);
  }
  Init(gStart, gSize, start, lFinish);
}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::SimpleInitCyclic(const int* start, const int* size,
                                                   bool cyclic) {
  bool flags[DimCount];
  for (int d = 0; d < DimCount; ++d) flags[d] = cyclic;
  SimpleInitCyclic(start, size, static_cast<const bool*>(flags));
}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::SimpleInitCyclic(const int* size, const bool* cyclic) {
  int start[DimCount];
  for (int d = 0; d < DimCount; ++d) start[d] = 0;
  SimpleInitCyclic(static_cast<const int*>(start), size, cyclic);
}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::SimpleInitCyclic(const int* size, bool cyclic) {
  int start[DimCount];
  for (int d = 0; d < DimCount; ++d) start[d] = 0;
  SimpleInitCyclic(static_cast<const int*>(start), size, cyclic);
}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::SimpleInit(const int* size) {
  SimpleInitCyclic(size, false);
}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::SimpleInit(const int* start, const int* size) {
  SimpleInitCyclic(start, size, false);
}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::ThrowError(const char* msg) const {
  throw DV_Exception(msg);
}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::CopyInit(const CmArray& src) {
  ReleaseBuffer();
  CopyLayoutFrom(src);
  CheckParams();
  InitArray();
}

// ---- Accessors ----

template <class ElemType, int DimCount>
int CmArray<ElemType, DimCount>::Dims() const {
  return DimCount;
}
template <class ElemType, int DimCount>
int CmArray<ElemType, DimCount>::StartGlobal(int d) const {
  return m_StartGlobal[d];
}
template <class ElemType, int DimCount>
int CmArray<ElemType, DimCount>::SizeGlobal(int d) const {
  return m_SizeGlobal[d];
}
template <class ElemType, int DimCount>
int CmArray<ElemType, DimCount>::FinishGlobal(int d) const {
  return m_FinishGlobal[d];
}
template <class ElemType, int DimCount>
int CmArray<ElemType, DimCount>::StartReal(int d) const {
  return m_StartReal[d];
}

template <class ElemType, int DimCount>
int CmArray<ElemType, DimCount>::RealCount() const {
  if (m_Data == nullptr) return 0;
  int n = 1;
  for (int d = 0; d < DimCount; ++d) n *= m_SizeReal[d];
  return n;
}

template <class ElemType, int DimCount>
bool CmArray<ElemType, DimCount>::LocalEmpty() const {
  for (int d = 0; d < DimCount; ++d)
    if (m_FinishLocal[d] < m_StartLocal[d]) return true;
  return false;
}

template <class ElemType, int DimCount>
bool CmArray<ElemType, DimCount>::LocalFillsReal() const {
  for (int d = 0; d < DimCount; ++d) {
    if (m_StartLocal[d] != StartReal(d)) return false;
    if (m_FinishLocal[d] != m_StartReal[d] + m_SizeReal[d] - 1) return false;
  }
  return true;
}

template <class ElemType, int DimCount>
template <class F>
void CmArray<ElemType, DimCount>::ForEachLocalRow(F&& f, bool skipFirst) const {
  if (m_Data == nullptr || LocalEmpty()) return;
  constexpr int L = DimCount - 1;
  const int rowLen = m_FinishLocal[L] - m_StartLocal[L] + 1;
  int cur[DimCount];
  for (int d = 0; d < DimCount; ++d) cur[d] = m_StartLocal[d];
  int skip = skipFirst ? 1 : 0;
  for (;;) {
    const int begin = ElemIndex(cur);
    if (rowLen - skip > 0) f(begin + skip, rowLen - skip);
    skip = 0;
    // Next row: dimensions D-2 .. 0, the later ones fastest.
    int d = L - 1;
    for (; d >= 0; --d) {
      if (++cur[d] <= m_FinishLocal[d]) break;
      cur[d] = m_StartLocal[d];
    }
    if (d < 0) break;
  }
}

// ---- Text output ----

template <class ElemType, int DimCount>
std::ostream& CmArray<ElemType, DimCount>::DumpDimCountArr(std::ostream& os,
                                                           const int* values) const {
  return Internal::WriteIntList(os, values, DimCount);
}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::AddArray(std::string& s, const int* values) const {
  char buf[16];
  s += "[";
  for (int d = 0; d < DimCount; ++d) {
    if (d > 0) s += ",";
    std::snprintf(buf, sizeof buf, "%d", values[d]);
    s += buf;
  }
  s += "]";
}

template <class ElemType, int DimCount>
void CmArray<ElemType, DimCount>::SimpleTextOut(std::string text) const {
  std::cout << text.c_str() << std::flush;
}

template <class ElemType, int DimCount>
std::ostream& CmArray<ElemType, DimCount>::DumpLayout(std::ostream& os) const {
  os << "Dims       : " << Dims() << std::endl;
  os << "Global size : ";
  DumpDimCountArr(os, m_SizeGlobal) << std::endl;
  os << "Start Global : ";
  DumpDimCountArr(os, m_StartGlobal) << std::endl;
  os << "Real size  : ";
  DumpDimCountArr(os, m_SizeReal) << std::endl;
  os << "Start Real : ";
  DumpDimCountArr(os, m_StartReal) << std::endl;
  os << "Element coeffs : ";
  DumpDimCountArr(os, m_ElemCoeffs) << std::endl;
  os << "Start Local  : ";
  DumpDimCountArr(os, m_StartLocal) << std::endl;
  os << "Finish Local : ";
  DumpDimCountArr(os, m_FinishLocal) << std::endl;
  return os;
}

template <class ElemType, int DimCount>
std::ostream& CmArray<ElemType, DimCount>::DumpConfig(std::ostream& os) const {
  DumpLayout(os);
  CurrentStencil().DumpConfig(os);
  return os;
}

template <class ElemType, int DimCount>
std::ostream& CmArray<ElemType, DimCount>::DumpElems(std::ostream& os, bool onlyLocal) const {
  const int count = RealCount();
  int pos[DimCount];
  for (int d = 0; d < DimCount; ++d) pos[d] = m_StartReal[d];
  for (int n = 0; n < count; ++n) {
    bool local = true;
    for (int d = 0; d < DimCount; ++d)
      if (pos[d] < m_StartLocal[d] || pos[d] > m_FinishLocal[d]) local = false;
    if (local || !onlyLocal) {
      if (!local) os << "*";
      os << n << " ";
      DumpDimCountArr(os, pos);
      os << " = " << m_Data[n] << std::endl;
    }
    for (int d = DimCount - 1; d >= 0; --d) {
      if (++pos[d] < m_StartReal[d] + m_SizeReal[d]) break;
      pos[d] = m_StartReal[d];
    }
  }
  return os;
}

// ---- Element-wise operations ----

template <class ElemType, int DimCount>
bool CmArray<ElemType, DimCount>::SameConfig(const CmArray& other) const {
  for (int d = 0; d < DimCount; ++d)
    if (m_SizeReal[d] != other.m_SizeReal[d]) return false;
  for (int d = 0; d < DimCount; ++d)
    if (m_SizeGlobal[d] != other.m_SizeGlobal[d]) return false;
  return (m_Data == nullptr) == (other.m_Data == nullptr);
}

template <class ElemType, int DimCount>
bool CmArray<ElemType, DimCount>::SamePhysically(const CmArray& other) const {
  return SameConfig(other);
}

template <class ElemType, int DimCount>
CmArray<ElemType, DimCount>& CmArray<ElemType, DimCount>::operator=(const ElemType& value) {
  const int n = RealCount();
  ElemType* e = m_Data;
  for (int i = 0; i < n; ++i) e[i] = value;
  return *this;
}

template <class ElemType, int DimCount>
CmArray<ElemType, DimCount>& CmArray<ElemType, DimCount>::operator=(const CmArray& src) {
  if (&src == this) return *this;
  if (!SamePhysically(src)) {
    ThrowError("Operator=: Different configuration of arrays");
    return *this;
  }

  const int n = RealCount();
  ElemType* e = m_Data;
  const ElemType* s = src.m_Data;
  for (int i = 0; i < n; ++i) e[i] = s[i];
  return *this;
}

template <class ElemType, int DimCount>
bool CmArray<ElemType, DimCount>::operator==(const CmArray& other) const {
  if (!SamePhysically(other)) return false;

  for (int i = RealCount() - 1; i >= 0; --i)
    if (!(m_Data[i] == other.m_Data[i])) return false;
  return true;
}

template <class ElemType, int DimCount>
CmArray<ElemType, DimCount>& CmArray<ElemType, DimCount>::Op(
    const CmArray& a, ElemType (*f)(const ElemType&, const ElemType&)) {
  if (!SamePhysically(a)) {
    ThrowError("Op-2: Different configurations of arrays");
    return *this;
  }

  for (int i = RealCount() - 1; i >= 0; --i) m_Data[i] = f(m_Data[i], a.m_Data[i]);
  return *this;
}

template <class ElemType, int DimCount>
CmArray<ElemType, DimCount>& CmArray<ElemType, DimCount>::Op(
    const CmArray& a, const ElemType& v,
    ElemType (*f)(const ElemType&, const ElemType&, const ElemType&)) {
  if (!SamePhysically(a)) {
    ThrowError("Op-3.1: Different configurations of arrays");
    return *this;
  }

  for (int i = RealCount() - 1; i >= 0; --i) m_Data[i] = f(m_Data[i], a.m_Data[i], v);
  return *this;
}

template <class ElemType, int DimCount>
CmArray<ElemType, DimCount>& CmArray<ElemType, DimCount>::Op(
    const CmArray& a, const CmArray& b,
    ElemType (*f)(const ElemType&, const ElemType&, const ElemType&)) {
  if (!SamePhysically(a) || !SamePhysically(b)) {
    ThrowError("Op-3.2: Different configurations of arrays");
    return *this;
  }

  for (int i = RealCount() - 1; i >= 0; --i)
    m_Data[i] = f(m_Data[i], a.m_Data[i], b.m_Data[i]);
  return *this;
}

// ====================================================================================
// CmVector: out-of-line definitions
// ====================================================================================

namespace Internal {

// Sum of term(i) for i = n-1 down to 0, into one sum starting at 0.
template <class ElemType, class Term>
inline ElemType SumDown(int n, Term term) {
  ElemType s = ElemType(0);
  for (int i = n - 1; i >= 0; --i) s += term(i);
  return s;
}

// Sum of term(i) over the local part: one partial sum per row (ascending), added to the
// running total when the row ends.
template <class ElemType, int DimCount, class Term>
inline ElemType SumLocalRows(const CmArray<ElemType, DimCount>& a, Term term) {
  ElemType total = ElemType(0);
  a.ForEachLocalRow([&](int begin, int len) {
    ElemType partial = ElemType(0);
    const int end = begin + len;
    for (int i = begin; i < end; ++i) partial += term(i);
    total += partial;
  });
  return total;
}

template <class ElemType>
inline ElemType AbsOf(const ElemType& x) {
  using std::abs;
  return abs(x);
}

}  // namespace Internal

template <class ElemType, int DimCount>
ElemType CmVector<ElemType, DimCount>::Sum() const {
  const Array& A = ConstArrayForCmVector();
  const ElemType* e = A.m_Data;
  return Internal::SumDown<ElemType>(A.RealCount(), [e](int i) { return e[i]; });
}

template <class ElemType, int DimCount>
ElemType CmVector<ElemType, DimCount>::Sum_Local() const {
  const Array& A = ConstArrayForCmVector();
  if (A.LocalFillsReal()) return CmVector::Sum();
  if (A.LocalEmpty()) return ElemType(0);

  const ElemType* e = A.m_Data;
  return Internal::SumLocalRows(A, [e](int i) { return e[i]; });
}

template <class ElemType, int DimCount>
ElemType CmVector<ElemType, DimCount>::InnerProduct(const CmVector& w) const {
  const Array& A = ConstArrayForCmVector();
  const Array& W = w.ConstArrayForCmVector();
  if (!A.SamePhysically(W)) {
    A.ThrowError(" InnerProduct: Different configurations of arrays");
    return ElemType(0);
  }

  const ElemType* e = A.m_Data;
  const ElemType* wp = W.m_Data;
  return Internal::SumDown<ElemType>(A.RealCount(), [e, wp](int i) { return wp[i] * e[i]; });
}

template <class ElemType, int DimCount>
ElemType CmVector<ElemType, DimCount>::InnerProduct_Local(const CmVector& w) const {
  const Array& A = ConstArrayForCmVector();
  if (A.LocalFillsReal()) return CmVector::InnerProduct(w);
  const Array& W = w.ConstArrayForCmVector();
  if (!A.SamePhysically(W)) {
    A.ThrowError(" InnerProduct: Different configurations of arrays");
    return ElemType(0);
  }

  const ElemType* e = A.m_Data;
  const ElemType* wp = W.m_Data;
  return Internal::SumLocalRows(A, [e, wp](int i) { return wp[i] * e[i]; });
}

template <class ElemType, int DimCount>
ElemType CmVector<ElemType, DimCount>::NormL1() const {
  const Array& A = ConstArrayForCmVector();
  const ElemType* e = A.m_Data;
  return Internal::SumDown<ElemType>(A.RealCount(),
                                     [e](int i) { return Internal::AbsOf(e[i]); });
}

template <class ElemType, int DimCount>
ElemType CmVector<ElemType, DimCount>::NormL1_Local() const {
  const Array& A = ConstArrayForCmVector();
  if (A.LocalFillsReal()) return CmVector::NormL1();

  const ElemType* e = A.m_Data;
  return Internal::SumLocalRows(A, [e](int i) { return Internal::AbsOf(e[i]); });
}

template <class ElemType, int DimCount>
ElemType CmVector<ElemType, DimCount>::WholeNormL2sqr() const {
  const Array& A = ConstArrayForCmVector();
  const ElemType* e = A.m_Data;
  return Internal::SumDown<ElemType>(A.RealCount(), [e](int i) { return e[i] * e[i]; });
}

template <class ElemType, int DimCount>
ElemType CmVector<ElemType, DimCount>::LocalNormL2sqr() const {
  const Array& A = ConstArrayForCmVector();
  if (A.LocalFillsReal()) return WholeNormL2sqr();

  const ElemType* e = A.m_Data;
  return Internal::SumLocalRows(A, [e](int i) { return e[i] * e[i]; });
}

template <class ElemType, int DimCount>
ElemType CmVector<ElemType, DimCount>::NormL2sqr() const {
  return WholeNormL2sqr();
}

template <class ElemType, int DimCount>
ElemType CmVector<ElemType, DimCount>::NormL2() const {
  using std::sqrt;
  return sqrt(WholeNormL2sqr());
}

template <class ElemType, int DimCount>
ElemType CmVector<ElemType, DimCount>::NormL2sqr_Local() const {
  return LocalNormL2sqr();
}

template <class ElemType, int DimCount>
ElemType CmVector<ElemType, DimCount>::NormL2_Local() const {
  using std::sqrt;
  return sqrt(LocalNormL2sqr());
}

template <class ElemType, int DimCount>
ElemType CmVector<ElemType, DimCount>::NormLmax() const {
  const Array& A = ConstArrayForCmVector();
  const ElemType* e = A.m_Data;
  ElemType r = ElemType(0);
  for (int i = A.RealCount() - 1; i >= 0; --i) {
    const ElemType a = Internal::AbsOf(e[i]);
    if (a > r) r = a;
  }
  return r;
}

template <class ElemType, int DimCount>
ElemType CmVector<ElemType, DimCount>::NormLmax_Local() const {
  const Array& A = ConstArrayForCmVector();
  if (A.LocalFillsReal()) return CmVector::NormLmax();

  const ElemType* e = A.m_Data;
  ElemType r = ElemType(0);
  A.ForEachLocalRow([&](int begin, int len) {
    for (int i = begin; i < begin + len; ++i) {
      const ElemType a = Internal::AbsOf(e[i]);
      if (a > r) r = a;
    }
  });
  return r;
}

template <class ElemType, int DimCount>
ElemType CmVector<ElemType, DimCount>::Min() const {
  const Array& A = ConstArrayForCmVector();
  const int n = A.RealCount();
  if (n < 1) {
    A.ThrowError("No elements to determine Min from !!!");
    return ElemType(0);
  }

  const ElemType* e = A.m_Data;
  ElemType r = e[0];
  for (int i = n - 1; i >= 1; --i)
    if (r > e[i]) r = e[i];
  return r;
}

template <class ElemType, int DimCount>
ElemType CmVector<ElemType, DimCount>::Max() const {
  const Array& A = ConstArrayForCmVector();
  const int n = A.RealCount();
  if (n < 1) {
    A.ThrowError("No elements to determine Max from !!!");
    return ElemType(0);
  }

  const ElemType* e = A.m_Data;
  ElemType r = e[0];
  for (int i = n - 1; i >= 1; --i)
    if (r < e[i]) r = e[i];
  return r;
}

template <class ElemType, int DimCount>
ElemType CmVector<ElemType, DimCount>::Min_Local() const {
  const Array& A = ConstArrayForCmVector();
  if (A.LocalFillsReal()) return CmVector::Min();
  if (A.LocalEmpty() || A.m_Data == nullptr) {
    A.ThrowError("No elements to determine Min_Local from !!!");
    return ElemType(0);
  }

  const ElemType* e = A.m_Data;
  ElemType r = e[A.ElemIndex(A.m_StartLocal)];
  A.ForEachLocalRow(
      [&](int begin, int len) {
        for (int i = begin; i < begin + len; ++i)
          if (r > e[i]) r = e[i];
      },
      true);
  return r;
}

template <class ElemType, int DimCount>
ElemType CmVector<ElemType, DimCount>::Max_Local() const {
  const Array& A = ConstArrayForCmVector();
  if (A.LocalFillsReal()) return CmVector::Max();
  if (A.LocalEmpty() || A.m_Data == nullptr) {
    A.ThrowError("No elements to determine Max_Local from !!!");
    return ElemType(0);
  }

  const ElemType* e = A.m_Data;
  ElemType r = e[A.ElemIndex(A.m_StartLocal)];
  A.ForEachLocalRow(
      [&](int begin, int len) {
        for (int i = begin; i < begin + len; ++i)
          if (r < e[i]) r = e[i];
      },
      true);
  return r;
}

// ---- Updates (whole buffer, last element first) ----

template <class ElemType, int DimCount>
CmVector<ElemType, DimCount>& CmVector<ElemType, DimCount>::operator+=(const ElemType& s) {
  Array& A = ArrayForCmVector();
  ElemType* e = A.m_Data;
  const ElemType v = s;
  for (int i = A.RealCount() - 1; i >= 0; --i) e[i] = e[i] + v;
  return *this;
}

template <class ElemType, int DimCount>
CmVector<ElemType, DimCount>& CmVector<ElemType, DimCount>::operator-=(const ElemType& s) {
  Array& A = ArrayForCmVector();
  ElemType* e = A.m_Data;
  const ElemType v = s;
  for (int i = A.RealCount() - 1; i >= 0; --i) e[i] = e[i] - v;
  return *this;
}

template <class ElemType, int DimCount>
CmVector<ElemType, DimCount>& CmVector<ElemType, DimCount>::operator*=(const ElemType& s) {
  Array& A = ArrayForCmVector();
  ElemType* e = A.m_Data;
  const ElemType v = s;
  for (int i = A.RealCount() - 1; i >= 0; --i) e[i] = e[i] * v;
  return *this;
}

template <class ElemType, int DimCount>
CmVector<ElemType, DimCount>& CmVector<ElemType, DimCount>::operator/=(const ElemType& s) {
  Array& A = ArrayForCmVector();
  ElemType* e = A.m_Data;
  const ElemType v = s;
  for (int i = A.RealCount() - 1; i >= 0; --i) e[i] = e[i] / v;
  return *this;
}

template <class ElemType, int DimCount>
CmVector<ElemType, DimCount>& CmVector<ElemType, DimCount>::operator+=(const CmVector& a) {
  Array& A = ArrayForCmVector();
  const Array& B = a.ConstArrayForCmVector();
  if (!A.SamePhysically(B)) {
    A.ThrowError("Operator+=: Different configurations of arrays");
    return *this;
  }

  ElemType* e = A.m_Data;
  const ElemType* b = B.m_Data;
  for (int i = A.RealCount() - 1; i >= 0; --i) e[i] = e[i] + b[i];
  return *this;
}

template <class ElemType, int DimCount>
CmVector<ElemType, DimCount>& CmVector<ElemType, DimCount>::operator-=(const CmVector& a) {
  Array& A = ArrayForCmVector();
  const Array& B = a.ConstArrayForCmVector();
  if (!A.SamePhysically(B)) {
    A.ThrowError("Operator-=: Different configurations of arrays");
    return *this;
  }

  ElemType* e = A.m_Data;
  const ElemType* b = B.m_Data;
  for (int i = A.RealCount() - 1; i >= 0; --i) e[i] = e[i] - b[i];
  return *this;
}

template <class ElemType, int DimCount>
CmVector<ElemType, DimCount>& CmVector<ElemType, DimCount>::operator*=(const CmVector& a) {
  Array& A = ArrayForCmVector();
  const Array& B = a.ConstArrayForCmVector();
  if (!A.SamePhysically(B)) {
    A.ThrowError("Operator*=: Different configurations of arrays");
    return *this;
  }

  ElemType* e = A.m_Data;
  const ElemType* b = B.m_Data;
  for (int i = A.RealCount() - 1; i >= 0; --i) e[i] = e[i] * b[i];
  return *this;
}

template <class ElemType, int DimCount>
CmVector<ElemType, DimCount>& CmVector<ElemType, DimCount>::operator/=(const CmVector& a) {
  Array& A = ArrayForCmVector();
  const Array& B = a.ConstArrayForCmVector();
  if (!A.SamePhysically(B)) {
    A.ThrowError("Operator/=: Different configurations of arrays");
    return *this;
  }

  ElemType* e = A.m_Data;
  const ElemType* b = B.m_Data;
  for (int i = A.RealCount() - 1; i >= 0; --i) e[i] = e[i] / b[i];
  return *this;
}

template <class ElemType, int DimCount>
CmVector<ElemType, DimCount>& CmVector<ElemType, DimCount>::PlusMult(const CmVector& a,
                                                                     const ElemType& s) {
  Array& A = ArrayForCmVector();
  const Array& B = a.ConstArrayForCmVector();
  if (!A.SamePhysically(B)) {
    A.ThrowError("PlusMult(const): Different configurations of arrays");
    return *this;
  }

  ElemType* e = A.m_Data;
  const ElemType* b = B.m_Data;
  const ElemType v = s;
  for (int i = A.RealCount() - 1; i >= 0; --i) e[i] = e[i] + v * b[i];
  return *this;
}

template <class ElemType, int DimCount>
CmVector<ElemType, DimCount>& CmVector<ElemType, DimCount>::PlusMult(const CmVector& a,
                                                                     const CmVector& b) {
  Array& A = ArrayForCmVector();
  const Array& P = a.ConstArrayForCmVector();
  const Array& Q = b.ConstArrayForCmVector();
  if (!A.SamePhysically(P) || !A.SamePhysically(Q)) {
    A.ThrowError("PlusMult(Arr): Different configurations of arrays");
    return *this;
  }

  ElemType* e = A.m_Data;
  const ElemType* p = P.m_Data;
  const ElemType* q = Q.m_Data;
  for (int i = A.RealCount() - 1; i >= 0; --i) e[i] = e[i] + p[i] * q[i];
  return *this;
}

template <class ElemType, int DimCount>
CmVector<ElemType, DimCount>& CmVector<ElemType, DimCount>::PlusDiv(const CmVector& a,
                                                                    const CmVector& b) {
  Array& A = ArrayForCmVector();
  const Array& P = a.ConstArrayForCmVector();
  const Array& Q = b.ConstArrayForCmVector();
  if (!A.SamePhysically(P) || !A.SamePhysically(Q)) {
    A.ThrowError("PlusDiv: Different configurations of arrays");
    return *this;
  }

  ElemType* e = A.m_Data;
  const ElemType* p = P.m_Data;
  const ElemType* q = Q.m_Data;
  for (int i = A.RealCount() - 1; i >= 0; --i) e[i] = e[i] + p[i] / q[i];
  return *this;
}

template <class ElemType, int DimCount>
template <class T>
CmVector<ElemType, DimCount>& CmVector<ElemType, DimCount>::operator-=(
    const Internal::OpWrapper<ElemType, DimCount, T>& expr) {
  Array& A = ArrayForCmVector();
  if (!expr.FitsTarget(A)) {
    A.ThrowError("Operator-=: Different configurations of vectors");
    return *this;
  }

  // The bound evaluator is a local of plain values and pointers: stores into the target
  // cannot alias it, so the loop streams.
  const auto x = expr.Bind();
  ElemType* e = A.m_Data;
  for (int i = A.RealCount() - 1; i >= 0; --i) e[i] = e[i] - x[i];
  return *this;
}

// Compiled once, in DV_CommonArray.cpp: code that includes this header calls those members
// instead of compiling its own copies.
extern template class CmArray<double, 1>;
extern template class CmArray<double, 2>;
extern template class CmArray<double, 3>;
extern template class CmArray<int, 2>;
extern template class CmVector<double, 1>;
extern template class CmVector<double, 2>;
extern template class CmVector<double, 3>;
extern template class CmVector<int, 2>;

}  // namespace Dorvak

#endif  // DV_COMMONARRAY_H
