#include "DatasetExport.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "dataset/CsvTable.h"
#include "dataset/DriveLog.h"
#include "infra/JsonText.h"
#include "platform/AnsiText.h"
#include "platform/DateTime.h"
#include "platform/FileStream.h"

namespace fs = std::filesystem;

namespace kva::dataset {

namespace {

// 2: the episodes' table, the frame and global indexes, the car's state, the statistics; 3: the
// MP4s timed from each episode's first frame, the actions, the filters and the split.
constexpr int DatasetFormatVersion = 3;
// The longest episode a dataset read back may claim: frames, and seconds.
constexpr int64_t MaxEpisodeFrames = 1'000'000'000;
constexpr double MaxEpisodeSeconds = 1e7;
// The members left out of the state columns that the metadata names, at most.
constexpr size_t MaxStateLeftOutNamed = 256;

std::string ReadFile(const fs::path& APath) {
  std::ifstream File(APath, std::ios::binary);
  std::ostringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

// Writes the files whole, all of them or none: each goes to a temporary beside it first (made
// anew, never through a link in its place), and only once every one is written are they
// renamed over the old ones.
void WriteFilesWhole(const std::vector<std::pair<fs::path, std::string>>& AFiles) {
  std::vector<fs::path> Temporaries;
  try {
    for (const auto& [Path, Text] : AFiles) {
      Temporaries.push_back(Path.string() + ".part");
      std::error_code Ignored;
      fs::remove(Temporaries.back(), Ignored);  // a stale one, or a link: gone, not followed
      TFileStream File = TFileStream::CreateNew(Temporaries.back().string(), 0666);
      File.Write(Text);
    }
  } catch (...) {
    for (const fs::path& Temporary : Temporaries) {
      std::error_code Ignored;
      fs::remove(Temporary, Ignored);
    }
    throw;
  }
  for (size_t I = 0; I < AFiles.size(); ++I) fs::rename(Temporaries[I], AFiles[I].first);
}

[[noreturn]] void RefuseMetadata(const std::string& ADataset, const std::string& AWhat) {
  throw std::runtime_error(ADataset + "/metadata.json: " + AWhat + " is not one kva-export writes");
}

// A file or folder the export writes into must be the dataset's own, not a link elsewhere.
void RefuseLink(const fs::path& APath) {
  if (fs::is_symlink(APath)) throw std::runtime_error(APath.string() + " is a symbolic link: nothing is written through it");
}

// The shortest text that reads back as the same double; 0 without a sign.
std::string Number(double AValue) {
  if (AValue == 0) return "0";
  char Text[32];
  const auto Result = std::to_chars(Text, Text + sizeof Text, AValue);
  return std::string(Text, Result.ptr);
}

// Microseconds as seconds, to the microsecond.
std::string Seconds(int64_t AMicroseconds) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%s%lld.%06lld", AMicroseconds < 0 ? "-" : "",
                static_cast<long long>(std::abs(AMicroseconds) / 1000000), static_cast<long long>(std::abs(AMicroseconds) % 1000000));
  return Text;
}

// The car's text as its table cells: each number (and true or false, as 1 or 0) of its object,
// nested members joined by dots under "state.", in the order the car wrote them.
void FlattenState(const nlohmann::ordered_json& AValue, const std::string& AName,
                  std::vector<std::pair<std::string, std::string>>& ACells) {
  if (AValue.is_object()) {
    for (const auto& [Key, Member] : AValue.items()) FlattenState(Member, AName + "." + Key, ACells);
  } else if (AValue.is_boolean()) {
    ACells.emplace_back(AName, AValue.get<bool>() ? "1" : "0");
  } else if (AValue.is_number_integer()) {
    ACells.emplace_back(AName, AValue.dump());
  } else if (AValue.is_number()) {
    ACells.emplace_back(AName, Number(AValue.get<double>()));
  }
}

// When the recording started: its "S" record, or for a recording made before it its base name
// ("yyyymmdd-hhnnsszzz", the local time of this machine).
std::optional<std::chrono::system_clock::time_point> RecordingStart(const std::string& ABaseName,
                                                                      const std::optional<TRecordingStart>& AStart) {
  if (AStart) return ParseUtcIso8601(AStart->Start);
  const std::string Name = fs::path(ABaseName).filename().string();
  TLocalTime Time{};
  int Consumed = 0;
  if (Name.size() < 18 || std::sscanf(Name.c_str(), "%4d%2d%2d-%2d%2d%2d%3d%n", &Time.Year, &Time.Month, &Time.Day,
                                      &Time.Hour, &Time.Minute, &Time.Second, &Time.Millisecond, &Consumed) != 7 ||
      Consumed != 18) {
    return std::nullopt;
  }
  return FromLocalTime(Time);
}

const std::vector<std::string> FrameColumns = {"episode", "frame", "time_us", "packet", "gear", "steering",
                                               "throttle", "braking", "ai"};
// The command sent after each frame, before the next: what a policy learns to do on seeing it.
const std::vector<std::string> ActionColumns = {"action.packet",   "action.gear",    "action.steering",
                                                "action.throttle", "action.braking", "action.ai"};
const std::vector<std::string> EpisodeColumns = {"episode_index", "episode", "source", "track", "car",
                                                 "start", "frames", "length_s", "ai_share", "split"};

// What the export keeps of one drive, and how it went.
struct TEpisode {
  std::string Name, Base, Log, Video;
  size_t Frames = 0, AiFrames = 0;
  int64_t FirstUs = 0, LastUs = 0;
  std::vector<std::string> Problems;
};

// How a dataset's frames are chosen and its pictures made, kept in its metadata: drives appended
// later are exported alike.
struct TPictureSettings {
  bool Png = false;
  std::optional<TFrameSize> Size;
  std::optional<double> Rate;
  bool OnlyAi = false, OnRoad = false;
  std::optional<double> Split;
  uint32_t SplitSeed = 0;

