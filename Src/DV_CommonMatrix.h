// DV_CommonMatrix: sparse matrices whose rows and columns are grid positions of arrays,
// the metrics that number those positions and the mappers that find them in element
// buffers.
//
// Metrics (namespace Internal). A metric is a rectangular box start..finish of grid
// positions numbered 0 .. Count-1 in row-major order (last dimension fastest):
//
//   box rows 3..5, columns 10..13          linear index
//        10 11 12 13                        0  1  2  3
//     3   .  .  .  .                        4  5  6  7
//     4   .  .  X  .    X = (4,12)          8  9 10 11
//     5   .  .  .  .    Index(X) = 6
//
// m_ElemCoeffs holds the strides of dimensions 0..DC-2 and, last, the offset
// -sum(m_Start[d] * stride(d)); Index(pos) = sum(pos[d] * stride(d)) + offset. The row
// space of a matrix is ArrayMetricY (an array's owned box), the column space ArrayMetricX
// (its real box: owned positions plus ghost layers).
//
// Mappers (namespace Internal). A mapper over a metric translates the metric's linear
// index n into the index of the same grid position in a target numbering: the element
// buffer of an array (its real box, row-major) or another metric's box. It is prepared
// for a target first; the prepared box is stored, so preparing again for a target with
// the same box costs only the coverage check and one comparison. MAM_CalcCache keeps one
// offset per line of the metric's box (Address = cache[n / line] + n); MAM_FullCalc
// decodes the position and applies the target's coefficients every time. Every
// preparation that changes the box takes a new, process-unique stamp; the sparse kernels
// use it to resolve the mapped addresses once per preparation (DV_MatrixDataHolder.h).
//
// Matrices (namespace Dorvak), each level adding one thing:
//   CustomDimensionalMatrix  row and column spaces Y, X
//   CustomMatrix             the data holder (rows = Y.Count(), columns = X.Count())
//   CmMatrix                 the mappers and the operations on arrays
//   CmMatrixSD               a matrix over two arrays of one dimension count
//   CmMatrixSquare           a square matrix over one array (rows owned, columns real)
//   CmMatrixSquareLocal      its owned x owned block, factorised in place (ILU(0))
// A matrix owns its holder and mappers and keeps no reference to the arrays it was
// built from or applied to. The mappers point at metrics of the same object, so
// matrices are not copyable.
//
// Communication: only CmMatrix::Multiply communicates (the operand's ghost exchange,
// neighbour-collective for a distributed array). Everything else is local.
#ifndef DV_COMMONMATRIX_H
#define DV_COMMONMATRIX_H

#include "DV_Common.h"
#include "DV_CommonArray.h"
#include "DV_MatrixDataHolder.h"

namespace Dorvak {

namespace Internal {

// A new preparation stamp, unique within the process (0 is never returned).
inline unsigned long long NextMappingStamp() {
  static unsigned long long s_Last = 0;
  return ++s_Last;
}

// A box of grid positions and its row-major numbering.
template <int DC>
class CustomArrayMetric {
 public:
  // The box start..finish (DC values each, inclusive); a dimension whose finish lies
  // before its start has size 0.
  CustomArrayMetric(const int* start, const int* finish);
  // Copies start and finish and recomputes the rest.
  CustomArrayMetric(const CustomArrayMetric& other);
  CustomArrayMetric& operator=(const CustomArrayMetric& other);

  // Sizes, count, then the (virtual) coefficients.
  virtual void CalculateParams();
  virtual void PrepareElemCoeffs();
  virtual ~CustomArrayMetric() {}
  // Same start, finish, coefficients and count.
  virtual bool operator==(const CustomArrayMetric& other) const;

  int Count() const { return m_Count; }
  // Linear index of grid position pos (no range test: pos must lie in the box).
  int Index(const int* pos) const;
  // Grid position of linear index n, 0 <= n < Count().
  void PosOfIndex(int n, int* pos) const;

