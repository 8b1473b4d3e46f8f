/*
 * Takes the problem's grid and coefficients from .vti files and assembles the finite-volume matrix
 * from them. TakeFieldGrid runs first: it reads the file's header, picks the coefficient arrays
 * and writes names and sizes into the options. SetUpField relies on those names: it reads the
 * values on vectors built over that grid, checks them, exchanges ghost values and fills the rows.
 * Both return an empty string on success, and library exceptions become one-line messages.
 */
#include "Field.h"

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "Console.h"
#include "Model2D.h"
#include "Model3D.h"

namespace Driver {

namespace {

// The reader's message without its own "<call> <path>: " prefix.
std::string Reason(const Dorvak::DV_Exception& e, const std::string& path) {
  // Drops the call and path the reader puts in front, since the callers add the option and path
  // themselves: "ReadVTI a.vti: no data" becomes "no data". A message with neither prefix is
  // returned whole.
  std::string m = e.Message();
  for (const char* call : {"ReadVTIInfo ", "ReadVTI "}) {
    const std::string prefix = call + path + ": ";
    if (m.compare(0, prefix.size(), prefix) == 0) return m.substr(prefix.size());
  }
  return m;
}

// "1 value that is", "3 values that are".
std::string Count(double n) {
  // The count arrives as a double because it comes from a global sum of doubles.
  const long long c = static_cast<long long>(n);
  return std::to_string(c) + (c == 1 ? " value that is" : " values that are");
}

std::string ArrayList(const Dorvak::VTIFileInfo& info) {
  std::string s;
  for (const auto& a : info.arrays) s += (s.empty() ? "" : ", ") + a.first;
  return s.empty() ? "none" : s;
}

}  // namespace

std::string TakeFieldGrid(Options& o) {
  const std::string where = "--coefficients " + o.coefficients + ": ";
  Dorvak::VTIFileInfo info;
  try {
    // Lives inside the try block, so std::cout is restored before the handler runs.
    QuietCout quiet;
    info = Dorvak::ReadVTIInfo(o.coefficients, MPI_COMM_WORLD);
  } catch (const Dorvak::DV_Exception& e) {
    return where + Reason(e, o.coefficients);
  }
  if (info.dimCount < 2)
    return where + "a field of one row; accepted: a 2-D (ny x nx) or 3-D (nz x ny x nx) grid";
  const int D = info.dimCount;
  std::vector<std::string> names;
  // A file holding both k and kx, ky is read as isotropic: k wins.
  if (info.HasArray("k")) {
    names = {"k"};
  } else {
    names = {"kx", "ky"};
    if (D == 3) names.push_back("kz");
    for (const std::string& n : names)
      if (!info.HasArray(n))
        return where + "no array k (nor " + (D == 3 ? "kx, ky, kz" : "kx, ky") +
               ") in the file; it holds: " + ArrayList(info);
  }
  // kx is the k of the faces of x (the last dimension): dimension d takes names[D-1-d].
  if (names.size() > 1) std::reverse(names.begin(), names.end());
  // From here entry d belongs to grid dimension d: in 3-D the order is kz, ky, kx. SetUpField uses
  // the position in this list as the dimension.
  o.coefficientArrays = names;

  // Sizes come slowest dimension first, so x is the last entry and y the one before. A 2-D file of
  // size {64, 128} gives {0, 64, 128}.
  const int grid[3] = {D == 3 ? info.size[0] : 0, info.size[D - 2], info.size[D - 1]};
  const char* const optionNames[3] = {"--nz", "--ny", "--nx"};
  int* const members[3] = {&o.nz, &o.ny, &o.nx};
  for (int a = 0; a < 3; ++a) {
    // Sizes the user did not give cannot conflict; they are simply overwritten below.
    if (!o.gridGiven[a]) continue;
    // Handled apart from the size comparison, because a 2-D grid has no nz to quote in the
    // message.
    if (a == 0 && D == 2)
      return where + "its grid is 2-D but --nz " + std::to_string(o.nz) +
             " was given; leave --nz out (the file sets the grid)";
    if (*members[a] != grid[a])
      return where + "its grid has " + optionNames[a] + " " + std::to_string(grid[a]) +
             " but " + optionNames[a] + " " + std::to_string(*members[a]) +
             " was given; leave " + optionNames[a] + " out (the file sets the grid)";
  }
  // Sizes are written after all three passed, so a conflict leaves them as the user gave them. A
  // 2-D file sets nz to 0.
  for (int a = 0; a < 3; ++a) *members[a] = grid[a];
  if (!o.procs.empty() && static_cast<int>(o.procs.size()) != D)
    return where + "a " + std::to_string(D) + "-D field, so --procs needs " +
           std::to_string(D) + " extents (" + (D == 3 ? "PZxPYxPX" : "PYxPX") + ")";
  return std::string();
}

template <class Matrix, class Vector>
std::string SetUpField(const Options& o, Vector& U, Vector& F, Matrix& A) {
  // The dimension is read off the length of the vector's own bounds array, so one body serves 2-D
  // and 3-D.
  constexpr int D = static_cast<int>(std::extent_v<decltype(U.m_StartLocal)>);
  const auto& topo = U.ConstParArrayForParVector().Topology();
  // Nothing below writes U again, so on success the caller gets a zero initial guess.
  U = 0.0;

  // The files, each process its block.
  std::vector<std::unique_ptr<Vector>> K;
  // The references point at the vectors owned by K. Each vector is allocated on its own, so
  // growing K does not move them.
  std::vector<Dorvak::VTIArrayRef> refs;
  for (const std::string& name : o.coefficientArrays) {
    K.emplace_back(new Vector(U));
    refs.emplace_back(name.c_str(), static_cast<Dorvak::CmArray<double, D>*>(K.back().get()));
  }
  try {
    QuietCout quiet;
    Dorvak::ReadVTI(o.coefficients, refs);
  } catch (const Dorvak::DV_Exception& e) {
    return "--coefficients " + o.coefficients + ": " + Reason(e, o.coefficients);
  }
  if (o.rhs.empty()) {
    F = 1.0;
  } else {
    try {
      QuietCout quiet;
      Dorvak::ReadVTI(o.rhs, {{"f", static_cast<Dorvak::CmArray<double, D>*>(&F)}});
    } catch (const Dorvak::DV_Exception& e) {
      return "--rhs " + o.rhs + ": " + Reason(e, o.rhs);
    }
  }

  // Every owned value usable: k finite and > 0, f finite (one global count each).
  int pos[D];
  // Calls f with pos at each owned point, last dimension fastest; bounds are inclusive. From (0,0)
  // to (1,2) it visits (0,0), (0,1), (0,2), then resets the last index and moves on to (1,0). A
  // block empty in some dimension returns without a call.
  auto forOwned = [&](auto&& f) {
    for (int d = 0; d < D; ++d) {
      if (U.m_FinishLocal[d] < U.m_StartLocal[d]) return;
      pos[d] = U.m_StartLocal[d];
    }
    while (true) {
      f();
      int d = D - 1;
      for (; d >= 0 && pos[d] == U.m_FinishLocal[d]; --d) pos[d] = U.m_StartLocal[d];
      if (d < 0) return;
      ++pos[d];
    }
  };
  for (std::size_t m = 0; m < K.size(); ++m) {
    const Dorvak::CmArray<double, D>& k = *K[m];
    double bad = 0.0;
    forOwned([&] {
      const double v = k.Elem(pos);
      if (!(std::isfinite(v) && v > 0.0)) bad += 1.0;
    });
    // The sum is collective and gives each process the same count, so all of them return or all go
    // on. Returning on a local count would leave the others waiting in a later collective call.
    bad = topo.GlobalSUM(bad);
    if (bad > 0.0)
      return "--coefficients " + o.coefficients + ": array " + o.coefficientArrays[m] +
             " holds " + Count(bad) + " not finite and > 0 (zero, negative, NaN or infinite); "
             "accepted: finite " + o.coefficientArrays[m] + " > 0";
  }
  if (!o.rhs.empty()) {
    const Dorvak::CmArray<double, D>& f = F;
    double bad = 0.0;
    forOwned([&] {
      if (!std::isfinite(f.Elem(pos))) bad += 1.0;
    });
    bad = topo.GlobalSUM(bad);
    if (bad > 0.0)
      return "--rhs " + o.rhs + ": array f holds " + Count(bad) +
             " NaN or infinite; accepted: finite f";
  }
  // Needed before the assembly, which reads k at neighbours one cell outside the block. The owners
  // have checked these values already.
  for (auto& k : K) k->ExchangeData();  // the neighbours' k across the blocks' faces

  // The rows: harmonic means on the inner faces, half a cell to the boundary.
  double h2[D];
  int lo[D], hi[D];
  for (int d = 0; d < D; ++d) {
    lo[d] = U.StartGlobal(d);
    hi[d] = U.FinishGlobal(d);
    // Bounds are inclusive, hence the + 1: indices 0 to 3 are 4 cells, h = 0.25 and h2 = 0.0625.
    const double h = 1.0 / (hi[d] - lo[d] + 1);
    h2[d] = h * h;
  }
  forOwned([&] {
    double diag = 0.0;
    for (int d = 0; d < D; ++d) {
      const Dorvak::CmArray<double, D>& k = *K[K.size() == 1 ? 0 : d];
      const double kP = k.Elem(pos);
      for (int side = -1; side <= 1; side += 2) {
        int q[D];
        for (int e = 0; e < D; ++e) q[e] = pos[e];
        q[d] += side;
        // A face on the global boundary adds to the diagonal alone, as u is 0 there. With kP = 1
        // and h2 = 0.0625 it adds 32.
        if (q[d] < lo[d] || q[d] > hi[d]) {
          diag += 2.0 * kP / h2[d];
          continue;
        }
        const double kQ = k.Elem(q);
        // Cells with k of 1 and 3 give the mean 2 / (1 + 1/3) = 1.5, and with h2 = 0.0625 t = 24.
        // Swapping P and Q gives the same value, which keeps the matrix symmetric across blocks
        // too. The reciprocals rely on the check that k > 0.
        const double t = 2.0 / (1.0 / kP + 1.0 / kQ) / h2[d];
        diag += t;
        A.SetElem(pos, q, -t);
      }
    }
    A.SetElem(pos, pos, diag);
  });
  return std::string();
}

// The template's body is in this source file, so another matrix and vector pair needs its own
// instantiation here.
template std::string SetUpField<SystemMatrix, GridVector>(const Options&, GridVector&,
                                                          GridVector&, SystemMatrix&);
template std::string SetUpField<SystemMatrix3D, GridVector3D>(const Options&, GridVector3D&,
                                                              GridVector3D&, SystemMatrix3D&);

}  // namespace Driver