  bool operator==(const TPictureSettings&) const = default;
  bool Filtering() const { return OnlyAi || OnRoad; }
  nlohmann::ordered_json Json() const {
    return {{"size", Size ? nlohmann::ordered_json{Size->Width, Size->Height} : nlohmann::ordered_json()},
            {"cfr", Rate ? nlohmann::ordered_json(*Rate) : nlohmann::ordered_json()},
            {"only_ai", OnlyAi},
            {"on_road", OnRoad},
            {"split", Split ? nlohmann::ordered_json{{"train", *Split}, {"seed", SplitSeed}} : nlohmann::ordered_json()}};
  }
};

// Where an episode falls among the others for a split: a hash (FNV-1a) of the seed and its name.
uint64_t SplitRank(uint32_t ASeed, const std::string& AName) {
  uint64_t Hash = 14695981039346656037ull;
  const auto Add = [&Hash](unsigned char AByte) { Hash = (Hash ^ AByte) * 1099511628211ull; };
  for (int Shift = 0; Shift < 32; Shift += 8) Add(static_cast<unsigned char>(ASeed >> Shift));
  for (const char Byte : AName) Add(static_cast<unsigned char>(Byte));
  return Hash;
}

// Whether a frame passes the filters asked for.
bool FrameKept(const TPictureSettings& ASettings, const TDriveLog& ALog, const TFrameRow& ARow) {
  if (ASettings.OnlyAi && !(ARow.Command && ARow.Command->FromAi)) return false;
  if (ASettings.OnRoad) {
    if (!ARow.CarText) return false;
    const nlohmann::ordered_json& Report = ALog.CarTexts[*ARow.CarText].Text;
    const auto OnRoad = Report.is_object() ? Report.find("onRoad") : Report.end();
    if (OnRoad == Report.end() || !OnRoad->is_boolean() || !OnRoad->get<bool>()) return false;
  }
  return true;
}

class TDatasetWriter {
public:
  TDatasetWriter(const TExportOptions& AOptions, TExportReport& AReport);

  void Export(const std::string& ABaseName);
  void Finish();

private:
  // Opens the dataset to append to: its tables, its sources and how its pictures were made.
  void OpenToAppend();
  void WriteRow(const TEpisode& AEpisode, const TDriveLog& ALog, const TFrameRow& ARow, int64_t AEpisodeUs,
                const std::string& AImage);
  void AddEpisode(const TEpisode& AEpisode, const std::optional<TRecordingStart>& AStart);
  // The column of a member of the car's state; none once the table has MaxStateColumns of
  // them and this one is new.
  std::optional<size_t> StateColumn(const std::string& AName);
  std::string UniqueName(const std::string& ABaseName);
  // Marks every episode "train" or "validation" (episodes.csv's "split"); answers the split's
  // figures for the metadata.
  nlohmann::ordered_json AssignSplit();

