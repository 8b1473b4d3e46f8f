// Heat equation u_t = u_xx + u_yy on the periodic unit square, explicit Euler steps.
//
//   mpiexec -n 3 ./heat [N [STEPS [EVERY [DIR]]]]     (defaults 64 200 20 heat-out)
//
// Shows: a distributed array on a 2-D process grid, the split-phase ghost exchange
// overlapping the update of the interior, a global reduction of a conserved quantity
// (the total heat), and a VTK time series (DIR/heat_NNNN.vti plus DIR/heat.pvd) that
// ParaView plays as an animation.
#include <Dorvak.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using Field = Dorvak::ParVector_2D<double>;

// next = cur + lambda * (5-point Laplacian of cur) at the owned point (i, j).
// Dimension 0 is y (rows, index i), dimension 1 is x (columns, index j).
static void UpdatePoint(Field& next, const Field& cur, double lambda, int i, int j) {
  const double c = cur(i, j);
  const double sum = (cur(i - 1, j) + cur(i + 1, j)) + (cur(i, j - 1) + cur(i, j + 1));
  next(i, j) = c + lambda * (sum - 4.0 * c);
}

int main(int argc, char** argv) {
  // The process grid, declared before MPI starts: the environment builds it (the
  // extents are chosen by MPI_Dims_create).
  Dorvak::Topology_2D topology(true);
  Dorvak::MPI_Environment env(argc, argv);
  const bool root = env.MyRank() == 0;

  const int n = argc > 1 ? std::atoi(argv[1]) : 64;
  const int steps = argc > 2 ? std::atoi(argv[2]) : 200;
  const int every = argc > 3 ? std::atoi(argv[3]) : 20;
  const std::string dir = argc > 4 ? argv[4] : "heat-out";
  if (n < 3 || steps < 0 || every < 1) {
    if (root) std::fprintf(stderr, "usage: heat [N>=3 [STEPS [EVERY>=1 [DIR]]]]\n");
    return 2;
  }

  // The stencil says how far the update reads: one point in each axis direction (the
  // 5-point cross), so every block gets one ghost layer from its four face neighbours.
  // Both dimensions are cyclic: the blocks at the ends exchange with each other.
  Dorvak::CrossStencil_2D stencil(1, 1, 1, 1);
  Field u(stencil, n, true, n, true, topology);
  Field v(u);  // same layout, its own exchange requests

  // Initial temperature: two warm spots. Each process fills only the points it owns
  // (m_StartLocal .. m_FinishLocal, global indices); the ghosts come by exchange.
  const double h = 1.0 / n;
  for (int i = u.m_StartLocal[0]; i <= u.m_FinishLocal[0]; ++i)
    for (int j = u.m_StartLocal[1]; j <= u.m_FinishLocal[1]; ++j) {
      const double x = (j + 0.5) * h, y = (i + 0.5) * h;
      const double a = (x - 0.3) * (x - 0.3) + (y - 0.35) * (y - 0.35);
      const double b = (x - 0.7) * (x - 0.7) + (y - 0.6) * (y - 0.6);
      u(i, j) = std::exp(-a / 0.005) + 0.5 * std::exp(-b / 0.01);
    }

  // lambda = dt / h^2 <= 1/4 keeps the explicit scheme stable.
  const double lambda = 0.2, dt = lambda * h * h;

  // The total heat h^2 * sum(u): Sum() adds the owned points of every process
  // (collective over the grid). The periodic scheme conserves it exactly, up to rounding.
  const double total0 = u.Sum() * h * h;
  if (root)
    std::printf("heat: %d x %d periodic grid, %d processes, %d steps\n", n, n, env.Size(),
                steps);

  if (root) std::filesystem::create_directories(dir);
  topology.Barrier();
  std::vector<std::pair<double, std::string>> frames;  // (time, file) for the .pvd index
  auto writeFrame = [&](const Field& f, int step) {
    char name[32];
    std::snprintf(name, sizeof name, "heat_%04d.vti", step);
    Dorvak::VTIFieldData data;
    data.SetDouble("time", step * dt);
    // Collective: every process writes its own block into the one file.
    Dorvak::WriteVTI(dir + "/" + name, {{"T", &f}}, data);
    frames.emplace_back(step * dt, name);
  };
  writeFrame(u, 0);

  Field* cur = &u;
  Field* next = &v;
  double drift = 0.0;
  for (int step = 1; step <= steps; ++step) {
    // Start the ghost exchange, update the points whose neighbourhood is local while the
    // messages travel (the safe box), then wait and update the rim next to the ghosts.
    cur->ExData_Init();
    const int s0 = cur->SafeMin(0), f0 = cur->SafeMax(0);
    const int s1 = cur->SafeMin(1), f1 = cur->SafeMax(1);
    for (int i = s0; i <= f0; ++i)
      for (int j = s1; j <= f1; ++j) UpdatePoint(*next, *cur, lambda, i, j);
    cur->ExData_Finish();
    for (int i = cur->m_StartLocal[0]; i <= cur->m_FinishLocal[0]; ++i)
      for (int j = cur->m_StartLocal[1]; j <= cur->m_FinishLocal[1]; ++j)
        if (i < s0 || i > f0 || j < s1 || j > f1) UpdatePoint(*next, *cur, lambda, i, j);
    std::swap(cur, next);

    if (step % every == 0 || step == steps) {
      // Sum() and Max() are collective: every process calls them, rank 0 prints.
      const double total = cur->Sum() * h * h;
      const double maxT = cur->Max();
      drift = std::fmax(drift, std::fabs(total - total0) / total0);
      if (root)
        std::printf("step %5d  t = %.5f  total heat = %.15f  max = %.6f\n", step, step * dt,
                    total, maxT);
      writeFrame(*cur, step);
    }
  }

  // The .pvd index ParaView opens as one time series; rank 0 writes it alone.
  if (root) {
    std::ofstream pvd(dir + "/heat.pvd");
    pvd << "<?xml version=\"1.0\"?>\n"
           "<VTKFile type=\"Collection\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
           "  <Collection>\n";
    for (const auto& f : frames)
      pvd << "    <DataSet timestep=\"" << f.first << "\" file=\"" << f.second << "\"/>\n";
    pvd << "  </Collection>\n</VTKFile>\n";
  }

  // Max() gathers exact values, so it is the same at every process count; so is the
  // field itself (every point's update is the same arithmetic, wherever it lives).
  const double maxT = cur->Max();
  const bool ok = drift < 1e-13;
  if (root) {
    std::printf("final max = %.17g\n", maxT);
    std::printf("total heat conserved to rounding: relative drift %.1e %s\n", drift,
                ok ? "ok" : "WRONG");
    std::printf("wrote %zu frames: %s/heat.pvd\n", frames.size(), dir.c_str());
  }
  return ok ? 0 : 1;
}
