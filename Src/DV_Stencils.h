// DV_Stencils: the box, cross and point-set stencils of any dimension count.
//
// SimpleStencil (the box): holds two reach arrays, m_StencilMin and m_StencilMax, one
// entry per dimension, stored as given (no test, no clamping). Every point of the box
// they span is touched, so every neighbouring block, diagonal ones included, must supply
// the full reach: the per-position reaches equal the per-dimension ones everywhere.
//
// CrossStencil: the same two arrays, but only the points on the coordinate axes through
// the centre are touched. Only a face neighbour (exactly one entry of the position not
// Same) needs data, and only along the axis that crosses that face; diagonal neighbours
// and the block itself report 0.
//
//         box, reach 1            cross, reach 1           neighbour positions (2-D)
//          x  x  x                    x                     0  3  6
//          x  o  x                 x  o  x                  1  4  7     rows: Y (dim 0)
//          x  x  x                    x                     2  5  8     cols: X (dim 1)
//
// UniversalStencil (point set): an ordered set of points, offsets from the centre, and a
// reach table m_PosReach derived from it: for every neighbour position (in neighbour
// position order) and dimension, the Min reach then the Max reach. Invariant: the table
// always equals what the update rule computes from the set; every change of the set
// recomputes it. A point belongs to a neighbour position p when, over the dimensions k
// where p[k] is not Same, every offset P[k] is non-zero and the signs of these offsets
// either all equal p[k] or all equal -p[k]; it then raises the Max entry (positive
// offset) or the Min entry (negative offset, as a positive count) of those dimensions.
// Both directions count because the same table sizes what a block receives from a
// neighbour and what it sends to it.
//
// The two-dimensional forms (Y = dimension 0, X = dimension 1) live in DV_CommonArray_2D.
#ifndef DV_STENCILS_H
#define DV_STENCILS_H

#include <climits>
#include <iostream>
#include <set>
#include <utility>

#include "DV_CommonStencil.h"

namespace Dorvak {

// The box stencil.
template <int DimCount>
class SimpleStencil : public CommonStencil<DimCount> {
 public:
  // All reaches 0: the stencil touches the centre only.
  SimpleStencil();
  // Reaches per dimension, dimension 0 first; stored unchanged.
  SimpleStencil(const int* stencilMin, const int* stencilMax);
  SimpleStencil(const SimpleStencil& other);
  ~SimpleStencil() override {}

  const char* StencilName() const override { return "Simple"; }
  // The dimension is used as an index without a range test.
  int GetStencilMin(int dim) const override { return m_StencilMin[dim]; }
  int GetStencilMax(int dim) const override { return m_StencilMax[dim]; }
  // The per-dimension reach, whatever the position.
  int GetStencilMinPos(int dim, const NeighbourPos* pos) const override;
  int GetStencilMaxPos(int dim, const NeighbourPos* pos) const override;
  // Product over the dimensions of max(0, min + max + 1).
  int ActivePointCount() const override;
  // The common dump, then the per-dimension reaches.
  std::ostream& DumpConfig(std::ostream& os) const override;

  // Copies the per-dimension reaches of any box or cross stencil, read through its
  // virtual GetStencilMax / GetStencilMin (Max first for each dimension). The target
  // keeps its kind.
  virtual SimpleStencil& operator=(const SimpleStencil& src);

 protected:
  int m_StencilMin[DimCount];  // reach towards decreasing indices, per dimension
  int m_StencilMax[DimCount];  // reach towards increasing indices, per dimension
};

// The cross stencil: the box stencil's data, read differently per neighbour position.
template <int DimCount>
class CrossStencil : public SimpleStencil<DimCount> {
 public:
  CrossStencil() {}
  CrossStencil(const int* stencilMin, const int* stencilMax)
      : SimpleStencil<DimCount>(stencilMin, stencilMax) {}
  ~CrossStencil() override {}
  using SimpleStencil<DimCount>::operator=;

  const char* StencilName() const override { return "Cross"; }
  // The reach of dimension dim at a face neighbour across dim; 0 for the block itself,
  // for diagonal neighbours and in the dimensions whose position entry is Same.
  int GetStencilMinPos(int dim, const NeighbourPos* pos) const override;
  int GetStencilMaxPos(int dim, const NeighbourPos* pos) const override;
  // 1 + sum over the dimensions of (max(0, min + max + 1) - 1).
  int ActivePointCount() const override;

