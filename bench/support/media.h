// The heterogeneous-media suite: the coefficient fields, the discretisation both solver
// programs assemble from them, and a small reader of the suite's field files. Standard
// library only, so the library's benchmarks (bench/bench_media.cpp,
// bench/bench_multigrid_media.cpp), its multigrid media test
// (tests/mpi/test_solver_multigrid_media.cpp) and the PETSc peer (bench/peer/petsc_media.cpp)
// include the same formulae.
//
// Problem: -div(K grad u) = 1 on the unit square (cube), u = 0 on the boundary, cell-
// centred finite volumes on n_d cells per dimension d (dimension 0 the slowest, the last
// one x), h_d = 1/n_d. K is diagonal: k_d is the coefficient of the faces of dimension d
// (files: kx for the last dimension, ky, and kz in 3-D). The flux through the face between
// cells P and Q of dimension d is t (u_P - u_Q) with
//   t = 2 / (1/k_P + 1/k_Q) / h_d^2      (the harmonic mean of k_d on the face)
// and through a boundary face t = 2 k_P / h_d^2 (the boundary half a cell away). The row
// of P sums its faces in the order d = 0 .. D-1, lower side first (AssembleRow): the same
// expressions, in the same order, as the solver program's --coefficients problem.
//
// Fields (Generate; the same seed gives the same bits on any IEEE-754 machine: only
// +, -, *, /, sqrt, floor and ldexp are used, so no libm function's last bit enters):
//   constant        k = 1
//   aniso-x, -y     k_x (resp. k_y) = 1e-3, the others 1
//   aniso-switch    x < 1/2: k_x = 1e-3; x >= 1/2: k_y = 1e-3 (the others 1)
//   checker-1e2/1e4/1e8  blocks of 8 cells per dimension, k = 10, 1e2, 1e4 on blocks of
//                   even index sum and its inverse on the others (contrast 1e2, 1e4, 1e8)
//   inclusions      k = 1 with five discs (balls) of radius 0.08 and k = 1e6, centres
//                   uniform in [0.15, 0.85] per dimension (from the seed)
//   layers          16 layers of equal thickness across the slowest dimension (y in 2-D,
//                   z in 3-D), each k = 10^u, u uniform in [-4, 4] (from the seed)
//   lognormal-4/9   k = exp(g), g a Gaussian-like field of mean 0 and variance 4 (9):
//                   white noise (a sum of four uniforms per cell) on the grid widened by
//                   2 cells per side, summed over the 5^D box around each cell (correlation
//                   length about 4 cells), then shifted and scaled to the wanted mean and
//                   variance over the grid (sample mean and variance, summed in grid
//                   order)
// The random numbers are splitmix64's, from the seed; exp is Exp below (Cody-Waite
// reduction and a degree-13 Taylor polynomial, within about 1 ulp of the true value).
#ifndef DV_BENCH_MEDIA_H
#define DV_BENCH_MEDIA_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace DvMedia {

// The media of the suite, in the order of its tables.
inline const std::vector<std::string>& MediumNames() {
  static const std::vector<std::string> names = {
      "constant",    "aniso-x",     "aniso-y",    "aniso-switch", "checker-1e2", "checker-1e4",
      "checker-1e8", "inclusions",  "layers",     "lognormal-4",  "lognormal-9"};
  return names;
}

// splitmix64: 64-bit state, one output per step.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : m_State(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (m_State += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1), 53 bits.
  double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  std::uint64_t m_State;
};

// e^x from basic operations only: x = n ln2 + r, |r| <= ln2/2 (ln2 in two parts, so
// n ln2 is exact to about 2^-80), e^r by Horner's form of the Taylor polynomial of degree
// 13, scaled by 2^n. For |x| < 700.
inline double Exp(double x) {
  const double ln2Hi = 6.93147180369123816490e-01, ln2Lo = 1.90821492927058770002e-10;
  const double invLn2 = 1.44269504088896338700e+00;
  const double n = std::floor(x * invLn2 + 0.5);
  const double r = (x - n * ln2Hi) - n * ln2Lo;
  double p = 1.0;
  for (int m = 13; m >= 1; --m) p = 1.0 + p * r / m;
  return std::ldexp(p, static_cast<int>(n));
}

// A field on a D-dimensional grid: size[d] cells in dimension d (size[0] the slowest),
// k[d] the coefficient of dimension d's faces, row-major, the last dimension fastest.
struct Field {
  int dims = 2;
  int size[3] = {1, 1, 1};
  std::vector<double> k[3];
  long long Count() const {
    long long c = 1;
    for (int d = 0; d < dims; ++d) c *= size[d];
    return c;
  }
};

