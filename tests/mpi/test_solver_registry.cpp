// The preconditioner registry (DV_Preconditioners.h): every row builds its kind for the
// 2-D and 3-D model types by kind and by name, with its options applied; a kind the types
// cannot use raises the same message on every process; the names and the option parsers
// read the rows. And the views: each kind describes what Setup built, the same text on
// every process, the multigrid view matching the hierarchy level by level.
#include <gtest/gtest.h>
#include <mpi.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Model3D.h"
#include "Model2D.h"
#include "dv_test.h"

using namespace Dorvak;

namespace {

struct Model2DOf {
  explicit Model2DOf(const CustomTopology& topo, int ny = 30, int nx = 40)
      : stencil(1, 1, 1, 1), U(stencil, ny, false, nx, false, topo), F(U), A(U) {
    InitVector(U);
    InitMatrix(A, F);
  }
  CrossStencil_2D stencil;
  GridVector U, F;
  SystemMatrix A;
};

struct Model3DOf {
  Model3DOf(const CustomTopology& topo, int nz, int ny, int nx)
      : stencil(1, 1, 1, 1, 1, 1), U(stencil, nz, false, ny, false, nx, false, topo), F(U), A(U) {
    InitVector3D(U);
    InitMatrix3D(A, F);
  }
  CrossStencil_3D stencil;
  GridVector3D U, F;
  SystemMatrix3D A;
};

// Whether every process of the world holds the same text.
bool SameEverywhere(const std::string& text) {
  const unsigned long long h = std::hash<std::string>()(text);
  unsigned long long lo = h, hi = h;
  MPI_Allreduce(&h, &lo, 1, MPI_UNSIGNED_LONG_LONG, MPI_MIN, MPI_COMM_WORLD);
  MPI_Allreduce(&h, &hi, 1, MPI_UNSIGNED_LONG_LONG, MPI_MAX, MPI_COMM_WORLD);
  return lo == hi;
}

template <class Matrix, class Vector>
std::string ViewText(const Preconditioner<Matrix, Vector>& pc) {
  std::ostringstream os;
  pc.View(os);
  return os.str();
}

// Single-precision types: bjacobi and jacobi take them, mg (double only) does not.
using FloatVector2D = ParVector_2D<float>;
using FloatMatrix2D = CmMatrixSquare<float, 2, PM_Sparse, MAM_CalcCache>;

}  // namespace

// The rows: unique names in the order the messages list them, each round-trips through
// the name functions, builds by kind and by name and names itself; an unknown name and a
// kind the types cannot use raise one clear message (the same on every process).
TEST(PreconditionerRegistry, EveryRowBuildsItsKindOrSaysWhyNot) {
  std::set<std::string> names;
  std::string listed;
  for (const PreconditionerInfo& info : PreconditionerInfos()) {
    EXPECT_TRUE(names.insert(info.name).second) << info.name;
    listed += (listed.empty() ? "" : ", ") + std::string(info.name);
    PreconditionerKind kind;
    ASSERT_TRUE(PreconditionerFromName(info.name, &kind));
    EXPECT_EQ(kind, info.kind);
    EXPECT_STREQ(PreconditionerName(info.kind), info.name);
    EXPECT_EQ(FindPreconditioner(info.kind), &info);
    EXPECT_NE(std::string(info.description), "");
    auto byKind = MakePreconditioner<SystemMatrix, GridVector>(info.kind);
    auto byName = MakePreconditioner<SystemMatrix, GridVector>(std::string(info.name));
    auto in3D = MakePreconditioner<SystemMatrix3D, GridVector3D>(info.kind);
    EXPECT_STREQ(byKind->Name(), info.name);
    EXPECT_STREQ(byName->Name(), info.name);
    EXPECT_STREQ(in3D->Name(), info.name);
  }
  EXPECT_EQ(listed, "bjacobi, jacobi, mg");
  EXPECT_EQ(PreconditionerNames(), listed);

  const std::string unknown = dvtest::ThrownMessage(
      [] { MakePreconditioner<SystemMatrix, GridVector>(std::string("amg")); });
  EXPECT_EQ(unknown,
            "MakePreconditioner: 'amg' is not a preconditioner; accepted: bjacobi, jacobi, mg");
  const std::string unusable = dvtest::ThrownMessage(
      [] { MakePreconditioner<FloatMatrix2D, FloatVector2D>(PreconditionerKind::kMultigrid); });
  EXPECT_EQ(unusable.rfind("MakePreconditioner: mg cannot be used with these matrix and vector "
                           "types; it needs a CmMatrixSquare<double, 2 or 3>",
                           0),
            0u)
      << unusable;
  EXPECT_TRUE(SameEverywhere(unusable));
  const auto jacobi =
      MakePreconditioner<FloatMatrix2D, FloatVector2D>(PreconditionerKind::kPointJacobi);
  EXPECT_STREQ(jacobi->Name(), "jacobi");
}

