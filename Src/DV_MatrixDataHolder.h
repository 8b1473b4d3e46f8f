// DV_MatrixDataHolder: sparse storage of the grid matrices and its numerical kernels.
//
// PM_Sparse<ElemType> stores a matrix row by row in a compressed-row layout with slack.
// Rows and columns are plain numbers (0 .. m_Ysize-1, 0 .. m_Xsize-1); the matrix classes
// (DV_CommonMatrix.h) turn grid positions into these numbers with their metrics.
//
//   m_RowStarts: 0 = s0 <= s1 <= ... <= s(Ysize) = m_Allocated
//   slots of row r: [ s(r) .. s(r+1)-1 ]  =  occupied (ascending columns) | free (col -1)
//
//   row 0:  | c=0 4.0 | c=1 -1.0 | c=-1  ?  |         <- one trailing free slot
//   row 1:  | c=0 -1.0| c=1 4.0  | c=2 -1.0 |         <- full row
//
// Invariants (tested on entry by HasFreeSpace, AllocateElem, IncreaseRowSpace and the
// kernels): m_RowStarts has m_Ysize + 1 entries, starts at 0, is non-decreasing and ends
// at m_Allocated; within a row the occupied slots come first in strictly ascending column
// order, then the free slots (column -1, value meaningless); every occupied column c
// satisfies 0 <= c < m_Xsize. Nothing removes an entry or shrinks a row.
//
// Kernels: Multiply (y = A x), PerformLU (ILU(0) in place: no fill-in, no pivoting) and
// SolveLU (forward substitution with the unit lower factor, backward substitution with
// the upper factor). Every sum runs in slot order, i.e. in ascending column order,
// starting from the stated value (0, f[i] or x[i]).
//
// Vector elements are reached through address mappers (DV_CommonMatrix.h): row r is
// written at y[my.Address(r)], column c read at x[mx.Address(c)]. A mapper that carries a
// preparation stamp (Stamp(), non-zero once prepared) lets the holder resolve the mapped
// addresses once per preparation: it keeps the mapped row addresses and, per slot, the
// mapped column address, and reuses them as long as the stamp and the holder's layout
// are unchanged. The cached addresses are exactly the values Address() returns and the
// arithmetic is the same, so the results are bit for bit those of the plain path, which
// also runs when the memory for the cached addresses cannot be allocated.
//
// All operations are local (no communication). Consistency conditions are assertions
// (DV_ASSERT_TEXT, active in release builds) naming the condition and the operation.
#ifndef DV_MATRIXDATAHOLDER_H
#define DV_MATRIXDATAHOLDER_H

#include <climits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "DV_Common.h"

namespace Dorvak {

namespace Internal {

template <int DC>
class CustomArrayMetric;

// Base of all matrix data holders: the matrix shape.
template <class ElemType>
class CustomMatrixStructure {
 public:
  CustomMatrixStructure(int rows, int cols) : m_Ysize(rows), m_Xsize(cols) {}
  virtual ~CustomMatrixStructure() {}

  int Ysize() const { return m_Ysize; }
  int Xsize() const { return m_Xsize; }

 protected:
  int m_Ysize;  // number of rows
  int m_Xsize;  // number of columns
};

// Whether a mapper type carries a preparation stamp (see the header comment).
template <class M, class = void>
struct HasMappingStamp : std::false_type {};
template <class M>
struct HasMappingStamp<M, std::void_t<decltype(std::declval<const M&>().Stamp())>>
    : std::true_type {};

// Mapped addresses of indices 0 .. n-1 under one preparation of one mapper.
struct ResolvedIndexMap {
  unsigned long long m_Stamp = 0;  // 0: nothing resolved
  int m_Count = 0;
  LargeArray<int> m_Addr;  // large and read at every product: LargeAllocate's pages
};

}  // namespace Internal

template <class ElemType>
class PM_Sparse : public Internal::CustomMatrixStructure<ElemType> {
 public:
  // Free-slot marker; every negative column is invalid.
  enum SpecValue { FreeSlot = -1 };
  // FindElem's answer for an absent entry.
  enum { ElemAbsent = -3 };

  static bool ColumnInvalid(int c) { return c < 0; }

