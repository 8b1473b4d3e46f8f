// The heterogeneous-media suite, this library's side: writes the suite's coefficient
// fields, checks them, and solves -div(K grad u) = 1 on them with CG and the library's
// preconditioners (the media, the discretisation and the file format: support/media.h;
// the PETSc / hypre side: peer/petsc_media.cpp, same line format).
//
//   bench_media --make-field FILE --medium M --ny N --nx N [--nz L] [--seed S]
//   bench_media --check-field FILE --medium M --ny N --nx N [--nz L] [--seed S]
//   mpiexec -n P bench_media --field FILE [--pc mg|bjacobi] [--label L] [--reps R]
//                            [--mg-interp fixed|operator] [--mg-smoother plane|line|point]
//                            [--solve 0|1] [--header]
//
// --make-field writes the medium's field (arrays ky, kx, and kz in 3-D; the seed in the
// field data "seed") with the library's WriteVTI, at any process count (the same bytes).
// --check-field regenerates the field and compares it bit for bit with the file read
// through the library's ReadVTI and through the suite's own reader (DvMedia::ReadField, the
// peer's); prints "field check passed" and exits 0, or names the first difference.
//
// --field reads the file (grid from the file; each process reads its block with ReadVTI),
// assembles A with DvMedia::AssembleRow into the program's matrix type and solves A u = 1
// from u = 0 with CG to ||r|| <= 1e-8 ||r0|| (iteration cap 20000): --pc mg, the
// library's Multigrid with its default options (--mg-interp picks the interpolation where
// MultigridOptions has one, see SetInterpolation; --mg-smoother the smoother), or --pc
// bjacobi (block Jacobi ILU(0), the reference). Each repetition builds the preconditioner
// afresh: set-up (Setup) and solve (ConjGradSolve) are timed apart, each the maximum over
// ranks after a barrier; --solve 0 skips the solve (the set-up's cost alone: iterations
// 0, solve 0).
// Output on rank 0, CSV (the peer writes the same columns):
//   medium,grid,np,solver,row,iterations,setup,solve,total,rel_residual,norm_ax,converged
// grid "NYxNX" or "NZxNYxNX"; one row per repetition ("repK") and a "median" row (median
// times); rel_residual = ||1 - A u|| / ||1|| recomputed after the clock stopped; norm_ax
// = ||A x|| for x = DvMedia::CheckVector, the same matrix on both sides to rounding.
#include <mpi.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Dorvak.h"
#include "bench_util.h"
#include "media.h"

