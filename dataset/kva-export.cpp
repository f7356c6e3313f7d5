// kva-export: drive recordings to a dataset folder (see DatasetExport.h and the README).
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "dataset/DatasetExport.h"
#include "infra/Win.Utils.h"

using namespace kva::dataset;

namespace {

// Text shown after every Fail message and on -h or --help; each option it lists has its own branch
// in main's loop.
constexpr const char* Usage =
    "usage: kva-export --out DIR [--size WxH] [--png] [--cfr FPS] [--from S] [--to S] [--drop-first S]\n"
    "                  [--drop-last S] [--only-ai] [--on-road] [--split SHARE [--seed N]] [--force | --append]\n"
    "                  RECORDING...\n"
    "  RECORDING  a \"rec\" folder, or a recording's .json, .h264 or base name\n"
    "  --size     scale the pictures (the bridge's sizes: 1280x640, 640x320, 320x160, 160x80); MP4s are then\n"
    "             re-encoded, otherwise the recorded video is copied\n"
    "  --png      one PNG image per frame instead of MP4 files\n"
    "  --cfr      MP4s at this constant frame rate (re-encoded; pictures duplicated or dropped as needed),\n"
    "             instead of the recorded times\n"
    "  --from, --to              keep the frames in this time range, seconds from the recording's start\n"
    "  --drop-first, --drop-last drop the first and last seconds of each drive\n"
    "  --only-ai  keep the frames the AI program drove; --on-road those the car's last report put on the road\n"
    "             (MP4s are then re-encoded)\n"
    "  --split    this share of the episodes for training, the others for validation (episodes.csv's \"split\"),\n"
    "             chosen by their names and --seed (0 by default)\n"
    "  --force    replace an existing dataset folder\n"
    "  --append   add the recordings to an existing dataset as new episodes, made as its own were\n";

// Exits with status 2 for a bad command line, unlike the status 1 main returns when an export
// fails or finds no frame.
[[noreturn]] void Fail(const std::string& AText) {
  std::fprintf(stderr, "kva-export: %s\n%s", AText.c_str(), Usage);
  std::exit(2);
}

// A number of seconds (or of frames a second) not below 0.
double Seconds(const char* AOption, const char* AText) {
  char* End = nullptr;
  const double Value = std::strtod(AText, &End);
  // The End checks reject an empty number and trailing text such as "3s"; !(Value >= 0) rejects
  // both negatives and NaN, because NaN fails every comparison; isfinite rejects "inf". For
  // example, "1.5" gives 1.5 and "-2" fails.
  if (End == AText || *End != '\0' || !(Value >= 0) || !std::isfinite(Value)) {
    Fail(std::string(AOption) + " takes a number, not \"" + AText + "\"");
  }
  return Value;
}

std::string AgentVersion() {
  int Major = 0, Minor = 0, Release = 0, Build = 0;
  if (!kva::GetModuleVersion(0, Major, Minor, Release, Build)) return "";
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Release) + "." + std::to_string(Build);
}

}  // namespace

int main(int argc, char** argv) {
  TExportOptions Options;
  std::vector<std::string> Paths;
  bool SeedGiven = false;
  for (int I = 1; I < argc; ++I) {
    const std::string Argument = argv[I];
    // Consumes the argument after the option by advancing I, so the loop does not read it again as
    // a path; an option given last has no value and fails.
    auto Value = [&]() -> const char* {
      if (I + 1 >= argc) Fail(Argument + " needs a value");
      return argv[++I];
    };
    if (Argument == "--out") {
      Options.Output = Value();
    } else if (Argument == "--size") {
      const std::string Text = Value();
      // An empty result means the text was refused.
      Options.FrameSize = ParseFrameSize(Text);
      if (!Options.FrameSize) Fail("--size takes an even WxH up to 4096x4096, not \"" + Text + "\"");
    } else if (Argument == "--png") {
      Options.Png = true;
    } else if (Argument == "--from") {
      Options.From = Seconds("--from", Value());
    } else if (Argument == "--to") {
      Options.To = Seconds("--to", Value());
    } else if (Argument == "--drop-first") {
      Options.DropFirst = Seconds("--drop-first", Value());
    } else if (Argument == "--drop-last") {
      Options.DropLast = Seconds("--drop-last", Value());
    } else if (Argument == "--cfr") {
      const char* Text = Value();
      const double Rate = Seconds("--cfr", Text);
      // Seconds has already refused negative and non-numeric text; this narrows the value to the
      // range set by the two constants.
      if (!(Rate >= MinConstantRate && Rate <= MaxConstantRate)) {
        Fail(std::string("--cfr takes frames per second from 1 to 240, not \"") + Text + "\"");
      }
      Options.ConstantRate = Rate;
    } else if (Argument == "--only-ai") {
      Options.OnlyAi = true;
    } else if (Argument == "--on-road") {
      Options.OnRoad = true;
    } else if (Argument == "--split") {
      const char* Text = Value();
      const double Share = Seconds("--split", Text);
      // Both ends are excluded, so 0.8 passes and 0 or 1 fails.
      if (!(Share > 0 && Share < 1)) Fail(std::string("--split takes a share between 0 and 1, not \"") + Text + "\"");
      Options.Split = Share;
    } else if (Argument == "--seed") {
      const std::string Text = Value();
      uint32_t Seed = 0;
      // from_chars into uint32_t refuses a sign, leading blanks and values past the type's range
      // such as "4294967296"; the End check refuses trailing text such as "12x".
      const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Seed);
      if (Error != std::errc() || End != Text.data() + Text.size()) Fail("--seed takes a whole number up to 4294967295");
      Options.SplitSeed = Seed;
      // Recorded on its own because 0 is both a valid seed and the default.
      SeedGiven = true;
    } else if (Argument == "--append") {
      Options.Append = true;
    } else if (Argument == "--force") {
      Options.Overwrite = true;
    } else if (Argument == "-h" || Argument == "--help") {
      std::fputs(Usage, stdout);
      return 0;
    } else if (Argument.starts_with("--")) {
      Fail("unknown option " + Argument);
    } else {
      Paths.push_back(Argument);
    }
  }
  // These checks run after the loop, so options can come in any order.
  if (Options.Output.empty()) Fail("--out is missing");
  if (SeedGiven && !Options.Split) Fail("--seed chooses a --split");
  if (Paths.empty()) Fail("no recording given");
  Options.AgentVersion = AgentVersion();
  av_log_set_level(AV_LOG_ERROR);  // the encoder's statistics are no news to the user

  try {
    // Exceptions from FindRecordings or ExportDataset end up in the catch below with status 1.
    const TExportReport Report = ExportDataset(FindRecordings(Paths), Options);
    for (const std::string& Warning : Report.Warnings) std::fprintf(stderr, "kva-export: warning: %s\n", Warning.c_str());
    // Warnings are printed first, so they may explain why no frame was exported.
    if (Report.Frames == 0) {
      std::fprintf(stderr, "kva-export: no recording held a frame to export\n");
      return 1;
    }
    std::printf(Options.Append ? "%zu frames of %zu episodes added at %dx%d to %s\n" : "%zu frames of %zu episodes at %dx%d in %s\n", Report.Frames, Report.Episodes, Report.FrameSize.Width,
                Report.FrameSize.Height, Options.Output.c_str());
    return 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "kva-export: %s\n", E.what());
    return 1;
  }
}