 private:
  // True when pos names the block itself or a face neighbour (at most one entry is not
  // Same); the cross reaches nothing of a diagonal neighbour.
  static bool NotDiagonal(const NeighbourPos* pos);
};

// The point-set stencil.
template <int DimCount>
class UniversalStencil : public CommonStencil<DimCount> {
 public:
  using CommonStencil<DimCount>::PosCount;

  // One point: DimCount offsets from the centre, dimension 0 first. Ordered
  // lexicographically, dimension 0 compared first; equal offsets are the same point.
  class PointPosHolder {
   public:
    explicit PointPosHolder(const int* offsets) {
      for (int d = 0; d < DimCount; ++d) m_Pos[d] = offsets[d];
    }
    int operator[](int dim) const { return m_Pos[dim]; }
    bool operator<(const PointPosHolder& other) const {
      for (int d = 0; d < DimCount; ++d) {
        if (m_Pos[d] != other.m_Pos[d]) return m_Pos[d] < other.m_Pos[d];
      }
      return false;
    }

    // Applies the update rule of one point to a reach table (see the file comment).
    class Updater {
     public:
      explicit Updater(std::pair<int, int> (*reach)[DimCount]) : m_Reach(reach) {}
      void operator()(const PointPosHolder& point) const;

     private:
      std::pair<int, int> (*m_Reach)[DimCount];  // PosCount rows of DimCount (Min, Max)
    };

    // Writes one point's dump line: "Point : " then " <dim>=<offset>" per dimension.
    class Dumper {
     public:
      Dumper(std::ostream& os, const CommonStencil<DimCount>& names)
          : m_Os(os), m_Names(names) {}
      void operator()(const PointPosHolder& point) const;

     private:
      std::ostream& m_Os;
      const CommonStencil<DimCount>& m_Names;  // gives the dimension names
    };

   private:
    int m_Pos[DimCount];
  };

  // An empty point set, every reach 0.
  UniversalStencil();
  UniversalStencil(const UniversalStencil& other);
  ~UniversalStencil() override {}

  const char* StencilName() const override { return "Universal"; }
  // The reach at the face neighbour Next in dim (Same elsewhere): the largest offset of
  // any point in that direction of dim, or 0.
  int GetStencilMin(int dim) const override;
  int GetStencilMax(int dim) const override;
  // Entries of the reach table.
  int GetStencilMinPos(int dim, const NeighbourPos* pos) const override;
  int GetStencilMaxPos(int dim, const NeighbourPos* pos) const override;
  // The number of points in the set (the centre counts when it was added).
  int ActivePointCount() const override;
  // The common dump, then one line per point in set order.
  std::ostream& DumpConfig(std::ostream& os) const override;

  // Copies the source's point set and recomputes the reach table.
  virtual UniversalStencil& operator=(const UniversalStencil& src);

  // General-dimension editing of the point set (offsets dimension 0 first). Adding a
  // present point or removing an absent one changes nothing; otherwise the reach table
  // is recomputed.
  void AddPoint(const int* offsets);
  void RemovePoint(const int* offsets);

 protected:
  // Recomputes m_PosReach from m_Points (all entries 0, then every point in set order).
  void UpdateReach();

