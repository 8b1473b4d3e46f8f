#include "Program.h"

#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "Console.h"
#include "DV_PhaseTimers.h"
#include "DV_Solver.h"
#include "DV_WaitBound.h"
#include "Field.h"
#include "FileChecks.h"
#include "Model2D.h"
#include "Model3D.h"
#include "ModelCommon.h"
#include "StopSignal.h"

namespace Driver {

namespace {

// The library's solver family, by its short names in this file.
using Dorvak::CGControl;
using Dorvak::CGResult;
using Dorvak::CGResume;
using Dorvak::CGState;
using Dorvak::PhaseTimers;
using Dorvak::ScopedPhase;
using Dorvak::kIO;

const char* const kProgram = "dorvak_solve";

// One line on world rank 0's stderr, prefixed with the program name.
void ErrorLine(const std::string& text) {
  if (WorldRank() != 0) return;
  std::cout.flush();
  std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
  std::fflush(stderr);
}

// The error line, then every process meets, so that the line is out before any process
// ends (Open MPI's launcher stops the job when the first process exits non-zero).
int Fail(const std::string& text, int status) {
  ErrorLine(text);
  Dorvak::Internal::WorldBarrier(nullptr, "the error line's");
  return status;
}

// File size as rank 0 sees it, 0 when unknown (for the --log rate only).
double FileBytes(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0.0 : static_cast<double>(n);
}

// ---- The two models: objects in the described order, set-up and report ----------------

struct Problem2D {
  using Vector = GridVector;
  using Matrix = SystemMatrix;

  const Options& o;
  Dorvak::CrossStencil_2D stencil;
  Vector U;
  Vector F;
  Matrix A;

  Problem2D(const Options& options, const Dorvak::CustomTopology& topology)
      : o(options), stencil(1, 1, 1, 1), U(stencil, o.ny, false, o.nx, false, topology), F(U),
        A(U) {}
  // The model, or the field of --coefficients; empty when fine, else the reason.
  std::string SetUp() {
    if (!o.coefficients.empty()) return SetUpField(o, U, F, A);
    InitVector(U);
    InitMatrix(A, F);
    return std::string();
  }
  void PrintReport(const Dorvak::MPI_Environment& env, double seconds, int iterations) {
    Report(env, seconds, iterations, U);
  }
};

struct Problem3D {
  using Vector = GridVector3D;
  using Matrix = SystemMatrix3D;

  const Options& o;
  Dorvak::CrossStencil_3D stencil;
  Vector U;
  Vector F;
  Matrix A;

