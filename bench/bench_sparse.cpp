// Sparse kernels on the 5-point matrix of a 1000 x 2000 grid: Multiply, SolveLU and
// PerformLU of PM_Sparse (through MAM_CalcCache mappers, as the matrices use them) next
// to plain CSR loops over the same numbers, measured in the same run. The figure of
// merit is the counter ns_per_nnz; compare the medians of the Dorvak and CSR variants.
//
//   bench_sparse --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
//   (add --benchmark_format=csv for machine-readable output)
//
// Multiply_PerEntryMapper runs the same product with a mapper that has no preparation
// stamp, i.e. one Address() call (one integer division) per entry and per row: the cost
// that resolving the addresses once per preparation removes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "DV_CommonMatrix.h"
#include "ModelCommon.h"

using Dorvak::PM_Sparse;
using Dorvak::Internal::CustomArrayMetric;
using Dorvak::Internal::MAM_CalcCache;

namespace {

const int kNy = 1000, kNx = 2000, kN = kNy * kNx;

// The same mapper without a stamp: the kernels call Address() for every entry.
struct PerEntry {
  const MAM_CalcCache<2>* m;
  int Address(int n) const { return m->Address(n); }
};

struct Csr {
  std::vector<int> rowPtr, col, diag;
  std::vector<double> val;
};

struct Fixture {
  Fixture()
      : box{{0, 0}, {kNy - 1, kNx - 1}},
        metric(box[0], box[1]),
        my(metric),
        mx(metric),
        A(kN, kN, 5),
        LU(kN, kN, 5),
        x(kN),
        y(kN) {
    my.Prepare(metric);
    mx.Prepare(metric);
    // The model operator's shape: variable coefficients, diagonal = sum of the couplings.
    const double hy = 1.0 / (kNy + 1), hx = 1.0 / (kNx + 1);
    for (int i = 0; i < kNy; ++i)
      for (int j = 0; j < kNx; ++j) {
        const double yy = hy * (i + 1), xx = hx * (j + 1);
        const Driver::PlaneCouplings a = Driver::ModelPlaneCouplings(xx, yy, hx, hy);
        const double aS = a.aS, aN = a.aN, aW = a.aW, aE = a.aE;
        const int r = i * kNx + j;
        for (PM_Sparse<double>* h : {&A, &LU}) {
          if (i > 0) h->SetElem(r, r - kNx, -aS);
          if (i < kNy - 1) h->SetElem(r, r + kNx, -aN);
          if (j > 0) h->SetElem(r, r - 1, -aW);
          if (j < kNx - 1) h->SetElem(r, r + 1, -aE);
          h->SetElem(r, r, ((aS + aN) + aW) + aE);
        }
      }
    for (int n = 0; n < kN; ++n) x[n] = 1.0 + 0.5 * ((n * 7919LL) % 1000) / 1000.0;

    csr.rowPtr.push_back(0);
    for (int r = 0; r < kN; ++r) {
      for (int p = A.RowStart(r); p < A.RowStart(r + 1) && A.Col(p) >= 0; ++p) {
        csr.col.push_back(A.Col(p));
        csr.val.push_back(A.Value(p));
      }
      csr.rowPtr.push_back(static_cast<int>(csr.col.size()));
    }
    csr.diag.resize(kN);
    nnz = static_cast<double>(csr.col.size());

    LU.PerformLU();
    csrLU = csr;
    CsrPerformLU(csrLU);
  }

  // ILU(0) over plain CSR arrays: the same steps in the same order.
  static void CsrPerformLU(Csr& m) {
    const int* rp = m.rowPtr.data();
    const int* col = m.col.data();
    double* a = m.val.data();
    int* diag = m.diag.data();
    for (int i = 0; i < kN; ++i) {
      int pd = rp[i];
      while (col[pd] != i) ++pd;
      diag[i] = pd;
      const int re = rp[i + 1];
      for (int j = rp[i]; j < pd; ++j) {
        const int c = col[j];
        const int k = diag[c];
        a[j] = a[j] / a[k];
        const double mul = a[j];
        int l = j + 1;
        const int ce = rp[c + 1];
        for (int q = k + 1; q < ce; ++q) {
          while (l < re && col[l] < col[q]) ++l;
          if (l < re && col[l] == col[q]) a[l] = a[l] - a[q] * mul;
        }
      }
    }
  }

