#include "DatasetExport.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
}

#include "dataset/DriveLog.h"

namespace fs = std::filesystem;

namespace kva::dataset {

namespace {

std::string ReadFile(const fs::path& APath) {
  std::ifstream File(APath, std::ios::binary);
  std::ostringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

// The shortest text that reads back as the same double; 0 without a sign.
std::string Number(double AValue) {
  if (AValue == 0) return "0";
  char Text[32];
  const auto Result = std::to_chars(Text, Text + sizeof Text, AValue);
  return std::string(Text, Result.ptr);
}

// A text field of the table, quoted when it holds a comma, a quote or a line end.
std::string CsvField(const std::string& AText) {
  if (AText.find_first_of(",\"\r\n") == std::string::npos) return AText;
  std::string Quoted = "\"";
  for (char C : AText) Quoted += C == '"' ? std::string("\"\"") : std::string(1, C);
  return Quoted + "\"";
}

struct TRange {
  double Min = std::numeric_limits<double>::infinity(), Max = -std::numeric_limits<double>::infinity();
  void Add(double AValue) {
    Min = std::min(Min, AValue);
    Max = std::max(Max, AValue);
  }
};

// What the export keeps of one drive, and how it went.
struct TEpisode {
  std::string Name, Log, Video;
  size_t Frames = 0;
  int64_t FirstUs = 0, LastUs = 0;
  std::vector<std::string> Problems;
};

class TDatasetWriter {
public:
  TDatasetWriter(const TExportOptions& AOptions, TExportReport& AReport) : FOptions(AOptions), FReport(AReport) {
    const fs::path Output = AOptions.Output;
    if (fs::exists(Output) && !fs::is_empty(Output)) {
      if (!AOptions.Overwrite) throw std::runtime_error(AOptions.Output + " exists: give --force to replace it");
      // Only a dataset is replaced: a mistyped folder of other files is never removed.
      if (!fs::exists(Output / "frames.csv")) throw std::runtime_error(AOptions.Output + " is no dataset: not replaced");
      fs::remove_all(Output);
    }
    fs::create_directories(Output / (AOptions.Png ? "images" : "videos"));
    FTable.open(Output / "frames.csv", std::ios::binary);
    if (!FTable) throw std::runtime_error((Output / "frames.csv").string() + " cannot be written");
    FTable << "episode,frame,time_us,packet,gear,steering,throttle,braking,ai" << (AOptions.Png ? ",image" : "") << "\n";
  }

  void Export(const std::string& ABaseName);
  void Finish();

private:
  void WriteRow(const TEpisode& AEpisode, const TFrameRow& ARow, const std::string& AImage);
  std::string UniqueName(const std::string& ABaseName);

  const TExportOptions& FOptions;
  TExportReport& FReport;
  std::ofstream FTable;
  std::vector<TEpisode> FEpisodes;
  std::set<std::string> FNames;
  std::map<std::string, TRange> FRanges;
  int64_t FSpanUs = 0;  // the episodes' frame-to-last-frame time, for the rate
};

std::string TDatasetWriter::UniqueName(const std::string& ABaseName) {
  const std::string Name = fs::path(ABaseName).filename().string();
  std::string Unique = Name;
  for (int Suffix = 2; !FNames.insert(Unique).second; ++Suffix) Unique = Name + "-" + std::to_string(Suffix);
  return Unique;
}

void TDatasetWriter::WriteRow(const TEpisode& AEpisode, const TFrameRow& ARow, const std::string& AImage) {
  FTable << CsvField(AEpisode.Name) << ',' << ARow.Frame << ',' << ARow.TimeUs;
  if (const auto& Command = ARow.Command) {
    FTable << ',' << Command->PacketNo << ',' << Command->Gear << ',' << Number(Command->Steering) << ','
           << Number(Command->Throttle) << ',' << Number(Command->Braking) << ',' << (Command->FromAi ? 1 : 0);
    FRanges["packet"].Add(static_cast<double>(Command->PacketNo));
    FRanges["gear"].Add(Command->Gear);
    FRanges["steering"].Add(Command->Steering);
    FRanges["throttle"].Add(Command->Throttle);
    FRanges["braking"].Add(Command->Braking);
  } else {
    FTable << ",,,,,,";  // before the first command: none in force
  }
  if (FOptions.Png) FTable << ',' << CsvField(AImage);
  FTable << '\n';
}

void TDatasetWriter::Export(const std::string& ABaseName) {
  TEpisode Episode{UniqueName(ABaseName), ABaseName + ".json", ABaseName + ".h264"};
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
  std::unique_ptr<TMp4Writer> Mp4;
  std::unique_ptr<TPictureScaler> PngScaler;
  const fs::path Images = fs::path(FOptions.Output) / "images" / Episode.Name;
  size_t Pictures = 0, BeforeKeyFrame = 0;
  while (Video->Next()) {
    const AVFrame* Picture = Video->Picture();
    if (!Picture) continue;
    const size_t Index = Pictures++;
    if (Index >= Log.Frames.size()) continue;  // more pictures than the log knows: counted below
    const TFrameRow& Row = Log.Frames[Index];
    if (Row.TimeUs < FromUs || Row.TimeUs > ToUs) continue;

    const TFrameSize Recorded{Picture->width, Picture->height};
    const TFrameSize Size = FOptions.FrameSize.value_or(Recorded);
    if (FReport.FrameSize == TFrameSize{}) FReport.FrameSize = Size;
    if (Size != FReport.FrameSize && Episode.Frames == 0) {
      Episode.Problems.push_back("its pictures are " + std::to_string(Size.Width) + "x" + std::to_string(Size.Height) +
                                 ", not the dataset's size");
    }
    std::string Image;
    if (FOptions.Png) {
      if (!PngScaler) {
        fs::create_directories(Images);
        PngScaler = std::make_unique<TPictureScaler>(Size, AV_PIX_FMT_RGB24);
      }
      char Name[32];
      std::snprintf(Name, sizeof Name, "%06lld.png", static_cast<long long>(Row.Frame));
      WritePng((Images / Name).string(), Picture, *PngScaler);
      Image = (fs::path("images") / Episode.Name / Name).generic_string();
    } else if (FOptions.FrameSize) {
      if (!Mp4) {
        const double SpanUs = static_cast<double>(Log.Frames.back().TimeUs - Log.Frames.front().TimeUs);
        const double Rate = SpanUs > 0 ? static_cast<double>(Log.Frames.size() - 1) * 1e6 / SpanUs : 30;
        Mp4 = std::make_unique<TMp4Writer>(fs::path(FOptions.Output) / "videos" / (Episode.Name + ".mp4"), Size, Rate);
      }
      Mp4->WritePicture(Picture, Row.TimeUs);
    } else {
      // A copy starts at a key frame: the pictures before it could not be decoded from it.
      if (!Mp4 && !(Video->Unit()->flags & AV_PKT_FLAG_KEY)) {
        ++BeforeKeyFrame;
        continue;
      }
      if (!Mp4) {
        Mp4 = std::make_unique<TMp4Writer>(fs::path(FOptions.Output) / "videos" / (Episode.Name + ".mp4"), Video->Stream());
      }
      Mp4->WriteUnit(Video->Unit(), Row.TimeUs);
    }
    if (Episode.Frames++ == 0) Episode.FirstUs = Row.TimeUs;
    Episode.LastUs = Row.TimeUs;
    WriteRow(Episode, Row, Image);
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
  for (const std::string& Problem : Episode.Problems) FReport.Warnings.push_back(Episode.Name + ": " + Problem);
  if (Episode.Frames == 0) return;
  FReport.Frames += Episode.Frames;
  ++FReport.Episodes;
  FSpanUs += Episode.LastUs - Episode.FirstUs;
  FEpisodes.push_back(std::move(Episode));
}

void TDatasetWriter::Finish() {
  FTable.close();
  if (!FTable) throw std::runtime_error(FOptions.Output + "/frames.csv could not be written whole");
  if (FReport.Frames == 0) return;
  nlohmann::ordered_json Metadata;
  Metadata["agent_version"] = FOptions.AgentVersion;
  Metadata["format"] = FOptions.Png ? "png" : "mp4";
  Metadata["frame_width"] = FReport.FrameSize.Width;
  Metadata["frame_height"] = FReport.FrameSize.Height;
  const size_t Intervals = FReport.Frames - FEpisodes.size();
  Metadata["frame_rate"] = FSpanUs > 0 ? std::round(Intervals * 1e8 / FSpanUs) / 100 : 0.0;
  Metadata["frames"] = FReport.Frames;
  Metadata["episodes"] = FEpisodes.size();
  Metadata["table"] = "frames.csv";
  nlohmann::ordered_json Commands;
  for (const char* Field : {"packet", "gear", "steering", "throttle", "braking"}) {
    const auto It = FRanges.find(Field);
    Commands[Field] = It == FRanges.end() ? nlohmann::ordered_json(nullptr)
                                          : nlohmann::ordered_json{{"min", It->second.Min}, {"max", It->second.Max}};
  }
  Commands["ai"] = {{"min", 0}, {"max", 1}};
  Metadata["commands"] = Commands;
  for (const TEpisode& Episode : FEpisodes) {
    Metadata["sources"].push_back({{"episode", Episode.Name},
                                   {"log", Episode.Log},
                                   {"video", Episode.Video},
                                   {"frames", Episode.Frames},
                                   {"first_us", Episode.FirstUs},
                                   {"last_us", Episode.LastUs},
                                   {"problems", Episode.Problems}});
  }
  std::ofstream File(fs::path(FOptions.Output) / "metadata.json", std::ios::binary);
  File << Metadata.dump(2) << "\n";
  File.close();
  if (!File) throw std::runtime_error(FOptions.Output + "/metadata.json could not be written");
}

}  // namespace

std::optional<TFrameSize> ParseFrameSize(const std::string& AText) {
  TFrameSize Size;
  const char* End = AText.data() + AText.size();
  const auto Width = std::from_chars(AText.data(), End, Size.Width);
  if (Width.ec != std::errc() || Width.ptr == End || *Width.ptr != 'x') return std::nullopt;
  const auto Height = std::from_chars(Width.ptr + 1, End, Size.Height);
  if (Height.ec != std::errc() || Height.ptr != End || Size.Width <= 0 || Size.Height <= 0) return std::nullopt;
  // Even sizes: the pictures' colour planes are half the size.
  if (Size.Width % 2 || Size.Height % 2 || Size.Width > 4096 || Size.Height > 4096) return std::nullopt;
  return Size;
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
