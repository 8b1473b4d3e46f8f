// Process topologies: shapes and extents, grid cells and processes outside the grid, rank
// lookups, channels, the registry and default topology, identity texts and
// DV_ParException.
#include <gtest/gtest.h>

#include <mpi.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DV_Topology.h"
#include "dv_test.h"

using namespace Dorvak;

namespace {

// Runs every test with no default topology and restores the previous one afterwards, so
// that the default-topology rules can be observed from a clean start.
class TopologyTest : public ::testing::Test {
 protected:
  // Test bodies finish, and their local topologies are destroyed, before TearDown runs, so any
  // change a destructor makes to DefaultTopology is over by the time the saved pointer goes back.
  void SetUp() override {
    saved_ = DefaultTopology;
    DefaultTopology = nullptr;
  }
  void TearDown() override { DefaultTopology = saved_; }

 private:
  // Borrowed pointer, not owned: it is held between SetUp and TearDown and nothing here deletes
  // it.
  CustomTopology* saved_ = nullptr;
};

// IdentifyShort appends to the string it is given, so starting from an empty one yields the bare
// identity.
std::string Ident(const CustomTopology& t) {
  std::string s;
  t.IdentifyShort(s);
  return s;
}

// Builds the list format that identity texts use: the comma goes in front of entries after the
// first, so {2, 3} gives "[2,3]" and an empty vector gives "[]".
std::string List(const std::vector<int>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s + "]";
}

// On a process outside the grid the result still has DimCount() entries, each of them -1, which is
// how such a place shows up in identity texts.
std::vector<int> Coords(const CustomTopology& t) {
  std::vector<int> c(t.DimCount());
  for (int d = 0; d < t.DimCount(); ++d) c[d] = t.DimRank(d);
  return c;
}

// Every grid cell is held by exactly one process, coordinates and grid ranks agree with
// MPI_Cart_coords, and processes outside the grid answer as "nowhere".
void ExpectConsistentGrid(const CustomTopology& t, int expectedCells) {
  const int np = dvtest::WorldSize();
  // Checks in this function are EXPECT, not ASSERT: a failed check must not return early on one
  // process, because the others would then wait in the collective calls further down.
  EXPECT_EQ(t.MPI_WorldSize(), np);
  EXPECT_EQ(t.MPI_WorldRank(), dvtest::WorldRank());
  int cells = 1;
  for (int d = 0; d < t.DimCount(); ++d) cells *= t.DimSize(d);
  EXPECT_EQ(cells, expectedCells);

  const int used = t.IAmUsed() ? 1 : 0;
  int usedCount = 0;
  // Collective over MPI_COMM_WORLD, so processes outside the grid must call this function too;
  // they contribute 0 to the count of used processes.
  MPI_Allreduce(&used, &usedCount, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  EXPECT_EQ(usedCount, expectedCells);

  if (t.IAmUsed()) {
    EXPECT_EQ(t.MPI_MySize(), expectedCells);
    std::vector<int> c = Coords(t);
    EXPECT_EQ(t.RankOf(c.data()), t.MPI_MyRank());
    // MPI's own answer serves as an independent reference. It is asked for in this branch because
    // outside the grid the communicator is MPI_COMM_NULL.
    std::vector<int> ref(t.DimCount());
    MPI_Cart_coords(t.MPI_MyComm(), t.MPI_MyRank(), t.DimCount(), ref.data());
    EXPECT_EQ(c, ref);
  } else {
    EXPECT_EQ(t.MPI_MyRank(), -1);
    EXPECT_EQ(t.MPI_MySize(), 0);
    for (int d = 0; d < t.DimCount(); ++d) EXPECT_EQ(t.DimRank(d), -1);
  }
  // Each grid rank is held once: gather the grid ranks of the used processes.
  const int mine = t.IAmUsed() ? t.MPI_MyRank() : -1;
  // Holds one entry per world process, with -1 from those outside the grid. For 4 cells on 6
  // processes it has the ranks 0 to 3 and two entries of -1, and the set below ends with 4
  // members.
  std::vector<int> all(np);
  MPI_Allgather(&mine, 1, MPI_INT, all.data(), 1, MPI_INT, MPI_COMM_WORLD);
  std::set<int> ranks;
  for (int r : all)
    if (r >= 0) {
      EXPECT_TRUE(ranks.insert(r).second) << "grid rank " << r << " twice";
    }
  EXPECT_EQ(static_cast<int>(ranks.size()), expectedCells);
}

// Shapes ---------------------------------------------------------------------------------

TEST_F(TopologyTest, AutomaticShapesSpanEveryProcess) {
  const int np = dvtest::WorldSize();
  // MPI_Dims_create's balanced, non-increasing factorisations.
  const std::map<int, std::vector<int>> expected2D = {
      {1, {1, 1}}, {2, {2, 1}}, {3, {3, 1}}, {4, {2, 2}}, {5, {5, 1}},
      {6, {3, 2}}, {7, {7, 1}}, {8, {4, 2}}};
  // In both tables the product of the extents equals the key, so no process is left over: 6 gives
  // 3 x 2 and 3 x 2 x 1.
  const std::map<int, std::vector<int>> expected3D = {
      {1, {1, 1, 1}}, {2, {2, 1, 1}}, {3, {3, 1, 1}}, {4, {2, 2, 1}}, {5, {5, 1, 1}},
      {6, {3, 2, 1}}, {7, {7, 1, 1}}, {8, {2, 2, 2}}};

  Topology_1D t1(true);
  Topology_2D t2(true);
  Topology_3D t3(true);
  EXPECT_EQ(t1.DimCount(), 1);
  EXPECT_EQ(t1.DimSize(0), np);
  ASSERT_EQ(t2.DimCount(), 2);
  ASSERT_EQ(t3.DimCount(), 3);
  // The tables end at 8 processes. Larger runs skip the exact shapes and rely on the dimension
  // counts and the grid checks below.
  if (expected2D.count(np)) {
    EXPECT_EQ((std::vector<int>{t2.DimSize(0), t2.DimSize(1)}), expected2D.at(np));
    EXPECT_EQ((std::vector<int>{t3.DimSize(0), t3.DimSize(1), t3.DimSize(2)}),
              expected3D.at(np));
  }
  // The casts give the braced list one element type; three pointers to different classes would not
  // form a range to loop over.
  for (const CustomTopology* t : {static_cast<CustomTopology*>(&t1),
                                  static_cast<CustomTopology*>(&t2),
                                  static_cast<CustomTopology*>(&t3)}) {
    EXPECT_TRUE(t->IAmUsed());
    ExpectConsistentGrid(*t, np);
  }
  // Beyond the dimension count: one process, coordinate 0.
  EXPECT_EQ(t2.DimSize(2), 1);
  EXPECT_EQ(t2.DimRank(2), 0);
  EXPECT_EQ(t1.DimSize(5), 1);
  EXPECT_EQ(t1.DimRank(5), 0);
}

TEST_F(TopologyTest, RequestedExtentsAreKeptAndNegativeOnesAreAutomatic) {
  const int np = dvtest::WorldSize();
  // Each block runs just on process counts that its request fits; otherwise the constructor would
  // throw, or the expected extent np / 2 or np / 4 would not be whole.
  if (np >= 3) {
    Topology_1D t(3, true);
    EXPECT_EQ(t.DimSize(0), 3);
    ExpectConsistentGrid(t, 3);
  }
  if (np % 2 == 0) {
    Topology_2D t(-3, 2, true);  // -3 means automatic: np / 2 along dimension 0
    EXPECT_EQ(t.DimSize(0), np / 2);
    EXPECT_EQ(t.DimSize(1), 2);
    ExpectConsistentGrid(t, np);
  }
  if (np % 4 == 0) {
    // Zero asks for an automatic extent as a negative value does: with 8 processes the second
    // dimension becomes 8 / 4 = 2.
    Topology_2D t(4, 0, true);
    EXPECT_EQ(t.DimSize(0), 4);
    EXPECT_EQ(t.DimSize(1), np / 4);
    ExpectConsistentGrid(t, np);
  }
  {
    // Extents and periodic flags alternate here. The two fixed extents of 1 leave the whole
    // process count to the middle dimension, and the flags true, false, true appear as [1,0,1].
    Topology_3D t(1, true, 0, false, 1, true, true);
    EXPECT_EQ(t.DimSize(1), np);
    // Comparing from " Per=" onwards leaves out the ranks, which differ between processes.
    EXPECT_EQ(Ident(t).substr(Ident(t).find(" Per=")), " Per=[1,0,1]");
  }
}

TEST_F(TopologyTest, TooFewProcessesThrowOnEveryProcessAndUnregister) {
  const int np = dvtest::WorldSize();
  // Counts are compared with this starting value because the global registry may already hold
  // topologies that do not belong to this test.
  const size_t registered = TopologyManager_.size();
  struct Case {
    int a, b, c;  // a 3-D request; c == 0 means a 2-D request of a x b
  };
  // The last request needs np + 1 cells and so fails at any process count; the other two are
  // skipped where they fit. With 4 processes, 2 x 2 is skipped while 2 x 2 x 2 (8 cells) and 5 x 1
  // run.
  for (const Case& k : {Case{2, 2, 0}, Case{2, 2, 2}, Case{np + 1, 1, 0}}) {
    const int cells = k.a * k.b * (k.c ? k.c : 1);
    if (cells <= np) continue;
    std::string message;
    // The exception writes its line to cout when it is built, so the whole attempt runs under
    // capture. Every process is expected to see the exception and print the line itself.
    const std::string out = dvtest::CaptureCout([&] {
      try {
        if (k.c)
          Topology_3D t(k.a, k.b, k.c, true);
        else
          Topology_2D t(k.a, k.b, true);
        ADD_FAILURE() << "no exception for " << cells << " cells on " << np;
      } catch (const DV_Exception& e) {
        message = e.Message();
      }
    });
    EXPECT_EQ(message, "Not enough processes to build required topology");
    EXPECT_EQ(out, "*** DV err: Not enough processes to build required topology\n");
    EXPECT_EQ(TopologyManager_.size(), registered) << "a failed topology unregisters";
    EXPECT_EQ(DefaultTopology, nullptr) << "and does not stay the default";
  }
}

TEST_F(TopologyTest, ProcessesOutsideTheGridAnswerNowhere) {
  DV_REQUIRE_MIN_NP(5);
  Topology_2D t(2, 2, true);
  ExpectConsistentGrid(t, 4);
  // The processes inside the grid may leave here because the collective part,
  // ExpectConsistentGrid, is already done; what follows is local to the outsiders.
  if (t.IAmUsed()) return;

  EXPECT_EQ(t.MPI_MyComm(), MPI_COMM_NULL);
  EXPECT_EQ(t.DimRank(0), -1);
  EXPECT_EQ(t.DimRank(1), -1);
  // Cell (0,0) exists in the 2 x 2 grid, yet the answer is -1, since a process outside the grid
  // gets no rank for any cell.
  int c[2] = {0, 0};
  EXPECT_EQ(t.RankOf(c), -1);
  EXPECT_EQ(t.RankOfNext(0), -1);
  EXPECT_EQ(t.RankOfPrev(1), -1);
  const NeighbourPos pos[2] = {Same, Same};
  const bool cyclic[2] = {true, true};
  EXPECT_EQ(t.RankOfNeighbour(2, pos, cyclic), -1);
  // The first pair is the world rank and size, which stay valid outside the grid; the pair in
  // parentheses is the grid rank and size, -1 and 0 here.
  const std::string expected = std::to_string(dvtest::WorldRank()) + "/" +
                               std::to_string(dvtest::WorldSize()) +
                               " - [-1,-1] of [2,2] (-1/0) NC=1000 Per=[0,0]";
  EXPECT_EQ(Ident(t), expected);
}

// Rank lookups ---------------------------------------------------------------------------

// Every neighbour position under every combination of cyclic flags, on grids periodic in
// neither, one or both dimensions: RankOfNeighbour must agree with a direct wrap of the
// coordinates, RankOfNext/Prev with MPI_Cart_shift in non-periodic dimensions.
TEST_F(TopologyTest, NeighbourLookupsFollowTheCallersCyclicFlags) {
  for (int periodic = 0; periodic < 4; ++periodic) {
    // Bit 0 of periodic makes dimension 0 periodic and bit 1 dimension 1, while cyc below sets the
    // caller's flags the same way. Running the two independently shows that the lookup follows the
    // caller's flags and not the topology's.
    Topology_2D t(0, periodic & 1, 0, periodic & 2, true);
    ASSERT_TRUE(t.IAmUsed());
    const int n0 = t.DimSize(0), n1 = t.DimSize(1);
    const int c0 = t.DimRank(0), c1 = t.DimRank(1);
    for (int cyc = 0; cyc < 4; ++cyc) {
      const bool cyclic[2] = {(cyc & 1) != 0, (cyc & 2) != 0};
      for (int p0 = -1; p0 <= 1; ++p0) {
        for (int p1 = -1; p1 <= 1; ++p1) {
          const NeighbourPos pos[2] = {static_cast<NeighbourPos>(p0),
                                       static_cast<NeighbourPos>(p1)};
          int c[2] = {c0 + p0, c1 + p1};
          const int sizes[2] = {n0, n1};
          bool outside = false;
          for (int d = 0; d < 2; ++d) {
            // Adding the size before the remainder keeps the result from going negative: with size
            // 3, -1 becomes 2 and 3 becomes 0. With size 1 both neighbours wrap to the process's
            // own coordinate.
            if (cyclic[d]) c[d] = (c[d] + sizes[d]) % sizes[d];
            // A single non-cyclic dimension that leaves the grid makes the whole position invalid,
            // even if the other dimension wrapped.
            outside = outside || c[d] < 0 || c[d] >= sizes[d];
          }
          const int expected = outside ? -1 : t.RankOf(c);
          EXPECT_EQ(t.RankOfNeighbour(2, pos, cyclic), expected)
              << "periodic " << periodic << " cyclic " << cyc << " pos " << p0 << ","
              << p1;
        }
      }
      // Fewer positions than dimensions: the missing ones are Same.
      const NeighbourPos next0[1] = {Next};
      const NeighbourPos next0same[2] = {Next, Same};
      EXPECT_EQ(t.RankOfNeighbour(1, next0, cyclic), t.RankOfNeighbour(2, next0same, cyclic));
    }
    for (int d = 0; d < 2; ++d) {
      int src = 0, dst = 0;
      // With displacement 1, dst is the next process along d and src the previous one. MPI marks a
      // missing neighbour with MPI_PROC_NULL, which the checks below translate to the library's
      // -1.
      MPI_Cart_shift(t.MPI_MyComm(), d, 1, &src, &dst);
      const bool wraps = (periodic >> d) & 1;
      const int last = t.DimSize(d) - 1;
      if (!wraps) {
        EXPECT_EQ(t.RankOfNext(d), dst == MPI_PROC_NULL ? -1 : dst);
        EXPECT_EQ(t.RankOfPrev(d), src == MPI_PROC_NULL ? -1 : src);
      }
      // No wrapping even along a periodic dimension.
      if (t.DimRank(d) == last) {
        EXPECT_EQ(t.RankOfNext(d), -1);
      }
      if (t.DimRank(d) == 0) {
        EXPECT_EQ(t.RankOfPrev(d), -1);
      }
    }
  }
}

TEST_F(TopologyTest, RankOfRejectsCoordinatesOutOfRangeEvenWhenPeriodic) {
  Topology_2D t(0, true, 0, true, true);
  const int n0 = t.DimSize(0), n1 = t.DimSize(1);
  // Covers one step below and one step past the end in each dimension, plus both past the end at
  // once; n0 and n1 are the first invalid coordinates.
  const std::vector<std::vector<int>> bad = {{-1, 0}, {0, -1}, {n0, 0}, {0, n1}, {n0, n1}};
  for (std::vector<int> c : bad) EXPECT_EQ(t.RankOf(c.data()), -1) << List(c);
  int first[2] = {0, 0};
  EXPECT_GE(t.RankOf(first), 0);
  // The example: last along periodic dimension 0, cyclic lookup reaches the first row.
  if (t.DimRank(0) == n0 - 1) {
    const NeighbourPos pos[2] = {Next, Same};
    const bool cyclic[2] = {true, false};
    int wrapped[2] = {0, t.DimRank(1)};
    EXPECT_EQ(t.RankOfNext(0), -1);
    EXPECT_EQ(t.RankOfNeighbour(2, pos, cyclic), t.RankOf(wrapped));
  }
}

// Channels -------------------------------------------------------------------------------

TEST_F(TopologyTest, ChannelCounterStartsAtChannelMinPerTopology) {
  Topology_2D a(true), b(false);
  EXPECT_EQ(a.NextChannel(), ChannelMin);
  EXPECT_EQ(ChannelMin, 1000);
  // NextChannel returns a reference to the counter, so a caller reserves tags by adding to it:
  // 1000 + 9 = 1009, then 1009 + 9 = 1018.
  const int first = (a.NextChannel() += 9);   // what a two-dimensional array reserves
  const int second = (a.NextChannel() += 9);
  EXPECT_EQ(first, 1009);
  EXPECT_EQ(second, 1018);
  EXPECT_EQ(a.NextChannel(), 1018) << "reading does not advance";
  EXPECT_EQ(b.NextChannel(), 1000) << "every topology has its own counter";
  a.Init(0, nullptr);  // a rebuilt grid keeps its counter: tags are never reused
  EXPECT_EQ(a.NextChannel(), 1018);
  EXPECT_TRUE(a.IAmUsed());
}

// Registry and default topology ------------------------------------------------------------

// A topology that records the order in which the registry initialises it.
class RecordingTopology : public Topology_1D {
 public:
  // Passing false defers the grid, so nothing is logged at construction. An initialisation inside
  // the base constructor would not reach the override below in any case, because the derived part
  // does not exist yet.
  RecordingTopology(std::vector<RecordingTopology*>& log) : Topology_1D(false), log_(log) {}
  void DefineTopology(int argc, char** argv) override {
    log_.push_back(this);
    Topology_1D::DefineTopology(argc, argv);
  }

 private:
  // Refers to the test's vector, which must therefore outlive the topology; the test declares the
  // log first for that reason of destruction order.
  std::vector<RecordingTopology*>& log_;
};

TEST_F(TopologyTest, RegistryInitialisesAndFinalisesInRegistrationOrder) {
  std::vector<RecordingTopology*> log;
  RecordingTopology older(log), newer(log);
  // Fatal on purpose: the next line indexes size() - 2, which would wrap around with fewer than
  // two entries.
  ASSERT_GE(TopologyManager_.size(), 2u);
  EXPECT_EQ(TopologyManager_[TopologyManager_.size() - 2], &older);
  EXPECT_EQ(TopologyManager_.back(), &newer);
  EXPECT_EQ(DefaultTopology, &older) << "the first constructed becomes the default";
  EXPECT_FALSE(older.IAmUsed()) << "init-now false leaves it declared";
  // A declared topology has no grid yet: world rank and grid rank read -1, the sizes read 0, the
  // lists are empty, and the channel counter already stands at its start.
  EXPECT_EQ(Ident(older), "-1/0 - [] of [] (-1/0) NC=1000 Per=[]");

  // A registry of its own, so that topologies of other tests are not touched.
  TopologyManager reg;
  // Both objects now stand in two registries, the global one from construction and this one;
  // reg.Init and reg.Finalize act on these two alone.
  reg.AddTopology(&older);
  reg.AddTopology(&newer);
  char arg0[] = "prog";
  char* argv[] = {arg0, nullptr};
  reg.Init(1, argv);
  EXPECT_EQ(reg.Argc(), 1);
  EXPECT_EQ(reg.Argv(), argv);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], &older);
  EXPECT_EQ(log[1], &newer);
  EXPECT_TRUE(older.IAmUsed());
  EXPECT_TRUE(newer.IAmUsed());

