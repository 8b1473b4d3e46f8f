// MPI layer while MPI runs: nested environments, element datatypes, the datatype cache,
// and the owning holders of datatypes and communicators.
#include <gtest/gtest.h>

#include <mpi.h>

#include <string>

#include "DV_GeneralMPI.h"
#include "DV_Topology.h"
#include "dv_test.h"

using namespace Dorvak;

namespace {

TEST(MPIEnvironment, NestedEnvironmentsOnlyCountWhileMPIRuns) {
  const int outer = MPI_Environment::EnvCount();
  ASSERT_GE(outer, 1) << "the test binary's main holds one environment";
  {
    int argc = 0;
    MPI_Environment inner(argc, nullptr);
    MPI_Environment plain;
    EXPECT_EQ(MPI_Environment::EnvCount(), outer + 2);
    for (const MPI_Environment* e : {&inner, &plain}) {
      EXPECT_EQ(e->InitResult(), 0);
      EXPECT_EQ(e->MyRank(), dvtest::WorldRank());
      EXPECT_EQ(e->Size(), dvtest::WorldSize());
    }
  }
  EXPECT_EQ(MPI_Environment::EnvCount(), outer);
  int ended = 1;
  MPI_Finalized(&ended);
  EXPECT_FALSE(ended) << "destroying inner environments must leave MPI running";
  EXPECT_FALSE(DV_MPI_Finalized());
  EXPECT_TRUE(DV_MPI_Initialized());
}

// Datatypes ------------------------------------------------------------------------------

struct Twelve {
  char bytes[12];
};

TEST(MPIDatatypes, ArithmeticTypesArePredefinedAndLeaveTheCacheAlone) {
  const size_t before = Internal::CustomMPIDatatypes.size();
  EXPECT_EQ(DataTypeToMPI<signed char>(), MPI_CHAR);
  EXPECT_EQ(DataTypeToMPI<short>(), MPI_SHORT);
  EXPECT_EQ(DataTypeToMPI<int>(), MPI_INT);
  EXPECT_EQ(DataTypeToMPI<long>(), MPI_LONG);
  EXPECT_EQ(DataTypeToMPI<unsigned char>(), MPI_UNSIGNED_CHAR);
  EXPECT_EQ(DataTypeToMPI<unsigned short>(), MPI_UNSIGNED_SHORT);
  EXPECT_EQ(DataTypeToMPI<unsigned int>(), MPI_UNSIGNED);
  EXPECT_EQ(DataTypeToMPI<unsigned long>(), MPI_UNSIGNED_LONG);
  EXPECT_EQ(DataTypeToMPI<float>(), MPI_FLOAT);
  EXPECT_EQ(DataTypeToMPI<double>(), MPI_DOUBLE);
  EXPECT_EQ(DataTypeToMPI<long double>(), MPI_LONG_DOUBLE);
  EXPECT_EQ(Internal::CustomMPIDatatypes.size(), before);
}

TEST(MPIDatatypes, OtherTypesShareOneCachedContiguousTypePerSize) {
  const MPI_Datatype a = Internal::MPI_DatatypeOfSize(12);
  const size_t entries = Internal::CustomMPIDatatypes.size();
  const MPI_Datatype b = Internal::MPI_DatatypeOfSize(12);
  const MPI_Datatype c = DataTypeToMPI<Twelve>();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(Internal::CustomMPIDatatypes.size(), entries) << "one datatype per size";
  ASSERT_EQ(Internal::CustomMPIDatatypes.count(12), 1u);

  int bytes = 0;
  MPI_Type_size(a, &bytes);
  EXPECT_EQ(bytes, 12);
  EXPECT_NE(Internal::MPI_DatatypeOfSize(13), a);

  // The cached type moves a value: a round trip through MPI_COMM_SELF.
  Twelve in{}, out{};
  for (int i = 0; i < 12; ++i) in.bytes[i] = static_cast<char>('a' + i);
  MPI_Sendrecv(&in, 1, c, 0, 7, &out, 1, c, 0, 7, MPI_COMM_SELF, MPI_STATUS_IGNORE);
  EXPECT_EQ(std::string(out.bytes, 12), std::string(in.bytes, 12));
}

TEST(MPIDatatypeHolder, OwnsCommitsFreesAndMoves) {
  DV_MPI_Datatype empty;
  EXPECT_TRUE(empty.IsNull());
  DV_MPI_Datatype emptyCopy(empty);  // copying an empty holder is allowed
  EXPECT_TRUE(emptyCopy.IsNull());

  DV_MPI_Datatype h;
  ASSERT_EQ(MPI_Type_contiguous(3, MPI_INT, &static_cast<MPI_Datatype&>(h)), MPI_SUCCESS);
  EXPECT_FALSE(h.IsNull());
  EXPECT_EQ(h.Commit(), MPI_SUCCESS);
  int bytes = 0;
  MPI_Type_size(h.Get(), &bytes);
  EXPECT_EQ(bytes, 3 * static_cast<int>(sizeof(int)));

  DV_MPI_Datatype moved(std::move(h));
  EXPECT_TRUE(h.IsNull()) << "the source gives up ownership";
  EXPECT_FALSE(moved.IsNull());
  EXPECT_EQ(moved.Free(), MPI_SUCCESS);
  EXPECT_TRUE(moved.IsNull()) << "Free leaves the handle null";

  // A held type is freed by the destructor (the sanitizer build sees no leak in MPI's
  // datatype pool only if this path frees it).
  DV_MPI_Datatype owned;
  MPI_Type_vector(2, 1, 3, MPI_DOUBLE, &static_cast<MPI_Datatype&>(owned));
  DV_MPI_Datatype target;
  target = std::move(owned);
  EXPECT_TRUE(owned.IsNull());
  EXPECT_FALSE(target.IsNull());
}

// A failing MPI_Type_free in the destructor throws the library's exception with its line.
// Errors are made to return (instead of aborting) for the duration of the test.
TEST(MPIDatatypeHolder, FailedFreeInDestructorThrows) {
  MPI_Errhandler worldOld, selfOld;
  MPI_Comm_get_errhandler(MPI_COMM_WORLD, &worldOld);
  MPI_Comm_get_errhandler(MPI_COMM_SELF, &selfOld);
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_RETURN);

