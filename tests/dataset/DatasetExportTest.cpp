/*
 * Tests the reading of drive logs and the export of recordings into datasets. Helpers write log
 * records as text: frames "F", commands "D", car texts "T" and a drive start "S". The ReadDriveLog
 * tests check which command and car text is in force at each frame, and what damaged logs yield.
 * The fixture makes an eight-picture synthetic H.264 stream with a matching log, and Write stores
 * such a pair under rec/. Tests run FindRecordings and ExportDataset with TExportOptions, then
 * read back frames.csv, episodes.csv, metadata.json and MP4 picture times through libavformat.
 */
#include "dataset/DatasetExport.h"
#include "dataset/CsvTable.h"
#include "dataset/DriveLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

#include "TestUtil.h"
#include "platform/DateTime.h"
#include "sim/H264Samples.h"

using namespace kva;
using namespace kva::dataset;

namespace {

// A log as the agent writes it: "[" CR LF, records joined by "," CR LF, CR LF "]".
std::string LogText(const std::vector<std::string>& ARecords, bool AClosed = true) {
  std::string Text = "[\r\n";
  for (size_t I = 0; I < ARecords.size(); ++I) Text += (I ? ",\r\n" : "") + ARecords[I];
  // An unclosed log stops right after its last record, with neither the CR LF nor the bracket, as
  // a recording ended between records leaves it.
  return AClosed ? Text + "\r\n]" : Text;
}

// A frame record: its time in microseconds in p and its frame number in j.f.
std::string Frame(int64_t ATimeUs, int AFrame) {
  return "{\"p\":" + std::to_string(ATimeUs) + ",\"t\":\"F\",\"s\":0,\"d\":0,\"j\":{\"f\":" + std::to_string(AFrame) + "}}";
}

std::string Command(int64_t ATimeUs, int APacket, double AThrottle = 0, int ASource = 0) {
  // A command record: j holds the packet number, gear 1, steering -0.25, braking 0 and the given
  // throttle. ASource goes in s, where AiCommandSource marks the AI's commands.
  return "{\"p\":" + std::to_string(ATimeUs) + ",\"t\":\"D\",\"s\":" + std::to_string(ASource) +
         ",\"d\":0,\"j\":{\"p\":" + std::to_string(APacket) + ",\"c\":1797098432048,\"g\":1,\"s\":-0.25,\"t\":" +
         std::to_string(AThrottle) + ",\"b\":0}}";
}

std::string CarText(int64_t ATimeUs, const std::string& AJson) {
  // A car text record: AJson goes into j as it stands, so it may be an object, a string or any
  // other JSON value.
  return "{\"p\":" + std::to_string(ATimeUs) + ",\"t\":\"T\",\"s\":0,\"d\":0,\"j\":" + AJson + "}";
}

std::string DriveStart(const std::string& ATrack, const std::string& ACar, const std::string& AStart) {
  // A drive start record at time 0, carrying the track, the car, an agent version and a start
  // time, which ReadDriveLog returns in Log.Start.
  return "{\"p\":0,\"t\":\"S\",\"s\":0,\"d\":0,\"j\":{\"track\":\"" + ATrack + "\",\"car\":\"" + ACar +
         "\",\"agent\":\"3.1.0.0\",\"start\":\"" + AStart + "\"}}";
}

std::vector<int64_t> PacketsOf(const TDriveLog& ALog) {
  // -1 stands for a frame with no command in force, so the pairing of a whole log compares as one
  // vector.
  std::vector<int64_t> Packets;
  for (const TFrameRow& Row : ALog.Frames) Packets.push_back(Row.Command ? Row.Command->PacketNo : -1);
  return Packets;
}

TEST(DriveLogTest, EachFrameHasTheLastCommandSentBeforeIt) {
  const TDriveLog Log = ReadDriveLog(LogText({Frame(100, 1), Command(150, 1), Frame(200, 2), Frame(233, 3),
                                              Command(233, 2), Command(240, 3, 0.5, AiCommandSource), Frame(266, 4)}));
  // Order in the log decides, not time. The command stamped 233 comes after the frame at 233, so
  // frame 3 still has packet 1. Of the commands at 233 and 240, both logged before frame 4, only
  // packet 3 applies.
  EXPECT_EQ(PacketsOf(Log), (std::vector<int64_t>{-1, 1, 1, 3})) << "a command logged between two frames applies "
                                                                     "from the next frame, the last one of several";
  EXPECT_EQ(Log.Frames[3].TimeUs, 266);
  // The fields in order: packet 3, gear 1, steering -0.25, throttle 0.5, braking 0, and true
  // because the record's source was AiCommandSource.
  EXPECT_EQ(Log.Frames[3].Command, (TDriveCommand{3, 1, -0.25, 0.5, 0, true}));
  EXPECT_FALSE(Log.Frames[1].Command->FromAi);
  // Commands counts every command record read, including the two that never reach a frame.
  EXPECT_EQ(Log.Commands, 3u);
  EXPECT_TRUE(Log.Problems.empty());
}

TEST(DriveLogTest, TheDrivesStartAndTheCarsTextsInForceAtEachFrame) {
  const TDriveLog Log = ReadDriveLog(LogText(
      {DriveStart("molvik", "molvik_i8_01", "2026-12-12T09:15:00.000Z"), Frame(100, 1),
       CarText(150, R"({"speed":1.5,"onRoad":true})"), Frame(200, 2), CarText(210, R"("car ready")"),
       "{\"p\":220,\"t\":\"T\",\"s\":0,\"d\":0,\"j\":\"x\",\"skipped\":4}", Frame(300, 3)}));
  ASSERT_TRUE(Log.Start);
  EXPECT_EQ(Log.Start->Track, "molvik");
  EXPECT_EQ(Log.Start->Car, "molvik_i8_01");
  EXPECT_EQ(Log.Start->AgentVersion, "3.1.0.0");
  EXPECT_EQ(Log.Start->Start, "2026-12-12T09:15:00.000Z");
  // There are three texts because the record at 220 counts despite its extra member. A frame's
  // CarText indexes CarTexts with the latest text before it, so the frame at 300 gets index 2, not
  // 1.
  ASSERT_EQ(Log.CarTexts.size(), 3u);
  EXPECT_EQ(Log.CarTexts[0].TimeUs, 150);
  // A key-sorting json would print onRoad first, so this also requires the text to keep its
  // members in the order received.
  EXPECT_EQ(Log.CarTexts[0].Text.dump(), R"({"speed":1.5,"onRoad":true})") << "in the car's own order";
  EXPECT_EQ(Log.CarTexts[1].Text, "car ready");
  ASSERT_EQ(Log.Frames.size(), 3u);
  EXPECT_EQ(Log.Frames[0].CarText, std::nullopt);
  EXPECT_EQ(Log.Frames[1].CarText, 0u);
  EXPECT_EQ(Log.Frames[2].CarText, 2u);
  EXPECT_TRUE(Log.Problems.empty());

  // A log from before either record reads as it did.
  const TDriveLog Old = ReadDriveLog(LogText({Frame(100, 1), Command(150, 1), Frame(200, 2)}));
  EXPECT_FALSE(Old.Start);
  EXPECT_TRUE(Old.CarTexts.empty());
  EXPECT_EQ(PacketsOf(Old), (std::vector<int64_t>{-1, 1}));
}

// Out-of-range numbers clamp to the type's ends instead of failing. 1e300 and the uint64 maximum
// give INT64_MAX, and 9223372036854775807.0 is the double 2^63, so it is also beyond int64.
// -2147483649 gives INT32_MIN and 7.9 gives 7. A string or null reads as 0, yet the command is
// still returned.
TEST(DriveLogTest, NumbersBeyondTheirRangeReadAtTheirEnds) {
  struct TCase {
    const char* Packet;
    int64_t PacketNo;
    int32_t Gear;
  };
  const TCase Cases[] = {
      {R"({"p":1e300,"g":1e300,"s":1e300,"t":-1e300,"b":0})", INT64_MAX, INT32_MAX},
      {R"({"p":-1e300,"g":-1e300})", INT64_MIN, INT32_MIN},
      {R"({"p":9223372036854775807.0,"g":2147483648})", INT64_MAX, INT32_MAX},
      {R"({"p":18446744073709551615,"g":-2147483649})", INT64_MAX, INT32_MIN},
      {R"({"p":7.9,"g":-1.0})", 7, -1},
      {R"({"p":"7","g":null})", 0, 0},
  };
  for (const TCase& Case : Cases) {
    const auto Command = ReadCommand(nlohmann::json::parse(Case.Packet));
    ASSERT_TRUE(Command) << Case.Packet;
    EXPECT_EQ(Command->PacketNo, Case.PacketNo) << Case.Packet;
    EXPECT_EQ(Command->Gear, Case.Gear) << Case.Packet;
  }
}

// ATimes copies of ARecord, each a record of its own in a log.
std::string Repeated(const std::string& ARecord, size_t ATimes) {
  // The first copy stands alone and each further one follows the comma and CR LF the log puts
  // between records, so 40000 copies make 40000 records.
  std::string Records = ARecord;
  for (size_t I = 1; I < ATimes; ++I) Records += ",\r\n" + ARecord;
  return Records;
}

TEST(DriveLogTest, OddAndDamagedLogsGiveWhatTheyHold) {
  struct TCase {
    const char* Name;
    std::string Text;
    std::vector<int64_t> Packets;
    size_t Problems;
  };
  // Its j object holds a comma followed by CR LF, the same bytes that separate records, so the
  // reader must join pieces until they parse. Read that way, frame 2 gets packet 7 and no problem
  // is reported.
  const std::string PrettyAiCommand =
      "{\"p\":150,\"t\":\"D\",\"s\":1,\"d\":0,\"j\":{\r\n\"p\": 7,\r\n\"t\": 1\r\n}}";
  // A command whose j is a string gives no command and no problem, leaving both frames at -1.
  const std::string NotJson = "{\"p\":150,\"t\":\"D\",\"s\":1,\"d\":0,\"j\":\"steer left\"}";
  const std::string Whole = LogText({Frame(100, 1), Command(150, 1), Frame(200, 2), Frame(233, 3)}, false);
  // The cut falls ten characters into the third frame's record. The log therefore ends in a cut
  // record and has no end: two problems, and the third frame is lost.
  const std::string CutLog = Whole.substr(0, Whole.find(Frame(233, 3)) + 10);
  // Whole records without the end cost one problem. Three damaged records (no time, a text time, a
  // cut inside j) count as one problem, and the frame after them still reads. Text that is no log
  // gives no frames and one problem. A record left open swallows all that follows, leaving only
  // the first frame. Forty thousand records that never parse cost one problem, and the last frame
  // still gets packet 1. An empty log is no problem.
  const TCase Cases[] = {
      {"a pretty-printed AI command", LogText({Frame(100, 1), PrettyAiCommand, Frame(200, 2)}), {-1, 7}, 0},
      {"a command that is no JSON object", LogText({Frame(100, 1), NotJson, Frame(200, 2)}), {-1, -1}, 0},
      {"cut in a record, no end", CutLog, {-1, 1}, 2},
      {"whole records, no end", LogText({Frame(100, 1), Command(150, 1), Frame(200, 2)}, false), {-1, 1}, 1},
      {"damaged records", LogText({Frame(100, 1), "{\"t\":\"F\"}", "{\"p\":\"x\",\"t\":\"F\"}", "{\"p\":150,\"t\":\"F\",\"j\":{\"f",
                                   Frame(200, 2)}),
       {-1, -1}, 1},
      {"no log at all", "garbage", {}, 1},
      // Crafted: tens of thousands of pieces that never parse alone but go on a record left
      // open, read in a time linear in the log (each piece joined and the whole parsed again
      // took 46 s for 240 KB).
      {"a record left open, going on for ever",
       LogText({Frame(100, 1), Command(150, 1), "{\"t\":\"D\",\"p\":1,\"j\":[1", Repeated("{\"a\":1},2", 40000)}),
       {-1}, 1},
      {"records that close but never parse",
       LogText({Frame(100, 1), Command(150, 1), Repeated("{\"t\" x}", 40000), Frame(200, 2)}), {-1, 1}, 1},
      {"empty", LogText({}), {}, 0},
  };
  for (const TCase& Case : Cases) {
    const TDriveLog Log = ReadDriveLog(Case.Text);
    EXPECT_EQ(PacketsOf(Log), Case.Packets) << Case.Name;
    EXPECT_EQ(Log.Problems.size(), Case.Problems) << Case.Name;
  }
}

// A recording the agent could have made: a short H.264 stream and a log of its frames.
class DatasetExportTest : public ::testing::Test {
protected:
  // Eight is also the number of H.264 units, so log and video agree unless a test changes one of
  // them.
  static constexpr int Frames = 8;