  int m_Start[DC];       // first position of the box
  int m_Finish[DC];      // last position of the box (inclusive)
  int m_Size[DC];        // max(0, finish - start + 1)
  int m_Count;           // product of the sizes
  int m_ElemCoeffs[DC];  // strides of dimensions 0..DC-2, then the offset

 protected:
  CustomArrayMetric() {}
  void SetBox(const int* start, const int* finish);
};

template <int DC>
class ArrayMetric : public CustomArrayMetric<DC> {
 public:
  ArrayMetric(const int* start, const int* finish) : CustomArrayMetric<DC>(start, finish) {}
  explicit ArrayMetric(const CustomArrayMetric<DC>& other) : CustomArrayMetric<DC>(other) {}
  ~ArrayMetric() override {}
};

// Row space: the owned box of an array (m_StartLocal .. m_FinishLocal).
template <int DC>
class ArrayMetricY : public ArrayMetric<DC> {
 public:
  template <class T>
  explicit ArrayMetricY(const CmArray<T, DC>& arr)
      : ArrayMetric<DC>(arr.m_StartLocal, arr.m_FinishLocal) {}
  ArrayMetricY(const int* start, const int* finish) : ArrayMetric<DC>(start, finish) {}
  explicit ArrayMetricY(const CustomArrayMetric<DC>& other) : ArrayMetric<DC>(other) {}
  ArrayMetricY(const ArrayMetricY& other) : ArrayMetric<DC>(other) {}
  ArrayMetricY& operator=(const ArrayMetricY&) = default;
  ~ArrayMetricY() override {}
};

// Column space: the real box of an array (m_StartReal .. m_StartReal + m_SizeReal - 1).
template <int DC>
class ArrayMetricX : public ArrayMetric<DC> {
 public:
  template <class T>
  explicit ArrayMetricX(const CmArray<T, DC>& arr) : ArrayMetric<DC>(RealBox(arr)) {}
  ArrayMetricX(const int* start, const int* finish) : ArrayMetric<DC>(start, finish) {}
  explicit ArrayMetricX(const CustomArrayMetric<DC>& other) : ArrayMetric<DC>(other) {}
  ArrayMetricX(const ArrayMetricX& other) : ArrayMetric<DC>(other) {}
  ArrayMetricX& operator=(const ArrayMetricX&) = default;
  ~ArrayMetricX() override {}

 private:
  template <class T>
  static CustomArrayMetric<DC> RealBox(const CmArray<T, DC>& arr) {
    int finish[DC];
    for (int d = 0; d < DC; ++d) finish[d] = arr.m_StartReal[d] + arr.m_SizeReal[d] - 1;
    return CustomArrayMetric<DC>(arr.m_StartReal, finish);
  }
};

// Base of the address mappers: the metric mapped and the box last prepared for.
template <int DC>
class CustomMatrixAddressMapper {
 public:
  explicit CustomMatrixAddressMapper(const CustomArrayMetric<DC>& metric);
  CustomMatrixAddressMapper(const CustomMatrixAddressMapper&) = delete;
  CustomMatrixAddressMapper& operator=(const CustomMatrixAddressMapper&) = delete;
  virtual ~CustomMatrixAddressMapper() {}

  // Throws "Elements start too late" / "Elements end too soon" unless start..finish
  // covers the metric's box; the first failing dimension decides, start before finish.
  void CheckSizes(const int* start, const int* finish) const;

  bool Prepared() const { return m_Prepared; }
  // Stamp of the current preparation; 0 while unprepared.
  unsigned long long Stamp() const { return m_Stamp; }

  const CustomArrayMetric<DC>* m_Metric;  // not owned
  int m_Start[DC];                        // box of the last preparation
  int m_Finish[DC];
  bool m_Prepared;

 protected:
  // Coverage check with the caller's messages.
  void CheckCover(const int* start, const int* finish, const char* tooLate,
                  const char* tooSoon) const;
  bool SameBox(const int* start, const int* finish) const;
  void StoreBox(const int* start, const int* finish);
  // Target index of pos under coefficients coeffs (the metric form).
  static int AddressOf(const int* pos, const int* coeffs);