  std::string message;
  const std::string out = dvtest::CaptureCout([&] {
    try {
      DV_MPI_Datatype predefined(MPI_DOUBLE);  // a predefined type cannot be freed
    } catch (const DV_Exception& e) {
      message = e.Message();
    }
  });

  MPI_Comm_set_errhandler(MPI_COMM_WORLD, worldOld);
  MPI_Comm_set_errhandler(MPI_COMM_SELF, selfOld);
  MPI_Errhandler_free(&worldOld);
  MPI_Errhandler_free(&selfOld);

  EXPECT_EQ(message, "Error freeing MPI datatype !!!");
  EXPECT_EQ(out, "*** DV err: Error freeing MPI datatype !!!\n");
}

// Communicator holder --------------------------------------------------------------------

TEST(MPICommHolder, ReleaseHandsOverOwnershipAndMoveTransfersIt) {
  MPICommHolder h;
  EXPECT_EQ(h.get(), MPI_COMM_NULL);
  ASSERT_EQ(MPI_Comm_dup(MPI_COMM_WORLD, &h), MPI_SUCCESS);
  ASSERT_NE(h.get(), MPI_COMM_NULL);

  MPICommHolder moved(std::move(h));
  EXPECT_EQ(h.get(), MPI_COMM_NULL);
  ASSERT_NE(moved.get(), MPI_COMM_NULL);

  MPI_Comm mine = moved.release();
  EXPECT_EQ(moved.get(), MPI_COMM_NULL);
  int size = 0;
  EXPECT_EQ(MPI_Comm_size(mine, &size), MPI_SUCCESS) << "still alive after release";
  EXPECT_EQ(size, dvtest::WorldSize());

  {
    MPICommHolder again(mine);  // takes ownership back; reset frees it
    MPI_Comm second;
    MPI_Comm_dup(MPI_COMM_SELF, &second);
    again.reset(second);
    EXPECT_EQ(again.get(), second);
  }  // frees `second`
}

}  // namespace