  void SetUp() override {
    // A 160 by 96 stream with a key frame every 4 pictures. The assert checks one unit per
    // picture, which the per-frame comparisons below depend on.
    const auto Units = sim::MakeH264Sample({.Width = 160, .Height = 96, .Frames = Frames, .KeyInterval = 4});
    ASSERT_EQ(Units.size(), size_t{Frames});
    // The units are joined back to back into one .h264 byte stream.
    for (const std::string& Unit : Units) Video += Unit;
    // Frames every 33 ms from 1 s on, a command after every other frame.
    for (int I = 1; I <= Frames; ++I) {
      Records.push_back(Frame(1000000 + (I - 1) * 33333, I));
      if (I % 2 == 1) Records.push_back(Command(1000000 + (I - 1) * 33333 + 1000, I, I / 10.0, I == 7 ? 1 : 0));
    }
  }

  std::string Write(const std::string& AName, const std::string& ALog, const std::string& AVideo) {
    // The base has no extension; the log and video take .json and .h264 beside it. Tests pass the
    // base, either file or the folder to FindRecordings or ExportDataset.
    const std::string Base = Dir.File("rec/" + AName);
    std::filesystem::create_directories(Dir.File("rec"));
    test::WriteFileBytes(Base + ".json", ALog);
    test::WriteFileBytes(Base + ".h264", AVideo);
    return Base;
  }

  TExportOptions Options(const std::string& AName = "dataset") const {
    TExportOptions Options;
    Options.Output = Dir.File(AName);
    // A fixed agent version, so metadata.json can be compared. Each dataset goes to a folder named
    // by AName under the temporary directory.
    Options.AgentVersion = "3.0.0.0";
    return Options;
  }

  std::vector<std::string> TableRows(const std::string& ADataset) const {
    // Rows are split on newlines only, which holds while no cell spans lines; the header is row 0.
    std::istringstream Table(test::ReadFileBytes(Dir.File(ADataset + "/frames.csv")));
    std::vector<std::string> Rows;
    for (std::string Line; std::getline(Table, Line);) Rows.push_back(Line);
    return Rows;
  }

