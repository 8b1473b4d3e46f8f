/*
 * Compiles the double-precision stencil plans for the whole program, and maps preconditioner kinds
 * to option names and back through one constant table that the message list also reads.
 */
#include "DV_Solver.h"

namespace Dorvak {

// Each pairs with an extern template declaration in the header; dropping one can leave callers
// with unresolved symbols at link time.
template class Internal::StencilPlanLayout<double, 2>;
template class Internal::StencilPlanLayout<double, 3>;
template class StencilPlan_2D<double>;
template class StencilPlan_3D<double>;

namespace {

struct NamedKind {
  const char* name;
  PreconditionerKind kind;
};
// In the order the messages list them.
const NamedKind kPreconditioners[] = {{"bjacobi", PreconditionerKind::kBlockJacobiILU0},
                                      {"jacobi", PreconditionerKind::kPointJacobi},
                                      {"mg", PreconditionerKind::kMultigrid}};

}  // namespace

const char* PreconditionerName(PreconditionerKind kind) {
  for (const NamedKind& k : kPreconditioners)
    if (k.kind == kind) return k.name;
  // Reached only by a value with no table row, such as an out-of-range integer cast to the enum.
  return "?";
}

bool PreconditionerFromName(const std::string& name, PreconditionerKind* kind) {
  for (const NamedKind& k : kPreconditioners)
    if (name == k.name) {
      *kind = k.kind;
      return true;
    }
  return false;
}

std::string PreconditionerNames() {
  std::string s;
  // The separator is chosen while s is still empty for the first name, giving "bjacobi, jacobi,
  // mg".
  for (const NamedKind& k : kPreconditioners) s += (s.empty() ? "" : ", ") + std::string(k.name);
  return s;
}

}  // namespace Dorvak
