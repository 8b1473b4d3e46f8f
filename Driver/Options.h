// The solver program's command line: the options, their accepted ranges, the parser and
// the collective step that makes every process agree on them.
//
// Syntax: --name VALUE or --name=VALUE for options with a value; --monitor takes its
// optional period only as --monitor=K; flags (--log, --reproducible, --help) take none. A
// later occurrence of an option replaces an earlier one. Nothing else is accepted (no
// positional words).
//
//   --ny N, --nx N, --nz N   grid points per dimension; --nz selects the 3-D model
//   --procs PYxPX            process grid (PZxPYxPX with --nz); product = process count
//   --rtol R                 stopping factor, eps = (rho0 + 0.1) * R, 0 < R < 1
//   --residual-rtol R        also stop when ||F - A U||_2 <= R ||F - A U0||_2, 0 < R < 1
//   --pc NAME                preconditioner: a name of the library's registry
//                            (DV_Preconditioners.h: bjacobi, the default, jacobi, mg;
//                            --help lists every row)
//   --<pc>-<option> VALUE    an option of that preconditioner from its registry row
//                            (mg's --mg-sweeps, --mg-smoother, ...; --help lists them);
//                            only with --pc <pc>
//   --view                   rank 0 prints the preconditioner's description and the CG
//                            controls before the solve
//   --maxit N                iteration cap
//   --monitor[=K]            rank 0 prints iteration, rho and rho/rho0 every K iterations
//   --log                    per-phase timing table at the end
//   --output FILE            final U and F as a VTK ImageData file
//   --checkpoint FILE        solver state every --checkpoint-every K iterations and at
//                            the end of the solve
//   --restart FILE           continue from a checkpoint
//   --reproducible           global sums as exact, correctly rounded sums (the same bits
//                            at every process count; CustomTopology::SetReproducibleSums)
//   --coefficients FILE      solve -div(K grad u) = f with K from FILE (Field.h); the file's
//                            grid sets --ny/--nx(/--nz), which then must not conflict
//   --rhs FILE               f from FILE (needs --coefficients; default f = 1)
//   --wait-timeout SECONDS   bound on the library's blocking waits (Dorvak::SetWaitTimeout),
//                            a finite number >= 0, 0 = off
//
// ParseOptions is local and pure (a table-testable function of the words and the process
// count). ParseOptionsCollective is collective over MPI_COMM_WORLD: world rank 0's
// command line is broadcast and every process parses the same words, so every process
// reaches the same options or the same error without a second round of messages.
//
// The run reads its options once: RunPlan, made after they are parsed and checked, holds
// what the run decides from them (the preconditioner's registry row and what it asks of
// it, whether the residual test is on, whether the preconditioner's own phases are timed);
// the run, its checkpoints and its --log table read the plan, not the option values that
// led to it.
#ifndef DV_DRIVER_OPTIONS_H
#define DV_DRIVER_OPTIONS_H

#include <string>
#include <vector>

#include "DV_Preconditioners.h"

namespace Driver {

struct Options {
  int ny = 100;
  int nx = 200;
  int nz = 0;                  // 0: the 2-D model; >= 1 with --nz: the 3-D model
  std::vector<int> procs;      // empty: automatic; else one extent per grid dimension,
                               // dimension 0 first (PY, PX or PZ, PY, PX)
  double rtol = 1e-12;
  double residualRtol = 0.0;   // 0: off; R: also stop at ||r|| <= R ||r0||
  Dorvak::PreconditionerKind pc = Dorvak::PreconditionerKind::kBlockJacobiILU0;
  // The preconditioner's settings, as its options (--<pc>-<option>) set them.
  Dorvak::PreconditionerSettings pcSettings;
  bool view = false;           // --view: describe the preconditioner before the solve
  int maxit = 2000;
  int monitor = 0;             // 0: off; K: every K iterations
  bool log = false;
  std::string output;          // empty: none
  std::string checkpoint;      // empty: none
  int checkpointEvery = 100;
  std::string restart;         // empty: none
  bool reproducible = false;   // the topology's reproducible sums
  double waitTimeout = -1.0;   // < 0: not given (DV_WAIT_TIMEOUT decides); 0: off
  // Your own field (Field.h): the coefficient file (empty: the model problem), its arrays
  // (set from the file by TakeFieldGrid, dimension 0 first) and the right-hand side file
  // (empty: f = 1).
  std::string coefficients;
  std::vector<std::string> coefficientArrays;
  std::string rhs;
  bool gridGiven[3] = {false, false, false};  // --nz, --ny, --nx given on the command line

  int Dims() const { return nz > 0 ? 3 : 2; }
  // The grid sizes, dimension 0 first: {ny, nx} or {nz, ny, nx}.
  std::vector<int> Grid() const;
};

// What the run decides from its options, once (see above). Made after the options are
// parsed and checked and, with --coefficients, the file has set the grid; options must
// outlive the plan. Local.
struct RunPlan {
  explicit RunPlan(const Options& options);

  const Options& options;  // the values: grid, tolerances, files, the pc's settings
  // --pc's registry row (DV_Preconditioners.h): its kind, the process grid it prefers
  // (the automatic choice without --procs), whether it has phases of its own.
  const Dorvak::PreconditionerInfo& pc;
  bool multigrid;     // --pc mg: checkpoints record its settings (--mg-*)
  // --residual-rtol: CG's relative-residual test, ||r||/||r0|| in --monitor, ||r0|| in the
  // checkpoints, one more read of r in the --log model.
  bool residualTest;
  // The preconditioner's own phases are timed: it has them and --log or --monitor shows
  // them.
  bool pcPhases;
};

struct ParseResult {
  enum Status { kRun, kHelp, kError };
  Status status = kRun;
  Options options;
  std::string message;  // kError: one line naming the option and the accepted range
};

// Parses the words after the program name. worldSize is the number of processes, against
// which --procs is checked. Local.
ParseResult ParseOptions(const std::vector<std::string>& args, int worldSize);

// World rank 0's argv[1..argc-1], broadcast, then ParseOptions on every process.
// Collective over MPI_COMM_WORLD.
ParseResult ParseOptionsCollective(int argc, char** argv, int worldSize);

// The text of process-grid extents, dimension 0 first: "2x3". Local.
std::string ProcsText(const std::vector<int>& procs);

// The --help lines of --pc and of every preconditioner's options, from the registry.
std::string PreconditionerUsage();

// The --help text (several lines, ends with a line end).
std::string UsageText(const std::string& program);

// Whether the grid gives every process at least one point per dimension for the process
// grid `procs` (extents, dimension 0 first) and every block fits the library's int
// indexing. Empty string: fits; else one line naming the options and the accepted range.
// Local.
std::string CheckGridFitsProcs(const Options& options, const std::vector<int>& procs);

}  // namespace Driver

#endif  // DV_DRIVER_OPTIONS_H