  Problem3D(const Options& options, const Dorvak::CustomTopology& topology)
      : o(options),
        stencil(1, 1, 1, 1, 1, 1),
        U(stencil, o.nz, false, o.ny, false, o.nx, false, topology),
        F(U),
        A(U) {}
  std::string SetUp() {
    if (!o.coefficients.empty()) return SetUpField(o, U, F, A);
    InitVector3D(U);
    InitMatrix3D(A, F);
    return std::string();
  }
  // The described five lines; the fourth is U at (0, 2, 3).
  void PrintReport(const Dorvak::MPI_Environment& env, double seconds, int iterations) {
    PrintReportLines(env, seconds, iterations, ReportedValue3D(U, 0, 2, 3), U);
  }
};

// ---- The --monitor lines of the multigrid phases (--pc mg) ----------------------------

// After the set-up: its time and the number of levels (this process's time).
template <class Matrix, class Vector>
void PrintMonitorSetup(const Dorvak::MultigridPhaseTimers& t,
                       const Dorvak::Preconditioner<Matrix, Vector>& pc) {
  std::printf("%8s  mg setup %.3e s, %d levels\n", "", t.seconds[Dorvak::kMgSetup],
              pc.LevelCount());
  std::fflush(stdout);
}

// --view: the preconditioner's description (collective: every process writes it, rank 0
// prints it) and the CG controls.
template <class Matrix, class Vector>
void PrintView(const RunPlan& plan, const Dorvak::Preconditioner<Matrix, Vector>& pc,
               bool rank0) {
  const Options& o = plan.options;
  std::ostringstream os;
  pc.View(os);
  if (!rank0) return;
  std::printf("--- view ---\n%s", os.str().c_str());
  std::printf("cg: stop at rho <= (rho0 + 0.1) * %g", o.rtol);
  if (plan.residualTest) std::printf(" or ||r|| <= %g ||r0||", o.residualRtol);
  std::printf(", at most %d iterations\n--- end of view ---\n", o.maxit);
  std::fflush(stdout);
}

// After a monitor line: the cycle's phases so far (this process's times and counts).
void PrintMonitorCycle(const Dorvak::MultigridPhaseTimers& t) {
  std::printf("%8s  mg smooth %.3e s (%ld)  transfer %.3e s (%ld)  coarse %.3e s (%ld)\n", "",
              t.seconds[Dorvak::kMgSmooth], t.counts[Dorvak::kMgSmooth],
              t.seconds[Dorvak::kMgTransfer], t.counts[Dorvak::kMgTransfer],
              t.seconds[Dorvak::kMgCoarse], t.counts[Dorvak::kMgCoarse]);
}

// ---- A stop on a signal (StopSignal.h) ----------------------------------------------

// Thrown by the iteration hook on every process at the same iteration.
struct StopRequest {
  int signal = 0;
  int iteration = 0;
  bool saved = false;  // the checkpoint of that iteration was written
};

std::string StopLine(const StopRequest& st, const std::string& checkpoint,
                     const std::string& checkpointError) {
  const std::string head = std::string(StopSignalName(st.signal)) + ": stopped after iteration " +
                           std::to_string(st.iteration) + "; ";
  if (st.saved)
    return head + "checkpoint " + checkpoint + " written (continue with --restart " +
           checkpoint + ")";
  if (!checkpointError.empty())
    return head + "--checkpoint " + checkpoint + ": the checkpoint was not written: " +
           checkpointError + " (the previous checkpoint is unchanged)";
  return head + "the state is not finite and was not saved (the previous checkpoint is "
                "unchanged)";
}

// ---- The run --------------------------------------------------------------------------

template <class Problem>
int Run(const Dorvak::MPI_Environment& env, const RunPlan& plan,
        const Dorvak::CustomTopology& topology, const std::vector<int>& procs) {
  const Options& o = plan.options;
  using Vector = typename Problem::Vector;
  using Matrix = typename Problem::Matrix;
  const bool rank0 = env.MyRank() == 0;

  PhaseTimers timers;
  PhaseTimers* const tp = o.log ? &timers : nullptr;
  double ioBytes = 0.0;

  Problem pb(o, topology);
  const std::string badField = pb.SetUp();
  if (!badField.empty()) return Fail(badField, kExitUsage);

  CGControl<Vector> control;
  control.rtol = o.rtol;
  control.maxIterations = o.maxit;
  control.timers = tp;
  control.residualRtol = o.residualRtol;
  // A converged residual test skips the last preconditioner application, unless a
  // checkpoint may save that iteration's (then incomplete) state.
  control.residualStopBeforeApply = o.checkpoint.empty();

  // The preconditioner's own phases (multigrid's) are timed only when --log or --monitor
  // shows them.
  Dorvak::MultigridPhaseTimers mgTimers;
  const Dorvak::MultigridPhaseTimers* mgShown = nullptr;
  std::unique_ptr<Dorvak::Preconditioner<Matrix, Vector>> pc =
      Dorvak::MakePreconditioner<Matrix, Vector>(plan.pc.kind, o.pcSettings);
  if (plan.pcPhases) {
    pc->SetTimers(&mgTimers);
    mgShown = &mgTimers;
  }

  // The resumed state: r and p of the checkpoint (the same preconditioner) or of a fresh
  // set-up from the saved U (another one).
  std::unique_ptr<Vector> r, p;
  CGResume<Vector> resume;
  int startIteration = 0;
  if (!o.restart.empty()) {
    r.reset(new Vector(pb.U));
    p.reset(new Vector(pb.U));
    Dorvak::VTIFieldData fd;
    std::string problem;
    try {
      QuietCout quiet;
      ScopedPhase t(tp, kIO);
      Dorvak::ReadVTI(o.restart, {{"U", &pb.U}, {"r", r.get()}, {"p", p.get()}}, &fd);
    } catch (const Dorvak::DV_Exception& e) {
      problem = e.Message();
    }
    SavedState saved;
    if (problem.empty()) problem = CheckCheckpointFields(fd, plan, &saved);
    if (!problem.empty()) {
      return Fail("--restart " + o.restart + ": " + problem, kExitUsage);
    }
    if (rank0) ioBytes += FileBytes(o.restart);
    resume.iter = saved.iteration;
    resume.rho0 = saved.rho0;
    resume.eps = (saved.rho0 + 0.1) * o.rtol;  // the set-up's expression
    resume.rnorm0 = saved.rnorm0;
    // The saved r and p continue the iteration exactly only under the same
    // preconditioner: block Jacobi's blocks follow the process grid; one that is the same
    // at every process count, with reproducible sums, continues exactly on any process
    // grid. Otherwise the solve runs the set-up from the saved U with this run's
    // preconditioner. So it does under the other sum mode than the writer's: the saved
    // state holds that mode's sums, and the run says so in one line.
    const bool anyGrid = pc->SameAtEveryProcessCount() && topology.ReproducibleSums();
    const bool sameSums = saved.reproducible == o.reproducible;
    if (saved.pc == plan.pc.kind && saved.samePcSettings && (saved.procs == procs || anyGrid) &&
        sameSums) {
      resume.rho = saved.rho;
      resume.r = r.get();
      resume.p = p.get();
    }
    if (!sameSums)
      ErrorLine(std::string("--restart ") + o.restart + ": the checkpoint was written " +
                (saved.reproducible ? "with" : "without") + " --reproducible, this run is " +
                (o.reproducible ? "with" : "without") +
                " it: the solve sets up afresh from the saved U (not bit for bit)");
    control.resume = &resume;
    startIteration = saved.iteration;
  }

  // The hook exists only when something needs it: without --monitor and --checkpoint the
  // solve runs exactly as the default one.
  std::string checkpointError;
  bool checkpointErrorIsFinal = false;  // the last checkpoint failed: report and output stay
  StopRequest stop;
  if (o.monitor > 0 || !o.checkpoint.empty()) {
    control.afterIteration = [&](const CGState<Vector>& s) {
      const bool last = s.last;
      if (o.monitor > 0 && rank0 && (s.iter % o.monitor == 0 || last)) {
        const double reduction = s.rho0 != 0.0 ? s.rho / s.rho0 : 0.0;
        if (plan.residualTest) {
          const double rred = s.rnorm0 != 0.0 ? s.rnorm / s.rnorm0 : 0.0;
          std::printf("%8d  rho %.6e  rho/rho0 %.3e  |r|/|r0| %.3e\n", s.iter, s.rho,
                      reduction, rred);
        } else {
          std::printf("%8d  rho %.6e  rho/rho0 %.3e\n", s.iter, s.rho, reduction);
        }
        if (mgShown) PrintMonitorCycle(*mgShown);
        std::fflush(stdout);
      }
      if (o.checkpoint.empty()) return;
      // A stop signal on any process (one reduction of an int, with --checkpoint only)
      // saves this iteration and ends the run; the last iteration ends it anyway.
      const int signal = last ? 0 : StopSignalCollective();
      // A non-finite state is never saved: the previous checkpoint stays the good one.
      const bool periodic = s.iter % o.checkpointEvery == 0 && s.iter != startIteration;
      if (std::isfinite(s.rho) && (last || signal != 0 || periodic)) {
        const Dorvak::VTIFieldData fd =
            CheckpointFields(plan, procs, s.iter, s.rho, s.rho0, s.eps, s.rnorm0);
        try {
          QuietCout quiet;
          ScopedPhase t(tp, kIO);
          Dorvak::WriteVTI(o.checkpoint, {{"U", s.U}, {"r", s.r}, {"p", s.p}}, fd);
        } catch (const Dorvak::DV_Exception& e) {
          checkpointError = e.Message();
          // The same on every process. The last one's failure lets the converged (or
          // capped) solve report and write --output; an earlier one ends the solve.
          if (last) {
            checkpointErrorIsFinal = true;
            return;
          }
          if (signal == 0) throw;
        }
        if (rank0 && checkpointError.empty()) ioBytes += FileBytes(o.checkpoint);
      }
      if (signal != 0) {
        stop.signal = signal;
        stop.iteration = s.iter;
        stop.saved = checkpointError.empty() && std::isfinite(s.rho);
        throw stop;
      }
    };
  }

  // The preconditioner's set-up is part of the timed solve, as in conjGrad.
  const double t0 = MPI_Wtime();
  CGResult result;
  try {
    pc->Setup(pb.A, pb.U);
    if (o.view) PrintView(plan, *pc, rank0);
    if (mgShown && o.monitor > 0 && rank0) PrintMonitorSetup(*mgShown, *pc);
    result = Dorvak::ConjGradSolve(pb.A, pb.U, pb.F, *pc, control);
  } catch (const StopRequest& st) {
    return Fail(StopLine(st, o.checkpoint, checkpointError),
                st.saved ? kExitStopped : kExitSolveFailed);
  } catch (const Dorvak::DV_Exception&) {
    if (checkpointError.empty()) throw;  // not ours: the library's failure stands
    return Fail("--checkpoint " + o.checkpoint + ": " + checkpointError +
                    " (the solve stopped; the previous checkpoint is unchanged)",
                kExitSolveFailed);
  }
  const double t1 = MPI_Wtime();

  pb.PrintReport(env, t1 - t0, result.iterations);

  int status = kExitOK;
  if (!o.output.empty()) {
    Dorvak::VTIFieldData fd;
    fd.SetInt("iterations", result.iterations);
    fd.SetDouble("rho", result.rho);
    fd.SetDouble("rho0", result.rho0);
    fd.SetInt("converged", result.converged ? 1 : 0);
    try {
      QuietCout quiet;
      ScopedPhase t(tp, kIO);
      Dorvak::WriteVTI(o.output, {{"U", &pb.U}, {"F", &pb.F}}, fd);
      if (rank0) ioBytes += FileBytes(o.output);
    } catch (const Dorvak::DV_Exception& e) {
      ErrorLine("--output " + o.output + ": " + e.Message());
      status = kExitSolveFailed;
    }
  }
  if (o.log)
    PrintLog(timers, mgShown, t1 - t0, result.iterations - startIteration, ioBytes, plan, procs);

  if (checkpointErrorIsFinal) {
    ErrorLine("--checkpoint " + o.checkpoint + ": the last checkpoint was not written: " +
              checkpointError + " (the previous checkpoint is unchanged)");
    status = kExitSolveFailed;
  }
  const std::string failure =
      SolveFailure(result.converged, result.iterations, result.rho, result.eps, o.maxit);
  if (!failure.empty()) {
    ErrorLine(failure);
    status = kExitSolveFailed;
  }

  // The run's objects die after the barrier, as described (bounded: DV_WaitBound.h).
  Dorvak::Internal::WorldBarrier(nullptr, "the run's final");
  return status;
}

std::vector<int> TopologyExtents(const Dorvak::CustomTopology& t) {
  std::vector<int> e;
  for (int d = 0; d < t.DimCount(); ++d) e.push_back(t.DimSize(d));
  return e;
}

}  // namespace

std::string SolveFailure(bool converged, int iterations, double rho, double eps, int maxit) {
  if (converged) return std::string();
  char line[256];
  if (!std::isfinite(rho))
    std::snprintf(line, sizeof line,
                  "the solve failed: rho = (z, r) is not finite (%g) after %d iterations",
                  rho, iterations);
  else
    std::snprintf(line, sizeof line,
                  "the solve failed: the iteration cap --maxit %d was reached without "
                  "convergence (rho = %.6e > eps = %.6e)",
                  maxit, rho, eps);
  return line;
}

int RunProgram(const Dorvak::MPI_Environment& env, int argc, char** argv) {
  const ParseResult parsed = ParseOptionsCollective(argc, argv, env.Size());
  if (parsed.status == ParseResult::kHelp) {
    if (env.MyRank() == 0) std::cout << UsageText(kProgram) << std::flush;
    return kExitOK;
  }
  if (parsed.status == ParseResult::kError) {
    ErrorLine(parsed.message);
    return Fail("try '" + std::string(kProgram) + " --help'", kExitUsage);
  }
  Options o = parsed.options;
  if (o.waitTimeout >= 0.0) Dorvak::SetWaitTimeout(o.waitTimeout);  // valid: parsed
  // The files against the file system (rank 0's view, broadcast), before anything is
  // built or opened.
  const std::string files = CheckFileOptions(o);
  if (!files.empty()) return Fail(files, kExitUsage);
  // Your own field: the file's grid is the run's (rank 0 reads its XML text).
  if (!o.coefficients.empty()) {
    const std::string bad = TakeFieldGrid(o);
    if (!bad.empty()) return Fail(bad, kExitUsage);
  }
  const RunPlan plan(o);  // from here on the run reads its decisions from the plan
  if (!o.checkpoint.empty()) InstallStopSignals();

  // The process grid: --procs, else the automatic choice the preconditioner's registry
  // row prefers: for mg the grid that keeps x-lines whole (its line and plane relaxation;
  // the same bits at every grid, so only the time depends on it), for bjacobi and jacobi
  // the balanced one, MPI_Dims_create's (block Jacobi's results depend on its blocks;
  // point Jacobi's traffic is the frame exchange, which the balanced grid keeps
  // smallest). The default topology (automatic 2-D, declared by main) unless another
  // shape is needed. Building it is collective and cannot fail: the extents' product is
  // the process count.
  std::vector<int> extents = o.procs;
  if (extents.empty() && plan.pc.processGrid != Dorvak::ProcessGridPreference::kBalanced) {
    const std::vector<int> grid = o.Grid();
    std::vector<int> chosen(grid.size());
    if (Dorvak::ChooseProcessGrid(env.Size(), o.Dims(), grid.data(), plan.pc.processGrid,
                                  chosen.data()))
      extents = chosen;  // else the automatic grid, which CheckGridFitsProcs judges
  }
  std::unique_ptr<Dorvak::CustomTopology> own;
  if (o.Dims() == 3) {
    if (extents.empty())
      own.reset(new Dorvak::Topology_3D(true));
    else
      own.reset(new Dorvak::Topology_3D(extents[0], extents[1], extents[2], true));
  } else if (!extents.empty()) {
    own.reset(new Dorvak::Topology_2D(extents[0], extents[1], true));
  }
  Dorvak::CustomTopology& topology = own ? *own : *Dorvak::DefaultTopology;
  const std::vector<int> procs = TopologyExtents(topology);
  // Before any vector is built: every sum of the run follows the mode.
  if (o.reproducible) topology.SetReproducibleSums(true);

  // Same options and extents everywhere: every process reaches the same verdict.
  const std::string fit = CheckGridFitsProcs(o, procs);
  if (!fit.empty()) return Fail(fit, kExitUsage);
  try {
    if (o.Dims() == 3) return Run<Problem3D>(env, plan, topology, procs);
    return Run<Problem2D>(env, plan, topology, procs);
  } catch (const Dorvak::DV_OutOfMemory&) {
    // Raised on every process alike; grid rank 0 has written the one line (what, bytes
    // per process, the ranks).
    Dorvak::Internal::WorldBarrier(nullptr, "the out-of-memory line's");
    return kExitSolveFailed;
  }
}

}  // namespace Driver
