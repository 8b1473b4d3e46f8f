// ReadVTIInfo: a file's grid and arrays from its XML text alone (what a program lays its
// arrays out by before ReadVTI), for the 2-D and 3-D files WriteVTI writes at any process
// count; unreadable or foreign files raise the same message on every process.
#include <gtest/gtest.h>
#include <mpi.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "DV_ImageIO.h"
#include "DV_ParallelVector_2D.h"
#include "DV_ParallelVector_3D.h"
#include "DV_Stencils.h"
#include "DV_Topology.h"
#include "dv_test.h"

using namespace Dorvak;

namespace {

// Collective: every process must call it. Rank 0 creates the directory and broadcasts first the
// length, then the characters, since the others cannot size their buffers beforehand. If creation
// fails, every process gets the empty string.
std::string SharedTempDir() {
  std::string dir;
  if (dvtest::WorldRank() == 0) {
    char tmpl[] = "/tmp/dv_vtiinfo_XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
    dir = mkdtemp(tmpl) != nullptr ? tmpl : "";
  }
  int n = static_cast<int>(dir.size());
  MPI_Bcast(&n, 1, MPI_INT, 0, MPI_COMM_WORLD);
  dir.resize(static_cast<size_t>(n));
  if (n > 0) MPI_Bcast(&dir[0], n, MPI_CHAR, 0, MPI_COMM_WORLD);
  return dir;
}

// The message ReadVTIInfo raises, the same on every process (else a marker).
std::string InfoError(const std::string& path) {
  // Each process keeps its own message in m, while root becomes rank 0's text, resized to the
  // broadcast length before the characters arrive.
  const std::string m = dvtest::ThrownMessage([&] { ReadVTIInfo(path, MPI_COMM_WORLD); });
  std::string root = m;
  int n = static_cast<int>(root.size());
  MPI_Bcast(&n, 1, MPI_INT, 0, MPI_COMM_WORLD);
  root.resize(static_cast<size_t>(n));
  if (n > 0) MPI_Bcast(&root[0], n, MPI_CHAR, 0, MPI_COMM_WORLD);
  int same = root == m, all = 0;
  // The logical AND gives every process the same verdict: one differing message makes all of them
  // return the marked text, so the comparison fails everywhere, not just on the odd rank.
  MPI_Allreduce(&same, &all, 1, MPI_INT, MPI_LAND, MPI_COMM_WORLD);
  return all ? m : "(differs between processes) " + m;
}

}  // namespace

TEST(VTIInfo, GridAndArraysOfWrittenFilesAndOneMessageForBadOnes) {
  const std::string dir = SharedTempDir();
  ASSERT_FALSE(dir.empty());

  Topology_2D topo2(true);
  CrossStencil_2D s2(1, 1, 1, 1);
  ParVector_2D<double> a(s2, 7, false, 11, false, topo2), b(a);
  a = 1.0;
  b = 2.0;
  WriteVTI(dir + "/two.vti", {{"k", &a}, {"f", &b}});
  const VTIFileInfo i2 = ReadVTIInfo(dir + "/two.vti", MPI_COMM_WORLD);
  EXPECT_EQ(i2.dimCount, 2);
  EXPECT_EQ(i2.size[0], 7);
  EXPECT_EQ(i2.size[1], 11);
  EXPECT_EQ(i2.start[0], 0);
  // Fatal on mismatch, because the next lines index entries 0 and 1.
  ASSERT_EQ(i2.arrays.size(), 2u);
  EXPECT_EQ(i2.arrays[0].first, "k");
  EXPECT_EQ(i2.arrays[1].second, "Float64");
  EXPECT_TRUE(i2.HasArray("f"));
  EXPECT_FALSE(i2.HasArray("g"));

  Topology_3D topo3(true);
  CrossStencil_3D s3(1, 1, 1, 1, 1, 1);
  // The three extents differ, so swapped axes would show up in the size checks.
  ParVector_3D<double> c(s3, 8, false, 5, false, 4, false, topo3);
  c = 0.5;
  WriteVTI(dir + "/three.vti", {{"kz", &c}});
  const VTIFileInfo i3 = ReadVTIInfo(dir + "/three.vti", MPI_COMM_WORLD);
  EXPECT_EQ(i3.dimCount, 3);
  EXPECT_EQ(i3.size[0], 8);
  EXPECT_EQ(i3.size[1], 5);
  EXPECT_EQ(i3.size[2], 4);
  EXPECT_TRUE(i3.HasArray("kz"));

  if (dvtest::WorldRank() == 0) {
    std::ofstream(dir + "/text.vti") << "no VTK here\n";
    std::ofstream(dir + "/empty.vti");
  }
  // Keeps the other processes from opening the two files before rank 0 has written them; each
  // temporary stream closes at the end of its statement.
  MPI_Barrier(MPI_COMM_WORLD);
  struct Case {
    const char* file;
    const char* message;
  };
  // The missing file is never created, and the empty name leaves the path as the directory itself.
  const Case cases[] = {
      {"/missing.vti", ": cannot open: No such file or directory"},
      {"/empty.vti", ": the file is empty"},
      {"/text.vti", ": not a VTK ImageData file written by Dorvak (no raw appended data, or "
                    "the file is truncated)"},
      {"", ": a directory, not a regular file"}};
  for (const Case& k : cases)
    EXPECT_EQ(InfoError(dir + k.file), "ReadVTIInfo " + dir + k.file + k.message);

  // Rank 0 deletes the directory only once every process has finished reading from it.
  MPI_Barrier(MPI_COMM_WORLD);
  if (dvtest::WorldRank() == 0) std::filesystem::remove_all(dir);
}