// What a row says of its kind before one is built holds for what its factory builds: a
// kind with phases of its own charges its set-up and its application to the timers
// SetTimers gives it (a program shows them only for such kinds), the others leave them
// untouched.
TEST(PreconditionerRegistry, ARowHasOwnPhasesExactlyWhenItsKindChargesThem) {
  Topology_2D topo(true);
  for (const PreconditionerInfo& info : PreconditionerInfos()) {
    Model2DOf m(topo);
    MultigridPhaseTimers timers;
    auto pc = MakePreconditioner<SystemMatrix, GridVector>(info.kind);
    pc->SetTimers(&timers);
    pc->Setup(m.A, m.U);
    GridVector z(m.U);
    pc->Apply(z, m.F);
    for (int ph = 0; ph < kMgPhases; ++ph)
      EXPECT_EQ(timers.counts[ph] > 0, info.ownPhases)
          << info.name << ": " << MultigridPhaseName(ph);
  }
}

// The options of a row set its settings for accepted values only, and the settings reach
// the preconditioner the factory builds (its view shows them).
TEST(PreconditionerRegistry, OptionsSetTheSettingsTheFactoryReads) {
  const PreconditionerInfo* mg = FindPreconditioner("mg");
  ASSERT_NE(mg, nullptr);
  auto option = [&](const std::string& name) -> const PreconditionerOption* {
    for (const PreconditionerOption& o : mg->options)
      if (name == o.name) return &o;
    return nullptr;
  };
  for (const char* name : {"sweeps", "smoother", "coarsest", "coarsen-threshold"})
    ASSERT_NE(option(name), nullptr) << name;
  struct Case {
    const char* option;
    const char* text;
    bool accepted;
  };
  const Case cases[] = {{"sweeps", "3", true},          {"sweeps", "0", false},
                        {"sweeps", "101", false},       {"sweeps", "2.5", false},
                        {"sweeps", "", false},          {"smoother", "point", true},
                        {"smoother", "Line", false},    {"coarsest", "100000", true},
                        {"coarsest", "-1", false},      {"coarsen-threshold", "0.5", true},
                        {"coarsen-threshold", "1.5", false},
                        {"coarsen-threshold", "nan", false},
                        {"coarsen-threshold", "0.5x", false}};
  for (const Case& c : cases) {
    PreconditionerSettings s;
    const PreconditionerSettings before = s;
    EXPECT_EQ(option(c.option)->set(c.text, s), c.accepted) << c.option << " '" << c.text << "'";
    if (!c.accepted) {
      EXPECT_EQ(s.multigrid.sweeps, before.multigrid.sweeps);
      EXPECT_EQ(s.multigrid.coarsestPoints, before.multigrid.coarsestPoints);
      EXPECT_EQ(s.multigrid.coarsenThreshold, before.multigrid.coarsenThreshold);
    }
  }

  PreconditionerSettings s;
  ASSERT_TRUE(option("sweeps")->set("2", s));
  ASSERT_TRUE(option("smoother")->set("point", s));
  Topology_2D topo(true);
  Model2DOf m(topo);
  auto pc = MakePreconditioner<SystemMatrix, GridVector>(PreconditionerKind::kMultigrid, s);
  pc->Setup(m.A, m.U);
  const std::string view = ViewText(*pc);
  EXPECT_NE(view.find("smoother: point Gauss-Seidel (colour order), 2 sweeps"), std::string::npos)
      << view;
}

