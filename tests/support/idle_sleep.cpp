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
// kIdlePolls calls in a row that found nothing to do, sleeps for a microsecond (the kernel
// rounds that up to its timer slack, some tens of microseconds), so the scheduler runs a
// process with work. It is on at every process count: when the cores are not
// oversubscribed it costs a waiting process at most one such pause per wait, and the
// machine may be loaded by other work too. No message, order or result changes: only how
// an idle process spends its time.
#include <dlfcn.h>
#include <time.h>

namespace {

using ProgressFn = unsigned (*)(void*);

constexpr unsigned kIdlePolls = 64;

ProgressFn g_real = nullptr;
unsigned g_idle = 0;

}  // namespace

extern "C" unsigned ucp_worker_progress(void* worker) {
  if (g_real == nullptr)
    g_real = reinterpret_cast<ProgressFn>(dlsym(RTLD_NEXT, "ucp_worker_progress"));
  const unsigned events = g_real(worker);
  if (events != 0) {
    g_idle = 0;
    return events;
  }
  if (++g_idle >= kIdlePolls) {
    g_idle = 0;
    const timespec pause = {0, 1000};
    nanosleep(&pause, nullptr);
  }
  return events;
}