  test::TTempDir Dir;
  std::string Video;
  // The fixture's log records in order, for tests to extend, reorder or wrap with LogText.
  std::vector<std::string> Records;
};

// The times of an MP4 file's units, in seconds, in the pictures' order.
std::vector<double> Mp4Times(const std::string& AFileName) {
  AVFormatContext* Format = nullptr;
  // No times come back when the file cannot be opened, and the callers' size asserts then fail.
  if (avformat_open_input(&Format, AFileName.c_str(), nullptr, nullptr) < 0) return {};
  avformat_find_stream_info(Format, nullptr);
  AVPacket* Packet = av_packet_alloc();
  std::vector<double> Times;
  while (av_read_frame(Format, Packet) >= 0) {
    // pts counts ticks of the stream's time base; av_q2d turns that rational into seconds per
    // tick.
    Times.push_back(static_cast<double>(Packet->pts) * av_q2d(Format->streams[Packet->stream_index]->time_base));
    av_packet_unref(Packet);
  }
  av_packet_free(&Packet);
  avformat_close_input(&Format);
  // Packets come out in decoding order, so the presentation times are sorted to match the
  // pictures' order.
  std::sort(Times.begin(), Times.end());
  return Times;
}

// Every picture of the episode's MP4 at its row's time, within a frame's interval.
void ExpectVideoOnTheRowsTimes(const std::string& AVideo, const TCsvTable& ATable, const std::string& AEpisode,
                               double AFrameInterval) {
  const std::vector<double> Times = Mp4Times(AVideo);
  // The table must hold both columns, since the optionals are dereferenced as they are.
  const size_t Episode = *ATable.FindColumn("episode"), Timestamp = *ATable.FindColumn("timestamp");
  std::vector<double> Rows;
  for (size_t Row = 0; Row < ATable.Rows().size(); ++Row) {
    if (ATable.Cell(Row, Episode) == AEpisode) Rows.push_back(std::stod(ATable.Cell(Row, Timestamp)));
  }
  // The i-th smallest picture time is compared with the episode's i-th row, so the rows must be in
  // time order within the episode.
  ASSERT_EQ(Times.size(), Rows.size()) << AVideo;
  for (size_t I = 0; I < Rows.size(); ++I) EXPECT_NEAR(Times[I], Rows[I], AFrameInterval) << AVideo << ", picture " << I;
}

TEST_F(DatasetExportTest, AnEpisodeNamedWithACommaStaysOneField) {
  // A name with a comma and quotes: the cell is quoted and each inner quote doubled, as CSV
  // requires.
  Write("drive, take \"2\"", LogText(Records), Video);
  ASSERT_EQ(ExportDataset(FindRecordings({Dir.File("rec")}), Options()).Frames, size_t{Frames});
  EXPECT_EQ(TableRows("dataset")[1], "\"drive, take \"\"2\"\"\",1,1000000,,,,,,,0,0,0,0.000000,1,1,-0.25,0.1,0,0,");
}

TEST_F(DatasetExportTest, ARecordingBecomesAnEpisodeWithOneRowPerFrame) {
  const std::string Base = Write("20261212-101500000", LogText(Records), Video);
  const TExportReport Report = ExportDataset(FindRecordings({Dir.File("rec")}), Options());
  // gtest evaluates the streamed message only when the expectation fails, so front() is read only
  // when a warning exists.
  EXPECT_TRUE(Report.Warnings.empty()) << Report.Warnings.front();
  EXPECT_EQ(Report.Frames, size_t{Frames});
  EXPECT_EQ(Report.Episodes, 1u);

  const auto Rows = TableRows("dataset");
  ASSERT_EQ(Rows.size(), Frames + 1u);
  // After time_us come the command in force (packet to ai), then episode_index, frame_index and
  // the index across the whole dataset. Next are timestamp (seconds since the episode's first
  // frame), the action columns and the car's text.
  EXPECT_EQ(Rows[0],
            "episode,frame,time_us,packet,gear,steering,throttle,braking,ai,episode_index,frame_index,index,timestamp,"
            "action.packet,action.gear,action.steering,action.throttle,action.braking,action.ai,telemetry");
  // The command in force, and the one sent after the frame before the next (its action).
  EXPECT_EQ(Rows[1], "20261212-101500000,1,1000000,,,,,,,0,0,0,0.000000,1,1,-0.25,0.1,0,0,")
      << "no command before the first frame, the first after it";
  // Frame 2's action is empty because no command was logged between frame 2 and frame 3; packet 1
  // stays in force.
  EXPECT_EQ(Rows[2], "20261212-101500000,2,1033333,1,1,-0.25,0.1,0,0,0,1,1,0.033333,,,,,,,") << "none after it";
  EXPECT_EQ(Rows[3], "20261212-101500000,3,1066666,1,1,-0.25,0.1,0,0,0,2,2,0.066666,3,1,-0.25,0.3,0,0,");
  // 1199998 us is 1 s + 6 * 33333, so the timestamp is 0.199998. Packet 5 is in force, and packet
  // 7, the AI's, is the action.
  EXPECT_EQ(Rows[7], "20261212-101500000,7,1199998,5,1,-0.25,0.5,0,0,0,6,6,0.199998,7,1,-0.25,0.7,0,1,")
      << "the AI's command after it";
  EXPECT_EQ(Rows[8], "20261212-101500000,8,1233331,7,1,-0.25,0.7,0,1,0,7,7,0.233331,,,,,,,") << "the AI's command";

  // The video copied unit for unit, at the times of the log from the episode's first frame.
  const std::vector<double> Times = Mp4Times(Dir.File("dataset/videos/20261212-101500000.mp4"));
  ASSERT_EQ(Times.size(), size_t{Frames});
  EXPECT_NEAR(Times.front(), 0, 1e-6);
  // 1233331 - 1000000 us gives the last picture's 0.233331 s.
  EXPECT_NEAR(Times.back(), 0.233331, 1e-5);
  ExpectVideoOnTheRowsTimes(Dir.File("dataset/videos/20261212-101500000.mp4"),
                            TCsvTable::Read(test::ReadFileBytes(Dir.File("dataset/frames.csv"))), "20261212-101500000",
                            1e-5);

  const auto Metadata = nlohmann::json::parse(test::ReadFileBytes(Dir.File("dataset/metadata.json")));
  EXPECT_EQ(Metadata["frames"], Frames);
  EXPECT_EQ(Metadata["episodes"], 1);
  EXPECT_EQ(Metadata["frame_width"], 160);
  EXPECT_EQ(Metadata["frame_height"], 96);
  // 33333 us between frames gives about 30.0003 per second, hence the tolerance.
  EXPECT_NEAR(Metadata["frame_rate"].get<double>(), 30, 0.01);
  EXPECT_EQ(Metadata["format"], "mp4");
  EXPECT_EQ(Metadata["agent_version"], "3.0.0.0");
  // Ranges over the four commands' values: throttle 0.1 to 0.7 and packets 1 to 7.
  EXPECT_EQ(Metadata["commands"]["throttle"], (nlohmann::json{{"min", 0.1}, {"max", 0.7}}));
  EXPECT_EQ(Metadata["commands"]["packet"], (nlohmann::json{{"min", 1}, {"max", 7}}));
  EXPECT_EQ(Metadata["sources"][0]["log"], Base + ".json");
  EXPECT_EQ(Metadata["sources"][0]["video"], Base + ".h264");
}

TEST_F(DatasetExportTest, ARecordingCutShortExportsWhatItHolds) {
  // The agent ended mid-drive: the log stops inside the seventh frame's record, without its
  // end, and the video inside the last unit.
  const std::string Log = LogText(Records, false);
  // The log is cut 20 characters into the seventh frame's record and the video 40 bytes short. Six
  // frames stay whole in the log, so six rows follow the header.
  const size_t Seventh = Log.find(Frame(1000000 + 6 * 33333, 7));
  Write("cut", Log.substr(0, Seventh + 20), Video.substr(0, Video.size() - 40));
  const TExportReport Report = ExportDataset(FindRecordings({Dir.File("rec/cut.json")}), Options());
  EXPECT_EQ(Report.Frames, 6u) << "the whole frames the log holds";
  EXPECT_EQ(TableRows("dataset").size(), 7u);
  std::string Warnings;
  for (const std::string& Warning : Report.Warnings) Warnings += Warning + "\n";
  // Three warnings for one recording: the cut record, the missing end, and the log and video
  // counts disagreeing.
  EXPECT_NE(Warnings.find("cut: the last record is cut short"), std::string::npos) << Warnings;
  EXPECT_NE(Warnings.find("the log has no end"), std::string::npos) << Warnings;
  EXPECT_NE(Warnings.find("the log holds 6 frames and the video"), std::string::npos) << Warnings;
}

TEST_F(DatasetExportTest, ALogAndAVideoThatDisagreeExportTheShorter) {
  std::vector<std::string> More = Records;
  More.push_back(Frame(2000000, 9));
  More.push_back(Frame(2033333, 10));
  Write("more-log", LogText(More), Video);
  Write("more-video", LogText({Frame(10, 1), Frame(20, 2)}), Video);
  Write("no-video", LogText(Records), "");  // the agent ended before the first unit
  const TExportReport Report = ExportDataset(FindRecordings({Dir.File("rec")}), Options());
  // 8 from more-log (its video's 8 units), 2 from more-video and 0 from no-video: the shorter of
  // each pair, 10 in all.
  EXPECT_EQ(Report.Frames, Frames + 2u);
  ASSERT_EQ(Report.Warnings.size(), 3u);
  // The indexes checked here require the warnings in the recordings' alphabetical order: more-log,
  // more-video, no-video.
  EXPECT_EQ(Report.Warnings[2], "no-video: the log holds 8 frames and the video 0: only the first 0 are in both");
  EXPECT_EQ(Report.Warnings[0], "more-log: the log holds 10 frames and the video 8: only the first 8 are in both");
  EXPECT_EQ(Report.Warnings[1], "more-video: the log holds 2 frames and the video 8: only the first 2 are in both");
}

TEST_F(DatasetExportTest, AnExistingDatasetIsReplacedOnlyWhenAskedTo) {
  Write("drive", LogText(Records), Video);
  ExportDataset(FindRecordings({Dir.File("rec")}), Options());
  test::WriteFileBytes(Dir.File("dataset/notes.txt"), "mine");
  // Without Overwrite an existing output is refused and left as it was, the added file included.
  EXPECT_THROW(ExportDataset(FindRecordings({Dir.File("rec")}), Options()), std::runtime_error);
  EXPECT_EQ(test::ReadFileBytes(Dir.File("dataset/notes.txt")), "mine");

  TExportOptions Overwrite = Options();
  Overwrite.Overwrite = true;
  EXPECT_EQ(ExportDataset(FindRecordings({Dir.File("rec")}), Overwrite).Frames, size_t{Frames});
  // With Overwrite the old folder goes entirely, including files no export wrote.
  EXPECT_FALSE(std::filesystem::exists(Dir.File("dataset/notes.txt")));

  // A folder that is no dataset is never removed, even when asked to replace it.
  Overwrite.Output = Dir.File("rec");
  EXPECT_THROW(ExportDataset(FindRecordings({Dir.File("rec")}), Overwrite), std::runtime_error);
  EXPECT_TRUE(std::filesystem::exists(Dir.File("rec/drive.json")));
}

TEST_F(DatasetExportTest, ImagesAtABridgeSizeWithinATimeRange) {
  Write("drive", LogText(Records), Video);
  TExportOptions Png = Options();
  Png.Png = true;
  Png.FrameSize = TFrameSize{80, 48};
  // From is a time on the log's clock: 1.05 s falls between frame 2 at 1.033333 and frame 3 at
  // 1.066666. DropLast removes 0.05 s from the end: 1.233331 - 0.05 = 1.183331. That drops frame 7
  // at 1.199998 and frame 8, leaving frames 3 to 6.
  Png.From = 1.05;       // from the third frame
  Png.DropLast = 0.05;   // without the last two
  const TExportReport Report = ExportDataset(FindRecordings({Dir.File("rec/drive.h264")}), Png);
  EXPECT_EQ(Report.Frames, 4u);
  const auto Rows = TableRows("dataset");
  ASSERT_EQ(Rows.size(), 5u);
  // A PNG export adds the image's path after the ai column, named by the recorded frame number in
  // six digits. frame_index, index and timestamp start again from the first frame kept.
  EXPECT_EQ(Rows[1], "drive,3,1066666,1,1,-0.25,0.1,0,0,images/drive/000003.png,0,0,0,0.000000,3,1,-0.25,0.3,0,0,")
      << "the episode starts at its first frame kept";
  // The PNG's header holds its width and height, big-endian, at bytes 16 to 23.
  const std::string Png3 = test::ReadFileBytes(Dir.File("dataset/images/drive/000003.png"));
  ASSERT_GT(Png3.size(), 24u);
  // Only the low byte of each big-endian value is checked, which is enough for 80 and 48.
  EXPECT_EQ(static_cast<uint8_t>(Png3[19]), 80);
  EXPECT_EQ(static_cast<uint8_t>(Png3[23]), 48);
  EXPECT_FALSE(std::filesystem::exists(Dir.File("dataset/images/drive/000007.png")));

  // Re-encoded at a size, the MP4 holds every frame kept.
  TExportOptions Scaled = Options("scaled");
  Scaled.FrameSize = TFrameSize{80, 48};
  // Without Png, a frame size means an MP4 re-encoded at that size; no time range is set here, so
  // all eight frames remain.
  EXPECT_EQ(ExportDataset(FindRecordings({Dir.File("rec/drive")}), Scaled).Frames, size_t{Frames});
  ExpectVideoOnTheRowsTimes(Dir.File("scaled/videos/drive.mp4"),
                            TCsvTable::Read(test::ReadFileBytes(Dir.File("scaled/frames.csv"))), "drive", 1e-5);
}

// The mean and the standard deviation (of the values themselves) as the dataset's statistics
// give them.
std::pair<double, double> MeanAndStd(const std::vector<double>& AValues) {
  double Sum = 0;
  for (double Value : AValues) Sum += Value;
  // The squares are divided by the count n, not n - 1, and every call below passes a non-empty
  // list.
  const double Mean = Sum / AValues.size();
  double Squares = 0;
  for (double Value : AValues) Squares += (Value - Mean) * (Value - Mean);
  return {Mean, std::sqrt(Squares / AValues.size())};
}

// Two drives: one with its "S" record and the car's texts, one recorded before either was.
class TwoEpisodesTest : public DatasetExportTest {
protected:
  void SetUp() override {
    DatasetExportTest::SetUp();
    std::vector<std::string> First = Records;
    First.insert(First.begin(), DriveStart("molvik", "molvik_i8_01", "2026-12-12T09:15:00.000Z"));
    First.insert(First.begin() + 2, CarText(1010000, R"({"speed":1.5,"onRoad":true,"clock":1797098432048,"pos":{"x":1,"y":-2},"name":"a, b"})"));
    First.push_back(CarText(1100000, R"({"speed":2,"onRoad":false})"));
    // The S record goes first, the 1.01 s text after it and the 1.1 s text at the end. Sorting all
    // but the first record by p then places the texts among the frames. 1.01 s lands after frame
    // 1's command at 1.001 s, and 1.1 s lands between frame 4 at 1.099999 and frame 5 at 1.133332.
    std::sort(First.begin() + 1, First.end(), [](const std::string& A, const std::string& B) {
      return nlohmann::json::parse(A)["p"].get<int64_t>() < nlohmann::json::parse(B)["p"].get<int64_t>();
    });
    FirstBase = Write("20261212-101500000", LogText(First), Video);
    std::vector<std::string> Second = Records;
    // The second drive's only car text is a string logged before every frame, so every frame of it
    // has that text.
    Second.insert(Second.begin(), CarText(500, R"("car ready")"));
    SecondBase = Write("20261212-102000000", LogText(Second), Video);
  }