namespace Internal {

// The position (per dimension) of flat index i.
inline void Unflatten(const Field& f, long long i, int* pos) {
  for (int d = f.dims - 1; d >= 0; --d) {
    pos[d] = static_cast<int>(i % f.size[d]);
    i /= f.size[d];
  }
}

// g of the lognormal media: mean 0, the given variance.
inline std::vector<double> Gaussian(const Field& f, double variance, SplitMix64& rng) {
  const int r = 2, D = f.dims;
  int wide[3] = {1, 1, 1};
  long long wn = 1;
  for (int d = 0; d < D; ++d) {
    wide[d] = f.size[d] + 2 * r;
    wn *= wide[d];
  }
  std::vector<double> w(static_cast<size_t>(wn));
  for (double& v : w) {
    double s = 0.0;
    for (int q = 0; q < 4; ++q) s += rng.Uniform();
    v = s - 2.0;
  }
  // Box sums, one dimension at a time (out of range along d: the narrowed extent).
  long long stride = 1;
  for (int d = D - 1; d >= 0; --d) {
    std::vector<double> out(w.size(), 0.0);
    for (long long i = 0; i < wn; ++i) {
      const int at = static_cast<int>((i / stride) % wide[d]);
      double s = 0.0;
      for (int o = -r; o <= r; ++o)
        if (at + o >= 0 && at + o < wide[d]) s += w[static_cast<size_t>(i + o * stride)];
      out[static_cast<size_t>(i)] = s;
    }
    w.swap(out);
    stride *= wide[d];
  }
  // The grid's cells: the widened grid's interior.
  std::vector<double> g(static_cast<size_t>(f.Count()));
  int pos[3];
  for (long long i = 0; i < f.Count(); ++i) {
    Unflatten(f, i, pos);
    long long wi = 0;
    for (int d = 0; d < D; ++d) wi = wi * wide[d] + (pos[d] + r);
    g[static_cast<size_t>(i)] = w[static_cast<size_t>(wi)];
  }
  double mean = 0.0;
  for (double v : g) mean += v;
  mean /= static_cast<double>(g.size());
  double var = 0.0;
  for (double v : g) var += (v - mean) * (v - mean);
  var /= static_cast<double>(g.size());
  const double scale = std::sqrt(variance / var);
  for (double& v : g) v = (v - mean) * scale;
  return g;
}

}  // namespace Internal

// The field of `medium` on a dims-dimensional grid (size[0] slowest). Returns false for
// an unknown medium. Local.
inline bool Generate(const std::string& medium, int dims, const int* size, std::uint64_t seed,
                     Field* out) {
  Field& f = *out;
  f.dims = dims;
  for (int d = 0; d < 3; ++d) f.size[d] = d < dims ? size[d] : 1;
  const long long n = f.Count();
  const int X = dims - 1, Y = dims - 2;  // the dimensions of x and y
  for (int d = 0; d < 3; ++d) f.k[d].assign(d < dims ? static_cast<size_t>(n) : 0, 1.0);
  SplitMix64 rng(seed);
  int pos[3];
  auto centre = [&](int d) { return (pos[d] + 0.5) / f.size[d]; };
  auto setAll = [&](long long i, double v) {
    for (int d = 0; d < dims; ++d) f.k[d][static_cast<size_t>(i)] = v;
  };
  if (medium == "constant") {
  } else if (medium == "aniso-x" || medium == "aniso-y") {
    f.k[medium == "aniso-x" ? X : Y].assign(static_cast<size_t>(n), 1e-3);
  } else if (medium == "aniso-switch") {
    for (long long i = 0; i < n; ++i) {
      Internal::Unflatten(f, i, pos);
      f.k[2 * pos[X] < f.size[X] ? X : Y][static_cast<size_t>(i)] = 1e-3;
    }
  } else if (medium == "checker-1e2" || medium == "checker-1e4" || medium == "checker-1e8") {
    const double hi = medium == "checker-1e2" ? 10.0 : medium == "checker-1e4" ? 1e2 : 1e4;
    const double lo = medium == "checker-1e2" ? 0.1 : medium == "checker-1e4" ? 1e-2 : 1e-4;
    for (long long i = 0; i < n; ++i) {
      Internal::Unflatten(f, i, pos);
      int blocks = 0;
      for (int d = 0; d < dims; ++d) blocks += pos[d] / 8;
      setAll(i, blocks % 2 == 0 ? hi : lo);
    }
  } else if (medium == "inclusions") {
    double at[5][3];
    for (auto& c : at)
      for (int d = 0; d < dims; ++d) c[d] = 0.15 + 0.7 * rng.Uniform();
    for (long long i = 0; i < n; ++i) {
      Internal::Unflatten(f, i, pos);
      for (const auto& c : at) {
        double r2 = 0.0;
        for (int d = 0; d < dims; ++d) r2 += (centre(d) - c[d]) * (centre(d) - c[d]);
        if (r2 <= 0.08 * 0.08) setAll(i, 1e6);
      }
    }
  } else if (medium == "layers") {
    double layer[16];
    const double ln10 = 2.30258509299404568402;
    for (double& v : layer) v = Exp((8.0 * rng.Uniform() - 4.0) * ln10);
    for (long long i = 0; i < n; ++i) {
      Internal::Unflatten(f, i, pos);
      setAll(i, layer[static_cast<long long>(pos[0]) * 16 / f.size[0]]);
    }
  } else if (medium == "lognormal-4" || medium == "lognormal-9") {
    const std::vector<double> g = Internal::Gaussian(f, medium == "lognormal-4" ? 4.0 : 9.0, rng);
    for (long long i = 0; i < n; ++i) setAll(i, Exp(g[static_cast<size_t>(i)]));
  } else {
    return false;
  }
  return true;
}