  const TExportOptions& FOptions;
  TExportReport& FReport;
  const fs::path FOutput;
  TPictureSettings FSettings;
  TCsvTable FFrames{FrameColumns}, FEpisodes{EpisodeColumns};
  nlohmann::ordered_json FSources = nlohmann::ordered_json::array();
  std::set<std::string> FNames;
  size_t FStateColumns = 0;                 // "state." columns of the table
  std::set<std::string> FStateLeftOut;      // members beyond MaxStateColumns (the first few named)
  // The car's texts of the episode being exported, as cells (made once per text).
  std::vector<std::optional<std::vector<std::pair<size_t, std::string>>>> FStateCells;
};

TDatasetWriter::TDatasetWriter(const TExportOptions& AOptions, TExportReport& AReport)
    : FOptions(AOptions), FReport(AReport), FOutput(AOptions.Output),
      FSettings{AOptions.Png,    AOptions.FrameSize, AOptions.ConstantRate, AOptions.OnlyAi,
                AOptions.OnRoad, AOptions.Split,     AOptions.SplitSeed} {
  if (FSettings.Png && FSettings.Rate) throw std::runtime_error("a constant rate is for MP4 files, not PNG images");
  if (FSettings.Split && !(*FSettings.Split > 0 && *FSettings.Split < 1)) {
    throw std::runtime_error("a split gives training a share between 0 and 1");
  }
  if (AOptions.Append) {
    if (AOptions.Overwrite) throw std::runtime_error("a dataset is either appended to or replaced, not both");
    OpenToAppend();
    return;
  }
  if (fs::exists(FOutput) && !fs::is_empty(FOutput)) {
    if (!AOptions.Overwrite) throw std::runtime_error(AOptions.Output + " exists: give --force to replace it");
    // Only a dataset is replaced: a mistyped folder of other files is never removed.
    if (!fs::exists(FOutput / "frames.csv")) throw std::runtime_error(AOptions.Output + " is no dataset: not replaced");
    fs::remove_all(FOutput);
  }
  fs::create_directories(FOutput / (AOptions.Png ? "images" : "videos"));
  if (AOptions.Png) FFrames.Column("image");
  for (const char* Column : {"episode_index", "frame_index", "index", "timestamp"}) FFrames.Column(Column);
  for (const std::string& Column : ActionColumns) FFrames.Column(Column);
  FFrames.Column("telemetry");
  // Written at once: the folder is a dataset (that --force may replace) from now on.
  WriteFilesWhole({{FOutput / "frames.csv", FFrames.Text()}});
}

void TDatasetWriter::OpenToAppend() {
  const std::string Name = FOptions.Output;
  if (!fs::exists(FOutput / "metadata.json") || !fs::exists(FOutput / "episodes.csv")) {
    throw std::runtime_error(Name + " is no dataset of this version to append to");
  }
  for (const char* Own : {"frames.csv", "episodes.csv", "metadata.json", "videos", "images"}) RefuseLink(FOutput / Own);
  const auto Metadata = ParseJsonText<nlohmann::ordered_json>(ReadFile(FOutput / "metadata.json"));
  if (!Metadata.is_object() || !Metadata.contains("format_version") || Metadata["format_version"] != DatasetFormatVersion) {
    throw std::runtime_error(Name + "/metadata.json is not of this version: export its drives again");
  }
  // Every value read is one the export itself could have written.
  TPictureSettings Dataset;
  const nlohmann::ordered_json Format = Metadata.value("format", nlohmann::ordered_json());
  if (Format != "png" && Format != "mp4") RefuseMetadata(Name, "\"format\"");
  Dataset.Png = Format == "png";
  const nlohmann::ordered_json Made = Metadata.value("export", nlohmann::ordered_json::object());
  if (!Made.is_object()) RefuseMetadata(Name, "\"export\"");
  // A frame's side, 0 to 4096; none for anything else.
  const auto Side = [](const nlohmann::ordered_json& AValue) -> std::optional<int> {
    if (!AValue.is_number_integer() || AValue.get<int64_t>() < 0 || AValue.get<int64_t>() > 4096) return std::nullopt;
    return AValue.get<int>();
  };
  if (const auto Size = Made.find("size"); Size != Made.end() && !Size->is_null()) {
    std::optional<TFrameSize> Read;
    if (Size->is_array() && Size->size() == 2) {
      const auto Width = Side((*Size)[0]), Height = Side((*Size)[1]);
      if (Width && Height) Read = TFrameSize{*Width, *Height};
    }
    if (!Read || !ValidFrameSize(*Read)) RefuseMetadata(Name, "the size " + Size->dump());
    Dataset.Size = Read;
  }
  if (const auto Rate = Made.find("cfr"); Rate != Made.end() && !Rate->is_null()) {
    if (!Rate->is_number() || !(Rate->get<double>() >= MinConstantRate && Rate->get<double>() <= MaxConstantRate)) {
      RefuseMetadata(Name, "the rate " + Rate->dump());
    }
    Dataset.Rate = Rate->get<double>();
  }
  for (const auto& [Key, Flag] : {std::pair{"only_ai", &Dataset.OnlyAi}, std::pair{"on_road", &Dataset.OnRoad}}) {
    const auto Value = Made.find(Key);
    if (Value == Made.end()) continue;
    if (!Value->is_boolean()) RefuseMetadata(Name, std::string("\"") + Key + "\"");
    *Flag = Value->get<bool>();
  }
  if (const auto Split = Made.find("split"); Split != Made.end() && !Split->is_null()) {
    const auto Train = Split->is_object() ? Split->find("train") : Split->end();
    const auto Seed = Split->is_object() ? Split->find("seed") : Split->end();
    if (Train == Split->end() || !Train->is_number() || !(Train->get<double>() > 0 && Train->get<double>() < 1) ||
        Seed == Split->end() || !Seed->is_number_unsigned() || Seed->get<uint64_t>() > UINT32_MAX) {
      RefuseMetadata(Name, "the split " + Split->dump());
    }
    Dataset.Split = Train->get<double>();
    Dataset.SplitSeed = Seed->get<uint32_t>();
  }
  // Options not given are the dataset's; options given must be its own.
  TPictureSettings Asked = Dataset;
  if (FOptions.Png) Asked.Png = true;
  if (FOptions.FrameSize) Asked.Size = FOptions.FrameSize;
  if (FOptions.ConstantRate) Asked.Rate = FOptions.ConstantRate;
  if (FOptions.OnlyAi) Asked.OnlyAi = true;
  if (FOptions.OnRoad) Asked.OnRoad = true;
  if (FOptions.Split) {
    Asked.Split = FOptions.Split;
    Asked.SplitSeed = FOptions.SplitSeed;
  }
  if (Asked != Dataset) {
    throw std::runtime_error(Name + " was exported as " + Dataset.Json().dump() + (Dataset.Png ? " PNG" : " MP4") +
                             ": drives appended to it are exported alike");
  }
  FSettings = Dataset;
  const auto Width = Side(Metadata.value("frame_width", nlohmann::ordered_json(0)));
  const auto Height = Side(Metadata.value("frame_height", nlohmann::ordered_json(0)));
  if (!Width || !Height) RefuseMetadata(Name, "the frame size");
  FReport.FrameSize = {*Width, *Height};
  FSources = Metadata.value("sources", nlohmann::ordered_json::array());
  if (!FSources.is_array()) RefuseMetadata(Name, "\"sources\"");

  FFrames = TCsvTable::Read(ReadFile(FOutput / "frames.csv"));
  for (size_t Column = 0; Column < FrameColumns.size(); ++Column) {
    if (Column >= FFrames.Columns().size() || FFrames.Columns()[Column] != FrameColumns[Column]) {
      throw std::runtime_error(Name + "/frames.csv does not begin with the columns kva-export writes");
    }
  }
  FEpisodes = TCsvTable::Read(ReadFile(FOutput / "episodes.csv"));
  if (FEpisodes.Columns() != EpisodeColumns) {
    throw std::runtime_error(Name + "/episodes.csv does not have the columns kva-export writes");
  }
  const size_t Episode = FEpisodes.Column("episode"), Frames = FEpisodes.Column("frames"),
               Length = FEpisodes.Column("length_s");
  for (size_t Row = 0; Row < FEpisodes.Rows().size(); ++Row) {
    const std::string& FramesText = FEpisodes.Cell(Row, Frames);
    int64_t FrameCount = 0;
    const auto Read = std::from_chars(FramesText.data(), FramesText.data() + FramesText.size(), FrameCount);
    const std::optional<double> Seconds = NumberIn(FEpisodes.Cell(Row, Length));
    if (FEpisodes.Cell(Row, Episode).empty() || Read.ec != std::errc() ||
        Read.ptr != FramesText.data() + FramesText.size() || FrameCount < 1 || FrameCount > MaxEpisodeFrames ||
        !Seconds || *Seconds < 0 || *Seconds > MaxEpisodeSeconds) {
      throw std::runtime_error(Name + "/episodes.csv: row " + std::to_string(Row + 1) +
                               " is not one kva-export writes (an episode, its frames and its length)");
    }
    FNames.insert(FEpisodes.Cell(Row, Episode));
  }
  for (const std::string& Column : FFrames.Columns()) FStateColumns += Column.starts_with("state.");
  const nlohmann::ordered_json State = Metadata.value("state_columns", nlohmann::ordered_json::object());
  const nlohmann::ordered_json LeftOut = State.is_object() ? State.value("left_out", nlohmann::ordered_json::array())
                                                           : nlohmann::ordered_json();
  if (!LeftOut.is_array() || LeftOut.size() > MaxStateLeftOutNamed) RefuseMetadata(Name, "\"state_columns\"");
  for (const auto& Member : LeftOut) {
    if (!Member.is_string()) RefuseMetadata(Name, "\"state_columns\"");
    FStateLeftOut.insert(Member.get<std::string>());
  }
}

std::string TDatasetWriter::UniqueName(const std::string& ABaseName) {
  const std::string Name = fs::path(ABaseName).filename().string();
  if (FOptions.Append && FNames.contains(Name)) {
    throw std::runtime_error(Name + " is in " + FOptions.Output + " already: not appended twice");
  }
  std::string Unique = Name;
  for (int Suffix = 2; !FNames.insert(Unique).second; ++Suffix) Unique = Name + "-" + std::to_string(Suffix);
  return Unique;
}

void TDatasetWriter::WriteRow(const TEpisode& AEpisode, const TDriveLog& ALog, const TFrameRow& ARow,
                              int64_t AEpisodeUs, const std::string& AImage) {
  const size_t Index = FFrames.Rows().size();
  std::vector<std::string>& Row = FFrames.AddRow();
  Row.reserve(FFrames.Columns().size());
  Row = {AEpisode.Name, std::to_string(ARow.Frame), std::to_string(ARow.TimeUs)};
  const auto CommandCells = [](const TDriveCommand& ACommand) {
    return std::vector<std::string>{std::to_string(ACommand.PacketNo), std::to_string(ACommand.Gear),
                                    Number(ACommand.Steering),         Number(ACommand.Throttle),
                                    Number(ACommand.Braking),          ACommand.FromAi ? "1" : "0"};
  };
  if (ARow.Command) {
    for (std::string& Cell : CommandCells(*ARow.Command)) Row.push_back(std::move(Cell));
  } else {
    Row.resize(FrameColumns.size());  // before the first command: none in force
  }
  if (FSettings.Png) TCsvTable::Set(Row, FFrames.Column("image"), AImage);
  TCsvTable::Set(Row, FFrames.Column("episode_index"), std::to_string(FEpisodes.Rows().size()));
  TCsvTable::Set(Row, FFrames.Column("frame_index"), std::to_string(AEpisode.Frames));
  TCsvTable::Set(Row, FFrames.Column("index"), std::to_string(Index));
  TCsvTable::Set(Row, FFrames.Column("timestamp"), Seconds(AEpisodeUs));
  if (ARow.Next) {
    const std::vector<std::string> Cells = CommandCells(*ARow.Next);
    for (size_t Cell = 0; Cell < Cells.size(); ++Cell) TCsvTable::Set(Row, FFrames.Column(ActionColumns[Cell]), Cells[Cell]);
  }
  if (!ARow.CarText) return;
  const nlohmann::ordered_json& Text = ALog.CarTexts[*ARow.CarText].Text;
  auto& Cells = FStateCells[*ARow.CarText];
  if (!Cells) {
    Cells.emplace();
    Cells->emplace_back(FFrames.Column("telemetry"), Text.is_string() ? SpreadsheetText(Text.get<std::string>()) : Text.dump());
    std::vector<std::pair<std::string, std::string>> State;
    if (Text.is_object()) FlattenState(Text, "state", State);
    for (auto& [Name, Cell] : State) {
      if (const auto Column = StateColumn(Name)) Cells->emplace_back(*Column, std::move(Cell));
    }
  }
  for (const auto& [Column, Cell] : *Cells) TCsvTable::Set(Row, Column, Cell);
}

std::optional<size_t> TDatasetWriter::StateColumn(const std::string& AName) {
  if (const auto Known = FFrames.FindColumn(AName)) return Known;
  if (FStateColumns >= MaxStateColumns) {
    if (FStateLeftOut.size() < MaxStateLeftOutNamed) FStateLeftOut.insert(AName);
    return std::nullopt;
  }
  ++FStateColumns;
  return FFrames.Column(AName);
}

void TDatasetWriter::AddEpisode(const TEpisode& AEpisode, const std::optional<TRecordingStart>& AStart) {
  std::string Start;
  if (const auto Time = RecordingStart(AEpisode.Base, AStart)) {
    Start = FormatUtcIso8601(*Time + std::chrono::microseconds(AEpisode.FirstUs));
  }
  std::vector<std::string>& Row = FEpisodes.AddRow();
  Row = {std::to_string(FEpisodes.Rows().size() - 1),
         AEpisode.Name,
         AEpisode.Base,
         AStart ? AStart->Track : "",
         AStart ? AStart->Car : "",
         Start,
         std::to_string(AEpisode.Frames),
         Seconds(AEpisode.LastUs - AEpisode.FirstUs),
         Number(static_cast<double>(AEpisode.AiFrames) / static_cast<double>(AEpisode.Frames))};
  FSources.push_back({{"episode", AEpisode.Name},
                      {"log", AEpisode.Log},
                      {"video", AEpisode.Video},
                      {"frames", AEpisode.Frames},
                      {"first_us", AEpisode.FirstUs},
                      {"last_us", AEpisode.LastUs},
                      {"problems", AEpisode.Problems}});
}

void TDatasetWriter::Export(const std::string& ABaseName) {
  // The name goes into the tables and the metadata, which are UTF-8 text.
  if (!IsUtf8(ABaseName)) {
    FReport.Warnings.push_back(ToAnsi(ABaseName) + ": left out: its name is not UTF-8 text");
    return;
  }
  TEpisode Episode{UniqueName(ABaseName), ABaseName, ABaseName + ".json", ABaseName + ".h264"};
  if (!fs::exists(Episode.Log) || !fs::exists(Episode.Video)) {
    FReport.Warnings.push_back(ABaseName + ": left out: the recording needs both " + Episode.Log + " and " + Episode.Video);
    return;
  }
  const TDriveLog Log = ReadDriveLog(ReadFile(Episode.Log));
  for (const std::string& Problem : Log.Problems) Episode.Problems.push_back(Problem);
  if (Log.Frames.empty()) {
    FReport.Warnings.push_back(Episode.Name + ": left out: its log holds no frame");
    return;
  }
  FStateCells.assign(Log.CarTexts.size(), std::nullopt);

  // The frames kept: within the time range, and not in the seconds dropped at either end.
  int64_t FromUs = Log.Frames.front().TimeUs + static_cast<int64_t>(FOptions.DropFirst * 1e6);
  int64_t ToUs = Log.Frames.back().TimeUs - static_cast<int64_t>(FOptions.DropLast * 1e6);
  if (FOptions.From) FromUs = std::max(FromUs, static_cast<int64_t>(*FOptions.From * 1e6));
  if (FOptions.To) ToUs = std::min(ToUs, static_cast<int64_t>(*FOptions.To * 1e6));

  std::optional<TH264Reader> Video;
  try {
    Video.emplace(Episode.Video);
  } catch (const std::runtime_error& E) {
    // An empty or foreign file (the agent ended before the first unit): nothing to export.
    FReport.Warnings.push_back(Episode.Name + ": left out: " + E.what());
    return;
  }
  // Otherwise the units are copied; with frames left out they would not decode.
  const bool Encode = FSettings.Size || FSettings.Rate || FSettings.Filtering();
  std::unique_ptr<TMp4Writer> Mp4;
  std::unique_ptr<TPictureScaler> PngScaler;
  const fs::path Images = FOutput / "images" / Episode.Name;
  const fs::path Mp4File = FOutput / "videos" / (Episode.Name + ".mp4");
  RefuseLink(FSettings.Png ? Images : Mp4File);

  // Writes a frame kept, AEpisodeUs from the episode's first, and its row.
  const auto Keep = [&](const TFrameRow& ARow, const AVFrame* APicture, int64_t AEpisodeUs) {
    const TFrameSize Size = FSettings.Size.value_or(TFrameSize{APicture->width, APicture->height});
    std::string Image;
    if (FSettings.Png) {
      if (!PngScaler) {
        fs::create_directories(Images);
        PngScaler = std::make_unique<TPictureScaler>(Size, AV_PIX_FMT_RGB24);
      }
      char Name[32];
      std::snprintf(Name, sizeof Name, "%06lld.png", static_cast<long long>(ARow.Frame));
      RefuseLink(Images / Name);
      WritePng((Images / Name).string(), APicture, *PngScaler);
      Image = (fs::path("images") / Episode.Name / Name).generic_string();
    } else if (Encode) {
      if (!Mp4) {
        const double SpanUs = static_cast<double>(Log.Frames.back().TimeUs - Log.Frames.front().TimeUs);
        const double Measured = SpanUs > 0 ? static_cast<double>(Log.Frames.size() - 1) * 1e6 / SpanUs : 30;
        Mp4 = std::make_unique<TMp4Writer>(Mp4File.string(), Size, FSettings.Rate.value_or(Measured));
      }
      Mp4->WritePicture(APicture, AEpisodeUs);
    } else {
      if (!Mp4) Mp4 = std::make_unique<TMp4Writer>(Mp4File.string(), Video->Stream());
      Mp4->WriteUnit(Video->Unit(), AEpisodeUs);
    }
    WriteRow(Episode, Log, ARow, AEpisodeUs, Image);
    ++Episode.Frames;
    if (ARow.Command && ARow.Command->FromAi) ++Episode.AiFrames;
    Episode.LastUs = Episode.FirstUs + AEpisodeUs;
  };

  // At a constant rate each picture takes the output frame nearest its time: one that comes
  // late leaves the frames before it to the last picture (duplicated), one that shares an
  // output frame with the one before is dropped.
  TAvPtr<AVFrame> Held;
  const TFrameRow* HeldRow = nullptr;
  int64_t NextSlot = 0;
  size_t Duplicated = 0, Dropped = 0;
  const auto SlotUs = [&](int64_t ASlot) { return std::llround(static_cast<double>(ASlot) * 1e6 / *FSettings.Rate); };

  size_t Pictures = 0, BeforeKeyFrame = 0, LeftOut = 0;
  bool AfterGap = false;  // frames were left out since the last one kept
  while (Video->Next()) {
    const AVFrame* Picture = Video->Picture();
    if (!Picture) continue;
    const size_t Index = Pictures++;
    if (Index >= Log.Frames.size()) continue;  // more pictures than the log knows: counted below
    const TFrameRow& Row = Log.Frames[Index];
    if (Row.TimeUs < FromUs || Row.TimeUs > ToUs) continue;
    if (!FrameKept(FSettings, Log, Row)) {
      ++LeftOut;
      AfterGap = true;
      continue;
    }
    // A copy starts at a key frame: the pictures before it could not be decoded from it.
    if (!FSettings.Png && !Encode && !Mp4 && !(Video->Unit()->flags & AV_PKT_FLAG_KEY)) {
      ++BeforeKeyFrame;
      continue;
    }

    const TFrameSize Size = FSettings.Size.value_or(TFrameSize{Picture->width, Picture->height});
    if (FReport.FrameSize == TFrameSize{}) FReport.FrameSize = Size;
    if (Size != FReport.FrameSize && Episode.Frames == 0) {
      Episode.Problems.push_back("its pictures are " + std::to_string(Size.Width) + "x" + std::to_string(Size.Height) +
                                 ", not the dataset's size");
    }
    if (Episode.Frames == 0) Episode.FirstUs = Row.TimeUs;
    int64_t EpisodeUs = Row.TimeUs - Episode.FirstUs;
    if (FSettings.Rate) {
      const int64_t Slot = std::llround(static_cast<double>(EpisodeUs) * *FSettings.Rate / 1e6);
      if (AfterGap && Slot > NextSlot) NextSlot = Slot;  // frames left out are not made up for
      if (Slot < NextSlot) {
        ++Dropped;
        continue;
      }
      for (; NextSlot < Slot; ++NextSlot, ++Duplicated) Keep(*HeldRow, Held.get(), SlotUs(NextSlot));
      NextSlot = Slot + 1;
      EpisodeUs = SlotUs(Slot);
      Held.reset(av_frame_clone(Picture));
      if (!Held) throw std::bad_alloc();
      HeldRow = &Row;
    }
    Keep(Row, Picture, EpisodeUs);
    AfterGap = false;
  }
  if (Mp4) Mp4->Finish();

  if (Pictures != Log.Frames.size()) {
    Episode.Problems.push_back("the log holds " + std::to_string(Log.Frames.size()) + " frames and the video " +
                               std::to_string(Pictures) + ": only the first " +
                               std::to_string(std::min(Pictures, Log.Frames.size())) + " are in both");
  }
  if (Video->Refused() > 0) Episode.Problems.push_back(std::to_string(Video->Refused()) + " units of the video do not decode");
  if (BeforeKeyFrame > 0) {
    Episode.Problems.push_back(std::to_string(BeforeKeyFrame) + " frames before the first key frame in range were left out");
  }
  if (LeftOut > 0) Episode.Problems.push_back(std::to_string(LeftOut) + " frames were left out by the filters");
  if (Duplicated + Dropped > 0) {
    Episode.Problems.push_back("at " + Number(*FSettings.Rate) + " frames per second " + std::to_string(Duplicated) +
                               " pictures were duplicated and " + std::to_string(Dropped) + " dropped");
  }
  for (const std::string& Problem : Episode.Problems) FReport.Warnings.push_back(Episode.Name + ": " + Problem);
  if (Episode.Frames == 0) return;
  FReport.Frames += Episode.Frames;
  ++FReport.Episodes;
  AddEpisode(Episode, Log.Start);
}

nlohmann::ordered_json TDatasetWriter::AssignSplit() {
  const size_t Count = FEpisodes.Rows().size(), Name = FEpisodes.Column("episode"), Split = FEpisodes.Column("split");
  // The lowest ranks train; both sides keep an episode when there are two or more.
  auto Train = static_cast<size_t>(std::llround(*FSettings.Split * static_cast<double>(Count)));
  if (Count >= 2) Train = std::clamp<size_t>(Train, 1, Count - 1);
  std::vector<std::pair<uint64_t, size_t>> Ranks;
  for (size_t Row = 0; Row < Count; ++Row) Ranks.emplace_back(SplitRank(FSettings.SplitSeed, FEpisodes.Cell(Row, Name)), Row);
  std::sort(Ranks.begin(), Ranks.end());
  nlohmann::ordered_json Sides = {{"train", nlohmann::ordered_json::array()}, {"validation", nlohmann::ordered_json::array()}};
  for (size_t Rank = 0; Rank < Count; ++Rank) {
    const char* Side = Rank < Train ? "train" : "validation";
    FEpisodes.SetCell(Ranks[Rank].second, Split, Side);
  }
  for (size_t Row = 0; Row < Count; ++Row) Sides[FEpisodes.Cell(Row, Split)].push_back(Row);
  return {{"train_share", *FSettings.Split}, {"seed", FSettings.SplitSeed},
          {"train", Sides["train"]}, {"validation", Sides["validation"]}};
}

void TDatasetWriter::Finish() {
  if (FReport.Frames == 0) return;  // the dataset as it was

  // The rate from frame to last frame of every episode.
  double Intervals = 0, SpanUs = 0;  // sums of whole numbers, in doubles: no overflow however many rows
  const size_t Frames = FEpisodes.Column("frames"), Length = FEpisodes.Column("length_s");
  for (size_t Row = 0; Row < FEpisodes.Rows().size(); ++Row) {
    Intervals += static_cast<double>(std::stoll(FEpisodes.Cell(Row, Frames)) - 1);
    SpanUs += static_cast<double>(std::llround(std::stod(FEpisodes.Cell(Row, Length)) * 1e6));
  }
  const double FrameRate = SpanUs > 0 ? std::round(Intervals * 1e8 / SpanUs) / 100 : 0.0;
  const nlohmann::ordered_json Statistics = FFrames.Statistics({"episode", "image", "telemetry"});
  nlohmann::ordered_json Split;
  if (FSettings.Split) Split = AssignSplit();

  nlohmann::ordered_json Metadata;
  Metadata["format_version"] = DatasetFormatVersion;
  Metadata["agent_version"] = FOptions.AgentVersion;
  Metadata["format"] = FSettings.Png ? "png" : "mp4";
  Metadata["export"] = FSettings.Json();
  Metadata["frame_width"] = FReport.FrameSize.Width;
  Metadata["frame_height"] = FReport.FrameSize.Height;
  Metadata["frame_rate"] = FrameRate;
  Metadata["fps"] = FSettings.Rate.value_or(FrameRate);
  Metadata["frames"] = FFrames.Rows().size();
  Metadata["episodes"] = FEpisodes.Rows().size();
  Metadata["table"] = "frames.csv";
  Metadata["episodes_table"] = "episodes.csv";
  nlohmann::ordered_json Commands;
  for (const char* Field : {"packet", "gear", "steering", "throttle", "braking"}) {
    const auto It = Statistics.find(Field);
    Commands[Field] = It == Statistics.end() ? nlohmann::ordered_json(nullptr)
                                             : nlohmann::ordered_json{{"min", (*It)["min"]}, {"max", (*It)["max"]}};
  }
  Commands["ai"] = {{"min", 0}, {"max", 1}};
  Metadata["commands"] = Commands;
  Metadata["statistics"] = Statistics;
  // The car's members beyond the state columns stay in "telemetry" alone.
  Metadata["state_columns"] = {{"max", MaxStateColumns},
                               {"columns", FStateColumns},
                               {"left_out", nlohmann::ordered_json(FStateLeftOut)}};
  Metadata["split"] = Split;
  Metadata["sources"] = FSources;
  // Made whole before any file is replaced: the three are replaced together or not at all.
  WriteFilesWhole({{FOutput / "frames.csv", FFrames.Text()},
                   {FOutput / "episodes.csv", FEpisodes.Text()},
                   {FOutput / "metadata.json", Metadata.dump(2) + "\n"}});
}

}  // namespace

