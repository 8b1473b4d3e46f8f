// Image I/O (VTK ImageData files): round trips bit for bit over layouts, element types and
// dimension counts, file bytes independent of the process count, atomic replacement, and
// every kind of bad file raising the same error on every process.
#include <gtest/gtest.h>
#include <mpi.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "DV_CommonArray_3D.h"
#include "DV_ImageIO.h"
#include "DV_ParallelArray_2D.h"
#include "DV_ParallelVector_2D.h"
#include "DV_ParallelVector_3D.h"
#include "DV_Stencils.h"
#include "DV_Topology.h"
#include "dv_array_probe.h"
#include "dv_test.h"

using namespace Dorvak;

namespace {

std::uint64_t Mix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Arbitrary bits (NaN payloads, subnormals, negative zero all occur) for the element at
// global position pos of the array with the given salt.
template <class T, int D>
T ValueAt(int salt, const int* pos) {
  std::uint64_t key = static_cast<std::uint64_t>(salt);
  for (int d = 0; d < D; ++d) key = Mix(key * 1000003ULL + static_cast<std::uint64_t>(pos[d] + 500));
  T v;
  std::memcpy(&v, &key, sizeof(T));
  return v;
}

// Owned elements from the salt, ghost elements the sentinel.
template <class T, int D>
void Fill(CmArray<T, D>& a, int salt, T ghost) {
  dvtest::ForEachReal<D>(a, [&](int n, const int* pos) {
    a.m_Data[n] = dvtest::IsLocal<D>(a, pos) ? ValueAt<T, D>(salt, pos) : ghost;
  });
}

// Number of elements whose bits differ from Fill(a, salt, ghost).
template <class T, int D>
int Mismatches(const CmArray<T, D>& a, int salt, T ghost) {
  int bad = 0;
  dvtest::ForEachReal<D>(a, [&](int n, const int* pos) {
    const T want = dvtest::IsLocal<D>(a, pos) ? ValueAt<T, D>(salt, pos) : ghost;
    if (std::memcmp(&want, &a.m_Data[n], sizeof(T)) != 0) ++bad;
  });
  return bad;
}

std::string BcastString(std::string s) {
  int n = static_cast<int>(s.size());
  MPI_Bcast(&n, 1, MPI_INT, 0, MPI_COMM_WORLD);
  s.resize(static_cast<size_t>(n));
  if (n > 0) MPI_Bcast(&s[0], n, MPI_CHAR, 0, MPI_COMM_WORLD);
  return s;
}

// A folder every process sees, removed at the end.
class ImageIO : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir;
    if (dvtest::WorldRank() == 0) {
      char tmpl[] = "/tmp/dv_imageio_XXXXXX";
      dir = mkdtemp(tmpl) != nullptr ? tmpl : "";
    }
    m_Dir = BcastString(dir);
    ASSERT_FALSE(m_Dir.empty());
  }
  void TearDown() override {
    MPI_Barrier(MPI_COMM_WORLD);
    if (dvtest::WorldRank() == 0) std::filesystem::remove_all(m_Dir);
  }
  std::string Path(const std::string& name) const { return m_Dir + "/" + name; }

  static std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  static void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
  }

  std::string m_Dir;
};

// Runs f on every process; it must raise DV_ParException whose message contains `part`,
// with the same text on every process.
void ExpectSameErrorEverywhere(const std::function<void()>& f, const std::string& part) {
  std::string msg;
  bool raised = false;
  dvtest::CaptureCout([&] {
    try {
      f();
    } catch (const DV_ParException& e) {
      raised = true;
      msg = e.Message();
    }
  });
  EXPECT_TRUE(raised) << "expected an error containing \"" << part << "\"";
  EXPECT_NE(msg.find(part), std::string::npos) << msg;
  EXPECT_EQ(msg, BcastString(msg)) << "the message differs from rank 0's";
}

}  // namespace