  unsigned long long m_Stamp;
};

// One offset per line of the metric's box: Address(n) = m_Cache[n / m_LineSize] + n.
template <int DC>
class MAM_CalcCache : public CustomMatrixAddressMapper<DC> {
 public:
  explicit MAM_CalcCache(const CustomArrayMetric<DC>& metric);
  ~MAM_CalcCache() override {}

  // Prepares for the element buffer of arr (its real box). Throws "Array elements start
  // too late" / "Array elements end too soon" when the real box does not cover the
  // metric's box; the earlier preparation then stays intact.
  template <class T>
  void Prepare(const CmArray<T, DC>& arr);
  // Prepares for the numbering of target's box ("Elements start too late" / "Elements
  // end too soon").
  void Prepare(const CustomArrayMetric<DC>& target);

  // Valid after a preparation, for 0 <= n < metric count.
  int Address(int n) const { return m_Cache[n / m_LineSize] + n; }

  int m_LineSize;        // metric's size in the last dimension
  DynArray<int> m_Cache;  // one entry per line

 private:
  void Fill(const int* start, const int* finish, const int* coeffs);
};

// Recomputes every address from the position: no table, one decode per call.
template <int DC>
class MAM_FullCalc : public CustomMatrixAddressMapper<DC> {
 public:
  explicit MAM_FullCalc(const CustomArrayMetric<DC>& metric);
  ~MAM_FullCalc() override {}

  // Prepares for the box start..finish numbered row-major ("Elements start too late" /
  // "Elements end too soon").
  void Prepare(const int* start, const int* finish);
  // The same for another metric's box, and for an array's element buffer ("Array
  // elements ..." messages), so that a matrix may use this mapper kind too.
  void Prepare(const CustomArrayMetric<DC>& target) { Prepare(target.m_Start, target.m_Finish); }
  template <class T>
  void Prepare(const CmArray<T, DC>& arr);
  virtual void PrepareElemCoeffs();

  int Address(int n) const;

  mutable int m_CurPos[DC];  // scratch, overwritten by every Address
  int m_ElemCoeffs[DC];      // coefficients of the prepared box
};

}  // namespace Internal

using Internal::MAM_CalcCache;
using Internal::MAM_FullCalc;

// Row space Y (owned positions) and column space X.
template <int DimY, int DimX>
class CustomDimensionalMatrix {
 public:
  CustomDimensionalMatrix(const Internal::ArrayMetricY<DimY>& y,
                          const Internal::ArrayMetricX<DimX>& x)
      : Y(y), X(x) {}
  CustomDimensionalMatrix(const CustomDimensionalMatrix&) = delete;
  CustomDimensionalMatrix& operator=(const CustomDimensionalMatrix&) = delete;
  virtual ~CustomDimensionalMatrix() {}

  Internal::ArrayMetricY<DimY> Y;
  Internal::ArrayMetricX<DimX> X;
};

// Adds the data holder: Y.Count() rows, X.Count() columns.
template <class ElemType, int DimY, int DimX, template <class> class DataHolder>
class CustomMatrix : public CustomDimensionalMatrix<DimY, DimX> {
 public:
  // Uniform slots: k free slots per row.
  CustomMatrix(const Internal::ArrayMetricY<DimY>& y, const Internal::ArrayMetricX<DimX>& x,
               int k)
      : CustomDimensionalMatrix<DimY, DimX>(y, x), m_Holder(this->Y.Count(), this->X.Count(), k) {}
  // Empty holder (to be filled by a subset extraction).
  CustomMatrix(const Internal::ArrayMetricY<DimY>& y, const Internal::ArrayMetricX<DimX>& x)
      : CustomDimensionalMatrix<DimY, DimX>(y, x), m_Holder(this->Y.Count(), this->X.Count()) {}
  ~CustomMatrix() override {}

  const DataHolder<ElemType>& Holder() const { return m_Holder; }