std::optional<TFrameSize> ParseFrameSize(const std::string& AText) {
  TFrameSize Size;
  const char* End = AText.data() + AText.size();
  const auto Width = std::from_chars(AText.data(), End, Size.Width);
  if (Width.ec != std::errc() || Width.ptr == End || *Width.ptr != 'x') return std::nullopt;
  const auto Height = std::from_chars(Width.ptr + 1, End, Size.Height);
  if (Height.ec != std::errc() || Height.ptr != End || Size.Width <= 0 || Size.Height <= 0) return std::nullopt;
  if (!ValidFrameSize(Size)) return std::nullopt;
  return Size;
}

bool ValidFrameSize(TFrameSize ASize) {
  // Even sizes: the pictures' colour planes are half the size.
  return ASize.Width > 0 && ASize.Height > 0 && ASize.Width % 2 == 0 && ASize.Height % 2 == 0 && ASize.Width <= 4096 &&
         ASize.Height <= 4096;
}

std::vector<std::string> FindRecordings(const std::vector<std::string>& APaths) {
  std::set<std::string> Found;
  for (const std::string& Path : APaths) {
    if (fs::is_directory(Path)) {
      for (const auto& Entry : fs::directory_iterator(Path)) {
        if (Entry.path().extension() == ".json") Found.insert((Entry.path().parent_path() / Entry.path().stem()).string());
      }
    } else {
      fs::path Base = Path;
      if (Base.extension() == ".json" || Base.extension() == ".h264") Base.replace_extension();
      Found.insert(Base.string());
    }
  }
  return {Found.begin(), Found.end()};
}

TExportReport ExportDataset(const std::vector<std::string>& ARecordings, const TExportOptions& AOptions) {
  TExportReport Report;
  TDatasetWriter Writer(AOptions, Report);
  for (const std::string& Recording : ARecordings) Writer.Export(Recording);
  Writer.Finish();
  return Report;
}

}  // namespace kva::dataset