// The file names of the coefficient arrays: dimension d's is names[d] ("kz", "ky", "kx"
// in 3-D; "ky", "kx" in 2-D).
inline std::vector<std::string> ArrayNames(int dims) {
  if (dims == 3) return {"kz", "ky", "kx"};
  return {"ky", "kx"};
}

// The face couplings (the formulae above).
inline double InnerCoupling(double kP, double kQ, double h2) {
  return 2.0 / (1.0 / kP + 1.0 / kQ) / h2;
}
inline double BoundaryCoupling(double kP, double h2) { return 2.0 * kP / h2; }

// Row `pos` of the operator on a grid of size[0..D-1] cells: calls offDiagonal(q, -t)
// for each inner face (q the neighbour's position) in the order of the faces and returns
// the diagonal. k(d, p) is k_d at cell p (p inside the grid). Local.
template <int D, class K, class Off>
double AssembleRow(const int* pos, const int* size, K&& k, Off&& offDiagonal) {
  double diag = 0.0;
  for (int d = 0; d < D; ++d) {
    const double h = 1.0 / size[d];
    const double h2 = h * h;
    const double kP = k(d, pos);
    for (int side = -1; side <= 1; side += 2) {
      int q[D];
      for (int e = 0; e < D; ++e) q[e] = pos[e];
      q[d] += side;
      if (q[d] < 0 || q[d] >= size[d]) {
        diag += BoundaryCoupling(kP, h2);
        continue;
      }
      const double t = InnerCoupling(kP, k(d, q), h2);
      diag += t;
      offDiagonal(q, -t);
    }
  }
  return diag;
}

// The owned rows of the operator of f (a field of the whole grid) into A, and F = 1 on
// them, for the library's grid vectors and matrices without cyclic dimensions (Vector:
// m_StartLocal, m_FinishLocal, StartGlobal(d), Elem(pos); Matrix: SetElem(row, col,
// value)), each row by AssembleRow. A template, so this header needs no library header.
// Local.
template <int D, class Vector, class Matrix>
void AssembleOwned(const Field& f, const Vector& U, Matrix& A, Vector& F) {
  int size[D], pos[D], g[D], col[D];
  for (int d = 0; d < D; ++d) {
    size[d] = f.size[d];
    if (U.m_FinishLocal[d] < U.m_StartLocal[d]) return;
    pos[d] = U.m_StartLocal[d];
  }
  auto k = [&](int d, const int* p) {
    long long i = 0;
    for (int e = 0; e < D; ++e) i = i * f.size[e] + p[e];
    return f.k[d][static_cast<size_t>(i)];
  };
  while (true) {
    for (int d = 0; d < D; ++d) g[d] = pos[d] - U.StartGlobal(d);
    const double diag = AssembleRow<D>(g, size, k, [&](const int* q, double v) {
      for (int d = 0; d < D; ++d) col[d] = q[d] + U.StartGlobal(d);
      A.SetElem(pos, col, v);
    });
    A.SetElem(pos, pos, diag);
    F.Elem(pos) = 1.0;
    int d = D - 1;
    for (; d >= 0 && pos[d] == U.m_FinishLocal[d]; --d) pos[d] = U.m_StartLocal[d];
    if (d < 0) return;
    ++pos[d];
  }
}