 protected:
  DataHolder<ElemType> m_Holder;
};

// Adds the mappers and the operations on arrays.
template <class ElemType, int DimY, int DimX, template <class> class DataHolder,
          template <int> class MatAddrMapper>
class CmMatrix : public CustomMatrix<ElemType, DimY, DimX, DataHolder> {
 public:
  // Rows: arrY's owned box; columns: arrX's real box; one slot per point of arrY's
  // current stencil in every row. Local.
  template <class ElemTypeY, class ElemTypeX>
  CmMatrix(const CmArray<ElemTypeY, DimY>& arrY, const CmArray<ElemTypeX, DimX>& arrX);
  // The block of src with rows newY (inside src's rows, else "Elements start too late" /
  // "Elements end too soon") and the entries whose column position lies in newX. Local.
  template <template <int> class MAM>
  CmMatrix(const Internal::ArrayMetricY<DimY>& newY, const Internal::CustomArrayMetric<DimX>& newX,
           const CmMatrix<ElemType, DimY, DimX, DataHolder, MAM>& src);
  ~CmMatrix() override {}

  // Sets entry (row position posY, column position posX). A position outside the row or
  // column box throws (column first); a full row without the entry throws the holder's
  // "SetElem: No free space ..." message. Local.
  void SetElem(const int* posY, const int* posX, const ElemType& value);
  // y = A x on the row positions: x's ghost layers are brought up to date first
  // (ExchangeData: neighbour-collective for a distributed array, local otherwise), then
  // y is written at the row positions only. y and x must be different arrays.
  template <class ElemTypeY, class ElemTypeX>
  void Multiply(CmArray<ElemTypeY, DimY>& y, CmArray<ElemTypeX, DimX>& x);
  // The same product on x's ghost layers as they are (no exchange): for callers that
  // exchange themselves, e.g. to time or overlap the exchange. Local.
  template <class ElemTypeY, class ElemTypeX>
  void MultiplyLocal(CmArray<ElemTypeY, DimY>& y, CmArray<ElemTypeX, DimX>& x);

 protected:
  MatAddrMapper<DimY> m_MapperY;  // over Y, prepared by every operation
  MatAddrMapper<DimX> m_MapperX;  // over X, prepared by every operation
};

// A matrix over two arrays of one dimension count.
template <class ElemType, int DimCount, template <class> class DataHolder,
          template <int> class MatAddrMapper>
class CmMatrixSD : public CmMatrix<ElemType, DimCount, DimCount, DataHolder, MatAddrMapper> {
  typedef CmMatrix<ElemType, DimCount, DimCount, DataHolder, MatAddrMapper> Base;

 public:
  template <class ElemTypeY, class ElemTypeX>
  CmMatrixSD(const CmArray<ElemTypeY, DimCount>& arrY, const CmArray<ElemTypeX, DimCount>& arrX)
      : Base(arrY, arrX) {}
  template <template <int> class MAM>
  CmMatrixSD(const Internal::ArrayMetricY<DimCount>& newY,
             const Internal::CustomArrayMetric<DimCount>& newX,
             const CmMatrix<ElemType, DimCount, DimCount, DataHolder, MAM>& src)
      : Base(newY, newX, src) {}
  ~CmMatrixSD() override {}
};

// A square matrix over one array: rows are its owned positions, columns its owned and
// ghost positions. m_MapperDiag maps a row number to the column number of the same
// grid position (the column of the row's diagonal entry).
template <class ElemType, int DimCount, template <class> class DataHolder,
          template <int> class MatAddrMapper>
class CmMatrixSquare : public CmMatrixSD<ElemType, DimCount, DataHolder, MatAddrMapper> {
  typedef CmMatrixSD<ElemType, DimCount, DataHolder, MatAddrMapper> Base;

