// Local vector algebra against plain loops over the same buffers: InnerProduct_Local,
// the scaled subtraction v -= a * w and PlusMult(w, a) on a 1000 x 2000 local block with
// one ghost layer (real block 1002 x 2002), each next to a hand-written loop that does
// the same arithmetic in the same order. Figure of merit: elements per second
// (items_per_second). Run with e.g.
//   bench_vector --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
// and compare the medians of each pair.
#include <benchmark/benchmark.h>

#include "DV_CommonArray.h"
#include "DV_CommonArray_2D.h"

using namespace Dorvak;

namespace {

constexpr int kRows = 1000;
constexpr int kCols = 2000;

class RefVector : public CmVector<double, 2> {
 public:
  explicit RefVector(CmArray<double, 2>& a) : m_A(a) {}
  CmArray<double, 2>& ArrayForCmVector() override { return m_A; }
  const CmArray<double, 2>& ConstArrayForCmVector() const override { return m_A; }

 private:
  CmArray<double, 2>& m_A;
};

// Two arrays of the benchmark layout with deterministic contents.
struct Fixture {
  CrossStencil_2D stencil{1, 1, 1, 1};
  CmArray<double, 2> a{stencil};
  CmArray<double, 2> b{stencil};
  RefVector va{a};
  RefVector vb{b};
  Fixture() {
    const int size[2] = {kRows, kCols};
    a.SimpleInitCyclic(size, true);
    b.SimpleInitCyclic(size, true);
    for (int i = 0; i < a.RealCount(); ++i) {
      a.m_Data[i] = 1.0 + 1e-6 * (i % 977);
      b.m_Data[i] = 0.5 - 1e-6 * (i % 631);
    }
  }
};

Fixture& Data() {
  static Fixture f;
  return f;
}

// ---- Inner product over the local part ----

void BM_InnerProductLocal(benchmark::State& state) {
  Fixture& f = Data();
  for (auto _ : state) {
    double r = f.va.InnerProduct_Local(f.vb);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kRows) * kCols);
}

// Same rows, same order: a partial sum per row, added to the total at the row's end.
void BM_InnerProductLocal_PlainLoop(benchmark::State& state) {
  Fixture& f = Data();
  const int stride = f.a.m_SizeReal[1];
  for (auto _ : state) {
    const double* e = f.a.m_Data;
    const double* w = f.b.m_Data;
    double total = 0.0;
    for (int r = 0; r < kRows; ++r) {
      const int begin = (r + 1) * stride + 1;
      double partial = 0.0;
      for (int i = begin; i < begin + kCols; ++i) partial += w[i] * e[i];
      total += partial;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kRows) * kCols);
}

// ---- v -= s * w over the whole buffer ----

void BM_ScaledSubtract(benchmark::State& state) {
  Fixture& f = Data();
  double s = 1e-12;
  for (auto _ : state) {
    f.va -= s * f.vb;
    s = -s;  // keep the values bounded
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(f.a.RealCount()));
}

void BM_ScaledSubtract_PlainLoop(benchmark::State& state) {
  Fixture& f = Data();
  const int n = f.a.RealCount();
  double s = 1e-12;
  for (auto _ : state) {
    double* e = f.a.m_Data;
    const double* w = f.b.m_Data;
    for (int i = 0; i < n; ++i) e[i] = e[i] - s * w[i];
    s = -s;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(n));
}

// ---- PlusMult: v = v + s * w over the whole buffer ----

void BM_PlusMult(benchmark::State& state) {
  Fixture& f = Data();
  double s = 1e-12;
  for (auto _ : state) {
    f.va.PlusMult(f.vb, s);
    s = -s;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(f.a.RealCount()));
}

void BM_PlusMult_PlainLoop(benchmark::State& state) {
  Fixture& f = Data();
  const int n = f.a.RealCount();
  double s = 1e-12;
  for (auto _ : state) {
    double* e = f.a.m_Data;
    const double* w = f.b.m_Data;
    for (int i = 0; i < n; ++i) e[i] = e[i] + s * w[i];
    s = -s;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(n));
}

}  // namespace

BENCHMARK(BM_InnerProductLocal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InnerProductLocal_PlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaledSubtract)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaledSubtract_PlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlusMult)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlusMult_PlainLoop)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
