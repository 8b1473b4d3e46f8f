#include "Program.h"

#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <streambuf>
#include <vector>

#include "ConjGrad.h"
#include "FileChecks.h"
#include "Model3D.h"
#include "ModelCommon.h"
#include "PhaseTimers.h"
#include "Solver.h"
#include "StopSignal.h"

namespace Driver {

namespace {

const char* const kProgram = "dorvak_solve";

int WorldRank() {
  int r = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &r);
  return r;
}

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

// The library's exceptions write their line to std::cout on every process that raises
// them; the I/O calls raise the same text on every process. While one of these guards
// lives, std::cout discards its output, so that world rank 0 alone reports the error once
// (on stderr).
class QuietCout {
 public:
  QuietCout() : m_Old(std::cout.rdbuf(&m_Null)) {}
  ~QuietCout() { std::cout.rdbuf(m_Old); }
  QuietCout(const QuietCout&) = delete;
  QuietCout& operator=(const QuietCout&) = delete;

 private:
  struct NullBuf : std::streambuf {
    int overflow(int c) override { return traits_type::not_eof(c); }
  };
  NullBuf m_Null;
  std::streambuf* m_Old;
};

std::string ProcsText(const std::vector<int>& procs) {
  std::string s;
  for (std::size_t d = 0; d < procs.size(); ++d) s += (d ? "x" : "") + std::to_string(procs[d]);
  return s;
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
  using LocalMatrix = LocalBlockMatrix;
  static constexpr int kDims = 2;

  Dorvak::CrossStencil_2D stencil;
  Vector U;
  Vector F;
  Matrix A;

  Problem2D(const Options& o, const Dorvak::CustomTopology& topology)
      : stencil(1, 1, 1, 1), U(stencil, o.ny, false, o.nx, false, topology), F(U), A(U) {}
  void SetUp() {
    InitVector(U);
    InitMatrix(A, F);
  }
  void PrintReport(const Dorvak::MPI_Environment& env, double seconds, int iterations) {
    Report(env, seconds, iterations, U);
  }
};

struct Problem3D {
  using Vector = GridVector3D;
  using Matrix = SystemMatrix3D;
  using LocalMatrix = LocalBlockMatrix3D;
  static constexpr int kDims = 3;

  Dorvak::CrossStencil_3D stencil;
  Vector U;
  Vector F;
  Matrix A;

