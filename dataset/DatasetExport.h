// Turns drive recordings into a dataset for training: per drive (an episode) its video as MP4
// (the recorded units copied, or re-encoded when a frame size or a constant rate is asked for)
// or as PNG images, one table row per frame with the command and the car's state in force at
// that frame, a table of the episodes, and a metadata file with every numeric column's
// statistics. More drives can be added to a dataset later as new episodes.
//
// Layout of a dataset folder: "frames.csv", "episodes.csv", "metadata.json",
// "videos/<episode>.mp4" or "images/<episode>/<frame>.png". An episode is named after its
// recording's base name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dataset/VideoFiles.h"

namespace kva::dataset {

// The sizes the AI bridge publishes: the window's frame halved again and again.
inline constexpr TFrameSize BridgeFrameSizes[] = {{1280, 640}, {640, 320}, {320, 160}, {160, 80}};
// The constant rates an MP4 may be made at, frames per second.
inline constexpr double MinConstantRate = 1, MaxConstantRate = 240;
// Columns of the car's state ("state.<member>") a dataset holds at most: the first members the
// car reported; the others stay in the "telemetry" column alone.
inline constexpr size_t MaxStateColumns = 64;

struct TExportOptions {
  std::string Output;                  // the dataset folder
  std::optional<TFrameSize> FrameSize;  // none: as recorded
  bool Png = false;                     // images instead of MP4
  // Seconds from the start of the recording; and seconds dropped at each end of a drive.
  std::optional<double> From, To;
  double DropFirst = 0, DropLast = 0;
  bool Overwrite = false;  // replace an existing dataset folder
  bool Append = false;     // add episodes to an existing dataset, exported as it was
  std::optional<double> ConstantRate;  // frames per second of the MP4s; none: the recorded times
  // Frames kept: only those the AI program drove (the command in force its), only those the
  // car's last report before says are on the road ("onRoad"). The MP4s of a filtered export are
  // re-encoded, their pictures no longer following each other where frames were left out.
  bool OnlyAi = false, OnRoad = false;
  // The share of the episodes for training, the others for validation (episodes.csv's "split"),
  // chosen by their names and the seed: the same for the same names, whatever their order.
  std::optional<double> Split;
  uint32_t SplitSeed = 0;
  std::string AgentVersion;
};

struct TExportReport {
  size_t Episodes = 0, Frames = 0;
  TFrameSize FrameSize;
  std::vector<std::string> Warnings;  // what a recording lacked or did not agree on
};

// The recordings named by APaths: "rec" folders (every recording in them) or files of a
// recording (".json", ".h264" or the base name). Base names without extension, sorted.
std::vector<std::string> FindRecordings(const std::vector<std::string>& APaths);

// Exports the recordings (base names) into AOptions.Output; a report without frames means no
// recording held one (the warnings say why). Raises std::runtime_error when the dataset cannot
// be written: an existing folder without Overwrite, options that do not fit (appending with
// other sizes or formats than the dataset's, a recording it holds already), a file or library
// failure.
TExportReport ExportDataset(const std::vector<std::string>& ARecordings, const TExportOptions& AOptions);

// "WxH", or none when the text is not two positive numbers.
std::optional<TFrameSize> ParseFrameSize(const std::string& AText);
// A size the export makes: even, from 2x2 to 4096x4096.
bool ValidFrameSize(TFrameSize ASize);

}  // namespace kva::dataset
