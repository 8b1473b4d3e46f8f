// How the program speaks once for all its processes: world rank 0 writes, the others stay
// silent. The library's exceptions write their line to std::cout on every process that
// raises them, and the I/O calls raise the same text on every process; while a QuietCout
// lives, std::cout discards its output, so that the program reports the reason once, from
// world rank 0 (on stderr).
#ifndef DV_DRIVER_CONSOLE_H
#define DV_DRIVER_CONSOLE_H

#include <mpi.h>

#include <iostream>
#include <streambuf>

namespace Driver {

// This process's rank in MPI_COMM_WORLD. Local.
inline int WorldRank() {
  int r = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &r);
  return r;
}

// std::cout discards its output while one lives (the previous buffer comes back at its
// end, also when an exception leaves the scope). Local.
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

}  // namespace Driver

#endif  // DV_DRIVER_CONSOLE_H