  std::set<PointPosHolder> m_Points;  // ordered by PointPosHolder::operator<, no duplicates
  // [position index][dimension] = (Min reach, Max reach); equals UpdateReach's result.
  std::pair<int, int> m_PosReach[PosCount][DimCount];
};

// ------------------------------------------------------------------------------------
// Out-of-line definitions
// ------------------------------------------------------------------------------------

// --- SimpleStencil -------------------------------------------------------------------

template <int DimCount>
SimpleStencil<DimCount>::SimpleStencil() {
  for (int d = 0; d < DimCount; ++d) {
    m_StencilMin[d] = 0;
    m_StencilMax[d] = 0;
  }
}

template <int DimCount>
SimpleStencil<DimCount>::SimpleStencil(const int* stencilMin, const int* stencilMax) {
  for (int d = 0; d < DimCount; ++d) {
    m_StencilMin[d] = stencilMin[d];
    m_StencilMax[d] = stencilMax[d];
  }
}

template <int DimCount>
SimpleStencil<DimCount>::SimpleStencil(const SimpleStencil& other)
    : CommonStencil<DimCount>() {
  for (int d = 0; d < DimCount; ++d) {
    m_StencilMin[d] = other.m_StencilMin[d];
    m_StencilMax[d] = other.m_StencilMax[d];
  }
}

template <int DimCount>
int SimpleStencil<DimCount>::GetStencilMinPos(int dim, const NeighbourPos*) const {
  return this->GetStencilMin(dim);
}

template <int DimCount>
int SimpleStencil<DimCount>::GetStencilMaxPos(int dim, const NeighbourPos*) const {
  return this->GetStencilMax(dim);
}

template <int DimCount>
int SimpleStencil<DimCount>::ActivePointCount() const {
  int count = 1;
  for (int d = 0; d < DimCount; ++d) {
    const int extent = m_StencilMin[d] + m_StencilMax[d] + 1;
    count *= extent > 0 ? extent : 0;
  }
  return count;
}

template <int DimCount>
std::ostream& SimpleStencil<DimCount>::DumpConfig(std::ostream& os) const {
  CommonStencil<DimCount>::DumpConfig(os);
  os << "-- Simple stencil specific :" << std::endl;
  os << " stencil min : ";
  this->DumpDimCountArr(os, m_StencilMin) << std::endl;
  os << " stencil max : ";
  this->DumpDimCountArr(os, m_StencilMax) << std::endl;
  return os;
}

template <int DimCount>
SimpleStencil<DimCount>& SimpleStencil<DimCount>::operator=(const SimpleStencil& src) {
  // Read through the source's virtual getters, so the source may be any box or cross
  // stencil; assigning to itself rereads its own values.
  for (int d = 0; d < DimCount; ++d) {
    m_StencilMax[d] = src.GetStencilMax(d);
    m_StencilMin[d] = src.GetStencilMin(d);
  }
  return *this;
}

// --- CrossStencil --------------------------------------------------------------------

template <int DimCount>
bool CrossStencil<DimCount>::NotDiagonal(const NeighbourPos* pos) {
  int notSame = 0;
  for (int k = 0; k < DimCount; ++k)
    if (pos[k] != Same) ++notSame;
  return notSame <= 1;
}

template <int DimCount>
int CrossStencil<DimCount>::GetStencilMinPos(int dim, const NeighbourPos* pos) const {
  if (!NotDiagonal(pos)) return 0;
  return pos[dim] != Same ? this->m_StencilMin[dim] : 0;
}

template <int DimCount>
int CrossStencil<DimCount>::GetStencilMaxPos(int dim, const NeighbourPos* pos) const {
  if (!NotDiagonal(pos)) return 0;
  return pos[dim] != Same ? this->m_StencilMax[dim] : 0;
}

template <int DimCount>
int CrossStencil<DimCount>::ActivePointCount() const {
  int count = 1;
  for (int d = 0; d < DimCount; ++d) {
    const int extent = this->m_StencilMin[d] + this->m_StencilMax[d] + 1;
    count += (extent > 0 ? extent : 0) - 1;
  }
  return count;
}

// --- UniversalStencil ----------------------------------------------------------------

template <int DimCount>
void UniversalStencil<DimCount>::PointPosHolder::Updater::operator()(
    const PointPosHolder& point) const {
  NeighbourPos pos[DimCount];
  for (int n = 0; n < PosCount; ++n) {
    Internal::NeighbourPosFromIndex<DimCount>(n, pos);
    // Membership: over the dimensions where pos is not Same, all offsets non-zero and
    // all lying towards pos, or all lying exactly away from it.
    bool towards = true;
    bool away = true;
    for (int k = 0; k < DimCount; ++k) {
      if (pos[k] == Same) continue;
      const int sign = point[k] > 0 ? 1 : (point[k] < 0 ? -1 : 0);
      if (sign != pos[k]) towards = false;
      if (sign != -pos[k]) away = false;
    }
    if (!towards && !away) continue;
    for (int k = 0; k < DimCount; ++k) {
      if (pos[k] == Same) continue;
      std::pair<int, int>& reach = m_Reach[n][k];
      if (point[k] > 0) {
        if (point[k] > reach.second) reach.second = point[k];
      } else if (point[k] < 0) {
        // INT_MIN has no positive counterpart; its reach saturates at INT_MAX.
        const int r = point[k] == INT_MIN ? INT_MAX : -point[k];
        if (r > reach.first) reach.first = r;
      }
    }
  }
}

template <int DimCount>
void UniversalStencil<DimCount>::PointPosHolder::Dumper::operator()(
    const PointPosHolder& point) const {
  m_Os << "Point : ";
  for (int d = 0; d < DimCount; ++d) m_Os << " " << m_Names.DimName(d) << "=" << point[d];
  m_Os << std::endl;
}

template <int DimCount>
UniversalStencil<DimCount>::UniversalStencil() {
  UpdateReach();
}

template <int DimCount>
UniversalStencil<DimCount>::UniversalStencil(const UniversalStencil& other)
    : CommonStencil<DimCount>(), m_Points(other.m_Points) {
  UpdateReach();
}

template <int DimCount>
void UniversalStencil<DimCount>::UpdateReach() {
  for (int n = 0; n < PosCount; ++n)
    for (int d = 0; d < DimCount; ++d) m_PosReach[n][d] = std::pair<int, int>(0, 0);
  const typename PointPosHolder::Updater update(m_PosReach);
  for (const PointPosHolder& point : m_Points) update(point);
}

template <int DimCount>
int UniversalStencil<DimCount>::GetStencilMin(int dim) const {
  NeighbourPos pos[DimCount];
  for (int d = 0; d < DimCount; ++d) pos[d] = Same;
  pos[dim] = Next;
  return this->GetStencilMinPos(dim, pos);
}

template <int DimCount>
int UniversalStencil<DimCount>::GetStencilMax(int dim) const {
  NeighbourPos pos[DimCount];
  for (int d = 0; d < DimCount; ++d) pos[d] = Same;
  pos[dim] = Next;
  return this->GetStencilMaxPos(dim, pos);
}

template <int DimCount>
int UniversalStencil<DimCount>::GetStencilMinPos(int dim, const NeighbourPos* pos) const {
  return m_PosReach[Internal::NeighbourPosIndex<DimCount>(pos)][dim].first;
}

template <int DimCount>
int UniversalStencil<DimCount>::GetStencilMaxPos(int dim, const NeighbourPos* pos) const {
  return m_PosReach[Internal::NeighbourPosIndex<DimCount>(pos)][dim].second;
}

template <int DimCount>
int UniversalStencil<DimCount>::ActivePointCount() const {
  return static_cast<int>(m_Points.size());
}

template <int DimCount>
std::ostream& UniversalStencil<DimCount>::DumpConfig(std::ostream& os) const {
  CommonStencil<DimCount>::DumpConfig(os);
  os << "-- Universal stencil specific :" << std::endl;
  const typename PointPosHolder::Dumper dump(os, *this);
  for (const PointPosHolder& point : m_Points) dump(point);
  return os;
}

template <int DimCount>
UniversalStencil<DimCount>& UniversalStencil<DimCount>::operator=(
    const UniversalStencil& src) {
  if (&src != this) m_Points = src.m_Points;
  UpdateReach();
  return *this;
}

template <int DimCount>
void UniversalStencil<DimCount>::AddPoint(const int* offsets) {
  if (m_Points.insert(PointPosHolder(offsets)).second) UpdateReach();
}

template <int DimCount>
void UniversalStencil<DimCount>::RemovePoint(const int* offsets) {
  if (m_Points.erase(PointPosHolder(offsets)) > 0) UpdateReach();
}

// Compiled once, in DV_Stencils.cpp: code that includes this header calls those members
// instead of compiling its own copies.
extern template class SimpleStencil<2>;
extern template class CrossStencil<2>;
extern template class UniversalStencil<2>;

}  // namespace Dorvak

#endif  // DV_STENCILS_H
