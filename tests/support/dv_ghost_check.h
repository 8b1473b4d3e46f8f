// Helpers for ghost-exchange tests of distributed arrays of any dimension count: owner
// values and sentinels, the check of every real element against the exchange contract,
// and the exchange forms (modes 0, 1, 2 and the split phase).
//
// The contract for a stencil S in force during the exchange: an owned element keeps its
// value; a ghost element at offset off (per dimension, from the owned box) holds its
// owner's value when S reaches it at that neighbour position (|off_d| <= S's reach at
// that position, in every dimension with off_d != 0), wrapped around cyclic dimensions;
// every other ghost keeps its sentinel.
#ifndef DV_GHOST_CHECK_H
#define DV_GHOST_CHECK_H

#include <sstream>
#include <string>

#include "DV_CommonArray.h"
#include "DV_CommonStencil.h"
#include "DV_ParallelArray.h"
#include "dv_array_probe.h"

namespace dvtest {

// The value the owner of nominal position pos holds in generation g (distinct for every
// position of a box below 1000 per dimension, and exact in double).
template <int D>
double OwnerValue(const int* pos, int g) {
  double v = 0.0;
  for (int d = 0; d < D; ++d) v = v * 1000.0 + pos[d];
  return 1.0 + v + 0.25 * g;
}
// What a ghost element holds before the exchange: unique, never an owner value.
inline double Sentinel(int n) { return -1.0 - n; }

// Local elements get their owner values, ghost elements their sentinels.
template <int D>
void FillOwnersAndSentinels(Dorvak::CmArray<double, D>& a, int g) {
  ForEachReal<D>(a, [&](int n, const int* pos) {
    a.m_Data[n] = IsLocal<D>(a, pos) ? OwnerValue<D>(pos, g) : Sentinel(n);
  });
}

// Checks every real element against the contract for `stencil` over the nominal box of
// sizes `size` starting at 0. Returns the number of wrong elements and describes the
// first one in `first`.
template <int D>
int CountWrongGhosts(const Dorvak::CmArray<double, D>& a,
                     const Dorvak::CommonStencil<D>& stencil, const int* size, int g,
                     std::string& first) {
  using Dorvak::NeighbourPos;
  int wrong = 0;
  ForEachReal<D>(a, [&](int n, const int* pos) {
    int off[D];
    NeighbourPos np[D];
    bool local = true;
    for (int d = 0; d < D; ++d) {
      off[d] = pos[d] > a.m_FinishLocal[d]  ? pos[d] - a.m_FinishLocal[d]
               : pos[d] < a.m_StartLocal[d] ? pos[d] - a.m_StartLocal[d]
                                            : 0;
      np[d] = off[d] > 0 ? Dorvak::Next : off[d] < 0 ? Dorvak::Prev : Dorvak::Same;
      if (off[d] != 0) local = false;
    }
    bool reached = true;
    for (int d = 0; d < D; ++d) {
      if (off[d] > 0 && stencil.GetStencilMaxPos(d, np) < off[d]) reached = false;
      if (off[d] < 0 && stencil.GetStencilMinPos(d, np) < -off[d]) reached = false;
    }
    double expected = Sentinel(n);
    if (local || reached) {
      int wrapped[D];
      for (int d = 0; d < D; ++d) wrapped[d] = Wrap(pos[d], size[d]);
      expected = OwnerValue<D>(wrapped, g);
    }
    if (a.m_Data[n] != expected) {
      if (wrong == 0) {
        std::ostringstream os;
        os << "element [";
        for (int d = 0; d < D; ++d) os << (d ? "," : "") << pos[d];
        os << "] holds " << a.m_Data[n] << ", expected " << expected;
        first = os.str();
      }
      ++wrong;
    }
  });
  return wrong;
}

enum class ExchangeForm { Mode0, Mode1, Mode2, SplitPhase };
const ExchangeForm kExchangeForms[] = {ExchangeForm::Mode0, ExchangeForm::Mode1,
                                       ExchangeForm::Mode2, ExchangeForm::SplitPhase};
inline const char* ExchangeFormName(ExchangeForm f) {
  switch (f) {
    case ExchangeForm::Mode0: return "mode 0";
    case ExchangeForm::Mode1: return "mode 1";
    case ExchangeForm::Mode2: return "mode 2";
    default: return "split phase";
  }
}

// One exchange of `a` in form f. Neighbour-collective.
template <class Array>
void ExchangeIn(Array& a, ExchangeForm f) {
  switch (f) {
    case ExchangeForm::Mode0:
    case ExchangeForm::Mode1:
    case ExchangeForm::Mode2:
      a.DataExType() = static_cast<int>(f);
      a.ExchangeData();
      break;
    case ExchangeForm::SplitPhase:
      a.ExData_Init();
      a.ExData_Init();  // a second start starts nothing again
      a.ExData_Finish();
      break;
  }
}

}  // namespace dvtest

#endif  // DV_GHOST_CHECK_H
