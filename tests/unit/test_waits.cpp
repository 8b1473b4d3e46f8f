// The wait bound's settings: the DV_WAIT_TIMEOUT text and SetWaitTimeout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "DV_Common.h"
#include "DV_WaitBound.h"

namespace {

TEST(WaitBound, EnvironmentTextIsAPlainNumberOfSecondsOrNothing) {
  struct Case {
    const char* text;
    double expected;  // -1: not a bound
  };
  // Blanks around the number are accepted, but "2s" and "2 s" fail because nothing else may follow
  // it. "0" parses as 0, distinct from the -1 for unusable text.
  const std::vector<Case> cases = {
      {"2", 2},     {"0.5", 0.5}, {"0", 0},     {" 30 ", 30}, {"1e3", 1000},
      {"", -1},     {"  ", -1},   {"abc", -1},  {"2s", -1},   {"2 s", -1},
      {"-1", -1},   {"inf", -1},  {"nan", -1},  {"1,5", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Dorvak::Internal::ParseWaitTimeout(c.text), c.expected);
  }
  // std::getenv returns null for an unset variable, so null must give -1 too.
  EXPECT_EQ(Dorvak::Internal::ParseWaitTimeout(nullptr), -1);
}

TEST(WaitBound, SetWaitTimeoutTakesSecondsAndRefusesNonsense) {
  // The bound outlives this test, so the last line puts it back; EXPECT failures do not return
  // early and skip that.
  const double before = Dorvak::WaitTimeout();
  Dorvak::SetWaitTimeout(2.5);
  EXPECT_EQ(Dorvak::WaitTimeout(), 2.5);
  EXPECT_TRUE(Dorvak::Internal::WaitBounded());
  for (double bad : {-1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_THROW(Dorvak::SetWaitTimeout(bad), Dorvak::DV_Exception);
    // A refused value must leave the earlier 2.5 in force.
    EXPECT_EQ(Dorvak::WaitTimeout(), 2.5);
  }
  // Zero is accepted and switches the bound off.
  Dorvak::SetWaitTimeout(0);
  EXPECT_FALSE(Dorvak::Internal::WaitBounded());
  Dorvak::SetWaitTimeout(before);
}

}  // namespace
