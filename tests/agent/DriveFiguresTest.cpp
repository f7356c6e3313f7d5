// The overlay's texts and the figures' JSON for fixed figures.
#include "agent/DriveFigures.h"

#include <gtest/gtest.h>

using namespace kva;

// Formats one full set of driving figures and one empty set into the overlay's six lines, then
// checks the JSON form, where unknown values become null.
TEST(DriveFiguresTest, OverlayTexts) {
  TDriveFigures Driving;
  Driving.FramesReceivedPerSecond = 30;
  Driving.FramesShownPerSecond = 29.6;
  // Decode times print with one decimal, so 1.04 and 5.87 ms become "1.0" and "5.9"; frame rates
  // print as whole numbers, so 29.6 shown becomes "30".
  Driving.Video = {.Width = 1280, .Height = 720, .DecodeMedianMs = 1.04, .DecodeWorstMs = 5.87, .Replaced = 13, .Broken = 2};
  Driving.DecodedToDrawnMs = 3.14;
  Driving.GlassToGlassMs = 27.6;
  // The loss share counts lost packets against all packets: 10 lost of 990 received plus 10 gives
  // 1.0 %. The 3 socket drops show as "3 here", and the rate prints 1703.4 as 1703.
  Driving.Link = {.RoundTripMs = 1.1, .JitterMs = 0.34, .PacketsReceived = 990, .BytesReceived = 1,
                  .PacketsLost = 10, .RetransmissionsAsked = 12, .Retransmitted = 11, .RetransmissionRoundTripMs = 41.04,
                  .SocketDrops = 3, .JitterBufferMs = 64, .BitrateKbps = 1703.4, .CandidatePair = "host - srflx"};
  Driving.CommandsPerSecond = 44;
  Driving.SinceTelemetryMs = 43.2;
  // Gear 1 shows as "D", while the empty figures' gear shows as "N". Steering, throttle and brake
  // print with two decimals.
  Driving.Gear = 1;
  Driving.Throttle = 1;
  Driving.Steering = -0.25;
  const struct {
    const char* Name;
    TDriveFigures Figures;
    std::vector<std::string> Lines;
  } Cases[] = {
      {"driving",
       Driving,
       {"video  30 fps in, 30 shown  1280x720  glass to glass 28 ms",
        "decode 1.0 ms, worst 5.9  to screen 3.1 ms  replaced 13  broken 2",
        "link   rtt 1.1 ms  jitter 0.3 ms  lost 10 (1.0 %, 3 here)  1703 kbit/s",
        "repair asked 12  came 11  in 41.0 ms  jitter buffer 64 ms", "ice    host - srflx",
        "input  44 cmd/s  telemetry 43 ms ago  gear D  s -0.25 t 1.00 b 0.00"}},
      {"nothing known yet",
       {},
       {"video  0 fps in, 0 shown  0x0", "decode 0.0 ms, worst 0.0  to screen - ms  replaced 0  broken 0",
        "link   rtt - ms  jitter - ms  lost 0 (0.0 %)  - kbit/s", "repair asked 0  came 0  in - ms  jitter buffer - ms",
        "ice    -",
        "input  0 cmd/s  telemetry - ms ago  gear N  s 0.00 t 0.00 b 0.00"}},
  };
  // Comparing whole vectors also checks the count and order of lines. In the empty case, unknown
  // times print "-", and glass to glass and the "here" drops are left out.
  for (const auto& Case : Cases) EXPECT_EQ(OverlayLines(Case.Figures), Case.Lines) << Case.Name;

  // The second argument lands unchanged as the record's "time".
  const nlohmann::json Json = FiguresJson(Driving, 1797089802750);
  EXPECT_EQ(Json["time"], 1797089802750);
  EXPECT_EQ(Json["video"]["replaced"], 13);
  EXPECT_EQ(Json["video"]["broken"], 2);
  EXPECT_EQ(Json["link"]["socketDrops"], 3);
  EXPECT_EQ(Json["link"]["retransmissionsAsked"], 12);
  EXPECT_EQ(Json["link"]["jitterBufferMs"], 64);
  EXPECT_EQ(Json["link"]["candidatePair"], "host - srflx");
  // lossPercent is 10 / (990 + 10) * 100, a double compared within rounding.
  EXPECT_DOUBLE_EQ(Json["link"]["lossPercent"].get<double>(), 1.0);
  EXPECT_EQ(Json["video"]["glassToGlassMs"], 27.6);
  for (const char* Unknown : {"rttMs", "socketDrops", "retransmissionRttMs", "jitterBufferMs"}) {
    // Each of these link figures is unknown in empty figures and must come out as JSON null.
    EXPECT_TRUE(FiguresJson({}, 0)["link"][Unknown].is_null()) << Unknown << ": unknown figures are null, not -1";
  }
  EXPECT_TRUE(FiguresJson({}, 0)["video"]["glassToGlassMs"].is_null()) << "the car did not say when it captured";
}