  std::string FirstBase, SecondBase;
};

TEST_F(TwoEpisodesTest, EveryFrameWithItsIndexesTheCarsStateAndTheEpisodesAndStatistics) {
  const TExportReport Report = ExportDataset(FindRecordings({Dir.File("rec")}), Options());
  ASSERT_EQ(Report.Frames, 2u * Frames);
  EXPECT_TRUE(Report.Warnings.empty()) << Report.Warnings.front();

  const auto Rows = TableRows("dataset");
  ASSERT_EQ(Rows.size(), 1 + 2u * Frames);
  // state.* columns come from members holding numbers or booleans, with nested ones flattened as
  // pos.x and pos.y. The string member name gets no column.
  EXPECT_EQ(Rows[0],
            "episode,frame,time_us,packet,gear,steering,throttle,braking,ai,episode_index,frame_index,index,timestamp,"
            "action.packet,action.gear,action.steering,action.throttle,action.braking,action.ai,"
            "telemetry,state.speed,state.onRoad,state.clock,state.pos.x,state.pos.y");
  EXPECT_EQ(Rows[1], "20261212-101500000,1,1000000,,,,,,,0,0,0,0.000000,1,1,-0.25,0.1,0,0,,,,,,")
      << "no text from the car yet";
  // The whole text sits in telemetry, quoted with doubled quotes because it holds commas and
  // quotes; true becomes 1 in state.onRoad.
  EXPECT_EQ(Rows[2],
            "20261212-101500000,2,1033333,1,1,-0.25,0.1,0,0,0,1,1,0.033333,,,,,,,"
            R"("{""speed"":1.5,""onRoad"":true,""clock"":1797098432048,""pos"":{""x"":1,""y"":-2},""name"":""a, b""}",)"
            "1.5,1,1797098432048,1,-2");
  EXPECT_EQ(Rows[4], "20261212-101500000,4,1099999,3,1,-0.25,0.3,0,0,0,3,3,0.099999,,,,,,," + Rows[2].substr(Rows[2].find("\"{")))
      << "the text before the frame";
  // Frame 5 at 1.133332 s follows the text of 1.1 s: speed 2, onRoad 0.
  EXPECT_EQ(Rows[5],
            R"(20261212-101500000,5,1133332,3,1,-0.25,0.3,0,0,0,4,4,0.133332,5,1,-0.25,0.5,0,0,"{""speed"":2,""onRoad"":false}",2,0,,,)")
      << "members the last text lacks are empty";
  // A string text goes into telemetry without its JSON quotes. The second episode has
  // episode_index 1, and its index continues from 8.
  EXPECT_EQ(Rows[9], "20261212-102000000,1,1000000,,,,,,,1,0,8,0.000000,1,1,-0.25,0.1,0,0,car ready,,,,,")
      << "the second episode";
  EXPECT_EQ(Rows[16], "20261212-102000000,8,1233331,7,1,-0.25,0.7,0,1,1,7,15,0.233331,,,,,,,car ready,,,,,");

  // The episodes: the drive's start is its first frame's, in UTC; a recording without "S"
  // takes it from its name, the local time it was made.
  const std::string SecondStart =
      FormatUtcIso8601(FromLocalTime({2026, 12, 12, 10, 20, 0, 0}) + std::chrono::seconds(1));
  // The first start is the S record's 09:15:00 plus the 1 s of the first frame. The second start
  // is its name's local time plus the same 1 s. ai_share 0.125 is one frame of eight with the AI's
  // command in force.
  EXPECT_EQ(test::ReadFileBytes(Dir.File("dataset/episodes.csv")),
            "episode_index,episode,source,track,car,start,frames,length_s,ai_share,split\n"
            "0,20261212-101500000," + FirstBase + ",molvik,molvik_i8_01,2026-12-12T09:15:01.000Z,8,0.233331,0.125,\n"
            "1,20261212-102000000," + SecondBase + ",,," + SecondStart + ",8,0.233331,0.125,\n");

  const auto Metadata = nlohmann::json::parse(test::ReadFileBytes(Dir.File("dataset/metadata.json")));
  EXPECT_EQ(Metadata["format_version"], 3);
  EXPECT_EQ(Metadata["episodes"], 2);
  EXPECT_EQ(Metadata["frames"], 16);
  EXPECT_TRUE(Metadata["fps"].is_number());
  EXPECT_NEAR(Metadata["fps"].get<double>(), 30, 0.01);
  const nlohmann::json& Statistics = Metadata["statistics"];
  // Text columns get no statistics.
  for (const char* Text : {"episode", "telemetry"}) EXPECT_FALSE(Statistics.contains(Text)) << Text;
  struct TCase {
    const char* Column;
    std::vector<double> Values;  // every cell that is not empty
  };
  std::vector<double> Indexes, Timestamps;
  for (int I = 0; I < 16; ++I) {
    Indexes.push_back(I);
    // (I % 8) * 33333 is integer arithmetic before the division. So the second episode's
    // timestamps repeat the first's: 0, 0.033333 up to 0.233331.
    Timestamps.push_back((I % 8) * 33333 / 1e6);
  }
  // Seven throttles per episode, since frame 1 has no command in force; min and max are compared
  // exactly as JSON numbers.
  const std::vector<double> Throttle{0.1, 0.1, 0.3, 0.3, 0.5, 0.5, 0.7};
  std::vector<double> BothThrottles = Throttle;
  BothThrottles.insert(BothThrottles.end(), Throttle.begin(), Throttle.end());
  // state.speed and state.onRoad count only frames 2 to 8 of the first drive. state.pos.y counts
  // only frames 2 to 4, because the 1.1 s text has no pos and the second drive's text has no
  // members.
  const TCase Cases[] = {
      {"throttle", BothThrottles},
      {"index", Indexes},
      {"timestamp", Timestamps},
      {"state.speed", {1.5, 1.5, 1.5, 2, 2, 2, 2}},
      {"state.onRoad", {1, 1, 1, 0, 0, 0, 0}},
      {"state.pos.y", {-2, -2, -2}},
  };
  for (const TCase& Case : Cases) {
    const nlohmann::json& Column = Statistics[Case.Column];
    const auto [Mean, Std] = MeanAndStd(Case.Values);
    // count is the number of non-empty cells, so frames without a value are left out of every
    // statistic.
    EXPECT_EQ(Column["count"], Case.Values.size()) << Case.Column;
    EXPECT_EQ(Column["min"], *std::min_element(Case.Values.begin(), Case.Values.end())) << Case.Column;
    EXPECT_EQ(Column["max"], *std::max_element(Case.Values.begin(), Case.Values.end())) << Case.Column;
    EXPECT_NEAR(Column["mean"].get<double>(), Mean, 1e-12) << Case.Column;
    EXPECT_NEAR(Column["std"].get<double>(), Std, 1e-12) << Case.Column;
  }
  EXPECT_EQ(Metadata["commands"]["throttle"], (nlohmann::json{{"min", 0.1}, {"max", 0.7}}));
}

TEST_F(TwoEpisodesTest, FiltersKeepTheFramesTheAiDroveOrTheCarSaidWereOnTheRoad) {
  // The first drive's car is on the road from frame 2 to 4 (its report at 1.01 s), off it from
  // frame 5 (1.1 s); the second's only says "car ready". The AI's command comes after frame 7.
  const struct {
    const char* Name;
    bool OnlyAi, OnRoad;
    std::vector<std::string> Kept;  // episode:frame
  } Cases[] = {
      {"on the road", false, true, {"20261212-101500000:2", "20261212-101500000:3", "20261212-101500000:4"}},
      {"the AI's", true, false, {"20261212-101500000:8", "20261212-102000000:8"}},
      {"both", true, true, {}},
  };
  for (const auto& Case : Cases) {
    // Each case writes its own folder (filtered-road, filtered-ai or filtered-airoad), because an
    // existing output would be refused.
    TExportOptions Filtered = Options(std::string("filtered-") + (Case.OnlyAi ? "ai" : "") + (Case.OnRoad ? "road" : ""));
    Filtered.OnlyAi = Case.OnlyAi;
    Filtered.OnRoad = Case.OnRoad;
    const TExportReport Report = ExportDataset(FindRecordings({Dir.File("rec")}), Filtered);
    EXPECT_EQ(Report.Frames, Case.Kept.size()) << Case.Name;
    if (Case.Kept.empty()) continue;
    const auto Table = TCsvTable::Read(test::ReadFileBytes(Filtered.Output + "/frames.csv"));
    std::vector<std::string> Kept;
    for (size_t Row = 0; Row < Table.Rows().size(); ++Row) Kept.push_back(Table.Cell(Row, 0) + ":" + Table.Cell(Row, 1));
    EXPECT_EQ(Kept, Case.Kept) << Case.Name;
    // Re-encoded: the pictures left are at their rows' times.
    ExpectVideoOnTheRowsTimes(Filtered.Output + "/videos/20261212-101500000.mp4", Table, "20261212-101500000", 1e-5);
    // The filters are stored under export, which the appends below are checked against.
    const auto Export = nlohmann::json::parse(test::ReadFileBytes(Filtered.Output + "/metadata.json"))["export"];
    EXPECT_EQ(Export["only_ai"], Case.OnlyAi) << Case.Name;
    EXPECT_EQ(Export["on_road"], Case.OnRoad) << Case.Name;
  }
  // Drives appended to a filtered dataset are filtered alike; other filters are refused.
  TExportOptions Road = Options("filtered-road");
  Road.Append = true;
  Road.OnlyAi = true;
  Write("20261212-103000000", LogText(Records), Video);
  // The dataset was made with OnRoad only; adding OnlyAi on append is refused.
  EXPECT_THROW(ExportDataset({Dir.File("rec/20261212-103000000")}, Road), std::runtime_error);
  Road.OnlyAi = false;
  // Same filters: the new drive is read and filtered, and since it has no car text, none of its
  // frames is on the road.
  EXPECT_EQ(ExportDataset({Dir.File("rec/20261212-103000000")}, Road).Frames, 0u) << "no report: not on the road";
}

TEST_F(DatasetExportTest, ASplitChoosesEpisodesByNameAndSeed) {
  for (int I = 0; I < 10; ++I) Write("drive-" + std::to_string(I), LogText(Records), Video);
  // Each call needs a new output name, because an existing dataset is refused without Overwrite.
  const auto Sides = [&](const std::string& ADataset, double AShare, uint32_t ASeed) {
    TExportOptions Split = Options(ADataset);
    Split.Split = AShare;
    Split.SplitSeed = ASeed;
    ExportDataset(FindRecordings({Dir.File("rec")}), Split);
    const auto Episodes = TCsvTable::Read(test::ReadFileBytes(Dir.File(ADataset + "/episodes.csv")));
    std::map<std::string, std::string> Side;
    for (size_t Row = 0; Row < Episodes.Rows().size(); ++Row) {
      Side[Episodes.Cell(Row, *Episodes.FindColumn("episode"))] = Episodes.Cell(Row, *Episodes.FindColumn("split"));
    }
    return Side;
  };
  const auto Count = [](const std::map<std::string, std::string>& ASides, const std::string& ASide) {
    return std::count_if(ASides.begin(), ASides.end(), [&](const auto& AEntry) { return AEntry.second == ASide; });
  };
  const auto First = Sides("split-a", 0.8, 3);
  // 0.8 of 10 episodes gives 8 for training and 2 for validation.
  EXPECT_EQ(Count(First, "train"), 8);
  EXPECT_EQ(Count(First, "validation"), 2);
  EXPECT_EQ(Sides("split-b", 0.8, 3), First) << "one seed, one split";
  EXPECT_NE(Sides("split-c", 0.8, 4), First) << "another seed, another split";
  // 0.99 of 10 would be 9.9, yet validation still gets one episode.
  EXPECT_EQ(Count(Sides("split-d", 0.99, 3), "validation"), 1) << "each side keeps one";
  const auto Metadata = nlohmann::json::parse(test::ReadFileBytes(Dir.File("split-a/metadata.json")));
  EXPECT_EQ(Metadata["split"]["train_share"], 0.8);
  EXPECT_EQ(Metadata["split"]["seed"], 3);
  EXPECT_EQ(Metadata["split"]["train"].size(), 8u);
  EXPECT_EQ(Metadata["split"]["validation"].size(), 2u);
  EXPECT_EQ(Metadata["export"]["split"], (nlohmann::json{{"train", 0.8}, {"seed", 3}}));
  // Shares of exactly 0 or 1, and those outside that range, are refused.
  for (double Share : {0.0, 1.0, -0.5, 2.0}) {
    TExportOptions Bad = Options("split-bad");
    Bad.Split = Share;
    EXPECT_THROW(ExportDataset(FindRecordings({Dir.File("rec")}), Bad), std::runtime_error) << Share;
  }
}

TEST_F(TwoEpisodesTest, AppendingADriveMakesTheDatasetAnExportOfAllWouldMake) {
  std::vector<std::string> Third = Records;
  Third.insert(Third.begin(), CarText(900000, R"({"battery":0.9})"));
  Write("20261212-103000000", LogText(Third), Video);
  const std::vector<std::string> All = FindRecordings({Dir.File("rec")});
  ASSERT_EQ(All.size(), 3u);
  // The reference: all three drives in one export.
  ExportDataset(All, Options("all"));

  ExportDataset({All[0], All[1]}, Options());
  TExportOptions Append = Options();
  Append.Append = true;
  // Two drives first, then the third appended, must give the same bytes as the reference. So an
  // append brings every file, statistics and the third drive's battery column included, to what
  // one export of all three writes.
  EXPECT_EQ(ExportDataset({All[2]}, Append).Frames, size_t{Frames});
  for (const char* File : {"frames.csv", "episodes.csv", "metadata.json"}) {
    EXPECT_EQ(test::ReadFileBytes(Dir.File(std::string("dataset/") + File)), test::ReadFileBytes(Dir.File(std::string("all/") + File)))
        << File;
  }
  EXPECT_TRUE(std::filesystem::exists(Dir.File("dataset/videos/20261212-103000000.mp4")));

  // A drive it holds already, or other pictures than its own: refused, the dataset unchanged.
  const std::string Before = test::ReadFileBytes(Dir.File("dataset/frames.csv"));
  // The second drive is already in the dataset.
  EXPECT_THROW(ExportDataset({All[1]}, Append), std::runtime_error);
  TExportOptions Png = Append;
  Png.Png = true;
  Png.FrameSize = TFrameSize{80, 48};
  Write("20261212-104000000", LogText(Records), Video);
  // PNG images at a size differ from the MP4 videos the dataset holds, and a constant rate differs
  // from how it was made: both are refused.
  EXPECT_THROW(ExportDataset({Dir.File("rec/20261212-104000000")}, Png), std::runtime_error);
  TExportOptions Cfr = Append;
  Cfr.ConstantRate = 30;
  EXPECT_THROW(ExportDataset({Dir.File("rec/20261212-104000000")}, Cfr), std::runtime_error);
  EXPECT_EQ(test::ReadFileBytes(Dir.File("dataset/frames.csv")), Before);
  TExportOptions Nowhere = Append;
  Nowhere.Output = Dir.File("nowhere");
  // Appending needs an existing dataset, so a folder that does not exist is refused.
  EXPECT_THROW(ExportDataset({All[0]}, Nowhere), std::runtime_error);
}

// A dataset may come from someone else: appending to it writes nothing outside it and takes
// no value it holds on trust.
TEST_F(DatasetExportTest, AppendingWritesThroughNoLinkAndTakesNoValueOnTrust) {
  namespace fs = std::filesystem;
  Write("20261212-101500000", LogText(Records), Video);
  Write("20261212-102000000", LogText(Records), Video);
  const std::string First = Dir.File("rec/20261212-101500000"), Second = Dir.File("rec/20261212-102000000");
  ExportDataset({First}, Options("made"));
  TExportOptions Append = Options();
  Append.Append = true;
  // Restores an untouched copy of the one-drive dataset before each attempt.
  const auto Fresh = [&] {
    fs::remove_all(Dir.File("dataset"));
    fs::copy(Dir.File("made"), Dir.File("dataset"), fs::copy_options::recursive);
  };

  // Links in the place of its temporaries and its pictures.
  test::WriteFileBytes(Dir.File("precious"), "precious");
  Fresh();
  // A link replaces frames.csv.part, a temporary of the export. The append still succeeds, and the
  // link's target is left as it was.
  fs::create_symlink(Dir.File("precious"), Dir.File("dataset/frames.csv.part"));
  EXPECT_EQ(ExportDataset({Second}, Append).Frames, size_t{Frames});
  EXPECT_EQ(test::ReadFileBytes(Dir.File("precious")), "precious");
  EXPECT_EQ(TableRows("dataset").size(), 1 + 2u * Frames);
  Fresh();
  // A link where the new drive's video would go makes the append fail, with the target again
  // untouched.
  fs::create_symlink(Dir.File("precious"), Dir.File("dataset/videos/20261212-102000000.mp4"));
  EXPECT_THROW(ExportDataset({Second}, Append), std::runtime_error);
  EXPECT_EQ(test::ReadFileBytes(Dir.File("precious")), "precious");

  // Values no export writes: refused before anything is written.
  struct TCase {
    const char* Name;
    const char* File;
    std::function<std::string(std::string)> Change;
  };
  // Member sets a top-level member of metadata.json and Made one inside its export object;
  // ordered_json keeps the other members in their order.
  const auto Member = [](const char* AMember, nlohmann::json AValue) {
    return [=](std::string AText) {
      auto Metadata = nlohmann::ordered_json::parse(AText);
      Metadata[AMember] = AValue;
      return Metadata.dump();
    };
  };
  const auto Made = [](const char* AMember, nlohmann::json AValue) {
    return [=](std::string AText) {
      auto Metadata = nlohmann::ordered_json::parse(AText);
      Metadata["export"][AMember] = AValue;
      return Metadata.dump();
    };
  };
  // Replaces the first occurrence only; in episodes.csv the frames cell holds 8 between commas.
  const auto Replace = [](std::string AFrom, std::string ATo) {
    return [=](std::string AText) { return AText.replace(AText.find(AFrom), AFrom.size(), ATo); };
  };
  const TCase Cases[] = {
      {"a rate of ten million", "metadata.json", Made("cfr", 1e7)},
      {"a rate that is no number", "metadata.json", Made("cfr", "30")},
      {"a size of a billion", "metadata.json", Made("size", {1000000000, 2})},
      {"a negative size", "metadata.json", Made("size", {-2, 2})},
      {"an odd size", "metadata.json", Made("size", {31, 24})},
      {"a frame width beyond any int", "metadata.json", Member("frame_width", 1e30)},
      {"sources that are no list", "metadata.json", Member("sources", 5)},
      {"another format", "metadata.json", Member("format", "gif")},
      {"frames beyond any integer", "episodes.csv", Replace(",8,", ",99999999999999999999,")},
      {"a length of 1e300 seconds", "episodes.csv", Replace(",0.233331,", ",1e300,")},
      {"no frames", "episodes.csv", Replace(",8,", ",x,")},
      {"other columns", "episodes.csv", Replace("episode_index", "index")},
      {"a table of other columns", "frames.csv", Replace("episode,frame", "frame,episode")},
  };
  for (const TCase& Case : Cases) {
    Fresh();
    const std::string Path = Dir.File(std::string("dataset/") + Case.File);
    test::WriteFileBytes(Path, Case.Change(test::ReadFileBytes(Path)));
    const std::string Before = test::ReadFileBytes(Dir.File("dataset/frames.csv"));
    EXPECT_THROW(ExportDataset({Second}, Append), std::runtime_error) << Case.Name;
    EXPECT_EQ(test::ReadFileBytes(Dir.File("dataset/frames.csv")), Before) << Case.Name;
  }
}

TEST_F(DatasetExportTest, ARecordingNamedInOtherBytesThanUtf8IsLeftOutBeforeAnythingIsWritten) {
  Write("20261212-101500000", LogText(Records), Video);
  ExportDataset({Dir.File("rec/20261212-101500000")}, Options());
  // The bytes 0xFF and 0xFE never occur in UTF-8 text, and the warning shows each as "?".
  const std::string Odd = Write("drive-\xff\xfe", LogText(Records), Video);
  const std::string Next = Write("20261212-102000000", LogText(Records), Video);
  TExportOptions Append = Options();
  Append.Append = true;
  // The valid drive comes first and is still appended; the episode count of 2 shows the other one
  // was left out.
  const TExportReport Report = ExportDataset({Next, Odd}, Append);
  EXPECT_EQ(Report.Frames, size_t{Frames}) << "the other new drive is appended";
  ASSERT_EQ(Report.Warnings.size(), 1u);
  EXPECT_NE(Report.Warnings[0].find("drive-??: left out: its name is not UTF-8 text"), std::string::npos) << Report.Warnings[0];
  const auto Metadata = nlohmann::json::parse(test::ReadFileBytes(Dir.File("dataset/metadata.json")));
  EXPECT_EQ(Metadata["episodes"], 2);
  EXPECT_EQ(TableRows("dataset").size(), 1 + 2u * Frames);
}

TEST_F(DatasetExportTest, TheCarsTextsAreBoundInColumnsAndNeverAFormula) {
  // Texts whose members have new names each time (80 of them), then texts a spreadsheet would
  // take for formulas.
  std::vector<std::string> Log;
  for (int I = 1; I <= Frames; ++I) {
    // Each frame's text holds speed plus ten new members, k0 to k79 over eight frames (81 names in
    // all). Each text comes 1 ms before its frame, so that frame has it.
    std::string Text = "{\"speed\":1";
    for (int Member = 0; Member < 10; ++Member) {
      const int Index = (I - 1) * 10 + Member;
      Text += ",\"k" + std::to_string(Index) + "\":" + std::to_string(Index);
    }
    Log.push_back(CarText(1000000 + (I - 1) * 33333 - 1000, Text + "}"));
    Log.push_back(Frame(1000000 + (I - 1) * 33333, I));
  }
  // Each pair is a car text as JSON and the telemetry cell expected for it. Strings starting with
  // =, @, + or an apostrophe get an apostrophe in front, while -5 as a number and -5.5 as a string
  // stay as they are.
  const char* Formulas[][2] = {{"\"=HYPERLINK(\\\"http://x\\\")\"", "'=HYPERLINK(\"http://x\")"},
                               {"\"@SUM(1)\"", "'@SUM(1)"},
                               {"\"+1+1\"", "'+1+1"},
                               {"\"'quoted\"", "''quoted"},
                               {"-5", "-5"},
                               {"\"-5.5\"", "-5.5"},
                               {"\"plain\"", "plain"}};
  for (size_t F = 0; F < std::size(Formulas); ++F) {
    // Each text comes 5 us before its frame, so from frame 9 on each frame shows one of them.
    Log.push_back(CarText(1000000 + Frames * 33333 + static_cast<int64_t>(F) * 10, Formulas[F][0]));
    Log.push_back(Frame(1000000 + Frames * 33333 + static_cast<int64_t>(F) * 10 + 5, Frames + 1 + static_cast<int>(F)));
  }
  std::string MoreVideo = Video;
  // A longer stream of 16 pictures, enough for the 15 frames the log now holds.
  const auto Units = sim::MakeH264Sample({.Width = 160, .Height = 96, .Frames = 2 * Frames, .KeyInterval = 4});
  MoreVideo.clear();
  for (const std::string& Unit : Units) MoreVideo += Unit;
  Write("drive", LogText(Log), MoreVideo);
  ASSERT_EQ(ExportDataset(FindRecordings({Dir.File("rec")}), Options()).Frames, Frames + std::size(Formulas));

  const auto Table = TCsvTable::Read(test::ReadFileBytes(Dir.File("dataset/frames.csv")));
  size_t StateColumns = 0;
  for (const std::string& Column : Table.Columns()) StateColumns += Column.starts_with("state.");
  // The asserts hold for columns in order of first appearance with MaxStateColumns 64: speed and
  // k0 to k62. That leaves the 17 names k63 to k79 out, listed in metadata.
  EXPECT_EQ(StateColumns, MaxStateColumns);
  EXPECT_EQ(Table.Columns()[Table.Columns().size() - MaxStateColumns], "state.speed");
  EXPECT_EQ(Table.Columns().back(), "state.k62");
  const auto Metadata = nlohmann::json::parse(test::ReadFileBytes(Dir.File("dataset/metadata.json")));
  EXPECT_EQ(Metadata["state_columns"]["max"], MaxStateColumns);
  EXPECT_EQ(Metadata["state_columns"]["left_out"].size(), 80u - 63u) << Metadata["state_columns"];
  EXPECT_EQ(Metadata["state_columns"]["left_out"][0], "state.k63");
  const size_t Telemetry = *Table.FindColumn("telemetry");
  for (size_t F = 0; F < std::size(Formulas); ++F) {
    EXPECT_EQ(Table.Cell(Frames + F, Telemetry), Formulas[F][1]) << Formulas[F][0];
  }
}

TEST_F(DatasetExportTest, AConstantRateDuplicatesALatePictureAndDropsACrowdedOne) {
  // Frames at 0, 33, 100 (late: the output frame at 67 ms repeats the one before), 110 (on
  // the same output frame as 100: dropped), then every 33 ms again.
  const int64_t TimesUs[Frames] = {0, 33333, 100000, 110000, 133333, 166667, 200000, 233333};
  std::vector<std::string> Irregular;
  // The rows match each frame going to the nearest 1/30 s slot. 33333 us times 30 is 0.99999, slot
  // 1, while 110 ms times 30 is 3.3, slot 3, already taken by the frame at 100 ms.
  for (int I = 0; I < Frames; ++I) Irregular.push_back(Frame(1000000 + TimesUs[I], I + 1));
  Write("drive", LogText(Irregular), Video);
  TExportOptions Cfr = Options();
  Cfr.ConstantRate = 30;
  const TExportReport Report = ExportDataset({Dir.File("rec/drive")}, Cfr);
  ASSERT_EQ(Report.Warnings.size(), 1u);
  EXPECT_EQ(Report.Warnings[0], "drive: at 30 frames per second 1 pictures were duplicated and 1 dropped");
  const auto Rows = TableRows("dataset");
  ASSERT_EQ(Rows.size(), 9u);
  // The recorded frame and its time, then the output frame's index and time.
  const char* Expected[] = {"1,1000000,,,,,,,0,0,0,0.000000,,,,,,,", "2,1033333,,,,,,,0,1,1,0.033333,,,,,,,",
                            "2,1033333,,,,,,,0,2,2,0.066667,,,,,,,", "3,1100000,,,,,,,0,3,3,0.100000,,,,,,,",
                            "5,1133333,,,,,,,0,4,4,0.133333,,,,,,,", "6,1166667,,,,,,,0,5,5,0.166667,,,,,,,",
                            "7,1200000,,,,,,,0,6,6,0.200000,,,,,,,", "8,1233333,,,,,,,0,7,7,0.233333,,,,,,,"};
  for (int I = 0; I < 8; ++I) EXPECT_EQ(Rows[1 + I], std::string("drive,") + Expected[I]);
  ExpectVideoOnTheRowsTimes(Dir.File("dataset/videos/drive.mp4"),
                            TCsvTable::Read(test::ReadFileBytes(Dir.File("dataset/frames.csv"))), "drive", 1 / 30.0);
  // Eight slots, 0 to 7, so the last picture is at 7/30 s.
  EXPECT_NEAR(Mp4Times(Dir.File("dataset/videos/drive.mp4")).back(), 7 / 30.0, 1e-3);
  // fps is exactly 30 here, not close to it as with recorded timing.
  EXPECT_EQ(nlohmann::json::parse(test::ReadFileBytes(Dir.File("dataset/metadata.json")))["fps"], 30);

  TExportOptions Png = Options("png");
  Png.Png = true;
  Png.ConstantRate = 30;
  EXPECT_THROW(ExportDataset({Dir.File("rec/drive")}, Png), std::runtime_error) << "a rate is for MP4 files";
}

// The luma plane of a picture, row by row.
std::string Luma(const AVFrame* APicture) {
  std::string Rows;
  for (int Y = 0; Y < APicture->height; ++Y) {
    // Copies width bytes from each row and skips any padding in linesize, so equal pictures
    // compare equal whatever their buffers' stride.
    Rows.append(reinterpret_cast<const char*>(APicture->data[0] + Y * APicture->linesize[0]), APicture->width);
  }
  return Rows;
}

TEST_F(DatasetExportTest, APictureFoundAgainIsThePictureReadInOrder) {
  const std::string Base = Write("drive", LogText(Records), Video);
  std::vector<std::string> InOrder;
  // The reference: every picture decoded in order from the start; units that yield no picture yet
  // are skipped.
  for (TH264Reader Reader(Base + ".h264"); Reader.Next();) {
    if (Reader.Picture()) InOrder.push_back(Luma(Reader.Picture()));
  }
  ASSERT_EQ(InOrder.size(), size_t{Frames});
  ASSERT_NE(InOrder[2], InOrder[5]) << "the pictures differ";
  // Back within a key frame's group, back before it, on across one, the same again, the start.
  TPictureCursor Cursor(Base + ".h264");
  // KeyInterval 4 puts key frames at pictures 0 and 4, the groups these steps move within and
  // across.
  for (size_t Index : {5, 2, 7, 6, 6, 4, 3, 0, 1}) {
    const AVFrame* Picture = Cursor.Go(Index);
    ASSERT_NE(Picture, nullptr) << Index;
    EXPECT_EQ(Luma(Picture), InOrder[Index]) << Index;
  }
  EXPECT_EQ(Cursor.Go(Frames), nullptr) << "past the end";
  EXPECT_EQ(Luma(Cursor.Go(3)), InOrder[3]) << "and back from there";
}

TEST(FrameSizeTest, SizesAreEvenAndBounded) {
  EXPECT_EQ(ParseFrameSize("160x80"), (TFrameSize{160, 80}));
  // Only width x height with a lowercase x, both even and above zero, with nothing after. 161 is
  // odd, and 8192 by 8192 is already too large.
  for (const char* Bad : {"", "160", "160x", "x80", "161x80", "0x0", "-2x2", "160x80x", "8192x8192", "160X80"}) {
    EXPECT_FALSE(ParseFrameSize(Bad)) << Bad;
  }
}

}  // namespace