 public:
  // Over a distributed array: a collective set-up step over its topology ("matrix
  // set-up"), so that a failure (out of memory) on some processes raises on all.
  template <class T>
  explicit CmMatrixSquare(const CmArray<T, DimCount>& arr) try
      : Base(Internal::InCollectiveStep(arr, Internal::CollectiveStepScope(
                                                 arr.ParallelCast() != nullptr)),
             arr),
        m_Self(this),
        m_MapperDiag(this->Y) {
    m_MapperDiag.Prepare(this->X);
    Internal::t_ConstructorAgreed = true;
    arr.FinishSetUpStep("matrix set-up", nullptr);
    Internal::t_ConstructorAgreed = false;
  } catch (...) {
    if (Internal::t_ConstructorAgreed) {
      Internal::t_ConstructorAgreed = false;
      throw;
    }
    arr.FinishSetUpStep("matrix set-up", std::current_exception());
  }
  template <template <int> class MAM>
  CmMatrixSquare(const Internal::ArrayMetricY<DimCount>& newY,
                 const Internal::CustomArrayMetric<DimCount>& newX,
                 const CmMatrix<ElemType, DimCount, DimCount, DataHolder, MAM>& src)
      : Base(newY, newX, src), m_Self(this), m_MapperDiag(this->Y) {
    m_MapperDiag.Prepare(this->X);
  }
  ~CmMatrixSquare() override {}

  // Column number of row r's diagonal entry.
  int DiagColumn(int r) const { return m_MapperDiag.Address(r); }

