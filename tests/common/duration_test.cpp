/*
 * Checks the text form of nanosecond durations and their rounding to whole seconds, case by case.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zorv {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, Formats) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // The bytes c2 b5 are the UTF-8 micro sign. INT64_MIN has no positive counterpart in 64 signed
  // bits, so its text cannot come from plain negation.
  for (const Case& c : {Case{0ns, "0s"}, Case{1ns, "1ns"}, Case{999ns, "999ns"}, Case{1500ns, "1.5\xc2\xb5s"},
                        Case{250ms, "250ms"}, Case{1500ms, "1.5s"}, Case{4s, "4s"}, Case{59s, "59s"},
                        Case{60s, "1m0s"}, Case{65s, "1m5s"}, Case{5min, "5m0s"}, Case{1h, "1h0m0s"},
                        Case{26h + 3min + 4s, "26h3m4s"}, Case{-5s, "-5s"}, Case{-1500ms, "-1.5s"},
                        Case{std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"}}) {
    EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
  }
}

TEST(DurationTest, RoundsToWholeSecondsHalfAwayFromZero) {
  struct Case {
    std::chrono::nanoseconds d;
    std::chrono::seconds want;
  };
  // -1500ms tells this rule from adding half a second and truncating, which would give -1s.
  for (const Case& c : {Case{4400ms, 4s}, Case{4500ms, 5s}, Case{10600ms, 11s}, Case{499ms, 0s}, Case{-1500ms, -2s},
                        Case{-1400ms, -1s}}) {
    EXPECT_EQ(RoundToSeconds(c.d), c.want) << c.d.count();
  }
}

}  // namespace
}  // namespace zorv
