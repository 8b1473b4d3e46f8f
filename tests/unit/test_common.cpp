// Foundation helpers: DV_Exception report lines, box iteration, DynArray and TypeToStr.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DV_Common.h"
#include "dv_test.h"

using Dorvak::DV_Exception;

namespace {

// Exception ------------------------------------------------------------------------------

TEST(Exception, EachConstructorWritesItsLineAtConstruction) {
  struct Case {
    const char* name;
    std::string expectedLine;
    // Text that Message() must return; the silent cases expect no printed line whether or not they
    // carry a message.
    std::string expectedMessage;
  };
  const char* msg = "Not enough processes to build required topology";
  const std::vector<Case> cases = {
      {"msg", std::string("*** DV err: ") + msg + "\n", msg},
      {"none", "*** DV error!\n", ""},
      {"silent msg", "", msg},
      {"silent bool", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    const std::string out = dvtest::CaptureCout([&] {
      // Converted to std::string so that the comparisons below look at characters and not at
      // pointer values.
      const std::string n = c.name;
      if (n == "msg") {
        DV_Exception e(msg);
        message = e.Message();
      } else if (n == "none") {
        DV_Exception e;
        message = e.Message();
      } else if (n == "silent msg") {
        // Passing the address of the pointer selects another overload than passing the pointer
        // itself: the text is kept for Message(), but nothing is printed.
        DV_Exception e(&msg);
        message = e.Message();
      } else {
        DV_Exception e(true);
        message = e.Message();
      }
    });
    EXPECT_EQ(out, c.expectedLine);
    EXPECT_EQ(message, c.expectedMessage);
  }
}

TEST(Exception, ThrowCatchAndCopyWriteNothingMore) {
  std::string caught;
  const std::string out = dvtest::CaptureCout([&] {
    try {
      throw DV_Exception("boom");
    } catch (const DV_Exception& e) {
      DV_Exception copy(e);
      // Built with the silent form, so the line written by the throw stays the only output; the
      // copy and the assignment must carry the text without reporting it again.
      DV_Exception assigned(true);
      assigned = copy;
      caught = assigned.Message();
    }
  });
  EXPECT_EQ(out, "*** DV err: boom\n");
  EXPECT_EQ(caught, "boom");
}

TEST(Exception, MessageOutlivesTheSourceText) {
  std::string text = "temporary text";
  const char* p = text.c_str();
  const std::string out = dvtest::CaptureCout([&] {
    DV_Exception e(p);
    // The new contents have the same length and fit the existing storage, so p still points at
    // live characters, now all 'x'. An exception that had kept only the pointer would show them.
    text.assign(text.size(), 'x');  // the exception keeps its own copy
    EXPECT_STREQ(e.Message(), "temporary text");
  });
  EXPECT_EQ(out, "*** DV err: temporary text\n");
}

// Box iteration --------------------------------------------------------------------------

TEST(BoxIteration, TwoByThreeBoxVisitsRowsInOrderAndWraps) {
  int lo[2] = {0, 0}, hi[2] = {1, 2}, cur[2] = {0, 0};
  const int expected[6][2] = {{0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {0, 0}};
  for (int step = 0; step < 6; ++step) {
    // Reset to an impossible value on each step, so the call itself has to store the box size
    // every time.
    int size = -1;
    // The call advances cur and returns the ordinal of the new position. The sixth call has no
    // position left: it returns 6, equal to size, and puts cur back at {0, 0}.
    EXPECT_EQ(Dorvak::NextBoxElemSize(2, cur, lo, hi, size), step + 1);
    EXPECT_EQ(size, 6);
    EXPECT_EQ(cur[0], expected[step][0]) << "step " << step;
    EXPECT_EQ(cur[1], expected[step][1]) << "step " << step;
  }
}

TEST(BoxIteration, OrdinalsMatchTheirDefinitionOnShiftedBoxes) {
  struct Box {
    std::vector<int> lo, hi;
  };
  const std::vector<Box> boxes = {
      {{5}, {9}},                       // one dimension
      {{-2, 3}, {0, 3}},                // a single column
      {{1, -1, 4}, {2, 1, 7}},          // three dimensions, negative bounds
      {{0, 0, 0, 0}, {1, 0, 2, 1}},     // four dimensions with an extent of 1
  };
  for (const Box& b : boxes) {
    const int n = static_cast<int>(b.lo.size());
    std::vector<int> lo = b.lo, hi = b.hi, cur = b.lo;
    int count = 1;
    for (int d = 0; d < n; ++d) count *= hi[d] - lo[d] + 1;

    // On entry to each pass cur has ordinal expectedOrdinal. The last call returns count, which
    // marks the end of the box.
    for (int expectedOrdinal = 0; expectedOrdinal < count; ++expectedOrdinal) {
      // ordinal of cur by definition: last dimension fastest
      int ordinal = 0;
      for (int d = 0; d < n; ++d) {
        int stride = 1;
        // The stride is the product of the extents after d. For {1, -1, 4}..{2, 1, 7} the extents
        // are 2, 3, 4 and the strides 12, 4, 1, so (2, 0, 5) has ordinal 12 + 4 + 1 = 17.
        for (int e = d + 1; e < n; ++e) stride *= hi[e] - lo[e] + 1;
        ordinal += (cur[d] - lo[d]) * stride;
      }
      ASSERT_EQ(ordinal, expectedOrdinal);
      const int r = Dorvak::NextBoxElem(n, cur.data(), lo.data(), hi.data());
      ASSERT_EQ(r, expectedOrdinal + 1);
    }
    EXPECT_EQ(cur, lo) << "cursor returns to the lower corner";
  }
}

TEST(BoxIteration, SinglePositionAndZeroDimensions) {
  int lo[2] = {4, 7}, hi[2] = {4, 7}, cur[2] = {4, 7};
  int size = 0;
  // With a single position the first advance already wraps: the result equals the size and the
  // cursor stays put.
  EXPECT_EQ(Dorvak::NextBoxElemSize(2, cur, lo, hi, size), 1);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(cur[0], 4);
  EXPECT_EQ(cur[1], 7);

  // Zero dimensions count as one position, the empty product, so a loop over such a box still runs
  // its body once.
  EXPECT_EQ(Dorvak::NextBoxElemSize(0, cur, lo, hi, size), 1);
  EXPECT_EQ(size, 1);
}

// DynArray -------------------------------------------------------------------------------

TEST(DynArray, HoldsReleasesAndExchangesArrays) {
  Dorvak::DynArray<int> empty;
  EXPECT_EQ(empty.Data(), nullptr);

  Dorvak::DynArray<double> a(3), b;
  for (int i = 0; i < 3; ++i) a[i] = i + 0.5;
  const double* held = a.Data();
  // The swap exchanges the pointers: b ends up with the very buffer a held, and a with b's null.
  a.Swap(b);
  EXPECT_EQ(a.Data(), nullptr);
  ASSERT_EQ(b.Data(), held);
  EXPECT_EQ(b[2], 2.5);

  b.Reset(new double[5]);  // frees the old array (checked by the sanitizer build)
  EXPECT_NE(b.Data(), nullptr);
  b.Allocate(0);
  EXPECT_EQ(b.Data(), nullptr);

  a.Allocate(4);
  // Release hands ownership to the caller and leaves the holder null, hence the explicit delete[]
  // below.
  double* raw = a.Release();
  EXPECT_EQ(a.Data(), nullptr);
  delete[] raw;
}

TEST(TypeToStr, NamesTheFourTypes) {
  EXPECT_STREQ(Dorvak::TypeToStr<int>(), "int");
  EXPECT_STREQ(Dorvak::TypeToStr<double>(), "double");
  EXPECT_STREQ(Dorvak::TypeToStr<char>(), "char");
  EXPECT_STREQ(Dorvak::TypeToStr<bool>(), "bool");
}

}  // namespace
