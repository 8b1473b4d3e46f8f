/*
 * Decides whether a checkpoint's field data fits this run, and builds the field data for a new
 * checkpoint. CheckCheckpointFields tests entries from general to specific (version, presence,
 * grid, value ranges), returns at the first problem with a one-line reason, and hands its
 * SavedState over at the end. CheckpointFields writes the entries under the same names, so a key
 * changed in one function has to change in the other.
 */
#include "Checkpoint.h"

#include <cmath>
#include <cstdint>

namespace Driver {

std::string CheckCheckpointFields(const Dorvak::VTIFieldData& fd, const RunPlan& plan,
                                  SavedState* out) {
  const std::vector<int> grid = plan.options.Grid();
  const int dims = static_cast<int>(grid.size());
  // The version comes first: entries of another layout are refused before any of them is
  // interpreted.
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
  // Must come before the loop below, which indexes grid by dimension and builds the entry names
  // from the same count.
  if (fd.Int("dims") != dims)
    return "checkpoint of the " + std::to_string(fd.Int("dims")) + "-D model, this run is " +
           std::to_string(dims) + "-D";
  // Filled locally and copied to *out at the very end, so a refused checkpoint leaves the caller's
  // state untouched.
  SavedState s;
  for (int d = 0; d < dims; ++d) {
    const std::string g = "grid" + std::to_string(d), p = "procs" + std::to_string(d);
    // The message names the entry that is absent: with grid1 present and procs1 absent it reports
    // procs1; with both absent, grid1.
    if (!fd.HasInt(g) || !fd.HasInt(p))
      return "incomplete checkpoint (no " + (fd.HasInt(g) ? p : g) + " entry)";
    if (fd.Int(g) != grid[d])
      return "checkpoint grid size " + std::to_string(fd.Int(g)) + " in dimension " +
             std::to_string(d) + " differs from this run's " + std::to_string(grid[d]);
    // The range is tested before the cast to int, which could otherwise change the value. The
    // extents are stored, not compared with this run's process grid: a different one is no reason
    // to refuse.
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
  // Without the entry, s.pc keeps the default from SavedState, block Jacobi.
  if (fd.HasInt("pc")) {
    // Any kind of the registry.
    const std::int64_t pc = fd.Int("pc");
    // The range test stands before the cast and the registry lookup; && stops there, so a value
    // such as -1 or 5000 never reaches FindPreconditioner.
    const bool known = pc >= 0 && pc <= 1000 &&
                       Dorvak::FindPreconditioner(static_cast<Dorvak::PreconditionerKind>(pc));
    if (!known) return "invalid preconditioner in checkpoint";
    s.pc = static_cast<Dorvak::PreconditionerKind>(pc);
  }
  // The preconditioner's own settings (mg: its options; entries absent: the defaults).
  s.samePcSettings = true;
  // Settings are compared when both writer and run use multigrid. With different kinds the flag
  // stays true, so a caller must compare s.pc as well before resuming the saved r and p.
  if (plan.multigrid && s.pc == plan.pc.kind) {
    const Dorvak::MultigridOptions defaults, &now = plan.options.pcSettings.multigrid;
    // A missing entry counts as the library default: a file without mg_sweeps matches a run whose
    // sweeps are at the default, and differs from one that changed them.
    auto intOr = [&](const char* n, std::int64_t d) { return fd.HasInt(n) ? fd.Int(n) : d; };
    auto dblOr = [&](const char* n, double d) { return fd.HasDouble(n) ? fd.Double(n) : d; };
    // Exact equality, the threshold included. A difference clears the flag and does not refuse the
    // checkpoint.
    s.samePcSettings =
        intOr("mg_sweeps", defaults.sweeps) == now.sweeps &&
        intOr("mg_smoother", static_cast<int>(defaults.smoother)) ==
            static_cast<int>(now.smoother) &&
        intOr("mg_interpolation", static_cast<int>(defaults.interpolation)) ==
            static_cast<int>(now.interpolation) &&
        intOr("mg_coarsest", defaults.coarsestPoints) == now.coarsestPoints &&
        dblOr("mg_coarsen_threshold", defaults.coarsenThreshold) == now.coarsenThreshold;
  }
  if (fd.HasInt("reproducible")) {
    const std::int64_t mode = fd.Int("reproducible");
    if (mode != 0 && mode != 1) return "invalid sum mode in checkpoint";
    s.reproducible = mode == 1;
  }
  // rnorm0 is demanded when this run tests the residual; otherwise it is not read and s.rnorm0
  // stays 0.
  if (plan.residualTest) {
    if (!fd.HasDouble("rnorm0"))
      return "checkpoint written without --residual-rtol (no rnorm0 entry)";
    s.rnorm0 = fd.Double("rnorm0");
    if (!std::isfinite(s.rnorm0) || s.rnorm0 < 0.0)
      return "checkpoint holds a non-finite or negative rnorm0";
  }
  *out = s;
  return std::string();
}

// procs needs at least one extent per grid dimension, since it is indexed by the grid's loop
// below.
Dorvak::VTIFieldData CheckpointFields(const RunPlan& plan, const std::vector<int>& procs,
                                      int iteration, double rho, double rho0, double eps,
                                      double rnorm0) {
  const Options& o = plan.options;
  Dorvak::VTIFieldData fd;
  fd.SetInt("checkpoint_version", kCheckpointVersion);
  fd.SetInt("iteration", iteration);
  fd.SetDouble("rho", rho);
  fd.SetDouble("rho0", rho0);
  fd.SetDouble("eps", eps);
  fd.SetDouble("rtol", o.rtol);
  fd.SetInt("pc", static_cast<int>(plan.pc.kind));
  fd.SetInt("reproducible", o.reproducible ? 1 : 0);
  // Stored for multigrid alone; the reader falls back to the defaults for absent entries.
  if (plan.multigrid) {
    const Dorvak::MultigridOptions& mg = o.pcSettings.multigrid;
    fd.SetInt("mg_sweeps", mg.sweeps);
    fd.SetInt("mg_smoother", static_cast<int>(mg.smoother));
    fd.SetInt("mg_interpolation", static_cast<int>(mg.interpolation));
    fd.SetInt("mg_coarsest", mg.coarsestPoints);
    fd.SetDouble("mg_coarsen_threshold", mg.coarsenThreshold);
  }
  if (plan.residualTest) fd.SetDouble("rnorm0", rnorm0);
  const std::vector<int> grid = o.Grid();
  fd.SetInt("dims", static_cast<std::int64_t>(grid.size()));
  for (std::size_t d = 0; d < grid.size(); ++d) {
    // A 64 x 128 grid on 2 x 4 processes gives grid0 = 64, procs0 = 2, grid1 = 128, procs1 = 4.
    fd.SetInt("grid" + std::to_string(d), grid[d]);
    fd.SetInt("procs" + std::to_string(d), procs[d]);
  }
  return fd;
}

}  // namespace Driver