  // Read before the release so that the value can be compared afterwards.
  const int rank = older.MPI_MyRank();
  reg.Finalize();
  EXPECT_FALSE(older.IAmUsed());
  EXPECT_FALSE(newer.IAmUsed());
  EXPECT_EQ(older.MPI_MyRank(), rank) << "a released topology keeps its last values";
  EXPECT_EQ(older.DimSize(0), dvtest::WorldSize());

  // An address that was never added to reg: removing it must leave both entries in place.
  CustomTopology* stranger = reinterpret_cast<CustomTopology*>(&log);
  reg.RemoveTopology(stranger);
  EXPECT_EQ(reg.size(), 2u);
  reg.RemoveTopology(&older);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg.front(), &newer);

  TopologyManager empty;
  empty.Init(1, argv);
  EXPECT_EQ(empty.Argc(), 1);
  EXPECT_TRUE(empty.empty());
}

TEST_F(TopologyTest, DestroyedDefaultIsNotReplacedUntilANewTopologyComes) {
  const size_t registered = TopologyManager_.size();
  // Allocated on the heap so that it can be destroyed while the later topology is still alive,
  // which scoped objects would not allow in this order.
  Topology_2D* first = new Topology_2D(true);
  Topology_2D second(true);
  EXPECT_EQ(DefaultTopology, first);
  EXPECT_EQ(TopologyManager_.size(), registered + 2);
  delete first;
  EXPECT_EQ(DefaultTopology, nullptr);
  EXPECT_EQ(TopologyManager_.size(), registered + 1);
  EXPECT_EQ(TopologyManager_.back(), &second);
  {
    // Takes the default because that pointer is null at this moment, although second is older and
    // still registered. When third goes, second is again not promoted.
    Topology_1D third(true);
    EXPECT_EQ(DefaultTopology, &third);
  }
  EXPECT_EQ(DefaultTopology, nullptr);
}

