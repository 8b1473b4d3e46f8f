/*
 * Flattens the compile-time preconditioner registry into one run-time table, and answers questions
 * about preconditioners by searching that table in order. Lookups by kind or by name, the name
 * conversions and the printed list all read it, so a new registry row reaches them without a
 * change here. Two strict text parsers accept a number only when the whole text is used and the
 * value lies within the caller's bounds. The last function prints a multigrid's options and then,
 * once levels exist, its hierarchy level by level.
 */
#include "DV_Preconditioners.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace Dorvak {

const std::vector<PreconditionerInfo>& PreconditionerInfos() {
  // Built on the first call and constant afterwards, so the row pointers handed out by
  // FindPreconditioner stay valid.
  static const std::vector<PreconditionerInfo> infos = [] {
    std::vector<PreconditionerInfo> v;
    // The comma fold runs left to right, so the table keeps the registry's order, which also
    // decides the first match and the order of the printed names.
    std::apply([&](const auto&... row) { (v.push_back(row.info), ...); },
               PreconditionerRegistry());
    return v;
  }();
  return infos;
}

const PreconditionerInfo* FindPreconditioner(PreconditionerKind kind) {
  for (const PreconditionerInfo& i : PreconditionerInfos())
    if (i.kind == kind) return &i;
  return nullptr;
}

const PreconditionerInfo* FindPreconditioner(const std::string& name) {
  for (const PreconditionerInfo& i : PreconditionerInfos())
    if (name == i.name) return &i;
  return nullptr;
}

const char* PreconditionerName(PreconditionerKind kind) {
  const PreconditionerInfo* i = FindPreconditioner(kind);
  return i ? i->name : "?";
}

// An unknown name returns false and leaves *kind as it was.
bool PreconditionerFromName(const std::string& name, PreconditionerKind* kind) {
  const PreconditionerInfo* i = FindPreconditioner(name);
  if (!i) return false;
  *kind = i->kind;
  return true;
}

std::string PreconditionerNames() {
  std::string s;
  for (const PreconditionerInfo& i : PreconditionerInfos())
    s += (s.empty() ? "" : ", ") + std::string(i.name);
  return s;
}

namespace Internal {

bool ParseIntIn(const std::string& text, int lo, int hi, int* out) {
  // strtoll would skip leading blanks; this filter refuses them. Misplaced signs such as "1-2"
  // pass it but stop the conversion at "-", so the end test below refuses them.
  if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good number.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

bool ParseNumberIn(const std::string& text, double lo, double hi, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The finite test refuses "inf", "nan" and overflow such as "1e999"; the negated comparisons
  // also fail when a bound is NaN.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v) || !(v >= lo) || !(v <= hi))
    return false;
  *out = v;
  return true;
}

}  // namespace Internal

}  // namespace Dorvak

namespace Dorvak {

void ViewMultigrid(std::ostream& os, const MultigridHierarchy& h, const MultigridOptions& o,
                   int D) {
  const int levels = h.LevelCount();
  const bool point = o.smoother == MultigridSmoother::Point;
  const bool planes = o.smoother == MultigridSmoother::Plane && D == 3;  // 2-D: as Line
  const char* smoother = point ? "point" : planes ? "plane" : "line";
  const bool operator2 = o.interpolation == MultigridInterpolation::Operator && D == 2;
  os << "mg: geometric multigrid, one "
     << (operator2 && o.repeatCoarseCycles ? "cycle (levels 2, 5, 8, ... twice per visit)"
                                           : "V-cycle")
     << " per application\n"
     << "  smoother: " << smoother << " Gauss-Seidel"
     << (point ? " (colour order)"
                           : planes ? " (zebra xy-planes, each one x-line V-cycle)"
                                    : " (zebra x-lines, exact line solves)")
     << ", " << o.sweeps << " sweep" << (o.sweeps == 1 ? "" : "s") << " before and after\n"
     << "  coarsening: threshold " << o.coarsenThreshold << ", down to " << o.coarsestPoints
     << " points or fewer\n"
     << "  interpolation: "
     << (o.interpolation == MultigridInterpolation::Operator
             ? "operator-dependent (the fine lines' or planes' own equations)"
             : "fixed (weights 1 and 1/2)")
     << "\n";
  if (operator2)
    os << "  order: coarse lines first before the coarse correction, fine lines first after\n";
  if (o.nullSpaceConstant)
    os << "  null space: the constants (the coarsest solve and CG take the consistent part)\n";
  // Without levels only the options are printed; going on would ask for level -1 below.
  if (levels == 0) {
    os << "  (not set up)\n";
    return;
  }
  static const char* const kAxes3[] = {"z", "y", "x"};
  static const char* const kAxes2[] = {"y", "x"};
  os << "  levels: " << levels << "\n";
  for (int l = 0; l < levels; ++l) {
    const MultigridLevelInfo L = h.Level(l);
    os << "  level " << l << ": ";
    // A wide product, as 2048 x 2048 x 2048 points already exceed a 32-bit int.
    long long points = 1;
    for (int d = 0; d < D; ++d) {
      os << (d > 0 ? " x " : "") << L.size[d];
      points *= L.size[d];
    }
    os << " (" << points << " points), " << L.stencilTerms << " terms";
    if (L.replicated) os << ", replicated";
    if (L.planeSmoothed) os << ", plane-smoothed";
    if (l + 1 < levels) {
      os << ", coarsened in ";
      bool any = false;
      // Bit d of the mask stands for dimension d, slowest first: in 3-D a mask of 6 (binary 110)
      // prints "y,x".
      for (int d = 0; d < D; ++d)
        if ((L.coarsenMask >> d) & 1) {
          os << (any ? "," : "") << (D == 3 ? kAxes3[d] : kAxes2[d]);
          any = true;
        }
      if (!any) os << "none";
    }
    os << "\n";
  }
  const MultigridLevelInfo last = h.Level(levels - 1);
  long long n = 1;
  for (int d = 0; d < D; ++d) n *= last.size[d];
  if (last.planeSmoothed)
    os << "  coarsest: level " << levels - 1 << ", its plane sweeps (not factorised)\n";
  else
    os << "  coarsest: level " << levels - 1 << ", banded Cholesky of " << n
       << " unknowns on every process\n";
}

}  // namespace Dorvak
