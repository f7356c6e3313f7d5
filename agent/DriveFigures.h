// The figures of a drive, for the driver's overlay, the log and programs: why the car feels
// late, in numbers. The sampler takes them once a second on the UI thread from the window's
// counters, the command loop and the WebRTC session (whose link statistics it asks for a
// second ahead, so that webrtcbin answers off the UI thread), keeps the last 10 seconds of frame
// intervals and decode times for the graphs, logs one line every 10 seconds and, when asked,
// writes every sample as a JSON line.
//
// Threads: UI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/FileStream.h"
#include "rtc/libKVARTC2.h"

namespace kva {

class TDriveSession;
class TDrivingCommandLoop;

struct TDriveFigures {
  // Video.
  double FramesReceivedPerSecond = 0, FramesShownPerSecond = 0;
  TVideoFigures Video;
  double DecodedToDrawnMs = -1;  // median over the last second; -1: no frame drawn
  // The car's capture to the swap that showed the picture, median over the last second; -1:
  // the car does not say when it captured (its sender reports give send times).
  double GlassToGlassMs = -1;
  // Link.
  TLinkStats Link;
  // Controls.
  double CommandsPerSecond = 0;
  double SinceTelemetryMs = -1;  // -1: no text from the car yet
  int Gear = 0;
  double Steering = 0, Throttle = 0, Braking = 0;
};

// The overlay's lines, one per group.
std::vector<std::string> OverlayLines(const TDriveFigures& AFigures);
// The figures as one JSON object (ATimeMs: milliseconds since 1970).
nlohmann::json FiguresJson(const TDriveFigures& AFigures, int64_t ATimeMs);

class TFiguresSampler {
public:
  using TClock = std::chrono::steady_clock;

  // AJsonFileName: where every sample goes as a JSON line; empty: nowhere. Raises
  // std::system_error when the file cannot be created.
  explicit TFiguresSampler(const std::string& AJsonFileName = {});

  // A frame was copied into the frame texture: when it was decoded, and when its copy ended.
  void FrameShown(TClock::time_point ADecoded, TClock::time_point ACopied);
  // A frame the car said it captured AMs ago was presented.
  void FramePresented(double AGlassToGlassMs) { FGlassToGlassMs.push_back(static_cast<float>(AGlassToGlassMs)); }
  void CommandSent() { ++FCommandsSent; }
  // The drive ended: its figures go, so that none looks live (the JSON lines stay written).
  void DriveEnded();
  // Once a command pass: takes the figures when a second has passed since the last sample, while
  // the drive has a WebRTC session. True when it took new ones.
  bool Sample(TDriveSession& ADrive, const TDrivingCommandLoop& ALoop, TClock::time_point ANow);

  const TDriveFigures& Figures() const { return FFigures; }
  // The overlay's lines of the last sample (made once a sample, not once a redraw).
  const std::vector<std::string>& Lines() const { return FLines; }
  // The last 10 seconds, oldest first, in milliseconds.
  const std::vector<float>& FrameIntervalsMs() const { return FFrameIntervalsMs; }
  const std::vector<float>& DecodeTimesMs() const { return FFigures.Video.DecodeTimesMs; }

private:
  TDriveFigures FFigures;
  std::vector<std::string> FLines = OverlayLines({});
  TClock::time_point FLastSample, FLastLog, FLastShown;
  int64_t FLastDecoded = 0;
  uint64_t FShown = 0, FLastShownCount = 0, FCommandsSent = 0, FLastCommandsSent = 0;
  std::vector<float> FDecodedToDrawnMs, FGlassToGlassMs;   // this second's
  std::deque<std::pair<TClock::time_point, float>> FIntervals;  // the last 10 s
  std::vector<float> FFrameIntervalsMs;
  TFileStream FJson;
};

}  // namespace kva