// Written on one process layout, read on others: every owned element comes back bit for
// bit, ghost elements are left alone, arrays of different element types and ghost widths
// share one file, and the field data come back exactly.
TEST_F(ImageIO, RoundTripBitForBitAcrossLayoutsAndTypes) {
  const int np = dvtest::WorldSize();
  CrossStencil_2D cross(1, 1, 1, 1);
  CrossStencil_2D wide(2, 2, 2, 2);
  struct Layout {
    int py, px;
  };
  const Layout layouts[] = {{np, 1}, {1, np}, {0, 0}};
  const int sy = 3 * np + 1, sx = 3 * np + 2;  // blocks at least as deep as the reach
  for (int cyclic = 0; cyclic < 2; ++cyclic) {
    for (const Layout& w : layouts) {
      Topology_2D tw(w.py, w.px, true);
      ParVector_2D<double> u(cross, sy, cyclic != 0, sx, false, tw);
      ParArray_2D<int> k(wide, sy, cyclic != 0, sx, false, tw);
      ParArray_2D<float> s(wide, sy, cyclic != 0, sx, false, tw);
      ParArray_2D<std::int64_t> l(cross, sy, cyclic != 0, sx, false, tw);
      Fill<double, 2>(u, 1, 7.0);
      Fill<int, 2>(k, 2, 7);
      Fill<float, 2>(s, 3, 7.0f);
      Fill<std::int64_t, 2>(l, 4, 7);
      VTIFieldData fd;
      const double doubles[] = {0.1, -0.0, 5e-324, 1.0 / 3.0, std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::infinity(), -2.5e-300};
      for (int i = 0; i < 7; ++i) fd.SetDouble("d" + std::to_string(i), doubles[i]);
      fd.SetInt("iterations", 1234);
      fd.SetInt("min", std::numeric_limits<std::int64_t>::min());
      fd.SetInt("max", std::numeric_limits<std::int64_t>::max());
      fd.SetDouble("nan", std::nan(""));
      const std::string path = Path("rt.vti");
      WriteVTI(path, {{"U", &u}, {"K", &k}, {"S", &s}, {"L", &l}}, fd);

      for (const Layout& r : layouts) {
        Topology_2D tr(r.py, r.px, true);
        ParVector_2D<double> u2(wide, sy, cyclic != 0, sx, false, tr);
        ParArray_2D<int> k2(cross, sy, cyclic != 0, sx, false, tr);
        ParArray_2D<float> s2(cross, sy, cyclic != 0, sx, false, tr);
        ParArray_2D<std::int64_t> l2(cross, sy, cyclic != 0, sx, false, tr);
        Fill<double, 2>(u2, 99, -1.0);
        Fill<int, 2>(k2, 99, -1);
        Fill<float, 2>(s2, 99, -1.0f);
        Fill<std::int64_t, 2>(l2, 99, -1);
        VTIFieldData got;
        got.SetInt("stale", 1);
        // Another order and a subset first, then all of them.
        ReadVTI(path, {{"S", &s2}, {"U", &u2}});
        ReadVTI(path, {{"L", &l2}, {"K", &k2}, {"U", &u2}}, &got);
        EXPECT_EQ((Mismatches<double, 2>(u2, 1, -1.0)), 0);
        EXPECT_EQ((Mismatches<int, 2>(k2, 2, -1)), 0);
        EXPECT_EQ((Mismatches<float, 2>(s2, 3, -1.0f)), 0);
        EXPECT_EQ((Mismatches<std::int64_t, 2>(l2, 4, -1)), 0);
        EXPECT_FALSE(got.HasInt("stale"));
        ASSERT_EQ(got.Doubles().size(), 8u);
        for (int i = 0; i < 7; ++i) {
          const double v = got.Double("d" + std::to_string(i));
          EXPECT_EQ(std::memcmp(&v, &doubles[i], sizeof v), 0) << i << ": " << v;
        }
        EXPECT_TRUE(std::isnan(got.Double("nan")));
        EXPECT_EQ(got.Int("iterations"), 1234);
        EXPECT_EQ(got.Int("min"), std::numeric_limits<std::int64_t>::min());
        EXPECT_EQ(got.Int("max"), std::numeric_limits<std::int64_t>::max());
      }
    }
  }
}