 protected:
  CmMatrixSquare* m_Self;
  MatAddrMapper<DimCount> m_MapperDiag;  // over Y, prepared for X's numbering
};

// The owned x owned block of a square matrix, factorised in place and applied by
// forward and backward substitution: the block-diagonal preconditioner.
template <class ElemType, int DimCount, template <class> class DataHolder,
          template <int> class MatAddrMapper>
class CmMatrixSquareLocal
    : public CmMatrixSquare<ElemType, DimCount, DataHolder, MatAddrMapper> {
  typedef CmMatrixSquare<ElemType, DimCount, DataHolder, MatAddrMapper> Base;

 public:
  // Rows and columns are A's rows; entries coupling an owned with a ghost position are
  // dropped, each row keeping its slot count. Local.
  template <template <int> class MAM>
  explicit CmMatrixSquareLocal(const CmMatrixSquare<ElemType, DimCount, DataHolder, MAM>& A);
  ~CmMatrixSquareLocal() override {}

  // Incomplete LU factorisation of the block, in place. Local.
  virtual void PerformLU() { this->m_Holder.PerformLU(); }
  // x = (LU)^-1 f on the owned positions; ghost elements of x are neither read nor
  // written; no exchange. Local.
  template <class ElemTypeX, class ElemTypeF>
  void SolveLU(CmArray<ElemTypeX, DimCount>& x, const CmArray<ElemTypeF, DimCount>& f);
};

// ------------------------------------------------------------------------------------
// Out-of-line definitions
// ------------------------------------------------------------------------------------

namespace Internal {

template <int DC>
CustomArrayMetric<DC>::CustomArrayMetric(const int* start, const int* finish) {
  SetBox(start, finish);
}

template <int DC>
CustomArrayMetric<DC>::CustomArrayMetric(const CustomArrayMetric& other) {
  SetBox(other.m_Start, other.m_Finish);
}

template <int DC>
CustomArrayMetric<DC>& CustomArrayMetric<DC>::operator=(const CustomArrayMetric& other) {
  if (this != &other) SetBox(other.m_Start, other.m_Finish);
  return *this;
}

template <int DC>
void CustomArrayMetric<DC>::SetBox(const int* start, const int* finish) {
  for (int d = 0; d < DC; ++d) {
    m_Start[d] = start[d];
    m_Finish[d] = finish[d];
  }
  CalculateParams();
}

template <int DC>
void CustomArrayMetric<DC>::CalculateParams() {
  m_Count = 1;
  for (int d = 0; d < DC; ++d) {
    const int s = m_Finish[d] - m_Start[d] + 1;
    m_Size[d] = s > 0 ? s : 0;
    m_Count *= m_Size[d];
  }
  PrepareElemCoeffs();
}

template <int DC>
void CustomArrayMetric<DC>::PrepareElemCoeffs() {
  int stride = 1;
  int offset = -m_Start[DC - 1];
  for (int d = DC - 2; d >= 0; --d) {
    stride *= m_Size[d + 1];
    m_ElemCoeffs[d] = stride;
    offset -= m_Start[d] * stride;
  }
  m_ElemCoeffs[DC - 1] = offset;
}

template <int DC>
bool CustomArrayMetric<DC>::operator==(const CustomArrayMetric& other) const {
  for (int d = 0; d < DC; ++d)
    if (m_Start[d] != other.m_Start[d] || m_Finish[d] != other.m_Finish[d] ||
        m_ElemCoeffs[d] != other.m_ElemCoeffs[d])
      return false;
  return m_Count == other.m_Count;
}

template <int DC>
int CustomArrayMetric<DC>::Index(const int* pos) const {
  int n = pos[DC - 1] + m_ElemCoeffs[DC - 1];
  for (int d = 0; d < DC - 1; ++d) n += pos[d] * m_ElemCoeffs[d];
  return n;
}

template <int DC>
void CustomArrayMetric<DC>::PosOfIndex(int n, int* pos) const {
  pos[DC - 1] = m_Start[DC - 1] + n % m_Size[DC - 1];
  for (int d = 0; d < DC - 1; ++d) pos[d] = m_Start[d] + (n / m_ElemCoeffs[d]) % m_Size[d];
}

template <int DC>
CustomMatrixAddressMapper<DC>::CustomMatrixAddressMapper(const CustomArrayMetric<DC>& metric)
    : m_Metric(&metric), m_Prepared(false), m_Stamp(0) {
  for (int d = 0; d < DC; ++d) m_Start[d] = m_Finish[d] = 0;
}

template <int DC>
void CustomMatrixAddressMapper<DC>::CheckCover(const int* start, const int* finish,
                                               const char* tooLate,
                                               const char* tooSoon) const {
  for (int d = 0; d < DC; ++d) {
    if (start[d] > m_Metric->m_Start[d]) throw DV_Exception(tooLate);
    if (finish[d] < m_Metric->m_Finish[d]) throw DV_Exception(tooSoon);
  }
}

template <int DC>
void CustomMatrixAddressMapper<DC>::CheckSizes(const int* start, const int* finish) const {
  CheckCover(start, finish, "Elements start too late", "Elements end too soon");
}

template <int DC>
bool CustomMatrixAddressMapper<DC>::SameBox(const int* start, const int* finish) const {
  if (!m_Prepared) return false;
  for (int d = 0; d < DC; ++d)
    if (m_Start[d] != start[d] || m_Finish[d] != finish[d]) return false;
  return true;
}

template <int DC>
void CustomMatrixAddressMapper<DC>::StoreBox(const int* start, const int* finish) {
  for (int d = 0; d < DC; ++d) {
    m_Start[d] = start[d];
    m_Finish[d] = finish[d];
  }
  m_Prepared = true;
  m_Stamp = NextMappingStamp();
}

template <int DC>
int CustomMatrixAddressMapper<DC>::AddressOf(const int* pos, const int* coeffs) {
  int a = pos[DC - 1] + coeffs[DC - 1];
  for (int d = 0; d < DC - 1; ++d) a += pos[d] * coeffs[d];
  return a;
}

template <int DC>
MAM_CalcCache<DC>::MAM_CalcCache(const CustomArrayMetric<DC>& metric)
    : CustomMatrixAddressMapper<DC>(metric), m_LineSize(metric.m_Size[DC - 1]) {
  m_Cache.Allocate(m_LineSize > 0 ? metric.m_Count / m_LineSize : 0);
}

template <int DC>
template <class T>
void MAM_CalcCache<DC>::Prepare(const CmArray<T, DC>& arr) {
  int finish[DC];
  for (int d = 0; d < DC; ++d) finish[d] = arr.m_StartReal[d] + arr.m_SizeReal[d] - 1;
  this->CheckCover(arr.m_StartReal, finish, "Array elements start too late",
                   "Array elements end too soon");

  Fill(arr.m_StartReal, finish, arr.m_ElemCoeffs);
}

template <int DC>
void MAM_CalcCache<DC>::Prepare(const CustomArrayMetric<DC>& target) {
  this->CheckSizes(target.m_Start, target.m_Finish);

  Fill(target.m_Start, target.m_Finish, target.m_ElemCoeffs);
}

template <int DC>
void MAM_CalcCache<DC>::Fill(const int* start, const int* finish, const int* coeffs) {
  // A target's coefficients follow from its box alone, so an unchanged box means an
  // unchanged cache.
  if (this->SameBox(start, finish)) return;
  this->StoreBox(start, finish);
  const int count = this->m_Metric->m_Count;
  if (m_LineSize <= 0 || count <= 0) return;

  int pos[DC];
  for (int n = 0; n < count; n += m_LineSize) {
    this->m_Metric->PosOfIndex(n, pos);
    m_Cache[n / m_LineSize] = this->AddressOf(pos, coeffs) - n;
  }
}

template <int DC>
MAM_FullCalc<DC>::MAM_FullCalc(const CustomArrayMetric<DC>& metric)
    : CustomMatrixAddressMapper<DC>(metric) {
  for (int d = 0; d < DC; ++d) m_CurPos[d] = m_ElemCoeffs[d] = 0;
}

template <int DC>
void MAM_FullCalc<DC>::Prepare(const int* start, const int* finish) {
  this->CheckSizes(start, finish);

  if (this->SameBox(start, finish)) return;
  this->StoreBox(start, finish);
  PrepareElemCoeffs();
}

template <int DC>
template <class T>
void MAM_FullCalc<DC>::Prepare(const CmArray<T, DC>& arr) {
  int finish[DC];
  for (int d = 0; d < DC; ++d) finish[d] = arr.m_StartReal[d] + arr.m_SizeReal[d] - 1;
  this->CheckCover(arr.m_StartReal, finish, "Array elements start too late",
                   "Array elements end too soon");

  // The buffer of an array is its real box numbered row-major.
  if (this->SameBox(arr.m_StartReal, finish)) return;
  this->StoreBox(arr.m_StartReal, finish);
  PrepareElemCoeffs();
}

template <int DC>
void MAM_FullCalc<DC>::PrepareElemCoeffs() {
  int stride = this->m_Prepared ? 1 : 0;
  int offset = -this->m_Start[DC - 1];
  for (int d = DC - 2; d >= 0; --d) {
    const int s = this->m_Finish[d + 1] - this->m_Start[d + 1] + 1;
    stride *= s > 0 ? s : 0;
    m_ElemCoeffs[d] = stride;
    offset -= m_ElemCoeffs[d] * this->m_Start[d];
  }
  m_ElemCoeffs[DC - 1] = offset;
}

template <int DC>
int MAM_FullCalc<DC>::Address(int n) const {
  this->m_Metric->PosOfIndex(n, m_CurPos);
  return this->AddressOf(m_CurPos, m_ElemCoeffs);
}

}  // namespace Internal

template <class ElemType, int DimY, int DimX, template <class> class DataHolder,
          template <int> class MatAddrMapper>
template <class ElemTypeY, class ElemTypeX>
CmMatrix<ElemType, DimY, DimX, DataHolder, MatAddrMapper>::CmMatrix(
    const CmArray<ElemTypeY, DimY>& arrY, const CmArray<ElemTypeX, DimX>& arrX)
    : CustomMatrix<ElemType, DimY, DimX, DataHolder>(Internal::ArrayMetricY<DimY>(arrY),
                                                     Internal::ArrayMetricX<DimX>(arrX),
                                                     arrY.StencilPointCount()),
      m_MapperY(this->Y),
      m_MapperX(this->X) {}

template <class ElemType, int DimY, int DimX, template <class> class DataHolder,
          template <int> class MatAddrMapper>
template <template <int> class MAM>
CmMatrix<ElemType, DimY, DimX, DataHolder, MatAddrMapper>::CmMatrix(
    const Internal::ArrayMetricY<DimY>& newY, const Internal::CustomArrayMetric<DimX>& newX,
    const CmMatrix<ElemType, DimY, DimX, DataHolder, MAM>& src)
    : CustomMatrix<ElemType, DimY, DimX, DataHolder>(newY, Internal::ArrayMetricX<DimX>(newX)),
      m_MapperY(this->Y),
      m_MapperX(this->X) {
  Internal::MAM_FullCalc<DimY> rows(this->Y);
  rows.Prepare(src.Y.m_Start, src.Y.m_Finish);

  this->m_Holder.GetSubset(src.Holder(), rows, this->X, src.X);
}

template <class ElemType, int DimY, int DimX, template <class> class DataHolder,
          template <int> class MatAddrMapper>
void CmMatrix<ElemType, DimY, DimX, DataHolder, MatAddrMapper>::SetElem(const int* posY,
                                                                        const int* posX,
                                                                        const ElemType& value) {
  // Index() of a position outside the box would alias another position (or run past the
  // holder): refuse it.
  for (int d = 0; d < DimX; ++d)
    if (posX[d] < this->X.m_Start[d] || posX[d] > this->X.m_Finish[d])
      throw DV_Exception("SetElem: column position outside the matrix's column box");
  for (int d = 0; d < DimY; ++d)
    if (posY[d] < this->Y.m_Start[d] || posY[d] > this->Y.m_Finish[d])
      throw DV_Exception("SetElem: row position outside the matrix's row box");

  this->m_Holder.SetElem(this->Y.Index(posY), this->X.Index(posX), value);
}

template <class ElemType, int DimY, int DimX, template <class> class DataHolder,
          template <int> class MatAddrMapper>
template <class ElemTypeY, class ElemTypeX>
void CmMatrix<ElemType, DimY, DimX, DataHolder, MatAddrMapper>::Multiply(
    CmArray<ElemTypeY, DimY>& y, CmArray<ElemTypeX, DimX>& x) {
  // In place the product would read operand elements it has already overwritten.
  if (static_cast<const void*>(y.m_Data) == static_cast<const void*>(x.m_Data))
    throw DV_Exception("Multiply: result and operand must be different arrays");

  x.ExchangeData();
  m_MapperY.Prepare(y);
  m_MapperX.Prepare(x);
  this->m_Holder.Multiply(y.m_Data, m_MapperY, x.m_Data, m_MapperX);
}

template <class ElemType, int DimY, int DimX, template <class> class DataHolder,
          template <int> class MatAddrMapper>
template <class ElemTypeY, class ElemTypeX>
void CmMatrix<ElemType, DimY, DimX, DataHolder, MatAddrMapper>::MultiplyLocal(
    CmArray<ElemTypeY, DimY>& y, CmArray<ElemTypeX, DimX>& x) {
  if (static_cast<const void*>(y.m_Data) == static_cast<const void*>(x.m_Data))
    throw DV_Exception("Multiply: result and operand must be different arrays");

  m_MapperY.Prepare(y);
  m_MapperX.Prepare(x);
  this->m_Holder.Multiply(y.m_Data, m_MapperY, x.m_Data, m_MapperX);
}

template <class ElemType, int DimCount, template <class> class DataHolder,
          template <int> class MatAddrMapper>
template <template <int> class MAM>
CmMatrixSquareLocal<ElemType, DimCount, DataHolder, MatAddrMapper>::CmMatrixSquareLocal(
    const CmMatrixSquare<ElemType, DimCount, DataHolder, MAM>& A)
    : Base(A.Y, A.Y, A) {
  DV_ASSERT_TEXT(this->Y == this->X, "this->Y == this->X",
                 "DV_CommonMatrix: CmMatrixSquareLocal");
}

template <class ElemType, int DimCount, template <class> class DataHolder,
          template <int> class MatAddrMapper>
template <class ElemTypeX, class ElemTypeF>
void CmMatrixSquareLocal<ElemType, DimCount, DataHolder, MatAddrMapper>::SolveLU(
    CmArray<ElemTypeX, DimCount>& x, const CmArray<ElemTypeF, DimCount>& f) {
  this->m_MapperY.Prepare(f);
  this->m_MapperX.Prepare(x);

  this->m_Holder.SolveLU(x.m_Data, this->m_MapperX, f.m_Data, this->m_MapperY);
}

}  // namespace Dorvak

#endif  // DV_COMMONMATRIX_H