namespace {

int RunCommand(const std::string& ACommand) {
  const int Status = std::system(ACommand.c_str());
  // std::system returns a wait status here. WEXITSTATUS gives the exit code when the command
  // exited normally, and a signal gives -1.
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

TEST_F(DatasetExportTest, TheToyModelTrainsOnADatasetAndTheReplayShowsTheCommands) {
  const std::string Base = Write("drive", LogText(Records), Video);
  TExportOptions Png = Options();
  Png.Png = true;
  Png.FrameSize = TFrameSize{160, 80};
  ASSERT_EQ(ExportDataset({Base}, Png).Frames, size_t{Frames});
  const std::string Model = Dir.File("model.npz");
  // KVA_SOURCE_DIR and KVA_REPLAY are macros expanding to string literals, joined with the
  // neighbouring literals at compile time.
  EXPECT_EQ(RunCommand("/usr/bin/python3 " KVA_SOURCE_DIR "/examples/toy_model.py " + Dir.File("dataset") + " --out " + Model +
                " > " + Dir.File("train.txt")),
            0);
  // Seven of eight, because frame 1 has no command in force.
  EXPECT_NE(test::ReadFileBytes(Dir.File("train.txt")).find("toy_model: 7 frames"), std::string::npos)
      << "the frames with a command in force";
  EXPECT_TRUE(std::filesystem::exists(Model));

  // The last frame's command: steering -0.25 (the mark left of the middle), gear D, the AI's.
  const std::string Shot = Dir.File("replay.png");
  ASSERT_EQ(RunCommand(KVA_REPLAY " " + Base + " --speed 1000 --screenshot " + Shot + " > /dev/null"), 0);
  const std::string Png3 = test::ReadFileBytes(Shot);
  ASSERT_GT(Png3.size(), 24u);
  // The screenshot is 96 high, the recorded stream's height, not the export's 80; only the low
  // bytes of the PNG header are read.
  EXPECT_EQ(static_cast<uint8_t>(Png3[19]), 160) << "the picture's width";
  EXPECT_EQ(static_cast<uint8_t>(Png3[23]), 96);
}

}  // namespace