  // Puts the matrix values back into the factorised holder (layout unchanged).
  void RestoreLU() {
    for (int r = 0; r < kN; ++r)
      for (int p = csr.rowPtr[r]; p < csr.rowPtr[r + 1]; ++p) LU.SetElem(r, csr.col[p], csr.val[p]);
  }

  int box[2][2];
  CustomArrayMetric<2> metric;
  MAM_CalcCache<2> my, mx;
  PM_Sparse<double> A, LU;
  Csr csr, csrLU;
  std::vector<double> x, y;
  double nnz = 0;
};

Fixture& F() {
  static std::unique_ptr<Fixture> f(new Fixture);
  return *f;
}

void SetCounter(benchmark::State& state) {
  state.counters["ns_per_nnz"] = benchmark::Counter(
      F().nnz * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Multiply_Dorvak(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    f.A.Multiply(f.y.data(), f.my, f.x.data(), f.mx);
    benchmark::DoNotOptimize(f.y.data());
    benchmark::ClobberMemory();
  }
  SetCounter(state);
}

void BM_Multiply_PerEntryMapper(benchmark::State& state) {
  Fixture& f = F();
  PerEntry my{&f.my}, mx{&f.mx};
  for (auto _ : state) {
    f.A.Multiply(f.y.data(), my, f.x.data(), mx);
    benchmark::DoNotOptimize(f.y.data());
    benchmark::ClobberMemory();
  }
  SetCounter(state);
}

void BM_Multiply_CSR(benchmark::State& state) {
  Fixture& f = F();
  const int* rp = f.csr.rowPtr.data();
  const int* col = f.csr.col.data();
  const double* a = f.csr.val.data();
  const double* x = f.x.data();
  double* y = f.y.data();
  for (auto _ : state) {
    for (int r = 0; r < kN; ++r) {
      double s = 0;
      for (int p = rp[r]; p < rp[r + 1]; ++p) s = s + x[col[p]] * a[p];
      y[r] = s;
    }
    benchmark::DoNotOptimize(y);
    benchmark::ClobberMemory();
  }
  SetCounter(state);
}

void BM_SolveLU_Dorvak(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    f.LU.SolveLU(f.y.data(), f.mx, f.x.data(), f.my);
    benchmark::DoNotOptimize(f.y.data());
    benchmark::ClobberMemory();
  }
  SetCounter(state);
}

void BM_SolveLU_CSR(benchmark::State& state) {
  Fixture& f = F();
  const int* rp = f.csrLU.rowPtr.data();
  const int* col = f.csrLU.col.data();
  const int* diag = f.csrLU.diag.data();
  const double* a = f.csrLU.val.data();
  const double* b = f.x.data();
  double* x = f.y.data();
  for (auto _ : state) {
    x[0] = b[0];
    for (int i = 1; i < kN; ++i) {
      double s = b[i];
      for (int p = rp[i]; p < diag[i]; ++p) s = s - x[col[p]] * a[p];
      x[i] = s;
    }
    x[kN - 1] = x[kN - 1] / a[diag[kN - 1]];
    for (int i = kN - 2; i >= 0; --i) {
      double s = x[i];
      for (int p = diag[i] + 1; p < rp[i + 1]; ++p) s = s - x[col[p]] * a[p];
      x[i] = s / a[diag[i]];
    }
    benchmark::DoNotOptimize(x);
    benchmark::ClobberMemory();
  }
  SetCounter(state);
}

void BM_PerformLU_Dorvak(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    state.PauseTiming();
    f.RestoreLU();
    state.ResumeTiming();
    f.LU.PerformLU();
    benchmark::ClobberMemory();
  }
  SetCounter(state);
}

void BM_PerformLU_CSR(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(f.csrLU.val.data(), f.csr.val.data(), f.csr.val.size() * sizeof(double));
    state.ResumeTiming();
    Fixture::CsrPerformLU(f.csrLU);
    benchmark::ClobberMemory();
  }
  SetCounter(state);
}

}  // namespace

BENCHMARK(BM_Multiply_Dorvak)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Multiply_CSR)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Multiply_PerEntryMapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SolveLU_Dorvak)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SolveLU_CSR)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerformLU_Dorvak)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerformLU_CSR)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