TEST_F(TopologyTest, FinalizeReleasesAndLaterDestructionIsQuiet) {
  Topology_2D t(true);
  ASSERT_TRUE(t.IAmUsed());
  const std::string before = Ident(t);
  t.Finalize();
  EXPECT_FALSE(t.IAmUsed());
  EXPECT_EQ(Ident(t), before) << "released topologies show their last place";
  // A live topology would return 2.5 times the number of processes, for instance 10 on 4; getting
  // the input back shows that no reduction took place.
  EXPECT_EQ(t.GlobalSUM(2.5), 2.5) << "a released topology communicates no more";
  t.Finalize();  // a second release does nothing
  EXPECT_FALSE(t.IAmUsed());
}

// Identity texts ---------------------------------------------------------------------------

TEST_F(TopologyTest, IdentityListsPlaceShapeChannelAndPeriodicity) {
  Topology_2D t(0, false, 0, true, true);
  t.NextChannel() += 18;
  std::ostringstream expected;
  // The world size also stands as the grid size in the parentheses, since both extents are
  // automatic and the grid spans every process. The counter reads 1000 + 18 = 1018.
  expected << dvtest::WorldRank() << "/" << dvtest::WorldSize() << " - "
           << List(Coords(t)) << " of " << List({t.DimSize(0), t.DimSize(1)}) << " ("
           << t.MPI_MyRank() << "/" << dvtest::WorldSize() << ") NC=1018 Per=[0,1]";
  EXPECT_EQ(Ident(t), expected.str());
  EXPECT_EQ(t.NextChannel(), 1018) << "identity reads the counter only";

  // The existing prefix must survive and two calls must add two identities, which shows that
  // IdentifyShort appends and adds no separator.
  std::string s = "*** DV error! {";
  t.IdentifyShort(s);
  t.IdentifyShort(s);
  EXPECT_EQ(s, "*** DV error! {" + expected.str() + expected.str());

  std::ostringstream os;
  t.Identify(os);
  EXPECT_EQ(os.str(), "Topology: I am " + expected.str() + "\n");
}

