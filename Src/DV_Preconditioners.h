// DV_Preconditioners: the registry of the library's preconditioners: one row per kind,
// with its name (what a program's --pc option takes), a one-line description, the
// options it reads from PreconditionerSettings, what a program may ask of it before it
// builds one (the process grid it prefers, whether it has phases of its own to time), and
// its factory. MakePreconditioner, PreconditionerFromName, PreconditionerNames and every
// program's --help, option checks and choices per kind read the rows; nothing else lists
// the kinds.
//
// Adding a preconditioner: its class (a Preconditioner<Matrix, Vector>, DV_Solver.h),
// its value in PreconditionerKind, and one row in PreconditionerRegistry() below. A row's
// factory is a generic lambda: called with PreconditionerTypes<Matrix, Vector> and the
// settings, it returns a new, not yet set up preconditioner, or null when the matrix and
// vector types cannot use that kind (decided at compile time, so every process of a
// program reaches the same verdict, and MakePreconditioner raises the same DV_Exception
// on every one).
#ifndef DV_PRECONDITIONERS_H
#define DV_PRECONDITIONERS_H

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "DV_Multigrid.h"
#include "DV_ParallelVector_2D.h"
#include "DV_ParallelVector_3D.h"
#include "DV_Solver.h"
#include "DV_Topology.h"