namespace {

using DvBench::Flag;
using DvBench::IntArg;
using DvBench::Median;
using DvBench::StrArg;

template <int D>
struct Types;
template <>
struct Types<2> {
  using Vector = Dorvak::ParVector_2D<double>;
  using Topology = Dorvak::Topology_2D;
  static Dorvak::CrossStencil_2D Stencil() { return Dorvak::CrossStencil_2D(1, 1, 1, 1); }
  static Vector Make(const Dorvak::CrossStencil_2D& s, const int* n, const Topology& t) {
    return Vector(s, n[0], false, n[1], false, t);
  }
};
template <>
struct Types<3> {
  using Vector = Dorvak::ParVector_3D<double>;
  using Topology = Dorvak::Topology_3D;
  static Dorvak::CrossStencil_3D Stencil() { return Dorvak::CrossStencil_3D(1, 1, 1, 1, 1, 1); }
  static Vector Make(const Dorvak::CrossStencil_3D& s, const int* n, const Topology& t) {
    return Vector(s, n[0], false, n[1], false, n[2], false, t);
  }
};

// Calls f() with pos at every owned position of v, the last dimension fastest. Local.
template <int D, class Vector, class F>
void ForOwned(const Vector& v, int* pos, F&& f) {
  for (int d = 0; d < D; ++d) {
    if (v.m_FinishLocal[d] < v.m_StartLocal[d]) return;
    pos[d] = v.m_StartLocal[d];
  }
  while (true) {
    f();
    int d = D - 1;
    for (; d >= 0 && pos[d] == v.m_FinishLocal[d]; --d) pos[d] = v.m_StartLocal[d];
    if (d < 0) return;
    ++pos[d];
  }
}

template <int D>
long long Flat(const DvMedia::Field& f, const int* pos) {
  long long i = 0;
  for (int d = 0; d < D; ++d) i = i * f.size[d] + pos[d];
  return i;
}

// --mg-interp: MultigridOptions::interpolation (an enum with Fixed and Operator) when the
// library has it; without it only "fixed" (today's weights 1 and 1/2) is accepted.
template <class O, class = void>
struct HasInterpolation : std::false_type {};
template <class O>
struct HasInterpolation<O, std::void_t<decltype(std::declval<O&>().interpolation)>>
    : std::true_type {};
template <class O>
bool SetInterpolation(O& options, const std::string& name) {
  if constexpr (HasInterpolation<O>::value) {
    using E = decltype(options.interpolation);
    if (name == "fixed") options.interpolation = E::Fixed;
    else if (name == "operator") options.interpolation = E::Operator;
    else return false;
    return true;
  } else {
    (void)options;
    return name == "fixed";
  }
}

// One coefficient vector per dimension on the layout of `like`.
template <int D, class Vector>
std::vector<std::unique_ptr<Vector>> CoefficientVectors(const Vector& like) {
  std::vector<std::unique_ptr<Vector>> K;
  for (int d = 0; d < D; ++d) K.emplace_back(new Vector(like));
  return K;
}

template <int D, class Vector>
std::vector<Dorvak::VTIArrayRef> Refs(std::vector<std::unique_ptr<Vector>>& K) {
  const std::vector<std::string> names = DvMedia::ArrayNames(D);
  std::vector<Dorvak::VTIArrayRef> refs;
  for (int d = 0; d < D; ++d)
    refs.emplace_back(names[d].c_str(), static_cast<Dorvak::CmArray<double, D>*>(K[d].get()));
  return refs;
}

template <int D>
int Run(int argc, char** argv, const Dorvak::MPI_Environment& env, const int* size) {
  using T = Types<D>;
  using Vector = typename T::Vector;
  using Matrix = Dorvak::CmMatrixSquare<double, D, Dorvak::PM_Sparse, Dorvak::MAM_CalcCache>;
  const bool root = env.MyRank() == 0;
  typename T::Topology topology(true);
  const auto stencil = T::Stencil();
  Vector U = T::Make(stencil, size, topology);
  int pos[D];

  const std::string make = StrArg(argc, argv, "--make-field", "");
  const std::string check = StrArg(argc, argv, "--check-field", "");
  if (!make.empty() || !check.empty()) {
    const std::string medium = StrArg(argc, argv, "--medium", "");
    const int seed = IntArg(argc, argv, "--seed", 1);
    DvMedia::Field field;
    if (!DvMedia::Generate(medium, D, size, static_cast<std::uint64_t>(seed), &field)) {
      if (root) std::fprintf(stderr, "bench_media: unknown medium '%s'\n", medium.c_str());
      return 2;
    }
    auto K = CoefficientVectors<D>(U);
    if (!make.empty()) {
      for (int d = 0; d < D; ++d) {
        auto& k = static_cast<Dorvak::CmArray<double, D>&>(*K[d]);
        ForOwned<D>(U, pos, [&] { k.Elem(pos) = field.k[d][Flat<D>(field, pos)]; });
      }
      Dorvak::VTIFieldData data;
      data.SetInt("seed", seed);
      Dorvak::WriteVTI(make, Refs<D>(K), data);
      if (root) std::printf("bench_media: wrote %s (%s)\n", make.c_str(), medium.c_str());
      return 0;
    }
    Dorvak::ReadVTI(check, Refs<D>(K));
    double bad = 0.0;
    for (int d = 0; d < D; ++d) {
      const auto& k = static_cast<const Dorvak::CmArray<double, D>&>(*K[d]);
      ForOwned<D>(U, pos, [&] {
        const double want = field.k[d][Flat<D>(field, pos)], got = k.Elem(pos);
        if (std::memcmp(&want, &got, sizeof want) != 0) bad += 1.0;
      });
    }
    bad = topology.GlobalSUM(bad);
    DvMedia::Field own;
    const std::string err = DvMedia::ReadField(check, &own);
    bool ownOk = err.empty() && own.dims == D;
    for (int d = 0; ownOk && d < D; ++d)
      ownOk = own.size[d] == size[d] && own.k[d].size() == field.k[d].size() &&
              std::memcmp(own.k[d].data(), field.k[d].data(), 8 * field.k[d].size()) == 0;
    int ok = bad == 0.0 && ownOk, all = 0;
    MPI_Allreduce(&ok, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (root) {
      if (all)
        std::printf("field check passed: %s, %s\n", check.c_str(), medium.c_str());
      else
        std::printf("field check FAILED: %s: %.0f values differ through ReadVTI; own reader: "
                    "%s\n", check.c_str(), bad, err.empty() ? (ownOk ? "same" : "differs")
                                                            : err.c_str());
    }
    return all ? 0 : 1;
  }

  // The solve.
  const std::string file = StrArg(argc, argv, "--field", "");
  const std::string pcName = StrArg(argc, argv, "--pc", "mg");
  const std::string label = StrArg(argc, argv, "--label", "field");
  const std::string interp = StrArg(argc, argv, "--mg-interp", "fixed");
  const int reps = IntArg(argc, argv, "--reps", 1);
  const std::string smoother = StrArg(argc, argv, "--mg-smoother", "plane");
  const bool solve = StrArg(argc, argv, "--solve", "1") != "0";
  Dorvak::MultigridOptions options;
  if (smoother == "point") options.smoother = Dorvak::MultigridSmoother::Point;
  else if (smoother == "line") options.smoother = Dorvak::MultigridSmoother::Line;
  else if (smoother != "plane") {
    if (root) std::fprintf(stderr, "bench_media: --mg-smoother %s: not plane, line or point\n",
                           smoother.c_str());
    return 2;
  }
  if (pcName != "mg" && pcName != "bjacobi") {
    if (root) std::fprintf(stderr, "bench_media: --pc %s: not mg or bjacobi\n", pcName.c_str());
    return 2;
  }
  if (!SetInterpolation(options, interp)) {
    if (root)
      std::fprintf(stderr, "bench_media: --mg-interp %s: not available in this library\n",
                   interp.c_str());
    return 2;
  }
  auto K = CoefficientVectors<D>(U);
  Dorvak::ReadVTI(file, Refs<D>(K));
  for (auto& k : K) k->ExchangeData();  // the neighbours' k across the blocks' faces
  Matrix A(U);
  ForOwned<D>(U, pos, [&] {
    auto k = [&](int d, const int* p) {
      return static_cast<const Dorvak::CmArray<double, D>&>(*K[d]).Elem(p);
    };
    const double diag = DvMedia::AssembleRow<D>(
        pos, size, k, [&](const int* q, double v) { A.SetElem(pos, q, v); });
    A.SetElem(pos, pos, diag);
  });
  Vector F(U), X(U), R(U);
  F = 1.0;
  ForOwned<D>(U, pos, [&] {
    static_cast<Dorvak::CmArray<double, D>&>(X).Elem(pos) = DvMedia::CheckVector<D>(pos);
  });
  A.Multiply(R, X);
  const double normAx = R.NormL2(), normF = F.NormL2();

  std::string grid;
  for (int d = 0; d < D; ++d) grid += (d ? "x" : "") + std::to_string(size[d]);
  if (root && Flag(argc, argv, "--header"))
    std::printf("medium,grid,np,solver,row,iterations,setup,solve,total,rel_residual,norm_ax,"
                "converged\n");
  const std::string solver = pcName == "mg" ? "mg" : "bjacobi";
  std::vector<double> setups, solves, totals;
  for (int rep = 0; rep < reps; ++rep) {
    std::unique_ptr<Dorvak::Preconditioner<Matrix, Vector>> pc;
    if (pcName == "mg")
      pc.reset(new Dorvak::Multigrid<Matrix, Vector>(options));
    else
      pc.reset(new Dorvak::BlockJacobiILU0<Matrix, Vector>);
    U = 0.0;
    MPI_Barrier(MPI_COMM_WORLD);
    const double t0 = MPI_Wtime();
    pc->Setup(A, U);
    const double t1 = MPI_Wtime();
    Dorvak::CGControl<Vector> control;
    control.rtol = 0.0;
    control.residualRtol = 1e-8;
    control.maxIterations = 20000;
    const Dorvak::CGResult res = solve ? Dorvak::ConjGradSolve(A, U, F, *pc, control)
                                       : Dorvak::CGResult();
    const double t2 = MPI_Wtime();
    double local[3] = {t1 - t0, t2 - t1, t2 - t0}, tmax[3];
    MPI_Allreduce(local, tmax, 3, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    A.Multiply(R, U);
    R -= F;
    const double rel = R.NormL2() / normF;
    if (root)
      std::printf("%s,%s,%d,%s,rep%d,%d,%.6e,%.6e,%.6e,%.3e,%.15e,%d\n", label.c_str(),
                  grid.c_str(), env.Size(), solver.c_str(), rep, res.iterations, tmax[0],
                  tmax[1], tmax[2], rel, normAx, res.converged ? 1 : 0);
    setups.push_back(tmax[0]);
    solves.push_back(tmax[1]);
    totals.push_back(tmax[2]);
  }
  if (root) {
    std::printf("%s,%s,%d,%s,median,,%.6e,%.6e,%.6e,,,\n", label.c_str(), grid.c_str(),
                env.Size(), solver.c_str(), Median(setups), Median(solves), Median(totals));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Dorvak::MPI_Environment env(argc, argv);
  int size[3] = {0, 0, 0}, dims = 2;
  const std::string file = StrArg(argc, argv, "--field", "");
  if (!file.empty()) {
    DvMedia::Field f;  // the grid (every process reads the XML text alike)
    const std::string err = DvMedia::ReadField(file, &f, false);
    if (!err.empty()) {
      if (env.MyRank() == 0) std::fprintf(stderr, "bench_media: %s\n", err.c_str());
      return 2;
    }
    dims = f.dims;
    for (int d = 0; d < dims; ++d) size[d] = f.size[d];
  } else {
    const bool three = Flag(argc, argv, "--nz");
    dims = three ? 3 : 2;
    int at = 0;
    if (three) size[at++] = IntArg(argc, argv, "--nz", 1);
    size[at++] = IntArg(argc, argv, "--ny", 64);
    size[at++] = IntArg(argc, argv, "--nx", 64);
  }
  const int rc = dims == 3 ? Run<3>(argc, argv, env, size) : Run<2>(argc, argv, env, size);
  MPI_Barrier(MPI_COMM_WORLD);
  return rc;
}
