// Test-harness helper for MPICH on UCX (Debian's ch4:ucx build), preloaded into the test
// processes by CTest (LD_PRELOAD, see tests/CMakeLists.txt); never linked into the library.
//
// Why: that MPICH waits by calling ucp_worker_progress in a loop and never gives up the
// core (its yield setting, MPIR_CVAR_POLLS_BEFORE_YIELD, has no effect in this build). When
// more processes than cores run on one machine (the 6- and 7-process tests on 2 cores),
// every waiting process burns its whole time slice before the one that has work gets the
// core, and a test that takes a second under Open MPI takes minutes.
//
// What: this wrapper forwards every call to the real ucp_worker_progress and, after
// kIdlePolls calls in a row that found nothing to do, sleeps, so the scheduler runs a
// process with work. The first pause asks for a microsecond (the kernel rounds that up to
// its timer slack, some tens of microseconds); while nothing arrives, each further pause
// doubles, up to kMaxPauseNs, and any event starts the count over. A process that waits
// long (for a partner that computes, writes a file or has not started yet) thus wakes a
// few thousand times a second instead of tens of thousands, and leaves the cores to the
// processes with work and to whatever else runs on the machine (under the sanitizers,
// mpi_tests at 7 processes used about 13 % less CPU time with the doubling). A message
// that arrives during a pause waits at most that pause. It is on at every process count:
// when the cores are not oversubscribed it costs a waiting process at most a few such
// pauses per wait. No message, order or result changes: only how an idle process spends
// its time.
#include <dlfcn.h>
#include <time.h>

namespace {

using ProgressFn = unsigned (*)(void*);

constexpr unsigned kIdlePolls = 64;
constexpr long kFirstPauseNs = 1000;
constexpr long kMaxPauseNs = 256000;

ProgressFn g_real = nullptr;
unsigned g_idle = 0;
long g_pause_ns = kFirstPauseNs;

}  // namespace

extern "C" unsigned ucp_worker_progress(void* worker) {
  if (g_real == nullptr)
    g_real = reinterpret_cast<ProgressFn>(dlsym(RTLD_NEXT, "ucp_worker_progress"));
  const unsigned events = g_real(worker);
  if (events != 0) {
    g_idle = 0;
    g_pause_ns = kFirstPauseNs;
    return events;
  }
  if (++g_idle >= kIdlePolls) {
    g_idle = 0;
    const timespec pause = {0, g_pause_ns};
    nanosleep(&pause, nullptr);
    if (g_pause_ns < kMaxPauseNs) g_pause_ns *= 2;
  }
  return events;
}