  // Uniform slots: rows x cols, k free slots per row, values 0.
  PM_Sparse(int rows, int cols, int k);
  // Empty: no slots, every row start 0. The state GetSubset requires.
  PM_Sparse(int rows, int cols);
  PM_Sparse(const PM_Sparse&) = delete;
  PM_Sparse& operator=(const PM_Sparse&) = delete;
  virtual ~PM_Sparse() {}

  // Slot of entry (y, x) by scanning row y, or ElemAbsent (-3). Rows outside
  // 0 .. m_Ysize-1 hold no entries. Local.
  int FindElem(int y, int x) const;
  // Whether row i can take one more entry without growing (its last slot is free).
  // Requires a row with at least one slot ("rs < rf"). Local.
  bool HasFreeSpace(int i) const;
  // Quick set: overwrites an existing entry or fills a free slot; never grows a row.
  // Throws "SetElem: No free space ..." when the row is full. Local.
  void SetElem(int y, int x, const ElemType& value);
  // Inserts or overwrites entry (y, x), growing row y by one slot when it is full;
  // returns the stored value. Throws on a bad column (tested first) or row. Local.
  const ElemType& AllocateElem(int y, int x, const ElemType& value);
  // Adds count free slots at the end of the given row; every later row start moves. Local.
  void IncreaseRowSpace(int row, int count);
  // Fills this empty holder with the rows of src selected by mapY (row i of this holder
  // is source row mapY.Address(i)) and the entries whose column position lies in My_X's
  // box; each row keeps its source row's slot count. Local.
  template <class MapperY, int DC>
  void GetSubset(const PM_Sparse<ElemType>& src, const MapperY& mapY,
                 const Internal::CustomArrayMetric<DC>& My_X,
                 const Internal::CustomArrayMetric<DC>& srcX);

  // y = A x: row r written to y[my.Address(r)], column c read at x[mx.Address(c)];
  // rows without entries get 0. The mappers are prepared by the caller. Local.
  template <class ElemTypeY, class MapperY, class ElemTypeX, class MapperX>
  void Multiply(ElemTypeY* y, MapperY& my, ElemTypeX* x, MapperX& mx) const;
  // Incomplete LU factorisation without fill-in, in place; every row must hold its
  // diagonal entry. Fills m_DiagPos. A holder without rows has nothing to factorise. Local.
  void PerformLU();
  // Solves L U x = f with the factors of PerformLU: x[mx.Address(i)] is written for every
  // i, f[mf.Address(i)] only read. Throws when the holder has not been factorised since
  // its layout last changed. Local.
  template <class ElemTypeX, class MapperX, class ElemTypeF, class MapperF>
  void SolveLU(ElemTypeX* x, const MapperX& mx, ElemTypeF* f, const MapperF& mf) const;

  // Read access to the layout (tests, diagnostics).
  int Allocated() const { return m_Allocated; }
  int RowStart(int r) const { return m_RowStarts[r]; }
  int Col(int p) const { return m_Cols[p]; }
  const ElemType& Value(int p) const { return m_Arr[p]; }
  int DiagPos(int i) const { return m_DiagPos[i]; }
  bool Factorised() const { return m_DiagValid; }

 private:
  void CheckPosition(int y, int x) const;
  // The layout (slots, columns) changed: the factorisation's diagonal positions and the
  // resolved slot addresses no longer apply.
  void LayoutChanged();
  template <class Mapper>
  static const int* Resolve(Internal::ResolvedIndexMap& cache, const Mapper& m, int n);
  // The resolved row and column addresses, the row ends and the slot addresses; false
  // (and the plain path, the same bits) when their memory cannot be had.
  template <class MapperR, class MapperC>
  bool ResolveAll(const MapperR& mr, const MapperC& mc, const int*& rowAddr,
                  const int*& colAddr) const;
  void ResolveRowEnds() const;
  void ResolveSlots(const int* colAddr, unsigned long long stamp) const;

  int m_Allocated;                // total slots of all rows
  DynArray<ElemType> m_Arr;       // value of each slot (m_Allocated)
  DynArray<int> m_Cols;           // column of each slot, or FreeSlot (m_Allocated)
  DynArray<int> m_RowStarts;      // m_Ysize + 1 entries; row r = [r, r+1)
  DynArray<int> m_DiagPos;        // slot of each row's diagonal; filled by PerformLU
  bool m_DiagValid;               // m_DiagPos matches the current layout