TEST_F(TopologyTest, OneDimensionalIdentityHasOneEntryLists) {
  DV_REQUIRE_MIN_NP(3);
  Topology_1D t(3, true);
  if (!t.IAmUsed()) return;
  const std::string s = Ident(t);
  // Searches for a fragment because the ranks before and after it depend on the process.
  EXPECT_NE(s.find(" - [" + std::to_string(t.DimRank(0)) + "] of [3] ("), std::string::npos)
      << s;
  EXPECT_NE(s.find(" Per=[0]"), std::string::npos) << s;
}

// DV_ParException ------------------------------------------------------------------------

TEST_F(TopologyTest, ParExceptionWritesOneLineWithTheIdentity) {
  Topology_1D t(1, true);  // one grid cell: world rank 0 inside, the others outside
  const std::string id = Ident(t);
  const std::string world =
      std::to_string(dvtest::WorldRank()) + "/" + std::to_string(dvtest::WorldSize());
  EXPECT_EQ(id, t.IAmUsed() ? world + " - [0] of [1] (0/1) NC=1000 Per=[0]"
                            : world + " - [-1] of [1] (-1/0) NC=1000 Per=[0]");
  ASSERT_EQ(DefaultTopology, &t);

  struct Case {
    const char* name;
    std::string line;
    std::string message;
  };
  // The four ways to construct the exception: with or without a topology, with or without a
  // message. Without a topology the default is used and marked "default - "; without a message the
  // line reads "DV error!" and Message() is empty.
  const std::vector<Case> cases = {
      {"t,msg", "*** DV err: MPI_Allreduce MPI_SUM {" + id + "}\n", "MPI_Allreduce MPI_SUM"},
      {"msg", "*** DV err: MPI_Allgather {default - " + id + "}\n", "MPI_Allgather"},
      {"t", "*** DV error! {" + id + "}\n", ""},
      {"none", "*** DV error! {default - " + id + "}\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    // Starts as null so that the final check fails if the ASSERT in the handler leaves the lambda
    // early; that ASSERT returns from the lambda and does not end the test.
    const CustomTopology* kept = nullptr;
    const std::string out = dvtest::CaptureCout([&] {
      const std::string n = c.name;
      try {
        if (n == "t,msg") throw DV_ParException(t, "MPI_Allreduce MPI_SUM");
        if (n == "msg") throw DV_ParException("MPI_Allgather");
        if (n == "t") throw DV_ParException(t);
        throw DV_ParException();
      } catch (const DV_Exception& e) {  // caught through the base
        message = e.Message();
        const DV_ParException* pe = dynamic_cast<const DV_ParException*>(&e);
        ASSERT_NE(pe, nullptr);
        DV_ParException copy(*pe);  // copies write nothing
        kept = copy.Topology();
      }
    });
    EXPECT_EQ(out, c.line);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(kept, &t);
  }
}

TEST_F(TopologyTest, ParExceptionWithoutDefaultTopologySaysNone) {
  ASSERT_EQ(DefaultTopology, nullptr);
  int sentinel = 0;
  // Starts with a non-null address that is never dereferenced, so the null expected at the end
  // must have come from Topology().
  const CustomTopology* kept = reinterpret_cast<const CustomTopology*>(&sentinel);
  std::string message;
  const std::string out = dvtest::CaptureCout([&] {
    // Nothing is thrown here: constructing the two objects is enough to write the two lines, in
    // this order.
    DV_ParException withMsg("MPI_Allreduce MPI_LOR");
    DV_ParException bare;
    message = withMsg.Message();
    kept = withMsg.Topology();
  });
  EXPECT_EQ(out,
            "*** DV err: MPI_Allreduce MPI_LOR {default - none}\n"
            "*** DV error! {default - none}\n");
  EXPECT_EQ(message, "MPI_Allreduce MPI_LOR");
  EXPECT_EQ(kept, nullptr);
}

TEST_F(TopologyTest, CheckMPIThrowsOnlyOnFailure) {
  Topology_2D t(true);
  EXPECT_NO_THROW(Internal::CheckMPI(MPI_SUCCESS, t, "MPI_Allgather"));
  std::string message;
  const std::string out = dvtest::CaptureCout([&] {
    try {
      // The error code is passed in directly, so no MPI call has to fail. If nothing were thrown,
      // message would stay empty and the comparison below would fail.
      Internal::CheckMPI(MPI_ERR_OTHER, t, "MPI_Allgather");
    } catch (const DV_ParException& e) {
      message = e.Message();
    }
  });
  EXPECT_EQ(message, "MPI_Allgather");
  EXPECT_EQ(out, "*** DV err: MPI_Allgather {" + Ident(t) + "}\n");
}

// The grid's communicator returns errors to the library instead of aborting the job.
TEST_F(TopologyTest, GridCommunicatorReturnsErrors) {
  Topology_2D t(true);
  ASSERT_TRUE(t.IAmUsed());
  int x = 0;
  // The destination lies past the last rank of the communicator, an invalid argument. Under MPI's
  // default error handler this would end the job, and the return code would never be seen.
  const int rc = MPI_Send(&x, 1, MPI_INT, t.MPI_MySize() + 5, 0, t.MPI_MyComm());
  EXPECT_NE(rc, MPI_SUCCESS);
}


// With MPI running: kBalanced is the automatic shapes' choice; a grid kKeepLastWhole
// cannot fit falls back to it; the chosen extents build a topology over every process.
TEST_F(TopologyTest, ChooseProcessGridWithMPIRunning) {
  const int np = dvtest::WorldSize();
  Topology_3D automatic(true);
  const int big[] = {1000, 1000, 1000};
  int dims[3];
  EXPECT_TRUE(ChooseProcessGrid(np, 3, big, ProcessGridPreference::kBalanced, dims));
  for (int d = 0; d < 3; ++d) EXPECT_EQ(dims[d], automatic.DimSize(d)) << "dimension " << d;
  // One point per dimension has room for a single process, so the call succeeds just for np == 1.
  // It still fills dims when it returns false, with the balanced shape checked below.
  const int tiny[] = {1, 1, 1};
  EXPECT_EQ(ChooseProcessGrid(np, 3, tiny, ProcessGridPreference::kKeepLastWhole, dims),
            np == 1);
  for (int d = 0; d < 3; ++d) EXPECT_EQ(dims[d], automatic.DimSize(d)) << "dimension " << d;
  ASSERT_TRUE(ChooseProcessGrid(np, 3, big, ProcessGridPreference::kKeepLastWhole, dims));
  Topology_3D chosen(dims[0], dims[1], dims[2], true);
  // The first two extents already multiply to np, and the grid check at the end wants the full
  // product to be np as well, so the last extent has to be 1.
  EXPECT_EQ(chosen.DimSize(0) * chosen.DimSize(1), np);  // x whole
  EXPECT_GE(chosen.DimSize(0), chosen.DimSize(1));
  ExpectConsistentGrid(chosen, np);
}

}  // namespace