// The file's bytes do not depend on the process grid: the whole grid, a row of
// processes, a column, and one process alone (the others outside its grid) write the
// same bytes, whatever the ghost elements hold. A stale, longer temporary file from an
// interrupted earlier write does not leave its tail behind, and no temporary remains.
TEST_F(ImageIO, BytesIndependentOfTheProcessGrid) {
  const int np = dvtest::WorldSize();
  CrossStencil_2D cross(1, 1, 1, 1);
  const int sy = 2 * np + 1, sx = np + 4;
  struct Layout {
    int py, px;
  };
  const Layout layouts[] = {{1, 1}, {np, 1}, {1, np}, {0, 0}};
  VTIFieldData fd;
  fd.SetDouble("rho", 0.7);
  fd.SetInt("processes", 1);  // equal everywhere: the bytes must be too
  std::vector<std::string> files;
  for (size_t i = 0; i < 4; ++i) {
    Topology_2D t(layouts[i].py, layouts[i].px, true);
    ParVector_2D<double> u(cross, sy, true, sx, false, t);
    ParVector_2D<double> f(cross, sy, true, sx, false, t);
    Fill<double, 2>(u, 5, static_cast<double>(i));
    Fill<double, 2>(f, 6, -static_cast<double>(i));
    const std::string path = Path("grid" + std::to_string(i) + ".vti");
    if (i == 3 && dvtest::WorldRank() == 0) WriteAll(path + ".tmp", std::string(100000, 'x'));
    MPI_Barrier(MPI_COMM_WORLD);
    WriteVTI(path, {{"U", &u}, {"F", &f}}, fd);
    files.push_back(path);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  if (dvtest::WorldRank() == 0) {
    const std::string ref = ReadAll(files[0]);
    EXPECT_GT(ref.size(), static_cast<size_t>(sy * sx * 16));
    for (size_t i = 1; i < files.size(); ++i) {
      const std::string got = ReadAll(files[i]);
      size_t at = 0;
      while (at < got.size() && at < ref.size() && got[at] == ref[at]) ++at;
      EXPECT_TRUE(got == ref) << files[i] << ": " << got.size() << " bytes (expected "
                              << ref.size() << "), first difference at byte " << at;
    }
    for (const std::string& p : files) EXPECT_FALSE(std::filesystem::exists(p + ".tmp")) << p;
  }
}

// A failed write leaves the earlier file whole under its name: the temporary name is
// taken (by a folder), the write raises everywhere, and the old contents still read back.
TEST_F(ImageIO, FailedWriteKeepsThePreviousFile) {
  const int np = dvtest::WorldSize();
  CrossStencil_2D cross(1, 1, 1, 1);
  Topology_2D t(np, 1, true);
  ParVector_2D<double> u(cross, np + 1, false, 5, false, t);
  const std::string path = Path("keep.vti");
  Fill<double, 2>(u, 11, 0.0);
  WriteVTI(path, {{"U", &u}});
  if (dvtest::WorldRank() == 0) std::filesystem::create_directory(path + ".tmp");
  MPI_Barrier(MPI_COMM_WORLD);
  Fill<double, 2>(u, 12, 0.0);
  ExpectSameErrorEverywhere([&] { WriteVTI(path, {{"U", &u}}); }, "cannot create");
  ExpectSameErrorEverywhere([&] { WriteVTI(Path("no/such/folder.vti"), {{"U", &u}}); },
                            "cannot create");
  ReadVTI(path, {{"U", &u}});
  EXPECT_EQ((Mismatches<double, 2>(u, 11, 0.0)), 0);
}

// Every kind of bad file, and every mismatch between file and arrays, raises one error
// with the same text on every process (and nobody hangs).
TEST_F(ImageIO, BadFilesRaiseTheSameErrorOnEveryProcess) {
  const int np = dvtest::WorldSize();
  CrossStencil_2D cross(1, 1, 1, 1);
  Topology_2D t(np, 1, true);
  const int sy = np + 2, sx = 6;
  ParVector_2D<double> u(cross, sy, false, sx, false, t);
  ParVector_2D<double> f(cross, sy, false, sx, false, t);
  Fill<double, 2>(u, 21, 0.0);
  Fill<double, 2>(f, 22, 0.0);
  VTIFieldData fd;
  fd.SetDouble("rho", 0.125);
  const std::string good = Path("good.vti");
  WriteVTI(good, {{"U", &u}, {"F", &f}}, fd);

  std::string bytes;
  if (dvtest::WorldRank() == 0) bytes = ReadAll(good);
  const size_t dataStart = bytes.find("\n   _") + 5;
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string b = bytes;
    const size_t p = b.find(from);
    if (p != std::string::npos) b.replace(p, from.size(), to);
    return b;
  };
  auto flipped = [&](size_t at) {
    std::string b = bytes;
    if (at < b.size()) b[at] = static_cast<char>(b[at] ^ 0x10);
    return b;
  };
  const std::string foreignVTK =
      "<?xml version=\"1.0\"?>\n<VTKFile type=\"ImageData\" version=\"1.0\" "
      "byte_order=\"LittleEndian\" header_type=\"UInt64\">\n  <ImageData WholeExtent=\"0 5 0 "
      "3 0 0\" Origin=\"0 0 0\" Spacing=\"1 1 1\">\n    <FieldData>\n    </FieldData>\n  "
      "</ImageData>\n  <AppendedData encoding=\"raw\">\n   _\n  </AppendedData>\n</VTKFile>\n";

  struct Case {
    const char* what;
    std::function<std::string()> content;  // rank 0's file content; null: no file
    const char* expected;
  };
  const Case cases[] = {
      {"missing file", nullptr, "cannot open"},
      {"empty file", [] { return std::string(); }, "the file is empty"},
      {"plain text", [] { return std::string("just some text\n"); }, "not a VTK ImageData"},
      {"truncated data", [&] { return bytes.substr(0, bytes.size() - 100); }, "truncated"},
      {"truncated header", [&] { return bytes.substr(0, 300); }, "not a VTK ImageData"},
      {"one byte too many", [&] { return bytes + "x"; }, "longer than described"},
      {"flipped byte in U", [&] { return flipped(dataStart + 8 + 3 * 8 + 5); },
       "checksum mismatch in array U"},
      {"flipped byte in F", [&] { return flipped(bytes.size() - 40); },
       "checksum mismatch in array F"},
      {"field value edited", [&] { return replaced(">0.125<", ">0.625<"); },
       "field data checksum mismatch"},
      {"byte count edited", [&] { return flipped(dataStart + 1); }, "corrupt byte count of array U"},
      {"foreign VTK file", [&] { return foreignVTK; }, "no DV_Format entry"},
      {"big-endian file", [&] { return replaced("LittleEndian", "BigEndian"); },
       "byte order"},
      {"other version", [&] { return replaced("format=\"ascii\">1<", "format=\"ascii\">2<"); },
       "format version 2, this library reads version 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("bad.vti");
    if (dvtest::WorldRank() == 0) {
      std::filesystem::remove(path);
      if (c.content) WriteAll(path, c.content());
    }
    MPI_Barrier(MPI_COMM_WORLD);
    ParVector_2D<double> v(cross, sy, false, sx, false, t);
    ExpectSameErrorEverywhere([&] { ReadVTI(path, {{"U", &v}, {"F", &v}}); }, c.expected);
  }

  // Mismatches between a good file and the arrays.
  {
    ParVector_2D<double> bigger(cross, sy + 1, false, sx, false, t);
    ExpectSameErrorEverywhere([&] { ReadVTI(good, {{"U", &bigger}}); }, "other grid size");
    ParArray_2D<float> single(cross, sy, false, sx, false, t);
    ExpectSameErrorEverywhere([&] { ReadVTI(good, {{"U", &single}}); },
                              "array U has element type Float64 in the file, Float32 requested");
    ExpectSameErrorEverywhere([&] { ReadVTI(good, {{"V", &u}}); }, "no array named V");
    ExpectSameErrorEverywhere([&] { ReadVTI(good, {{"U", &u}, {"U", &f}}); }, "given twice");
    const ParVector_2D<double>& cu = u;
    ExpectSameErrorEverywhere([&] { ReadVTI(good, {{"U", &cu}}); }, "const");
    Topology_2D other(np, 1, true);
    ParVector_2D<double> elsewhere(cross, sy, false, sx, false, other);
    ExpectSameErrorEverywhere([&] { WriteVTI(good, {{"U", &u}, {"W", &elsewhere}}); },
                              "different topologies");
    VTIFieldData reserved;
    reserved.SetInt("DV_Format", 3);
    ExpectSameErrorEverywhere([&] { WriteVTI(good, {{"U", &u}}, reserved); },
                              "unusable field data name");
  }
  // What is not a regular file is refused before any process opens it (a FIFO nobody
  // writes would block every process in the open), by ReadVTI and ReadVTIInfo alike.
  {
    const std::string fifo = Path("fifo.vti"), folder = Path("folder.vti");
    if (dvtest::WorldRank() == 0) {
      std::filesystem::remove(fifo);
      std::filesystem::remove_all(folder);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      std::filesystem::create_directory(folder);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    ParVector_2D<double> v(cross, sy, false, sx, false, t);
    ExpectSameErrorEverywhere([&] { ReadVTI(fifo, {{"U", &v}}); }, "a FIFO, not a regular file");
    ExpectSameErrorEverywhere([&] { ReadVTI(folder, {{"U", &v}}); },
                              "a directory, not a regular file");
    std::string info;
    dvtest::CaptureCout([&] {
      try {
        ReadVTIInfo(fifo, MPI_COMM_WORLD);
      } catch (const DV_Exception& e) {
        info = e.Message();
      }
    });
    EXPECT_NE(info.find("a FIFO, not a regular file"), std::string::npos) << info;
    MPI_Barrier(MPI_COMM_WORLD);
    if (dvtest::WorldRank() == 0) {
      std::filesystem::remove(fifo);
      std::filesystem::remove_all(folder);
    }
  }

  // None of the failed calls touched the good file.
  ParVector_2D<double> back(cross, sy, false, sx, false, t);
  Fill<double, 2>(back, 0, 0.0);
  VTIFieldData got;
  ReadVTI(good, {{"F", &back}}, &got);
  EXPECT_EQ((Mismatches<double, 2>(back, 22, 0.0)), 0);
  EXPECT_EQ(got.Double("rho"), 0.125);
}

// Three-dimensional distributed arrays: written on one process grid, read on another bit
// for bit, and the file's bytes equal those of one plain local array holding the same
// values (the whole box in one process, no topology).
TEST_F(ImageIO, ThreeDimensionalArraysRoundTripAndMatchTheLocalFile) {
  const int np = dvtest::WorldSize();
  CrossStencil_3D cross(1, 1, 1, 1, 1, 1);
  SimpleStencil_3D box(1, 1, 1, 1, 1, 1);
  const int sz = 2 * np + 1, sy = 4, sx = 2 * np + 1;
  const std::string path = Path("cube.vti");
  {
    Topology_3D tw(np, 1, 1, true);
    ParVector_3D<double> u(cross, sz, true, sy, false, sx, true, tw);
    ParArray_3D<float> g(box, sz, true, sy, false, sx, true, tw);
    Fill<double, 3>(u, 41, 3.0);
    Fill<float, 3>(g, 42, 3.0f);
    WriteVTI(path, {{"U", &u}, {"G", &g}});
  }
  {
    Topology_3D tr(1, 1, np, true);
    ParVector_3D<double> u(box, sz, false, sy, true, sx, false, tr);
    ParArray_3D<float> g(cross, sz, false, sy, true, sx, false, tr);
    Fill<double, 3>(u, 0, 4.0);
    Fill<float, 3>(g, 0, 4.0f);
    ReadVTI(path, {{"G", &g}, {"U", &u}});
    EXPECT_EQ((Mismatches<double, 3>(u, 41, 4.0)), 0);
    EXPECT_EQ((Mismatches<float, 3>(g, 42, 4.0f)), 0);
  }
  if (dvtest::WorldRank() == 0) {
    CmArray_3D<double> u(cross);
    CmArray_3D<float> g(box);
    const int size[3] = {sz, sy, sx};
    u.SimpleInit(size);
    g.SimpleInit(size);
    Fill<double, 3>(u, 41, 5.0);
    Fill<float, 3>(g, 42, 5.0f);
    WriteVTI(Path("local.vti"), {{"U", &u}, {"G", &g}});
    EXPECT_TRUE(ReadAll(Path("local.vti")) == ReadAll(path));
  }
}

// Plain local arrays (one process, no topology) of one and three dimensions: each process
// writes and reads its own file; errors are the local exception type.
TEST_F(ImageIO, LocalArraysOfOneAndThreeDimensions) {
  const std::string me = std::to_string(dvtest::WorldRank());
  {
    int mn[1] = {2}, mx[1] = {1};
    SimpleStencil<1> s(mn, mx);
    CmArray<std::uint8_t, 1> a(s), b(s);
    const int start[1] = {-4}, size[1] = {17};
    a.SimpleInitCyclic(start, size, true);
    b.SimpleInitCyclic(start, size, false);
    Fill<std::uint8_t, 1>(a, 31, 0);
    Fill<std::uint8_t, 1>(b, 0, 0);
    WriteVTI(Path("line" + me + ".vti"), {{"a", &a}});
    ReadVTI(Path("line" + me + ".vti"), {{"a", &b}});
    EXPECT_EQ((Mismatches<std::uint8_t, 1>(b, 31, 0)), 0);
  }
  int mn[3] = {1, 2, 0}, mx[3] = {2, 1, 1};
  SimpleStencil<3> s(mn, mx);
  CmArray<double, 3> a(s), b(s), c(s);
  const int start[3] = {-3, 5, 0}, size[3] = {3, 4, 5}, other[3] = {3, 5, 4};
  const bool cyclic[3] = {true, true, false};
  a.SimpleInitCyclic(start, size, cyclic);
  b.SimpleInitCyclic(start, size, false);
  c.SimpleInitCyclic(start, other, false);
  Fill<double, 3>(a, 32, 1.0);
  Fill<double, 3>(b, 0, 2.0);
  const std::string path = Path("cube" + me + ".vti");
  WriteVTI(path, {{"a", &a}});
  ReadVTI(path, {{"a", &b}});
  EXPECT_EQ((Mismatches<double, 3>(b, 32, 2.0)), 0);
  EXPECT_NE(ReadAll(path).find("WholeExtent=\"0 4 5 8 -3 -1\""), std::string::npos);
  bool raised = false;
  dvtest::CaptureCout([&] {
    try {
      ReadVTI(path, {{"a", &c}});
    } catch (const DV_ParException&) {
    } catch (const DV_Exception& e) {
      raised = std::string(e.Message()).find("other grid size") != std::string::npos;
    }
  });
  EXPECT_TRUE(raised);
}
