// An outside project: one include, one imported target.
#include <Dorvak.h>

#include <iostream>

int main(int argc, char** argv) {
  Dorvak::Topology_2D topo(true);
  Dorvak::MPI_Environment env(argc, argv);
  Dorvak::CrossStencil_2D stencil(1, 1, 1, 1);
  Dorvak::ParVector_2D<double> v(stencil, 10, false, 20, false, topo);
  v = 1.0;
  const double sum = topo.GlobalSUM<double>(env.MyRank() == 0 ? 1.0 : 0.0);
  const double n2 = v.InnerProduct(v);
  if (env.MyRank() == 0)
    std::cout << "consumer: sum over " << env.Size() << " processes = " << sum
              << ((sum == 1.0 && n2 == 200.0) ? " ok" : " WRONG") << std::endl;
  MPI_Barrier(MPI_COMM_WORLD);
  return 0;
}
