/*
 * Checks the date and time helpers: formatting a local time from a pattern whose tokens match in
 * either case, converting between an instant and UTC ISO 8601 text that ends in Z and has an
 * optional fraction, and converting a local time back to an instant.
 */
#include "platform/DateTime.h"

#include <gtest/gtest.h>

using namespace kva;

TEST(DateTimeTest, FormatTokensInAnyCase) {
  const TLocalTime Time{2024, 1, 31, 9, 15, 2, 120};
  EXPECT_EQ(FormatDateTime("YYYY.MM.DD hh:nn:ss.zzz", Time), "2024.01.31 09:15:02.120");
  EXPECT_EQ(FormatDateTime("yyyymmdd_hhnnsszzz", Time), "20240131_091502120");
  EXPECT_EQ(FormatDateTime("YYYYMMDD-hhnnsszzz", Time), "20240131-091502120");
  // Text that forms no token, here the brackets and the x, is copied through unchanged.
  EXPECT_EQ(FormatDateTime("[x]", Time), "[x]");
}

TEST(DateTimeTest, UtcInIso8601BothWays) {
  using namespace std::chrono;
  const system_clock::time_point Time = system_clock::from_time_t(1797098432) + milliseconds(48);
  EXPECT_EQ(FormatUtcIso8601(Time), "2026-12-12T18:00:32.048Z");
  EXPECT_EQ(ParseUtcIso8601("2026-12-12T18:00:32.048Z"), Time);
  EXPECT_EQ(ParseUtcIso8601("2026-12-12T18:00:32Z"), Time - milliseconds(48));
  // Six fraction digits are read down to the microsecond: .048123 is 48 ms plus 123 µs.
  EXPECT_EQ(ParseUtcIso8601("2026-12-12T18:00:32.048123Z"), Time + microseconds(123));
  for (const char* Text : {"", "2026-12-13", "2026-12-12T18:00:32", "2026-12-12T18:00:32.048+01:00",
                           "2026-13-13T11:20:32Z", "2026-12-12T18:00:32.048Zjunk", "20261213T112032Z"}) {
    EXPECT_FALSE(ParseUtcIso8601(Text)) << Text;
  }
  // A local time read back as the instant it names.
  const system_clock::time_point Now = floor<milliseconds>(system_clock::now());
  // Now is floored to milliseconds because the finest field of TLocalTime is milliseconds, so a
  // finer instant could not come back equal.
  EXPECT_EQ(FromLocalTime(ToLocalTime(Now)), Now);
}