// Each kind's view after Setup: block Jacobi lists every process's block (their points
// add up to the grid), point Jacobi the points, multigrid every level as the hierarchy
// reports it and the coarsest solve; the same text on every process.
TEST(PreconditionerView, EachKindDescribesWhatSetupBuilt) {
  Topology_2D topo(true);
  const int P = dvtest::WorldSize();
  for (const PreconditionerInfo& info : PreconditionerInfos()) {
    Model2DOf m(topo);
    auto pc = MakePreconditioner<SystemMatrix, GridVector>(info.kind);
    EXPECT_NE(ViewText(*pc).find("not set up"), std::string::npos) << info.name;
    pc->Setup(m.A, m.U);
    const std::string view = ViewText(*pc);
    EXPECT_TRUE(SameEverywhere(view)) << view;
    EXPECT_EQ(view.rfind(std::string(info.name) + ": ", 0), 0u) << view;
    if (info.kind == PreconditionerKind::kBlockJacobiILU0) {
      EXPECT_NE(view.find("blocks: " + std::to_string(P) + ", points per block"),
                std::string::npos)
          << view;
      long total = 0;
      for (int p = 0; p < P && p < 16; ++p) {
        const std::string head = "block " + std::to_string(p) + ": ";
        const size_t at = view.find(head);
        ASSERT_NE(at, std::string::npos) << view;
        const long points = std::stol(view.substr(at + head.size()));
        total += points;
        // Five-point rows: 5 entries per point less one per grid-edge neighbour missing,
        // so between 3 and 5 per point.
        const size_t comma = view.find(" points, ", at);
        ASSERT_NE(comma, std::string::npos) << view;
        const long entries = std::stol(view.substr(comma + 9));
        EXPECT_GE(entries, 3 * points) << view;
        EXPECT_LE(entries, 5 * points) << view;
      }
      if (P <= 16) {
        EXPECT_EQ(total, 30 * 40) << view;
      }
    } else if (info.kind == PreconditionerKind::kPointJacobi) {
      EXPECT_NE(view.find("over 1200 points"), std::string::npos) << view;
    } else {
      const MultigridHierarchy& h =
          dynamic_cast<const Multigrid<SystemMatrix, GridVector>&>(*pc).Hierarchy();
      EXPECT_EQ(pc->LevelCount(), h.LevelCount());
      EXPECT_NE(view.find("levels: " + std::to_string(h.LevelCount()) + "\n"), std::string::npos);
      for (int l = 0; l < h.LevelCount(); ++l) {
        const MultigridLevelInfo L = h.Level(l);
        const std::string line = "level " + std::to_string(l) + ": " + std::to_string(L.size[0]) +
                                 " x " + std::to_string(L.size[1]) + " (" +
                                 std::to_string(L.size[0] * L.size[1]) + " points), " +
                                 std::to_string(L.stencilTerms) + " terms";
        EXPECT_NE(view.find(line), std::string::npos) << line << "\n" << view;
      }
      EXPECT_NE(view.find("level 0: 30 x 40 (1200 points), 5 terms, coarsened in y"),
                std::string::npos)
          << view;
      EXPECT_NE(view.find("coarsest: level " + std::to_string(h.LevelCount() - 1) +
                          ", banded Cholesky of"),
                std::string::npos)
          << view;
    }
  }

  // 3-D multigrid with its default plane smoother: coarsening in z, the coarsest level
  // solved by its plane sweeps.
  Topology_3D topo3(true);
  Model3DOf m3(topo3, 8, 6, 10);
  auto mg = MakePreconditioner<SystemMatrix3D, GridVector3D>(PreconditionerKind::kMultigrid);
  mg->Setup(m3.A, m3.U);
  const std::string view = ViewText(*mg);
  EXPECT_TRUE(SameEverywhere(view)) << view;
  EXPECT_NE(view.find("smoother: plane Gauss-Seidel"), std::string::npos) << view;
  EXPECT_NE(view.find("level 0: 8 x 6 x 10 (480 points), 7 terms, plane-smoothed, coarsened in z"),
            std::string::npos)
      << view;
  EXPECT_NE(view.find("its plane sweeps (not factorised)"), std::string::npos) << view;
}
