/*
 * Checks the pacer's due times against a table of arrivals. Each case feeds its units in order to
 * a fresh TUnitPacer, with arrival and media times built from milliseconds. The returned due time,
 * counted in ms after the first arrival, must match the table within 0.01 ms.
 */
#include "Shared/UnitPacing.h"

#include <gtest/gtest.h>

namespace kva {
namespace {

using namespace std::chrono_literals;

TEST(UnitPacingTest, UnitsLetGoOfTogetherGoOnSpacedAndTheDelayDiesOut) {
  // Units of a 25 fps camera (40 ms apart in media time): when each arrived and when it is due,
  // in ms from the first arrival.
  struct TUnit {
    // MediaMs below zero stands for an unknown media time. DueMs is the due time the pacer must
    // return.
    double ArrivedMs, MediaMs, DueMs;
  };
  // In the retransmission case, units that arrive bunched at 100 to 101 ms are due 24 ms apart
  // (100, 124, 148, 172, 196, 220, 244), which is 0.6 of the 40 ms spacing, until the due time
  // meets the arrival again at 280. In the limit case the dues climb 24, 48, 72, 96 and then stop
  // at 101, which is arrival 1 plus 100.
  const struct {
    const char* Name;
    std::vector<TUnit> Units;
  } Cases[] = {
      {"at the cadence: at once", {{0, 0, 0}, {40, 40, 40}, {80, 80, 80}, {120, 120, 120}}},
      {"early by jitter, still beyond 0.6 of the spacing: at once", {{0, 0, 0}, {25, 40, 25}}},
      {"four let go of together after a retransmission, then on time again",
       {{0, 0, 0}, {100, 40, 100}, {100, 80, 124}, {101, 120, 148}, {101, 160, 172}, {160, 200, 196}, {200, 240, 220},
        {240, 280, 244}, {280, 320, 280}}},
      {"never held longer than 100 ms",
       {{0, 0, 0}, {1, 40, 24}, {1, 80, 48}, {1, 120, 72}, {1, 160, 96}, {1, 200, 101}, {1, 240, 101}}},
      {"media time unknown: at once", {{0, -1, 0}, {1, -1, 1}, {2, 40, 2}, {3, 80, 26}}},
      {"a media time going back, or jumping: a new start", {{0, 1000, 0}, {1, 900, 1}, {2, 2000, 2}, {3, 2040, 26}}},
  };
  for (const auto& Case : Cases) {
    // A new pacer for each case, so no earlier units shape its due times.
    TUnitPacer Pacer;
    // A fixed start makes every time point exact and independent of the real clock.
    const TUnitPacer::TClock::time_point Start{1h};
    const auto At = [&](double AMs) {
      return Start + std::chrono::duration_cast<TUnitPacer::TClock::duration>(std::chrono::duration<double, std::milli>(AMs));
    };
    for (size_t I = 0; I < Case.Units.size(); ++I) {
      const TUnit& Unit = Case.Units[I];
      // An unknown media time is passed as -1 ns.
      const auto Media = Unit.MediaMs < 0 ? std::chrono::nanoseconds(-1)
                                          : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::duration<double, std::milli>(Unit.MediaMs));
      // Units must go in table order, because each due time depends on the units the pacer saw
      // before.
      const auto Due = Pacer.Due(At(Unit.ArrivedMs), Media);
      const double DueMs = std::chrono::duration<double, std::milli>(Due - Start).count();
      EXPECT_NEAR(DueMs, Unit.DueMs, 0.01)
          << Case.Name << ", unit " << I;
    }
  }
}

}  // namespace
}  // namespace kva