  Problem3D(const Options& o, const Dorvak::CustomTopology& topology)
      : stencil(1, 1, 1, 1, 1, 1),
        U(stencil, o.nz, false, o.ny, false, o.nx, false, topology),
        F(U),
        A(U) {}
  void SetUp() {
    InitVector3D(U);
    InitMatrix3D(A, F);
  }
  // The described five lines; the fourth is U at (0, 2, 3).
  void PrintReport(const Dorvak::MPI_Environment& env, double seconds, int iterations) {
    PrintReportLines(env, seconds, iterations, ReportedValue3D(U, 0, 2, 3), U);
  }
};

// ---- Checkpoints ---------------------------------------------------------------------

// ---- The --log table ----------------------------------------------------------------

// Bytes one iteration moves per phase, summed over all processes, as the table assumes
// them (double elements, int column addresses, N grid points, s = 2*dims + 1 matrix
// slots per row): product and block Jacobi stream the matrix (s * (8 + 4) B per row)
// plus one vector read and one written (16 B); point Jacobi copies r to z and divides
// by the diagonal (16 + 24 = 40 B); reductions read two vectors twice (32 B), and r
// once more with --residual-rtol (8 B); updates: U -= a p, r -= a q, p *= b, p += z
// (24 + 24 + 16 + 24 = 88 B); exchange: the face ghost layers received, 8 B each,
// 2 (P_d - 1) cross-sections per dimension d.
void PhaseBytes(const Options& o, const std::vector<int>& procs, double bytes[kPhases]) {
  const std::vector<int> grid = o.Grid();
  double points = 1.0;
  for (int n : grid) points *= n;
  const double slots = 2.0 * static_cast<double>(grid.size()) + 1.0;
  double ghosts = 0.0;
  for (std::size_t d = 0; d < grid.size(); ++d) {
    double section = 1.0;
    for (std::size_t e = 0; e < grid.size(); ++e)
      if (e != d) section *= grid[e];
    ghosts += 2.0 * (procs[d] - 1) * section;
  }
  bytes[kExchange] = 8.0 * ghosts;
  bytes[kProduct] = points * (slots * 12.0 + 16.0);
  bytes[kPrecond] = o.pc == Dorvak::PreconditionerKind::kPointJacobi
                        ? points * 40.0
                        : points * (slots * 12.0 + 16.0);
  bytes[kReductions] = points * (o.residualRtol > 0.0 ? 40.0 : 32.0);
  bytes[kUpdates] = points * 88.0;
  bytes[kIO] = 0.0;  // filled from the file sizes
}

// Collective over MPI_COMM_WORLD (the maxima); world rank 0 prints. mgTimers: the
// multigrid preconditioner's phases (--pc mg), else null.
void PrintLog(const PhaseTimers& timers, const Dorvak::MultigridPhaseTimers* mgTimers,
              double solveSeconds, int iterationsRun, double ioBytes, const Options& o,
              const std::vector<int>& procs) {
  double maxSeconds[kPhases];
  timers.MaxOverRanks(MPI_COMM_WORLD, maxSeconds);
  double mgSeconds[Dorvak::kMgPhases];
  long mgCounts[Dorvak::kMgPhases];
  if (mgTimers) mgTimers->MaxOverRanks(MPI_COMM_WORLD, mgSeconds, mgCounts);
  double solveMax = 0.0;
  Dorvak::Internal::ArrivalCall(
      MPI_COMM_WORLD, nullptr, "the --log table", "(MPI_Allreduce)", [&] {
        return MPI_Allreduce(&solveSeconds, &solveMax, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
      });
  if (WorldRank() != 0) return;

  double bytes[kPhases];
  PhaseBytes(o, procs, bytes);
  const std::vector<int> grid = o.Grid();
  int processes = 1;
  for (int p : procs) processes *= p;
  std::string gridText;
  for (std::size_t d = 0; d < grid.size(); ++d)
    gridText += (d ? " x " : "") + std::to_string(grid[d]);

  std::printf("\n--- Phase log: %d processes (%s), grid %s, %d iterations in this run ---\n",
              processes, ProcsText(procs).c_str(), gridText.c_str(), iterationsRun);
  std::printf("%-12s %12s %8s %14s %10s\n", "phase", "max time [s]", "% solve", "bytes/iter",
              "GB/s");
  double sum = 0.0;
  for (int ph = 0; ph < kPhases; ++ph) {
    const double t = maxSeconds[ph];
    sum += t;
    const double share = solveMax > 0.0 ? 100.0 * t / solveMax : 0.0;
    char rate[32] = "-", per[32] = "-";
    if (ph == kIO) {
      if (ioBytes > 0.0 && t > 0.0) std::snprintf(rate, sizeof rate, "%.3f", ioBytes / t / 1e9);
      if (ioBytes > 0.0) std::snprintf(per, sizeof per, "%.0f", ioBytes);
    } else {
      std::snprintf(per, sizeof per, "%.4g", bytes[ph]);
      if (t > 0.0 && iterationsRun > 0)
        std::snprintf(rate, sizeof rate, "%.3f", bytes[ph] * iterationsRun / t / 1e9);
    }
    std::printf("%-12s %12.4e %7.1f%% %14s %10s\n", PhaseName(ph), t, share, per, rate);
  }
  std::printf("%-12s %12.4e %7.1f%%\n", "sum", sum, solveMax > 0.0 ? 100.0 * sum / solveMax : 0.0);
  std::printf("%-12s %12.4e %7.1f%%\n", "solve", solveMax, 100.0);
  if (mgTimers) {
    std::printf("%-12s %12s %8s %14s\n", "mg phase", "max time [s]", "% solve", "count");
    for (int ph = 0; ph < Dorvak::kMgPhases; ++ph)
      std::printf("%-12s %12.4e %7.1f%% %14ld\n", Dorvak::MultigridPhaseName(ph), mgSeconds[ph],
                  solveMax > 0.0 ? 100.0 * mgSeconds[ph] / solveMax : 0.0, mgCounts[ph]);
  }
  std::printf(
      "max time: the largest time of the phase over the processes; %% solve: of the solve's\n"
      "wall time (max over processes; io also counts the restart read and the output, which\n"
      "lie outside the solve). bytes/iter over all processes, assumed: product, precond\n"
      "s*(8+4)+16 B per point (s = %d matrix slots); reductions 32 B; updates 88 B per\n"
      "point; exchange 8 B per face ghost received; io: all bytes of the files read and\n"
      "written (in total, not per iteration).\n",
      2 * static_cast<int>(grid.size()) + 1);
  if (o.pc == Dorvak::PreconditionerKind::kPointJacobi)
    std::printf("precond with --pc jacobi: 40 B per point instead (z = r, z /= diagonal).\n");
  if (o.pc == Dorvak::PreconditionerKind::kMultigrid)
    std::printf("precond with --pc mg: the V-cycle's traffic is not modelled; its bytes and rate\n"
                "are those of the ILU(0) model above. mg phases: setup is the preconditioner's\n"
                "set-up (inside the solve's time, in no phase above); smooth (the sweeps with\n"
                "their exchanges), transfer (residual, restriction, prolongation) and coarse (the\n"
                "coarsest solve) are parts of precond; count: times run, over all levels.\n");
  if (o.residualRtol > 0.0)
    std::printf("reductions with --residual-rtol: 40 B per point instead (||r|| reads r).\n");
  std::fflush(stdout);
}

// ---- The --monitor lines of the multigrid phases (--pc mg) ----------------------------

// After the set-up: its time and the number of levels (this process's time).
template <class Matrix, class Vector>
void PrintMonitorSetup(const Dorvak::MultigridPhaseTimers& t,
                       const Dorvak::Preconditioner<Matrix, Vector>& pc) {
  const auto* mg = dynamic_cast<const Dorvak::Multigrid<Matrix, Vector>*>(&pc);
  std::printf("%8s  mg setup %.3e s, %d levels\n", "", t.seconds[Dorvak::kMgSetup],
              mg ? mg->Hierarchy().LevelCount() : 0);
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
int Run(const Dorvak::MPI_Environment& env, const Options& o,
        const Dorvak::CustomTopology& topology, const std::vector<int>& procs) {
  using Vector = typename Problem::Vector;
  using Matrix = typename Problem::Matrix;
  const bool rank0 = env.MyRank() == 0;

  PhaseTimers timers;
  PhaseTimers* const tp = o.log ? &timers : nullptr;
  double ioBytes = 0.0;

  Problem pb(o, topology);
  pb.SetUp();

  CGControl<Vector> control;
  control.rtol = o.rtol;
  control.maxIterations = o.maxit;
  control.timers = tp;
  control.residualRtol = o.residualRtol;
  // A converged residual test skips the last preconditioner application, unless a
  // checkpoint may save that iteration's (then incomplete) state.
  control.residualStopBeforeApply = o.checkpoint.empty();

  // Multigrid's own phases are timed only when --log or --monitor shows them.
  Dorvak::MultigridPhaseTimers mgTimers;
  const Dorvak::MultigridPhaseTimers* mgShown = nullptr;
  std::unique_ptr<Dorvak::Preconditioner<Matrix, Vector>> pc;
  if (o.pc == Dorvak::PreconditionerKind::kMultigrid) {
    auto* mg = new Dorvak::Multigrid<Matrix, Vector>();
    pc.reset(mg);
    if (o.log || o.monitor > 0) {
      mg->SetTimers(&mgTimers);
      mgShown = &mgTimers;
    }
  } else {
    pc = Dorvak::MakePreconditioner<Matrix, Vector>(o.pc);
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
    if (problem.empty()) problem = CheckCheckpointFields(fd, o, &saved);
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
    if (saved.pc == o.pc && (saved.procs == procs || anyGrid) && sameSums) {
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
        if (o.residualRtol > 0.0) {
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
            CheckpointFields(o, procs, s.iter, s.rho, s.rho0, s.eps, s.rnorm0);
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
    PrintLog(timers, mgShown, t1 - t0, result.iterations - startIteration, ioBytes, o, procs);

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

std::string CheckCheckpointFields(const Dorvak::VTIFieldData& fd, const Options& o,
                                  SavedState* out) {
  const std::vector<int> grid = o.Grid();
  const int dims = static_cast<int>(grid.size());
  if (!fd.HasInt("checkpoint_version"))
    return "not a checkpoint of this program (no checkpoint_version entry)";
  if (fd.Int("checkpoint_version") != kCheckpointVersion)
    return "checkpoint version " + std::to_string(fd.Int("checkpoint_version")) +
           " is not the supported version " + std::to_string(kCheckpointVersion);
  const char* ints[] = {"iteration", "dims"};
  for (const char* n : ints)
    if (!fd.HasInt(n)) return std::string("incomplete checkpoint (no ") + n + " entry)";
  const char* doubles[] = {"rho", "rho0", "eps"};
  for (const char* n : doubles)
    if (!fd.HasDouble(n)) return std::string("incomplete checkpoint (no ") + n + " entry)";
  if (fd.Int("dims") != dims)
    return "checkpoint of the " + std::to_string(fd.Int("dims")) + "-D model, this run is " +
           std::to_string(dims) + "-D";
  SavedState s;
  for (int d = 0; d < dims; ++d) {
    const std::string g = "grid" + std::to_string(d), p = "procs" + std::to_string(d);
    if (!fd.HasInt(g) || !fd.HasInt(p))
      return "incomplete checkpoint (no " + (fd.HasInt(g) ? p : g) + " entry)";
    if (fd.Int(g) != grid[d])
      return "checkpoint grid size " + std::to_string(fd.Int(g)) + " in dimension " +
             std::to_string(d) + " differs from this run's " + std::to_string(grid[d]);
    if (fd.Int(p) < 1 || fd.Int(p) > 2147483647) return "invalid process grid in checkpoint";
    s.procs.push_back(static_cast<int>(fd.Int(p)));
  }
  const std::int64_t iteration = fd.Int("iteration");
  if (iteration < 0 || iteration > 2147483647) return "invalid iteration count in checkpoint";
  s.iteration = static_cast<int>(iteration);
  s.rho = fd.Double("rho");
  s.rho0 = fd.Double("rho0");
  if (!std::isfinite(s.rho) || !std::isfinite(s.rho0) || s.rho0 < 0.0)
    return "checkpoint holds a non-finite or negative rho/rho0";
  if (fd.HasInt("pc")) {
    const std::int64_t pc = fd.Int("pc");
    if (pc != static_cast<int>(Dorvak::PreconditionerKind::kBlockJacobiILU0) &&
        pc != static_cast<int>(Dorvak::PreconditionerKind::kPointJacobi) &&
        pc != static_cast<int>(Dorvak::PreconditionerKind::kMultigrid))
      return "invalid preconditioner in checkpoint";
    s.pc = static_cast<Dorvak::PreconditionerKind>(pc);
  }
  if (fd.HasInt("reproducible")) {
    const std::int64_t mode = fd.Int("reproducible");
    if (mode != 0 && mode != 1) return "invalid sum mode in checkpoint";
    s.reproducible = mode == 1;
  }
  if (o.residualRtol > 0.0) {
    if (!fd.HasDouble("rnorm0"))
      return "checkpoint written without --residual-rtol (no rnorm0 entry)";
    s.rnorm0 = fd.Double("rnorm0");
    if (!std::isfinite(s.rnorm0) || s.rnorm0 < 0.0)
      return "checkpoint holds a non-finite or negative rnorm0";
  }
  *out = s;
  return std::string();
}

Dorvak::VTIFieldData CheckpointFields(const Options& o, const std::vector<int>& procs,
                                      int iteration, double rho, double rho0, double eps,
                                      double rnorm0) {
  Dorvak::VTIFieldData fd;
  fd.SetInt("checkpoint_version", kCheckpointVersion);
  fd.SetInt("iteration", iteration);
  fd.SetDouble("rho", rho);
  fd.SetDouble("rho0", rho0);
  fd.SetDouble("eps", eps);
  fd.SetDouble("rtol", o.rtol);
  fd.SetInt("pc", static_cast<int>(o.pc));
  fd.SetInt("reproducible", o.reproducible ? 1 : 0);
  if (o.residualRtol > 0.0) fd.SetDouble("rnorm0", rnorm0);
  const std::vector<int> grid = o.Grid();
  fd.SetInt("dims", static_cast<std::int64_t>(grid.size()));
  for (std::size_t d = 0; d < grid.size(); ++d) {
    fd.SetInt("grid" + std::to_string(d), grid[d]);
    fd.SetInt("procs" + std::to_string(d), procs[d]);
  }
  return fd;
}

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
  const Options& o = parsed.options;
  if (o.waitTimeout >= 0.0) Dorvak::SetWaitTimeout(o.waitTimeout);  // valid: parsed
  // The files against the file system (rank 0's view, broadcast), before anything is
  // built or opened.
  const std::string files = CheckFileOptions(o);
  if (!files.empty()) return Fail(files, kExitUsage);
  if (!o.checkpoint.empty()) InstallStopSignals();

  // The process grid: --procs, else the automatic choice: for --pc mg the grid that
  // keeps x-lines whole (its line and plane relaxation; the same bits at every grid, so
  // only the time depends on it), for bjacobi and jacobi MPI_Dims_create's (block
  // Jacobi's results depend on its blocks; point Jacobi's traffic is the frame
  // exchange, which the balanced grid keeps smallest). The default topology (automatic
  // 2-D, declared by main) unless another shape is needed. Building it is collective
  // and cannot fail: the extents' product is the process count.
  std::vector<int> extents = o.procs;
  if (extents.empty() && o.pc == Dorvak::PreconditionerKind::kMultigrid) {
    const std::vector<int> grid = o.Grid();
    std::vector<int> chosen(grid.size());
    if (Dorvak::ChooseProcessGrid(env.Size(), o.Dims(), grid.data(),
                                  Dorvak::ProcessGridPreference::kKeepLastWhole,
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
    if (o.Dims() == 3) return Run<Problem3D>(env, o, topology, procs);
    return Run<Problem2D>(env, o, topology, procs);
  } catch (const Dorvak::DV_OutOfMemory&) {
    // Raised on every process alike; grid rank 0 has written the one line (what, bytes
    // per process, the ranks).
    Dorvak::Internal::WorldBarrier(nullptr, "the out-of-memory line's");
    return kExitSolveFailed;
  }
}

}  // namespace Driver
