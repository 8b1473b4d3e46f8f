// The program's solver options: --pc chooses the preconditioner by a name of the
// registry (others are refused with the accepted names), --residual-rtol turns the
// relative-residual test on, and checkpoints carry both so that a restart can tell
// whether it continues exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Options.h"
#include "Program.h"
#include "dv_test.h"

using Driver::Options;
using Driver::ParseOptions;
using Driver::ParseResult;
using Dorvak::PreconditionerKind;

TEST(SolverOptions, PreconditionerAndResidualTestAreParsed) {
  const Options defaults = ParseOptions({}, 2).options;
  EXPECT_EQ(defaults.pc, PreconditionerKind::kBlockJacobiILU0);
  EXPECT_EQ(defaults.residualRtol, 0.0);  // off: the described run

  struct Case {
    std::vector<std::string> args;
    PreconditionerKind pc;
    double residualRtol;
  };
  const Case accepted[] = {
      {{"--pc", "jacobi"}, PreconditionerKind::kPointJacobi, 0.0},
      {{"--pc=bjacobi"}, PreconditionerKind::kBlockJacobiILU0, 0.0},
      {{"--pc", "jacobi", "--pc", "bjacobi"}, PreconditionerKind::kBlockJacobiILU0, 0.0},
      {{"--residual-rtol", "1e-8", "--rtol=1e-6"}, PreconditionerKind::kBlockJacobiILU0, 1e-8},
      {{"--residual-rtol=0.5", "--pc=jacobi", "--nz", "3"}, PreconditionerKind::kPointJacobi, 0.5},
  };
  for (const Case& c : accepted) {
    const ParseResult r = ParseOptions(c.args, 2);
    ASSERT_EQ(r.status, ParseResult::kRun) << c.args[0] << ": " << r.message;
    EXPECT_EQ(r.options.pc, c.pc) << c.args[0];
    EXPECT_EQ(r.options.residualRtol, c.residualRtol) << c.args[0];
  }

  struct Error {
    std::vector<std::string> args;
    const char* message;
  };
  const Error errors[] = {
      {{"--pc", "amg"}, "--pc: 'amg' is not a preconditioner of this program; accepted: bjacobi, jacobi, mg"},
      {{"--pc", "Jacobi"}, "--pc: 'Jacobi' is not a preconditioner of this program; accepted: bjacobi, jacobi, mg"},
      {{"--pc="}, "--pc: empty value; accepted: bjacobi, jacobi, mg"},
      {{"--pc"}, "--pc needs a value: bjacobi, jacobi, mg"},
      {{"--residual-rtol", "0"}, "--residual-rtol: 0 is out of range; accepted: a number R with 0 < R < 1"},
      {{"--residual-rtol", "1"}, "--residual-rtol: 1 is out of range; accepted: a number R with 0 < R < 1"},
      {{"--residual-rtol", "x"}, "--residual-rtol: 'x' is not a number; accepted: a number R with 0 < R < 1"},
  };
  for (const Error& e : errors) {
    const ParseResult r = ParseOptions(e.args, 2);
    EXPECT_EQ(r.status, ParseResult::kError) << e.args[0];
    EXPECT_EQ(r.message, e.message);
  }
}

// A checkpoint records the preconditioner (and ||r0|| with --residual-rtol); a file
// without the entry counts as block Jacobi (ParseOptions defaults); a run with --residual-rtol refuses a file
// written without it, and an unknown preconditioner code is refused.
TEST(SolverOptions, CheckpointsCarryThePreconditionerAndTheResidualBase) {
  Options o;
  o.pc = PreconditionerKind::kPointJacobi;
  o.residualRtol = 1e-6;
  const Driver::RunPlan plan(o);
  const std::vector<int> procs = {1, 2};
  Driver::SavedState s;
  ASSERT_EQ(Driver::CheckCheckpointFields(
                Driver::CheckpointFields(plan, procs, 12, 3.5, 7.0, 1e-9, 42.25), plan, &s),
            "");
  EXPECT_EQ(s.pc, PreconditionerKind::kPointJacobi);
  EXPECT_EQ(s.rnorm0, 42.25);

  const Options plain;  // block Jacobi, no residual test: no rnorm0 written
  const Driver::RunPlan plainPlan(plain);
  Dorvak::VTIFieldData fd = Driver::CheckpointFields(plainPlan, procs, 12, 3.5, 7.0, 1e-9, 42.25);
  EXPECT_FALSE(fd.HasDouble("rnorm0"));
  EXPECT_EQ(Driver::CheckCheckpointFields(fd, plainPlan, &s), "");
  EXPECT_EQ(s.pc, PreconditionerKind::kBlockJacobiILU0);
  EXPECT_EQ(Driver::CheckCheckpointFields(fd, plan, &s),
            "checkpoint written without --residual-rtol (no rnorm0 entry)");

  fd.SetInt("pc", 7);
  EXPECT_EQ(Driver::CheckCheckpointFields(fd, plainPlan, &s),
            "invalid preconditioner in checkpoint");
}
