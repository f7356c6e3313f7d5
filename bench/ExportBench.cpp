// kva-export's throughput on a drive of 60 s (or the seconds given) at 1280x720, 30 fps:
// frames per second exported (MP4 copy, MP4 re-encoded at 160x80, PNG at 160x80) against
// decoding the same recording alone with libavcodec, in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "dataset/DatasetExport.h"
#include "sim/H264Samples.h"

using namespace kva;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double SecondsSince(Clock::time_point AStart) { return std::chrono::duration<double>(Clock::now() - AStart).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int Seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int Frames = Seconds * 30;
  av_log_set_level(AV_LOG_ERROR);
  const fs::path Folder = fs::temp_directory_path() / ("kva-export-bench-" + std::to_string(getpid()));
  fs::create_directories(Folder / "rec");
  const std::string Base = (Folder / "rec" / "drive").string();

  // The recording: a picture that changes everywhere (noise) as x264 sends it, 2 Mbit/s with a
  // key frame a second, and a log with a frame every 33 ms, a command after each and the car's
  // report every 50 ms.
  std::printf("making a %d s recording at 1280x720, 30 fps...\n", Seconds);
  {
    std::ofstream Video(Base + ".h264", std::ios::binary);
    for (const std::string& Unit :
         sim::MakeH264Sample({.Width = 1280, .Height = 720, .Frames = Frames, .Pattern = "snow", .KeyInterval = 30})) {
      Video << Unit;
    }
    std::ofstream Log(Base + ".json", std::ios::binary);
    Log << "[\r\n";
    for (int I = 1; I <= Frames; ++I) {
      const int64_t Time = 1000000 + (I - 1) * 33333;
      Log << (I > 1 ? ",\r\n" : "") << "{\"p\":" << Time << ",\"t\":\"F\",\"s\":0,\"d\":0,\"j\":{\"f\":" << I << "}}";
      Log << ",\r\n{\"p\":" << Time + 900 << ",\"t\":\"D\",\"s\":0,\"d\":0,\"j\":{\"p\":" << I
          << ",\"c\":1797098432048,\"g\":1,\"s\":0.1,\"t\":0.5,\"b\":0}}";
      if (I % 3 != 0) {
        Log << ",\r\n{\"p\":" << Time + 1200 << ",\"t\":\"T\",\"s\":0,\"d\":0,\"j\":{\"speed\":" << 0.01 * (I % 300)
            << ",\"steering\":0.1,\"gear\":1,\"p\":" << I << ",\"applied\":" << I
            << ",\"onRoad\":true,\"clock\":1797098432048}}";
      }
    }
    Log << "\r\n]";
  }
  std::printf("video %.1f MB\n", fs::file_size(Base + ".h264") / 1e6);

  // Decoding alone, the better of two runs (the first also reads the file into the cache).
  double DecodeSeconds = 1e9;
  size_t Decoded = 0;
  for (int Run = 0; Run < 2; ++Run) {
    const auto Start = Clock::now();
    Decoded = 0;
    for (dataset::TH264Reader Reader(Base + ".h264"); Reader.Next();) Decoded += Reader.Picture() != nullptr;
    DecodeSeconds = std::min(DecodeSeconds, SecondsSince(Start));
  }
  std::printf("decoding alone (libavcodec):   %5zu frames in %6.2f s: %7.1f frames/s\n", Decoded, DecodeSeconds,
              Decoded / DecodeSeconds);

  struct TRun {
    const char* Name;
    std::optional<dataset::TFrameSize> Size;
    bool Png;
  };
  for (const TRun& Run : {TRun{"export, MP4 copied", std::nullopt, false},
                          TRun{"export, MP4 at 160x80", dataset::TFrameSize{160, 80}, false},
                          TRun{"export, PNG at 160x80", dataset::TFrameSize{160, 80}, true}}) {
    dataset::TExportOptions Options{.Output = (Folder / "dataset").string(), .FrameSize = Run.Size, .Png = Run.Png,
                                    .Overwrite = true};
    const auto Start = Clock::now();
    const dataset::TExportReport Report = dataset::ExportDataset({Base}, Options);
    const double ExportSeconds = SecondsSince(Start);
    std::printf("%-30s %5zu frames in %6.2f s: %7.1f frames/s (%.2f of decoding alone)\n", Run.Name, Report.Frames,
                ExportSeconds, Report.Frames / ExportSeconds, DecodeSeconds / ExportSeconds);
  }
  fs::remove_all(Folder);
  return 0;
}