  // Resolved addresses (a cache; not part of the matrix's value).
  mutable Internal::ResolvedIndexMap m_RowAddr;  // my (Multiply) / mf (SolveLU)
  mutable Internal::ResolvedIndexMap m_ColAddr;  // mx, per column number
  mutable unsigned long long m_SlotStamp;        // m_ColAddr stamp m_SlotAddr was built for
  mutable LargeArray<int> m_SlotAddr;            // per slot: m_ColAddr[m_Cols[p]]
  mutable LargeArray<int> m_RowEnd;              // per row: first free slot or row end
  mutable bool m_RowEndValid;
};

// ------------------------------------------------------------------------------------
// Out-of-line definitions
// ------------------------------------------------------------------------------------

template <class ElemType>
PM_Sparse<ElemType>::PM_Sparse(int rows, int cols, int k)
    : Internal::CustomMatrixStructure<ElemType>(rows, cols),
      m_Allocated(0),
      m_DiagValid(false),
      m_SlotStamp(0),
      m_RowEndValid(false) {
  if (rows < 0 || cols < 0 || k < 0) throw DV_Exception("PM_Sparse: negative size");

  if (static_cast<long long>(rows) * k > INT_MAX)
    throw DV_Exception("PM_Sparse: more slots (rows x slots per row) than an int counts");
  m_Allocated = rows * k;
  const unsigned long long bytes =
      static_cast<unsigned long long>(m_Allocated) * (sizeof(ElemType) + sizeof(int)) +
      (static_cast<unsigned long long>(rows) + 1) * sizeof(int);
  Internal::Allocating("the slots of a sparse matrix", bytes, [&] {
    m_Arr.Allocate(m_Allocated);
    m_Cols.Allocate(m_Allocated);
    m_RowStarts.Allocate(rows + 1);
  });
  for (int p = 0; p < m_Allocated; ++p) {
    m_Arr[p] = ElemType(0);
    m_Cols[p] = FreeSlot;
  }
  for (int r = 0; r < rows; ++r) m_RowStarts[r] = r * k;
  m_RowStarts[rows] = m_Allocated;
}

template <class ElemType>
PM_Sparse<ElemType>::PM_Sparse(int rows, int cols)
    : Internal::CustomMatrixStructure<ElemType>(rows, cols),
      m_Allocated(0),
      m_DiagValid(false),
      m_SlotStamp(0),
      m_RowEndValid(false) {
  if (rows < 0 || cols < 0) throw DV_Exception("PM_Sparse: negative size");

  // Row starts all 0: a consistent holder without slots until GetSubset fills it.
  m_RowStarts.Allocate(rows + 1);
  for (int r = 0; r <= rows; ++r) m_RowStarts[r] = 0;
}

template <class ElemType>
void PM_Sparse<ElemType>::LayoutChanged() {
  m_DiagValid = false;
  m_SlotStamp = 0;
  m_RowEndValid = false;
}

template <class ElemType>
int PM_Sparse<ElemType>::FindElem(int y, int x) const {
  if (y < 0 || y >= this->m_Ysize) return ElemAbsent;

  const int rf = m_RowStarts[y + 1];
  for (int p = m_RowStarts[y]; p < rf; ++p)
    if (m_Cols[p] == x) return p;
  return ElemAbsent;
}

template <class ElemType>
bool PM_Sparse<ElemType>::HasFreeSpace(int i) const {
  DV_ASSERT_TEXT(0 <= i && i < this->m_Ysize, "0 <= i && i < this->m_Ysize",
                 "DV_MatrixDataHolder: HasFreeSpace");
  const int rs = m_RowStarts[i];
  const int rf = m_RowStarts[i + 1];
  DV_ASSERT_TEXT(m_Allocated == m_RowStarts[this->m_Ysize],
                 "m_Allocated == m_RowStarts[ this->m_Ysize ]",
                 "DV_MatrixDataHolder: HasFreeSpace");
  DV_ASSERT_TEXT(0 <= rs, "0 <= rs", "DV_MatrixDataHolder: HasFreeSpace");
  DV_ASSERT_TEXT(rs < rf, "rs < rf", "DV_MatrixDataHolder: HasFreeSpace");
  DV_ASSERT_TEXT(rf <= m_Allocated, "rf <= m_Allocated", "DV_MatrixDataHolder: HasFreeSpace");

  return ColumnInvalid(m_Cols[rf - 1]);
}

template <class ElemType>
void PM_Sparse<ElemType>::CheckPosition(int y, int x) const {
  if (x < 0 || x >= this->m_Xsize)
    throw DV_Exception("PM_Sparse: allocating element with bad x position");
  if (y < 0 || y >= this->m_Ysize)
    throw DV_Exception("PM_Sparse: allocating element with bad y position");
}

template <class ElemType>
void PM_Sparse<ElemType>::SetElem(int y, int x, const ElemType& value) {
  // A row number outside the holder has no slots to scan: report it like AllocateElem
  // does (column first) instead of reading past the row starts.
  if (y < 0 || y >= this->m_Ysize) CheckPosition(y, x);

  const int p = FindElem(y, x);
  if (p >= 0) {
    m_Arr[p] = value;
    return;
  }
  if (!HasFreeSpace(y))
    throw DV_Exception(
        "SetElem: No free space for quick element allocation. You have to allocate it "
        "explicitely.");
  AllocateElem(y, x, value);
}

template <class ElemType>
const ElemType& PM_Sparse<ElemType>::AllocateElem(int y, int x, const ElemType& value) {
  DV_ASSERT_TEXT(m_Allocated == m_RowStarts[this->m_Ysize],
                 "m_Allocated == m_RowStarts[ this->m_Ysize ]",
                 "DV_MatrixDataHolder: AllocateElem");
  CheckPosition(y, x);

  const int rs = m_RowStarts[y];
  const int rf = m_RowStarts[y + 1];
  int dest = rs;
  int vac = rf;
  for (int p = rs; p < rf; ++p) {
    const int c = m_Cols[p];
    if (ColumnInvalid(c)) {
      vac = p;
      break;
    }
    if (c < x) dest = p + 1;
    if (c == x) {
      m_Arr[p] = value;
      return m_Arr[p];
    }
  }
  DV_ASSERT_TEXT(rs <= dest, "rs <= dest", "DV_MatrixDataHolder: AllocateElem");
  DV_ASSERT_TEXT(dest <= vac, "dest <= vac", "DV_MatrixDataHolder: AllocateElem");
  DV_ASSERT_TEXT(vac <= rf, "vac <= rf", "DV_MatrixDataHolder: AllocateElem");

  if (vac == rf) IncreaseRowSpace(y, 1);  // slot vac is now the row's new free slot
  DV_ASSERT_TEXT(ColumnInvalid(m_Cols[vac]), "ColumnInvalid( m_Cols[ vac ] )",
                 "DV_MatrixDataHolder: AllocateElem");

  for (int p = vac; p > dest; --p) {
    m_Cols[p] = m_Cols[p - 1];
    m_Arr[p] = m_Arr[p - 1];
  }
  m_Cols[dest] = x;
  m_Arr[dest] = value;
  LayoutChanged();
  return m_Arr[dest];
}

template <class ElemType>
void PM_Sparse<ElemType>::IncreaseRowSpace(int row, int count) {
  DV_ASSERT_TEXT(m_Allocated == m_RowStarts[this->m_Ysize],
                 "m_Allocated == m_RowStarts[ this->m_Ysize ]",
                 "DV_MatrixDataHolder: IncreaseRowSpace");
  DV_ASSERT_TEXT(0 <= row && row < this->m_Ysize, "0 <= row && row < this->m_Ysize",
                 "DV_MatrixDataHolder: IncreaseRowSpace");
  DV_ASSERT_TEXT(count >= 0, "count >= 0", "DV_MatrixDataHolder: IncreaseRowSpace");
  const int rf = m_RowStarts[row + 1];
  // A row ending at slot 0 (a leading row without slots) grows like any other row.
  DV_ASSERT_TEXT(rf >= 0, "rf >= 0", "DV_MatrixDataHolder: IncreaseRowSpace");

  const int total = m_Allocated + count;
  DynArray<ElemType> arr(total);
  DynArray<int> cols(total);
  for (int p = 0; p < rf; ++p) {
    arr[p] = m_Arr[p];
    cols[p] = m_Cols[p];
  }
  for (int p = rf; p < m_Allocated; ++p) {
    arr[p + count] = m_Arr[p];
    cols[p + count] = m_Cols[p];
  }
  for (int p = rf; p < rf + count; ++p) cols[p] = FreeSlot;

  m_Arr.Swap(arr);
  m_Cols.Swap(cols);
  m_Allocated = total;
  m_RowStarts[this->m_Ysize] = m_Allocated;
  for (int k = row + 1; k < this->m_Ysize; ++k) m_RowStarts[k] += count;
  LayoutChanged();
}

template <class ElemType>
template <class MapperY, int DC>
void PM_Sparse<ElemType>::GetSubset(const PM_Sparse<ElemType>& src, const MapperY& mapY,
                                    const Internal::CustomArrayMetric<DC>& My_X,
                                    const Internal::CustomArrayMetric<DC>& srcX) {
  DV_ASSERT_TEXT(My_X.Count() == this->m_Xsize, "My_X.Count() == this->m_Xsize",
                 "DV_MatrixDataHolder: GetSubset");
  DV_ASSERT_TEXT(m_Allocated == 0, "m_Allocated == 0", "DV_MatrixDataHolder: GetSubset");
  DV_ASSERT_TEXT(m_Arr.Data() == nullptr, "m_Arr.Data() == __null",
                 "DV_MatrixDataHolder: GetSubset");
  DV_ASSERT_TEXT(m_Cols.Data() == nullptr, "m_Cols.Data() == __null",
                 "DV_MatrixDataHolder: GetSubset");
  DV_ASSERT_TEXT(srcX.Count() == src.m_Xsize, "srcX.Count() == src.m_Xsize",
                 "DV_MatrixDataHolder: GetSubset");

  int t = 0;
  for (int i = 0; i < this->m_Ysize; ++i) {
    const int s = mapY.Address(i);
    DV_ASSERT_TEXT(0 <= s && s < src.m_Ysize, "0 <= s && s < src.m_Ysize",
                   "DV_MatrixDataHolder: GetSubset");
    m_RowStarts[i] = t;
    t += src.m_RowStarts[s + 1] - src.m_RowStarts[s];
  }
  m_RowStarts[this->m_Ysize] = m_Allocated = t;

  m_Arr.Allocate(m_Allocated);
  m_Cols.Allocate(m_Allocated);
  for (int p = 0; p < m_Allocated; ++p) m_Cols[p] = FreeSlot;
  // Two empty arrays are both null; only storage that exists must be distinct.
  DV_ASSERT_TEXT(m_Allocated == 0 || static_cast<void*>(m_Arr.Data()) != m_Cols.Data(),
                 "static_cast<void*>( m_Arr.Data() ) != m_Cols.Data()",
                 "DV_MatrixDataHolder: GetSubset");
  LayoutChanged();

  int pos[DC];
  for (int i = 0; i < this->m_Ysize; ++i) {
    const int s = mapY.Address(i);
    const int sf = src.m_RowStarts[s + 1];
    for (int p = src.m_RowStarts[s]; p < sf; ++p) {
      const int c = src.m_Cols[p];
      if (ColumnInvalid(c)) break;
      srcX.PosOfIndex(c, pos);
      bool inside = true;
      for (int d = 0; d < DC; ++d)
        if (pos[d] < My_X.m_Start[d] || pos[d] > My_X.m_Finish[d]) inside = false;
      if (!inside) continue;
      DV_ASSERT_TEXT(HasFreeSpace(i), "HasFreeSpace(i)", "DV_MatrixDataHolder: GetSubset");
      AllocateElem(i, My_X.Index(pos), src.m_Arr[p]);
    }
  }
}

template <class ElemType>
template <class Mapper>
const int* PM_Sparse<ElemType>::Resolve(Internal::ResolvedIndexMap& cache, const Mapper& m,
                                        int n) {
  const unsigned long long stamp = m.Stamp();
  if (cache.m_Stamp == stamp && cache.m_Count == n) return cache.m_Addr.Data();
  cache.m_Stamp = 0;  // invalid while being filled (or when the allocation fails)
  if (cache.m_Count != n || cache.m_Addr.Data() == nullptr) cache.m_Addr.Allocate(n);
  for (int i = 0; i < n; ++i) cache.m_Addr[i] = m.Address(i);
  cache.m_Count = n;
  cache.m_Stamp = stamp;
  return cache.m_Addr.Data();
}

template <class ElemType>
template <class MapperR, class MapperC>
bool PM_Sparse<ElemType>::ResolveAll(const MapperR& mr, const MapperC& mc, const int*& rowAddr,
                                     const int*& colAddr) const {
  try {
    rowAddr = Resolve(m_RowAddr, mr, this->m_Ysize);
    colAddr = Resolve(m_ColAddr, mc, this->m_Xsize);
    ResolveRowEnds();
    ResolveSlots(colAddr, m_ColAddr.m_Stamp);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

template <class ElemType>
void PM_Sparse<ElemType>::ResolveRowEnds() const {
  if (m_RowEndValid) return;
  m_RowEnd.Allocate(this->m_Ysize);
  for (int r = 0; r < this->m_Ysize; ++r) {
    int p = m_RowStarts[r];
    const int rf = m_RowStarts[r + 1];
    while (p < rf && !ColumnInvalid(m_Cols[p])) ++p;
    m_RowEnd[r] = p;
  }
  m_RowEndValid = true;
}

template <class ElemType>
void PM_Sparse<ElemType>::ResolveSlots(const int* colAddr, unsigned long long stamp) const {
  if (m_SlotStamp == stamp) return;
  m_SlotStamp = 0;
  m_SlotAddr.Allocate(m_Allocated);
  for (int p = 0; p < m_Allocated; ++p) {
    const int c = m_Cols[p];
    m_SlotAddr[p] = ColumnInvalid(c) ? 0 : colAddr[c];
  }
  m_SlotStamp = stamp;
}

template <class ElemType>
template <class ElemTypeY, class MapperY, class ElemTypeX, class MapperX>
void PM_Sparse<ElemType>::Multiply(ElemTypeY* y, MapperY& my, ElemTypeX* x,
                                   MapperX& mx) const {
  DV_ASSERT_TEXT(m_Allocated == m_RowStarts[this->m_Ysize],
                 "m_Allocated == m_RowStarts[ this->m_Ysize ]",
                 "DV_MatrixDataHolder: Multiply");

  const int* const rowStarts = m_RowStarts.Data();
  const ElemType* const a = m_Arr.Data();
  if constexpr (Internal::HasMappingStamp<MapperY>::value &&
                Internal::HasMappingStamp<MapperX>::value) {
    const int* rowAddr = nullptr;
    const int* colAddr = nullptr;
    if (my.Stamp() != 0 && mx.Stamp() != 0 && ResolveAll(my, mx, rowAddr, colAddr)) {
      const int* const slot = m_SlotAddr.Data();
      const int* const rowEnd = m_RowEnd.Data();
      for (int r = 0; r < this->m_Ysize; ++r) {
        ElemType s = ElemType(0);
        const int re = rowEnd[r];
        for (int p = rowStarts[r]; p < re; ++p) s = s + x[slot[p]] * a[p];
        y[rowAddr[r]] = s;
      }
      return;
    }
  }

  const int* const cols = m_Cols.Data();
  for (int r = 0; r < this->m_Ysize; ++r) {
    ElemType s = ElemType(0);
    const int rf = rowStarts[r + 1];
    for (int p = rowStarts[r]; p < rf; ++p) {
      const int c = cols[p];
      if (c < 0) break;
      s = s + x[mx.Address(c)] * a[p];
    }
    y[my.Address(r)] = s;
  }
}

template <class ElemType>
void PM_Sparse<ElemType>::PerformLU() {
  DV_ASSERT_TEXT(this->m_Ysize == this->m_Xsize, "this->m_Ysize == this->m_Xsize",
                 "DV_MatrixDataHolder: PerformLU");
  DV_ASSERT_TEXT(m_Allocated == m_RowStarts[this->m_Ysize],
                 "m_Allocated == m_RowStarts[ this->m_Ysize ]",
                 "DV_MatrixDataHolder: PerformLU");

  const int n = this->m_Ysize;
  if (n == 0) {  // nothing to factorise; an empty system is solved by doing nothing
    m_DiagValid = true;
    return;
  }
  if (m_DiagPos.Data() == nullptr) m_DiagPos.Allocate(n);
  m_DiagValid = false;

  int* const rowStarts = m_RowStarts.Data();
  int* const cols = m_Cols.Data();
  ElemType* const a = m_Arr.Data();
  int* const diag = m_DiagPos.Data();

  diag[0] = FindElem(0, 0);
  if (diag[0] != 0)
    DV_ASSERT_TEXT(false, "m_DiagPos[0] == 0 (row 0 has no diagonal entry)",
                   "DV_MatrixDataHolder: PerformLU");
  for (int i = 1; i < n; ++i) {
    const int pd = FindElem(i, i);
    diag[i] = pd;
    if (!(pd > 0)) {
      const std::string text =
          "pd > 0 (row " + std::to_string(i) + " has no diagonal entry)";
      DV_ASSERT_TEXT(false, text.c_str(), "DV_MatrixDataHolder: PerformLU");
    }
    const int rfi = rowStarts[i + 1];
    for (int j = rowStarts[i]; j < pd; ++j) {
      const int c = cols[j];
      const int k = diag[c];
      a[j] = a[j] / a[k];
      const ElemType m = a[j];
      int l = j + 1;
      const int rfc = rowStarts[c + 1];
      for (int q = k + 1; q < rfc && cols[q] >= 0; ++q) {
        const int cq = cols[q];
        while (l < rfi && cols[l] < cq) ++l;
        if (l < rfi && cols[l] == cq) a[l] = a[l] - a[q] * m;
      }
    }
  }
  m_DiagValid = true;
}

template <class ElemType>
template <class ElemTypeX, class MapperX, class ElemTypeF, class MapperF>
void PM_Sparse<ElemType>::SolveLU(ElemTypeX* x, const MapperX& mx, ElemTypeF* f,
                                  const MapperF& mf) const {
  DV_ASSERT_TEXT(this->m_Ysize == this->m_Xsize, "this->m_Ysize == this->m_Xsize",
                 "DV_MatrixDataHolder: SolveLU");
  DV_ASSERT_TEXT(m_Allocated == m_RowStarts[this->m_Ysize],
                 "m_Allocated == m_RowStarts[ this->m_Ysize ]",
                 "DV_MatrixDataHolder: SolveLU");
  const int n = this->m_Ysize;
  if (n == 0) return;  // empty system: nothing to solve, nothing to write
  if (!m_DiagValid)
    throw DV_Exception("SolveLU: the matrix has not been factorised (call PerformLU first)");

  const int* const rowStarts = m_RowStarts.Data();
  const ElemType* const a = m_Arr.Data();
  const int* const diag = m_DiagPos.Data();

  if constexpr (Internal::HasMappingStamp<MapperX>::value &&
                Internal::HasMappingStamp<MapperF>::value) {
    const int* fa = nullptr;
    const int* xa = nullptr;
    if (mx.Stamp() != 0 && mf.Stamp() != 0 && ResolveAll(mf, mx, fa, xa)) {
      const int* const slot = m_SlotAddr.Data();
      const int* const rowEnd = m_RowEnd.Data();

      x[xa[0]] = f[fa[0]];
      for (int i = 1; i < n; ++i) {
        ElemType s = f[fa[i]];
        const int pd = diag[i];
        for (int p = rowStarts[i]; p < pd; ++p) s = s - x[slot[p]] * a[p];
        x[xa[i]] = s;
      }
      x[xa[n - 1]] = x[xa[n - 1]] / a[diag[n - 1]];
      for (int i = n - 2; i >= 0; --i) {
        ElemType s = x[xa[i]];
        const int re = rowEnd[i];
        for (int p = diag[i] + 1; p < re; ++p) s = s - x[slot[p]] * a[p];
        x[xa[i]] = s / a[diag[i]];
      }
      return;
    }
  }

  const int* const cols = m_Cols.Data();
  x[mx.Address(0)] = f[mf.Address(0)];
  for (int i = 1; i < n; ++i) {
    ElemType s = f[mf.Address(i)];
    const int pd = diag[i];
    for (int p = rowStarts[i]; p < pd; ++p) s = s - x[mx.Address(cols[p])] * a[p];
    x[mx.Address(i)] = s;
  }
  {
    const int xl = mx.Address(n - 1);
    x[xl] = x[xl] / a[diag[n - 1]];
  }
  for (int i = n - 2; i >= 0; --i) {
    const int xi = mx.Address(i);
    ElemType s = x[xi];
    const int rf = rowStarts[i + 1];
    for (int p = diag[i] + 1; p < rf && cols[p] >= 0; ++p)
      s = s - x[mx.Address(cols[p])] * a[p];
    x[xi] = s / a[diag[i]];
  }
}

}  // namespace Dorvak

#endif  // DV_MATRIXDATAHOLDER_H
