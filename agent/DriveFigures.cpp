/*
 * Turns a drive's counters into figures once a second. Sample computes rates from the change in
 * each counter since the previous sample, takes medians of the timings that FrameShown and
 * FramePresented collect in between, copies the video and link figures from the drive session, and
 * builds the overlay lines from them. The first call that sees a WebRTC session only sets the
 * baselines and requests link statistics, so the first figures come one SamplePeriod later; a call
 * without a session drops that baseline. Each sample can be appended to a file as one JSON line,
 * and every LogPeriod the overlay lines are logged joined by " | ". DriveEnded resets everything
 * so that no figure looks live.
 */
#include "DriveFigures.h"

#include <algorithm>
#include <cstdio>

#include "agent/CommandLoop.h"
#include "agent/DriveSession.h"
#include "infra/LoggingThread.h"
#include "infra/kvaUtils.h"

namespace kva {

namespace {

// SamplePeriod is the least gap between samples, LogPeriod the least gap between log lines, and
// GraphSpan the oldest frame interval kept for the graph.
constexpr std::chrono::seconds SamplePeriod{1}, LogPeriod{10}, GraphSpan{10};

std::string Format(const char* AFormat, auto... AValues) {
  char Text[160];
  // Text longer than 159 characters is cut off, and the buffer always ends with a terminator.
  std::snprintf(Text, sizeof Text, AFormat, AValues...);
  return Text;
}

// A figure that may be unknown (negative): "-" then.
std::string Known(double AValue, const char* AFormat) { return AValue < 0 ? "-" : Format(AFormat, AValue); }

// The median of the samples, which are then dropped; -1 without any.
double TakeMedian(std::vector<float>& ASamples) {
  if (ASamples.empty()) return -1;
  // nth_element places the value at index size/2 where sorting would put it; with an even count
  // that is the upper middle value, e.g. {4,1,3,2} gives 3, with no averaging.
  std::nth_element(ASamples.begin(), ASamples.begin() + ASamples.size() / 2, ASamples.end());
  const double Median = ASamples[ASamples.size() / 2];
  // Clearing makes each median cover only the samples taken since the last one.
  ASamples.clear();
  return Median;
}

double Ms(std::chrono::steady_clock::duration ADuration) {
  // Keeps fractions, e.g. 1500 microseconds becomes 1.5.
  return std::chrono::duration<double, std::milli>(ADuration).count();
}

}  // namespace

std::vector<std::string> OverlayLines(const TDriveFigures& A) {
  const TLinkStats& Link = A.Link;
  // Negative figures print as "-" through Known; glass to glass is left out entirely when
  // negative; a negative gear shows as R, a positive one as D and zero as N.
  return {
      Format("video  %.0f fps in, %.0f shown  %dx%d", A.FramesReceivedPerSecond, A.FramesShownPerSecond, A.Video.Width,
             A.Video.Height) +
          (A.GlassToGlassMs < 0 ? std::string() : Format("  glass to glass %.0f ms", A.GlassToGlassMs)),
      Format("decode %.1f ms, worst %.1f  to screen %s ms  replaced %llu  broken %llu", A.Video.DecodeMedianMs,
             A.Video.DecodeWorstMs, Known(A.DecodedToDrawnMs, "%.1f").c_str(),
             static_cast<unsigned long long>(A.Video.Replaced), static_cast<unsigned long long>(A.Video.Broken)),
      "link   rtt " + Known(Link.RoundTripMs, "%.1f") + " ms  jitter " + Known(Link.JitterMs, "%.1f") + " ms  " +
          Format("lost %lld (%.1f %%", static_cast<long long>(Link.PacketsLost), Link.LossPercent()) +
          // Those this machine's socket dropped are lost to webrtcbin too: "here" says how many.
          (Link.SocketDrops < 0 ? std::string() : Format(", %lld here", static_cast<long long>(Link.SocketDrops))) +
          ")  " + Known(Link.BitrateKbps, "%.0f") + " kbit/s",
      Format("repair asked %llu  came %llu  in ", static_cast<unsigned long long>(Link.RetransmissionsAsked),
             static_cast<unsigned long long>(Link.Retransmitted)) +
          Known(Link.RetransmissionRoundTripMs, "%.1f") + " ms  jitter buffer " + Known(Link.JitterBufferMs, "%.0f") +
          " ms",
      "ice    " + (Link.CandidatePair.empty() ? std::string("-") : Link.CandidatePair),
      Format("input  %.0f cmd/s  telemetry ", A.CommandsPerSecond) + Known(A.SinceTelemetryMs, "%.0f") + " ms ago  " +
          Format("gear %s  s %.2f t %.2f b %.2f", A.Gear < 0 ? "R" : A.Gear > 0 ? "D" : "N", A.Steering, A.Throttle,
                 A.Braking),
  };
}

nlohmann::json FiguresJson(const TDriveFigures& A, int64_t ATimeMs) {
  const TLinkStats& Link = A.Link;
  // Unknown (negative) figures become JSON null, so a reader can tell them apart from zero.
  const auto Unknown = [](double AValue) { return AValue < 0 ? nlohmann::json() : nlohmann::json(AValue); };
  return {{"time", ATimeMs},
          {"video",
           {{"fpsReceived", A.FramesReceivedPerSecond},
            {"fpsShown", A.FramesShownPerSecond},
            {"width", A.Video.Width},
            {"height", A.Video.Height},
            {"decodeMedianMs", A.Video.DecodeMedianMs},
            {"decodeWorstMs", A.Video.DecodeWorstMs},
            {"decodedToDrawnMs", Unknown(A.DecodedToDrawnMs)},
            {"glassToGlassMs", Unknown(A.GlassToGlassMs)},
            {"replaced", A.Video.Replaced},
            {"broken", A.Video.Broken}}},
          {"link",
           {{"rttMs", Unknown(Link.RoundTripMs)},
            {"jitterMs", Unknown(Link.JitterMs)},
            {"packetsReceived", Link.PacketsReceived},
            {"packetsLost", Link.PacketsLost},
            {"lossPercent", Link.LossPercent()},
            {"socketDrops", Link.SocketDrops < 0 ? nlohmann::json() : nlohmann::json(Link.SocketDrops)},
            {"retransmissionsAsked", Link.RetransmissionsAsked},
            {"retransmitted", Link.Retransmitted},
            {"retransmissionRttMs", Unknown(Link.RetransmissionRoundTripMs)},
            {"jitterBufferMs", Link.JitterBufferMs < 0 ? nlohmann::json() : nlohmann::json(Link.JitterBufferMs)},
            {"kbps", Unknown(Link.BitrateKbps)},
            {"candidatePair", Link.CandidatePair}}},
          {"controls",
           {{"commandsPerSecond", A.CommandsPerSecond},
            {"sinceTelemetryMs", Unknown(A.SinceTelemetryMs)},
            {"gear", A.Gear},
            {"steering", A.Steering},
            {"throttle", A.Throttle},
            {"braking", A.Braking}}}};
}

TFiguresSampler::TFiguresSampler(const std::string& AJsonFileName) {
  // With an empty name FJson is never opened, so Sample writes nothing; the file is made readable
  // and writable by its owner only.
  if (!AJsonFileName.empty()) FJson = TFileStream::Create(AJsonFileName, 0600, TFileStream::TLinks::Followed);
}

void TFiguresSampler::FrameShown(TClock::time_point ADecoded, TClock::time_point ACopied) {
  ++FShown;
  FDecodedToDrawnMs.push_back(static_cast<float>(Ms(ACopied - ADecoded)));
  // The first frame after construction or DriveEnded has no predecessor, so it adds no interval;
  // entries arrive in time order, so the stale ones are trimmed from the front afterwards.
  if (FLastShown != TClock::time_point{}) FIntervals.emplace_back(ACopied, static_cast<float>(Ms(ACopied - FLastShown)));
  FLastShown = ACopied;
  while (!FIntervals.empty() && ACopied - FIntervals.front().first > GraphSpan) FIntervals.pop_front();
}

void TFiguresSampler::DriveEnded() {
  // The lines are rebuilt from default figures, whose -1 values show as "-".
  FFigures = {};
  FLines = OverlayLines({});
  FLastSample = {};
  FLastShown = {};
  FDecodedToDrawnMs.clear();
  FGlassToGlassMs.clear();
  FIntervals.clear();
  FFrameIntervalsMs.clear();
}

bool TFiguresSampler::Sample(TDriveSession& ADrive, const TDrivingCommandLoop& ALoop, TClock::time_point ANow) {
  if (!ADrive.HasRtcSession()) {
    // Forgetting the baseline means the next session begins with a fresh first pass.
    FLastSample = {};
    return false;
  }
  if (FLastSample == TClock::time_point{}) {
    // A new session: counting starts now, and the link's figures are asked for.
    FLastSample = FLastLog = ANow;
    FLastDecoded = ADrive.FrameCounter();
    FLastShownCount = FShown;
    FLastCommandsSent = FCommandsSent;
    FDecodedToDrawnMs.clear();
    FGlassToGlassMs.clear();
    // Statistics are asked for one sample ahead, so webrtcbin can answer off this thread before
    // the next sample reads them.
    ADrive.RequestLinkStats();
    return false;
  }
  if (ANow - FLastSample < SamplePeriod) return false;
  // Rates use the real elapsed time, e.g. 31 frames over 1.03 s give about 30.1 fps.
  const double Seconds = std::chrono::duration<double>(ANow - FLastSample).count();
  FLastSample = ANow;
  TDriveFigures& F = FFigures;
  const int64_t Decoded = ADrive.FrameCounter();
  // The clamp keeps the rate from going negative when the session's frame counter starts again
  // from 0 below the baseline.
  F.FramesReceivedPerSecond = static_cast<double>(std::max<int64_t>(Decoded - FLastDecoded, 0)) / Seconds;
  F.FramesShownPerSecond = static_cast<double>(FShown - FLastShownCount) / Seconds;
  F.CommandsPerSecond = static_cast<double>(FCommandsSent - FLastCommandsSent) / Seconds;
  FLastDecoded = Decoded;
  FLastShownCount = FShown;
  FLastCommandsSent = FCommandsSent;
  F.DecodedToDrawnMs = TakeMedian(FDecodedToDrawnMs);
  F.GlassToGlassMs = TakeMedian(FGlassToGlassMs);
  F.Video = ADrive.VideoFigures().value_or(TVideoFigures{});
  // These are the link figures answered to the previous request; without a session the defaults
  // are used.
  F.Link = ADrive.LinkStats().value_or(TLinkStats{});
  ADrive.RequestLinkStats();  // for the next sample
  const auto Since = ADrive.SinceTelemetry();
  F.SinceTelemetryMs = Since ? Ms(*Since) : -1;
  // What the car was sent, as the strip shows it.
  const TDriveCommand& Shown = ALoop.Shown();
  F.Gear = Shown.Gear;
  F.Steering = Shown.Steering;
  F.Throttle = Shown.Throttle;
  F.Braking = Shown.Braking;
  FFrameIntervalsMs.clear();
  // The graph's copy is refreshed only once a sample, not on every frame.
  for (const auto& [Time, Interval] : FIntervals) FFrameIntervalsMs.push_back(Interval);
  FLines = OverlayLines(F);

  // Wall-clock milliseconds for the JSON line, kept apart from the steady ANow used for timing.
  const int64_t Now = GetUTCTimestamp();
  if (FJson.IsOpen()) {
    try {
      FJson.Write(FiguresJson(F, Now).dump() + "\n");  // one write a line: a cut file holds whole lines
    } catch (const std::exception& E) {
      Log("Figures", std::string("Stopped writing the figures: ") + E.what());
      // After a failed write the file is closed, so later samples skip writing while the drive
      // goes on.
      FJson.Close();
    }
  }
  // FLastLog was set on the first pass, so the first log line comes LogPeriod after the session
  // started.
  if (ANow - FLastLog >= LogPeriod) {
    FLastLog = ANow;
    std::string Line;
    for (const std::string& Part : FLines) Line += (Line.empty() ? "" : " | ") + Part;
    Log("Figures", Line);
  }
  return true;
}

}  // namespace kva