namespace Dorvak {

// What the factories read: the settings of every kind (each reads its own part).
struct PreconditionerSettings {
  // bjacobi: its fused kernels where the matrix and the vectors allow them (same bits).
  bool fastPath = true;
  // mg: the hierarchy's and the cycle's controls.
  MultigridOptions multigrid;
};

// One option of a preconditioner, as a program offers it: --<kind>-<name> VALUE.
struct PreconditionerOption {
  const char* name;      // "sweeps": a program's --mg-sweeps
  const char* value;     // the value's placeholder in a usage text: "N"
  const char* help;      // what it sets, with its default (one line)
  const char* accepted;  // the accepted values, for a message: "an integer from 1 to 100"
  // Sets the option from text; false (settings untouched) for a value not accepted.
  bool (*set)(const std::string& text, PreconditionerSettings& settings);
};

// What a row says about its kind (the part that does not depend on the types).
struct PreconditionerInfo {
  PreconditionerKind kind;
  const char* name;         // "mg"
  const char* description;  // one line
  const char* needs;        // the matrix and vector types it works with
  std::vector<PreconditionerOption> options;
  // What a program may ask of the kind before it builds one:
  // - the process grid it works best on when the program chooses one (ChooseProcessGrid,
  //   DV_Topology.h): kKeepLastWhole for multigrid's line and plane relaxation, else
  //   kBalanced (the program's default topology);
  ProcessGridPreference processGrid;
  // - whether it has phases of its own that SetTimers charges (MultigridPhaseTimers) and
  //   a hierarchy of levels (LevelCount); the other kinds ignore SetTimers.
  bool ownPhases;
};

// The matrix and vector types a factory is called for.
template <class M, class V>
struct PreconditionerTypes {
  using Matrix = M;
  using Vector = V;
};

namespace Internal {

// Whether the type is a CmMatrixSquare of double over a grid of 2 or 3 dimensions, and
// the vector a ParVector_2D / ParVector_3D of double of the same dimension count.
template <class Matrix>
struct SquareMatrixDims {
  static constexpr int value = 0;
};
template <int DimCount, template <class> class DataHolder, template <int> class MatAddrMapper>
struct SquareMatrixDims<CmMatrixSquare<double, DimCount, DataHolder, MatAddrMapper>> {
  static constexpr int value = DimCount;
};
template <class Matrix, class Vector>
constexpr bool IsGridOperator() {
  constexpr int D = SquareMatrixDims<Matrix>::value;
  if constexpr (D == 2)
    return std::is_base_of_v<ParVector_2D<double>, Vector>;
  else if constexpr (D == 3)
    return std::is_base_of_v<ParVector_3D<double>, Vector>;
  else
    return false;
}
template <class Matrix, class = void>
struct HasLocalBlock : std::false_type {};
template <class Matrix>
struct HasLocalBlock<Matrix, std::void_t<typename LocalBlockOf<Matrix>::type>>
    : std::true_type {};

// Option parsers: the whole text an integer in [lo, hi] / a finite number in [lo, hi].
bool ParseIntIn(const std::string& text, int lo, int hi, int* out);
bool ParseNumberIn(const std::string& text, double lo, double hi, double* out);

}  // namespace Internal

// A registry row: the information and the factory.
template <class Make>
struct PreconditionerRow {
  PreconditionerInfo info;
  Make make;  // make(PreconditionerTypes<M, V>(), settings) -> Preconditioner<M, V>* or null
};
template <class Make>
PreconditionerRow<Make> MakePreconditionerRow(PreconditionerInfo info, Make make) {
  return PreconditionerRow<Make>{std::move(info), make};
}

// The registry, in the order messages and usage texts list the kinds.
inline const auto& PreconditionerRegistry() {
  static const auto rows = std::make_tuple(
      MakePreconditionerRow(
          {PreconditionerKind::kBlockJacobiILU0, "bjacobi",
           "block-Jacobi ILU(0), one block per process (no communication; the blocks, "
           "and so the bits, follow the process grid)",
           "a CmMatrixSquare with its CmMatrixSquareLocal block type",
           {},
           ProcessGridPreference::kBalanced,
           false},
          [](auto types, const PreconditionerSettings& s) {
            using T = decltype(types);
            using M = typename T::Matrix;
            using V = typename T::Vector;
            Preconditioner<M, V>* pc = nullptr;
            if constexpr (Internal::HasLocalBlock<M>::value)
              pc = new BlockJacobiILU0<M, V>(s.fastPath);
            return pc;
          }),
      MakePreconditionerRow(
          {PreconditionerKind::kPointJacobi, "jacobi",
           "point Jacobi, z_i = r_i / a_ii (the same bits at every process count; more "
           "iterations)",
           "any square matrix of the library",
           {},
           ProcessGridPreference::kBalanced,
           false},
          [](auto types, const PreconditionerSettings&) {
            using T = decltype(types);
            using M = typename T::Matrix;
            using V = typename T::Vector;
            return static_cast<Preconditioner<M, V>*>(new PointJacobi<M, V>);
          }),
      MakePreconditionerRow(
          {PreconditionerKind::kMultigrid, "mg",
           "one geometric multigrid V-cycle: line or plane Gauss-Seidel, coarsening by "
           "strength, Galerkin levels (the same bits at every process count; an iteration "
           "count nearly flat as the grid grows)",
           "a CmMatrixSquare<double, 2 or 3> of box-stencil rows over ParVector_2D<double> "
           "/ ParVector_3D<double>",
           {{"sweeps", "N", "Gauss-Seidel sweeps before and after each coarse correction "
                            "(default 1)",
             "an integer from 1 to 100",
             [](const std::string& t, PreconditionerSettings& s) {
               return Internal::ParseIntIn(t, 1, 100, &s.multigrid.sweeps);
             }},
            {"smoother", "point|line|plane",
             "point Gauss-Seidel, x-line or (3-D) xy-plane relaxation (default plane; "
             "plane acts as line in 2-D)",
             "point, line or plane",
             [](const std::string& t, PreconditionerSettings& s) {
               if (t == "point")
                 s.multigrid.smoother = MultigridSmoother::Point;
               else if (t == "line")
                 s.multigrid.smoother = MultigridSmoother::Line;
               else if (t == "plane")
                 s.multigrid.smoother = MultigridSmoother::Plane;
               else
                 return false;
               return true;
             }},
            {"interpolation", "fixed|operator",
             "the coarse-to-fine weights: fixed 1 and 1/2, or from the operator (the fine "
             "lines' or planes' own equations; for coefficients that jump: checkerboards, "
             "inclusions, random fields; default fixed)",
             "fixed or operator",
             [](const std::string& t, PreconditionerSettings& s) {
               if (t == "fixed")
                 s.multigrid.interpolation = MultigridInterpolation::Fixed;
               else if (t == "operator")
                 s.multigrid.interpolation = MultigridInterpolation::Operator;
               else
                 return false;
               return true;
             }},
            {"coarsest", "N",
             "stop coarsening at N points or fewer, solved exactly (default 64)",
             "an integer from 1 to 100000",
             [](const std::string& t, PreconditionerSettings& s) {
               return Internal::ParseIntIn(t, 1, 100000, &s.multigrid.coarsestPoints);
             }},
            {"coarsen-threshold", "X",
             "coarsen every dimension whose coupling is at least X times the strongest "
             "(1: the strongest only, semi-coarsening; 0: all; default 1)",
             "a number X with 0 <= X <= 1",
             [](const std::string& t, PreconditionerSettings& s) {
               return Internal::ParseNumberIn(t, 0.0, 1.0, &s.multigrid.coarsenThreshold);
             }}},
           ProcessGridPreference::kKeepLastWhole,
           true},
          [](auto types, const PreconditionerSettings& s) {
            using T = decltype(types);
            using M = typename T::Matrix;
            using V = typename T::Vector;
            Preconditioner<M, V>* pc = nullptr;
            if constexpr (Internal::IsGridOperator<M, V>())
              pc = new Multigrid<M, V>(s.multigrid);
            return pc;
          }));
  return rows;
}

// Every row's information, in the registry's order. Local.
const std::vector<PreconditionerInfo>& PreconditionerInfos();
// The row of a kind or a name; null when there is none. Local.
const PreconditionerInfo* FindPreconditioner(PreconditionerKind kind);
const PreconditionerInfo* FindPreconditioner(const std::string& name);

// A new, not yet set up preconditioner of the kind (or the name) with the settings.
// Throws DV_Exception, the same on every process, for a name the registry does not hold
// or a kind these matrix and vector types cannot use ("MakePreconditioner: mg needs ...").
// Local.
template <class Matrix, class Vector>
std::unique_ptr<Preconditioner<Matrix, Vector>> MakePreconditioner(
    PreconditionerKind kind, const PreconditionerSettings& settings);
template <class Matrix, class Vector>
std::unique_ptr<Preconditioner<Matrix, Vector>> MakePreconditioner(
    const std::string& name, const PreconditionerSettings& settings = PreconditionerSettings());

// ------------------------------------------------------------------------------------
// Out-of-line definitions
// ------------------------------------------------------------------------------------

template <class Matrix, class Vector>
std::unique_ptr<Preconditioner<Matrix, Vector>> MakePreconditioner(
    PreconditionerKind kind, const PreconditionerSettings& settings) {
  Preconditioner<Matrix, Vector>* pc = nullptr;
  const PreconditionerInfo* found = nullptr;
  const auto visit = [&](const auto& row) {
    if (found || row.info.kind != kind) return;
    found = &row.info;
    pc = row.make(PreconditionerTypes<Matrix, Vector>(), settings);
  };
  std::apply([&](const auto&... row) { (visit(row), ...); }, PreconditionerRegistry());
  if (!found)
    throw DV_Exception(("MakePreconditioner: no preconditioner of kind " +
                        std::to_string(static_cast<int>(kind)) + "; accepted: " +
                        PreconditionerNames())
                           .c_str());
  if (!pc)
    throw DV_Exception((std::string("MakePreconditioner: ") + found->name +
                        " cannot be used with these matrix and vector types; it needs " +
                        found->needs)
                           .c_str());
  return std::unique_ptr<Preconditioner<Matrix, Vector>>(pc);
}

template <class Matrix, class Vector>
std::unique_ptr<Preconditioner<Matrix, Vector>> MakePreconditioner(
    const std::string& name, const PreconditionerSettings& settings) {
  const PreconditionerInfo* info = FindPreconditioner(name);
  if (!info)
    throw DV_Exception(
        ("MakePreconditioner: '" + name + "' is not a preconditioner; accepted: " +
         PreconditionerNames())
            .c_str());
  return MakePreconditioner<Matrix, Vector>(info->kind, settings);
}

template <class Matrix, class Vector>
std::unique_ptr<Preconditioner<Matrix, Vector>> MakePreconditioner(PreconditionerKind kind) {
  return MakePreconditioner<Matrix, Vector>(kind, PreconditionerSettings());
}

}  // namespace Dorvak

#endif  // DV_PRECONDITIONERS_H
