// Failure behaviour of distributed arrays: set-up steps that fail on some processes only
// raise on every process, exchanges on requests of a freed buffer are refused, an array
// destroyed in the middle of a split-phase exchange completes it first, message tags are
// reused and never pass the highest tag, and arrays need MPI and an initialised topology.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "DV_CommonArray_2D.h"
#include "DV_ParallelVector_2D.h"
#include "DV_Stencils.h"
#include "DV_Topology.h"
#include "dv_array_probe.h"
#include "dv_test.h"

using namespace Dorvak;
using dvtest::ThrownMessage;

namespace {

using ProbeArray = dvtest::NeighbourProbe<ParArray_2D<double>>;

// Every real element gets a value from its global position and `seed`; ghosts -1.
void Fill(ProbeArray& a, int seed) {
  for (int y = a.m_StartReal[0]; y < a.m_StartReal[0] + a.m_SizeReal[0]; ++y)
    for (int x = a.m_StartReal[1]; x < a.m_StartReal[1] + a.m_SizeReal[1]; ++x) {
      const bool local = y >= a.m_StartLocal[0] && y <= a.m_FinishLocal[0] &&
                         x >= a.m_StartLocal[1] && x <= a.m_FinishLocal[1];
      a(y, x) = local ? 1000.0 * seed + 100.0 * y + x : -1.0;
    }
}

// Ghost elements inside the global range that do not hold their owner's value, for a
// non-cyclic array whose ghosts were all exchanged (box stencil).
int WrongGhosts(const ProbeArray& a, int seed) {
  int wrong = 0;
  for (int y = a.m_StartReal[0]; y < a.m_StartReal[0] + a.m_SizeReal[0]; ++y)
    for (int x = a.m_StartReal[1]; x < a.m_StartReal[1] + a.m_SizeReal[1]; ++x)
      if (a(y, x) != 1000.0 * seed + 100.0 * y + x) ++wrong;
  return wrong;
}

// Runs `step` on every grid process and checks that every one raised: the last grid
// process with `lastOwn`, every process whose message is its own (not the peer form)
// counts as failing, and the others name exactly the failing grid ranks. With
// `someLearn`, at least one process must have learnt of the failure from a peer.
void ExpectCollectiveFailure(const CustomTopology& topo, const std::string& lastOwn,
                             const std::string& stepName, bool someLearn,
                             const std::function<void()>& step) {
  const std::string peerForm = stepName + " failed on grid rank(s) ";
  std::string message;
  bool raised = false;
  const std::string out = dvtest::CaptureCout([&] {
    try {
      step();
    } catch (const DV_Exception& e) {
      raised = true;
      message = e.Message();
    }
  });
  EXPECT_TRUE(raised) << "grid rank " << topo.MPI_MyRank() << " did not raise";
  EXPECT_NE(out.find("*** DV err: " + message), std::string::npos) << out;
  const int own = (raised && message.compare(0, peerForm.size(), peerForm) != 0) ? 1 : 0;
  std::vector<int> all(topo.MPI_MySize());
  MPI_Allgather(&own, 1, MPI_INT, all.data(), 1, MPI_INT, topo.MPI_MyComm());
  std::string list;
  int learnt = 0;
  for (int r = 0; r < topo.MPI_MySize(); ++r) {
    if (all[r]) list += (list.empty() ? "" : ",") + std::to_string(r);
    learnt += all[r] ? 0 : 1;
  }
  if (topo.MPI_MyRank() == topo.MPI_MySize() - 1) {
    EXPECT_EQ(message, lastOwn);
  }
  if (!own) {
    EXPECT_EQ(message, peerForm + list + " !!!");
  }
  if (someLearn) {
    EXPECT_GT(learnt, 0) << "the step failed everywhere";
  }
}

}  // namespace

