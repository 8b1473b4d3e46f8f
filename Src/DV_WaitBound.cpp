/*
 * Implements the optional time limit on blocking MPI waits. The bound is a single per-process
 * number, filled from the environment during static initialization and replaced by SetWaitTimeout;
 * the header's templates compare it with 0 to choose between the plain blocking call and the
 * polling path here. On that path PollRequest tests the request against a steady clock and, once
 * the bound passes, hands over to WaitExpired, which asks the describer for its text, prints one
 * line and ends the job.
 */
#include "DV_WaitBound.h"

#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "DV_Common.h"
#include "DV_Topology.h"

namespace Dorvak {

namespace Internal {

// strtod skips leading blanks and the loop skips trailing ones, so " 2.5 " gives 2.5, while "5s"
// stops at the 's' and gives -1.
double ParseWaitTimeout(const char* text) {
  if (text == nullptr) return -1;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // No characters consumed means no number was found, as with an empty or all-blank text.
  if (end == text) return -1;
  while (*end == ' ' || *end == '\t') ++end;
  // The finite test also rejects an overflowing text such as "1e999", which strtod turns into
  // infinity.
  if (*end != '\0' || !std::isfinite(v) || v < 0) return -1;
  return v;
}

namespace {
double InitialWaitBound() {
  const char* text = std::getenv("DV_WAIT_TIMEOUT");
  // An unset variable is the normal case and stays silent; the warning is only for text that fails
  // to parse.
  if (text == nullptr) return 0;
  const double v = ParseWaitTimeout(text);
  if (v >= 0) return v;
  std::fprintf(stderr,
               "*** DV warning: DV_WAIT_TIMEOUT=\"%s\" is not a number of seconds >= 0; "
               "waits are not bounded\n",
               text);
  return 0;
}

// Between two polls of a wait that has lasted `waited` seconds: spin through the first
// millisecond, yield the core up to 10 ms, then sleep 100 us.
void PauseBetweenPolls(double waited) {
  if (waited < 1e-3) return;
  if (waited < 1e-2) {
    sched_yield();
    return;
  }
  const timespec pause{0, 100000};
  nanosleep(&pause, nullptr);
}
}  // namespace

double WaitBoundSeconds = InitialWaitBound();

// With a bound of 0 the first pass of the loop would already satisfy waited >= WaitBoundSeconds
// and end the job, hence the need for WaitBounded() beforehand.
int PollRequest(MPI_Request& request, const CustomTopology* topo, WaitDescriber describe,
                const void* context) {
  using Clock = std::chrono::steady_clock;
  int done = 0;
  int rc = MPI_Test(&request, &done, MPI_STATUS_IGNORE);
  if (rc != MPI_SUCCESS || done) return rc;  // the common case reads no clock
  const Clock::time_point start = Clock::now();
  for (;;) {
    // Testing before the clock is read means a request that completed during the last pause is
    // accepted even if the bound has passed meanwhile.
    rc = MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (rc != MPI_SUCCESS || done) return rc;
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    if (waited >= WaitBoundSeconds) WaitExpired(topo, describe, context);
    PauseBetweenPolls(waited);
  }
}

void WaitExpired(const CustomTopology* topo, WaitDescriber describe, const void* context) {
  std::ostringstream msg;
  msg << "Wait bound of " << WaitBoundSeconds << " s passed in ";
  describe(context, msg);
  msg << "; ending the job !!!";
  if (topo != nullptr) {
    // The report line is written when the exception object is constructed; nothing
    // throws it: the job ends here so that no process is left waiting.
    const DV_ParException report(*topo, msg.str().c_str());
    (void)report;
  } else {
    int rank = 0, size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    std::cout << "*** DV err: " << msg.str() << " {world rank " << rank << " of " << size
              << "}" << std::endl;
  }
  std::cout.flush();
  // The launcher forwards the line from a pipe; MPI_Abort may tear the job down before it
  // has (seen with MPICH's Hydra), so give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  MPI_Abort(MPI_COMM_WORLD, 1);
  // Reached only if MPI_Abort returns; it keeps the [[noreturn]] promise on which PollRequest's
  // loop relies.
  std::abort();
}

void DescribeCollective(const CustomTopology& topo, const char* step, const char* call,
                        std::ostream& os) {
  os << step << ' ' << call << " over the " << topo.MPI_MySize()
     << " grid processes, waiting for the other grid processes";
}

void DescribeCommCollective(MPI_Comm comm, const char* step, const char* call,
                            std::ostream& os) {
  int size = 0;
  MPI_Comm_size(comm, &size);
  os << step << ' ' << call << " over the " << size
     << " processes, waiting for the other processes";
}

int WorldBarrier(const CustomTopology* topo, const char* step) {
  return CommCollectiveCall(
      MPI_COMM_WORLD, topo, step, "barrier (MPI_Barrier)",
      [] { return MPI_Barrier(MPI_COMM_WORLD); },
      [](MPI_Request* r) { return MPI_Ibarrier(MPI_COMM_WORLD, r); });
}

int BoundedArrival(MPI_Comm comm, const CustomTopology* topo, const char* step,
                   const char* call) {
#if MPI_VERSION >= 3
  MPI_Request request = MPI_REQUEST_NULL;
  // A nonblocking barrier completes only after every process of comm has entered it, so its
  // completion shows that all have arrived.
  const int rc = MPI_Ibarrier(comm, &request);
  if (rc != MPI_SUCCESS) return rc;
  return WaitRequest(request, topo, [&](std::ostream& os) {
    // This compares handles, so a duplicate of the grid's communicator gets the general wording.
    if (topo != nullptr && topo->MPI_MyComm() == comm) {
      os << step << ' ' << call << " over the " << topo->MPI_MySize()
         << " grid processes (arrival), waiting for the other grid processes";
    } else {
      int size = 0;
      MPI_Comm_size(comm, &size);
      os << step << ' ' << call << " over the " << size
         << " processes (arrival), waiting for the other processes";
    }
  });
#else
  (void)comm;
  (void)topo;
  (void)step;
  (void)call;
  // Without nonblocking collectives there is nothing to poll; success lets ArrivalCall go on to
  // its blocking call, unbounded.
  return MPI_SUCCESS;
#endif
}

}  // namespace Internal

void SetWaitTimeout(double seconds) {
  // NaN compares false with < 0, so the finite test is what catches it.
  if (!std::isfinite(seconds) || seconds < 0)
    throw DV_Exception("Wait bound must be a finite number of seconds >= 0 !!!");
  Internal::WaitBoundSeconds = seconds;
}

double WaitTimeout() { return Internal::WaitBoundSeconds; }

}  // namespace Dorvak