// The fixed vector x of the matrix check ||A x||: 1 + (a pattern in eighths) at cell pos.
template <int D>
double CheckVector(const int* pos) {
  long long s = 0;
  for (int d = 0; d < D; ++d) s += static_cast<long long>(pos[d] + 1) * (2 * d + 3);
  return 1.0 + static_cast<double>(s % 7) / 8.0;
}

// Reads a field file of the suite (the library's VTI format: XML header, raw appended
// Float64 arrays with UInt64 byte counts): the grid from WholeExtent (a z extent of one
// plane: a 2-D field) and the arrays ArrayNames(dims). Checks names, types and sizes, not
// the checksums. With values false, only the grid (the arrays stay empty; the file is
// read up to its appended data). Returns an empty string when fine, else the reason.
// Local.
inline std::string ReadField(const std::string& path, Field* out, bool values = true) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot open " + path;
  const std::string mark = "<AppendedData encoding=\"raw\">";
  std::string file;
  if (values) {
    std::stringstream ss;
    ss << in.rdbuf();
    file = ss.str();
  } else {  // the XML text: up to the appended data's mark
    std::string line;
    while (std::getline(in, line)) {
      file += line + "\n";
      if (line.find(mark) != std::string::npos) break;
    }
  }
  const size_t appended = file.find(mark);
  if (appended == std::string::npos) return path + ": no raw appended data";
  const size_t base = values ? file.find('_', appended + mark.size()) : 0;
  if (base == std::string::npos) return path + ": no '_' before the appended data";
  const std::string head = file.substr(0, appended);
  if (head.find("header_type=\"UInt64\"") == std::string::npos ||
      head.find("byte_order=\"LittleEndian\"") == std::string::npos)
    return path + ": not a little-endian file with UInt64 headers";
  const size_t we = head.find("WholeExtent=\"");
  if (we == std::string::npos) return path + ": no WholeExtent";
  int e[6];
  if (std::sscanf(head.c_str() + we + 13, "%d %d %d %d %d %d", &e[0], &e[1], &e[2], &e[3],
                  &e[4], &e[5]) != 6)
    return path + ": unreadable WholeExtent";
  Field& f = *out;
  const int nx = e[1] - e[0] + 1, ny = e[3] - e[2] + 1, nz = e[5] - e[4] + 1;
  f.dims = nz > 1 ? 3 : 2;
  if (f.dims == 3) {
    f.size[0] = nz;
    f.size[1] = ny;
    f.size[2] = nx;
  } else {
    f.size[0] = ny;
    f.size[1] = nx;
    f.size[2] = 1;
  }
  const long long n = f.Count();
  const std::vector<std::string> names = ArrayNames(f.dims);
  for (int d = 0; d < 3; ++d) f.k[d].clear();
  for (int d = 0; values && d < f.dims; ++d) {
    const size_t at = head.find("Name=\"" + names[d] + "\"");
    if (at == std::string::npos) return path + ": no array " + names[d];
    const size_t tagStart = head.rfind('<', at), tagEnd = head.find('>', at);
    const std::string tag = head.substr(tagStart, tagEnd - tagStart);
    if (tag.find("type=\"Float64\"") == std::string::npos)
      return path + ": array " + names[d] + " is not Float64";
    const size_t off = tag.find("offset=\"");
    if (off == std::string::npos) return path + ": array " + names[d] + " is not appended";
    const unsigned long long offset = std::strtoull(tag.c_str() + off + 8, nullptr, 10);
    const size_t start = base + 1 + static_cast<size_t>(offset);
    std::uint64_t bytes = 0;
    if (start + 8 > file.size()) return path + ": array " + names[d] + " is cut short";
    std::memcpy(&bytes, file.data() + start, 8);
    if (bytes != static_cast<std::uint64_t>(8 * n) || start + 8 + bytes > file.size())
      return path + ": array " + names[d] + " has the wrong size";
    f.k[d].resize(static_cast<size_t>(n));
    std::memcpy(f.k[d].data(), file.data() + start + 8, static_cast<size_t>(bytes));
  }
  return std::string();
}

}  // namespace DvMedia

#endif  // DV_BENCH_MEDIA_H