// A block too thin for the stencil's reach, an empty block, a layout that fails on one
// process, and a re-layout that fails at regeneration: the step fails on the last process
// of a one-dimensional grid only, and every process raises.
TEST(Reliability, SetUpFailureOnOneProcessRaisesOnEveryProcess) {
  DV_REQUIRE_MIN_NP(2);
  const int np = dvtest::WorldSize();
  SimpleStencil_2D reach2(0, 2, 0, 2);  // reach 2 along dimension 0 (Y)
  SimpleStencil_2D reach0(0, 0, 0, 0);
  Topology_2D topo(np, 1, true);
  struct Case {
    const char* name;
    std::string lastOwn;  // the last process's own message
    std::string step;
    bool someLearn;       // some process only learns of the failure from a peer
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      // Blocks of 2 and a last block of 1: its send box towards Prev needs 2 layers (and
      // its Prev partner cannot receive 2 layers from it).
      {"thin block", "DefineSendBounds: Prev -- a local part is too small !", "InitNeighbours",
       np >= 3, [&] { ProbeArray a(reach2, 2 * np - 1, false, 4, false, topo); }},
      // The last block is empty, and without ghost layers it holds no real element.
      {"empty block", "real size must be positive", "ParallelSimpleInitCyclic", true,
       [&] { ProbeArray a(reach0, np - 1, false, 4, false, topo); }},
      // An empty last block under reach 2: every block is too thin; all raise, none hangs.
      {"empty block, reach 2", "DefineSendBounds: Prev -- a local part is too small !",
       "InitNeighbours", false, [&] { ProbeArray a(reach2, np - 1, false, 4, false, topo); }},
      // A fine array re-laid out so that the last block is too thin, then regenerated.
      {"regeneration", "DefineSendBounds: Prev -- a local part is too small !",
       "RegenerateSendRecv", np >= 3, [&] {
         ProbeArray a(reach2, 4 * np, false, 4, false, topo);
         a.SimpleInit2DCyclic(2 * np - 1, false, 4, false);
         a.RegenerateSendRecv();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectCollectiveFailure(topo, c.lastOwn, c.step, c.someLearn, c.run);
  }
}

// Re-initialising the layout frees the buffer the persistent requests point into: every
// exchange form refuses to run until RegenerateSendRecv, and then exchanges correctly.
// Installing a stencil in the local array alone is refused the same way; a new layout
// is refused while a split-phase exchange is in progress.
TEST(Reliability, ExchangeOnRequestsOfAnEarlierLayoutIsRefused) {
  const int np = dvtest::WorldSize();
  SimpleStencil_2D box(1, 1, 1, 1);
  SimpleStencil_2D box0(0, 0, 0, 0);
  Topology_2D topo(np, 1, true);
  ProbeArray a(box, 3 * np, false, 5, false, topo);
  const std::string stale =
      "Exchange requests describe an earlier layout or stencil of the array: call "
      "RegenerateSendRecv() first !!!";
  a.SimpleInit2DCyclic(4 * np, false, 6, false);  // a new buffer
  Fill(a, 1);
  const std::vector<std::pair<const char*, std::function<void()>>> forms = {
      {"mode 0", [&] { a.DataExType() = 0; a.ExchangeData(); }},
      {"mode 1", [&] { a.DataExType() = 1; a.ExchangeData(); }},
      {"mode 2", [&] { a.DataExType() = 2; a.ExchangeData(); }},
      {"split", [&] { a.ExData_Init(); }},
  };
  for (const auto& f : forms) {
    if (np == 1) break;  // without neighbours nothing would be exchanged anyway
    std::string message = ThrownMessage<DV_ParException>([&] { f.second(); });
    EXPECT_EQ(message, stale) << f.first;
  }
  a.DataExType() = 0;
  a.RegenerateSendRecv();
  a.ExchangeData();
  EXPECT_EQ(WrongGhosts(a, 1), 0);

  // The local half of a temporary stencil alone leaves the requests stale.
  a.CmArray<double, 2>::SetTemporaryStencil(box0);
  std::string message = ThrownMessage<DV_ParException>([&] { a.ExchangeData(); });
  if (np > 1) {
    EXPECT_EQ(message, stale);
  }
  a.ResetStencilToDefault();  // both halves: current again
  Fill(a, 2);
  a.ExchangeData();
  EXPECT_EQ(WrongGhosts(a, 2), 0);

  // No new layout under a running split-phase exchange.
  if (np == 1) return;  // nothing is ever in flight without neighbours
  a.ExData_Init();
  message = ThrownMessage<DV_ParException>([&] {
    a.SimpleInit2DCyclic(3 * np, false, 5, false);
  });
  a.ExData_Finish();
  if (np > 1) {
    EXPECT_EQ(message, "Will not re-initialise the layout while an exchange is in progress !!!");
  }
  EXPECT_EQ(WrongGhosts(a, 2), 0);
}

// An exception between ExData_Init and ExData_Finish on every process: the arrays are
// destroyed while their transfers are in flight. The destructors complete the transfers
// before freeing requests and buffers (freeing an active request aborts with Open MPI; a
// late message would land in freed memory). The partner's transfers are its own
// in-flight ones here; tests/programs/reliab_inflight.cpp has a partner that sends later.
TEST(Reliability, ArrayDestroyedDuringSplitExchangeCompletesItFirst) {
  const int np = dvtest::WorldSize();
  SimpleStencil_2D box(1, 1, 1, 1);
  Topology_2D topo(np, 1, true);
  for (int round = 0; round < 3; ++round) {
    bool caught = false;
    try {
      ProbeArray a(box, 4000 * np, false, 50, false, topo);  // beyond eager limits
      Fill(a, round);
      a.ExData_Init();
      throw 17;
    } catch (int) {
      caught = true;
    }
    EXPECT_TRUE(caught);
  }
  // Channels and tags are intact: a new array exchanges correctly.
  ProbeArray b(box, 3 * np, false, 5, false, topo);
  Fill(b, 4);
  b.ExchangeData();
  EXPECT_EQ(WrongGhosts(b, 4), 0);
}

// Channels of destroyed arrays are reused in the order of destruction, so a loop that
// builds temporaries keeps a bounded range of tags; with the highest tag lowered so that
// only three arrays fit, the loops run on and a fourth live array is refused on every
// process with a clear error. A counter near INT_MAX is refused without overflow.
TEST(Reliability, ChannelsAreReusedAndNeverPassTheHighestTag) {
  const int np = dvtest::WorldSize();
  CrossStencil_2D cross(1, 1, 1, 1);
  Topology_2D topo(np, 1, true);
  EXPECT_LE(topo.HighestTag(), INT_MAX);
  EXPECT_GE(topo.HighestTag(), 32767);  // the least MPI_TAG_UB MPI allows
  topo.LimitTags(ChannelMin + 3 * 9 + 8);
  const std::string none = "No message tags left for a new distributed array (MPI_TAG_UB) !!!";
  auto refused = [&](const std::function<void()>& build) {
    return ThrownMessage<DV_ParException>(build);
  };
  {
    ParVector_2D<double> x(cross, 3 * np, false, 5, false, topo);
    EXPECT_EQ(x.Channel(), 1009);
    // The solver's pattern: temporaries built and destroyed per call, many calls.
    for (int call = 0; call < 200; ++call) {
      ParVector_2D<double> r(x), p(x);
      EXPECT_EQ(p.Channel(), 1027);
      r = 1.0;
      p = 2.0;
      p.ExchangeData();
      if (call == 199) {
        EXPECT_EQ(p.InnerProduct(r), 2.0 * 3 * np * 5);
      }
    }
    EXPECT_EQ(topo.NextChannel(), 1009);
    // The replacement pattern: a new array, then the older one goes.
    auto* cur = new ParVector_2D<double>(x);
    for (int step = 0; step < 200; ++step) {
      auto* next = new ParVector_2D<double>(*cur);
      delete cur;
      cur = next;
    }
    // A block freed below the top is reused by the next draw.
    ParVector_2D<double> third(x);
    EXPECT_EQ(third.Channel(), 1027);
    EXPECT_EQ(refused([&] { ParVector_2D<double> fourth(x); }), none);
    const int mid = cur->Channel();
    delete cur;
    ParVector_2D<double> again(x);
    EXPECT_EQ(again.Channel(), mid);
  }
  EXPECT_EQ(topo.NextChannel(), ChannelMin);
  EXPECT_EQ(topo.FreeChannelCount(), 0);

  // A counter that would pass INT_MAX: refused, never wrapped into negative tags.
  topo.LimitTags(INT_MAX);
  topo.NextChannel() = INT_MAX - 10;
  EXPECT_EQ(refused([&] { ProbeArray a(cross, 3 * np, false, 5, false, topo); }), none);
  EXPECT_EQ(topo.NextChannel(), INT_MAX - 10);
}

// An array over a topology that was never initialised raises instead of becoming empty.
TEST(Reliability, ArrayOverUninitialisedTopologyRaises) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Topology_2D never(1, 1, false);
  std::string message = ThrownMessage<DV_ParException>([&] {
    ParVector_2D<double> v(cross, 4, false, 4, false, never);
    ADD_FAILURE() << "built over an uninitialised topology, sum " << v.Sum();
  });
  EXPECT_EQ(message, "Distributed array needs MPI running and an initialised topology !!!");
}

// Queries about a dimension that does not exist answer as for one beyond the dimension
// count and read nothing outside the topology's arrays.
TEST(Reliability, TopologyQueriesOutsideTheDimensionsStayInside) {
  Topology_2D topo(dvtest::WorldSize(), 1, true);
  for (int dim : {-1, -1000, INT_MIN, 2, 7}) {
    EXPECT_EQ(topo.DimSize(dim), 1) << dim;
    EXPECT_EQ(topo.DimRank(dim), 0) << dim;
    EXPECT_EQ(topo.RankOfNext(dim), -1) << dim;
    EXPECT_EQ(topo.RankOfPrev(dim), -1) << dim;
  }
}

// Stencil reaches near INT_MAX: checked before any arithmetic could overflow.
TEST(Reliability, AbsurdStencilReachRaisesInsteadOfOverflowing) {
  const int np = dvtest::WorldSize();
  SimpleStencil_2D huge(0, INT_MAX, 0, INT_MAX);
  Topology_2D topo(np, 1, true);
  std::string message = ThrownMessage<DV_ParException>([&] {
    ProbeArray a(huge, 3 * np, true, 5, false, topo);
  });
  EXPECT_EQ(message, "Stencil reach too large for the array's index range !!!");
  // Not cyclic: the ghost layers end at the global range; with neighbours the blocks
  // are too thin for the reach (on every process).
  message = ThrownMessage<DV_ParException>([&] {
    ProbeArray a(huge, 3 * np, false, 5, false, topo);
    EXPECT_EQ(a.m_SizeReal[0], 3 * np);
  });
  if (np > 1) {
    EXPECT_NE(message.find("a local part is too small"), std::string::npos) << message;
  }
}
