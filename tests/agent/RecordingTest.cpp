#include "agent/Recording.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <thread>

#include "TestUtil.h"
#include "platform/FileStream.h"

using namespace kva;

namespace {

class RecordingTest : public ::testing::Test {
protected:
  std::string Base() const { return Dir.File("rec/20260102-030405006"); }
  std::string Text() const { return test::ReadFileBytes(Base() + ".json"); }
  // Starts the log; its first record is then the drive's "S".
  void Start() { Log.Start(Base(), Drive); }
  test::TTempDir Dir;
  TCommunicationLog Log;
  const TRecordingStart Drive{"molvik", "molvik_i8_01", "1.2.3.4",
                              std::chrono::system_clock::from_time_t(1797098432) + std::chrono::milliseconds(48)};
};

TEST_F(RecordingTest, NamesAndTheFolder) {
  const TLocalTime Time{2024, 1, 31, 9, 15, 2, 120};
  EXPECT_EQ(RecordingBaseName("/x/rec/", Time), "/x/rec/20240131-091502120");
  EXPECT_TRUE(RecordingFolder().ends_with("/rec/")) << RecordingFolder();
}

TEST_F(RecordingTest, ARecordingStartsWithWhatDriveItIs) {
  Start();  // the folder is made
  EXPECT_TRUE(Log.IsOpen());
  Log.Stop();
  EXPECT_FALSE(Log.IsOpen());
  const std::string Expected =
      "[\r\n{\"p\":0,\"t\":\"S\",\"s\":0,\"d\":0,\"j\":{\"track\":\"molvik\",\"car\":\"molvik_i8_01\",\"agent\":\"1.2.3.4\","
      "\"start\":\"2026-12-12T18:00:32.048Z\"}}\r\n]";
  EXPECT_EQ(Text(), Expected);
  Log.AgentCommLog("F", R"({"f":1})", 0, 0);  // after the stop: nothing
  EXPECT_EQ(Text(), Expected);
}

TEST_F(RecordingTest, RecordsAsTheyAreWrittenAndWhatIsNotJson) {
  Start();
  Log.AgentCommLog("F", R"({"f":1})", 0, 0);
  Log.AgentCommLog("D", R"({"p":7,"c":1,"g":0,"s":0,"t":0,"b":0})", 0, 0);
  Log.AgentCommLog("D", "turn \"left\"", 0, 0);  // an AI program's text that is no JSON
  Log.Stop();
  const std::regex Expected(
      R"(\[\r\n\{"p":0,"t":"S",[^\r\n]*\},\r\n)"
      R"(\{"p":\d+,"t":"F","s":0,"d":0,"j":\{"f":1\}\},\r\n)"
      R"(\{"p":\d+,"t":"D","s":0,"d":0,"j":\{"p":7,"c":1,"g":0,"s":0,"t":0,"b":0\}\},\r\n)"
      R"(\{"p":\d+,"t":"D","s":0,"d":0,"j":"turn \\"left\\""\}\r\n\])");
  EXPECT_TRUE(std::regex_match(Text(), Expected)) << Text();
  EXPECT_EQ(nlohmann::json::parse(Text())[3]["j"], "turn \"left\"");
}

TEST_F(RecordingTest, ACommandNestedTooDeepForReadersGoesInAsAString) {
  // Valid JSON, but copying or printing it would take a reader's whole stack.
  const std::string Deep = std::string(60000, '[') + std::string(60000, ']');
  Start();
  Log.AgentCommLog("D", Deep, 1, 0);
  Log.Stop();
  const nlohmann::json Records = nlohmann::json::parse(Text());
  EXPECT_EQ(Records[1]["j"], Deep);
  EXPECT_EQ(Records[1]["s"], 1);
}

TEST_F(RecordingTest, TwoThreadsWriteWholeRecordsInOrderOfTime) {
  Start();
  constexpr int PerThread = 2000;
  std::thread Frames([&] {
    for (int I = 1; I <= PerThread; ++I) Log.AgentCommLog("F", "{\"f\":" + std::to_string(I) + "}", 0, 0);
  });
  for (int I = 0; I < PerThread; ++I) Log.AgentCommLog("D", R"({"p":1,"c":1,"g":0,"s":0,"t":0,"b":0})", 0, 0);
  Frames.join();
  // Cut short, as by a crash, once the log's writer has written them: the records are whole,
  // and the closing bytes make an array.
  nlohmann::json Records;
  ASSERT_TRUE(test::WaitUntil([&] {
    Records = nlohmann::json::parse(Text() + "\r\n]", nullptr, false);
    return Records.size() == 2u * PerThread + 1;
  })) << Records.size();
  int64_t Previous = 0;
  int Frame = 0;
  for (const auto& Record : Records) {
    EXPECT_GE(Record["p"].get<int64_t>(), Previous);
    Previous = Record["p"];
    if (Record["t"] == "F") {
      EXPECT_EQ(Record["j"]["f"], ++Frame);
    }
  }
  Log.Stop();
}

TEST_F(RecordingTest, AFullDiskEndsTheLogWithItsLastWholeRecord) {
  // Records of every size, some larger than what is left: the disk fills in the middle of one.
  test::TFullDisk Disk(Dir.Path() / "rec", 8192);
  Start();
  for (int Record = 0; Record < 400 && Log.Error().empty(); ++Record) {
    Log.AgentCommLog("D", "{\"n\":\"" + std::string(static_cast<size_t>(Record * 37 % 300), 'x') + "\"}", 0, 0);
  }
  // The log's writer finds the disk full as it writes what waited.
  ASSERT_TRUE(test::WaitUntil([&] { return !Log.Error().empty(); }));
  EXPECT_NE(Log.Error().find("Cannot write file"), std::string::npos) << Log.Error();
  EXPECT_FALSE(Log.IsOpen()) << "the log stopped";
  Log.AgentCommLog("D", "{}", 0, 0);  // dropped: nothing written after the stop
  Log.Stop();                          // the log's writer is done with the file
  std::string Text = this->Text();
  // Closed by the log when "]" still fitted, otherwise as a crash leaves it.
  if (!Text.ends_with("]")) Text += "\r\n]";
  const auto Records = nlohmann::json::parse(Text, nullptr, false);
  ASSERT_TRUE(Records.is_array()) << Text;
  EXPECT_GT(Records.size(), 10u);
}

TEST_F(RecordingTest, TheCarsTextsWithinTheirRateAndSize) {
  Start();
  // A burst of 50 texts: the first 20 of the second go in, the others are counted in the next
  // one recorded once the second is over.
  for (int I = 0; I < 50; ++I) Log.CarText("{\"speed\":" + std::to_string(I) + "}");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Log.CarText("{\"speed\":99}");
  const std::string Long = "{\"log\":\"" + std::string(5000, 'x') + "\"}";
  Log.CarText(Long);
  Log.CarText("car \"ready\"");  // no JSON: a string
  const std::string Cyrillic = std::string(4095, 'a') + "\xd0\x96";  // a two-byte letter across the cut
  Log.CarText(Cyrillic);
  Log.Stop();

  const nlohmann::json Records = nlohmann::json::parse(Text());
  ASSERT_EQ(Records.size(), 1u + 20 + 4);
  for (int I = 0; I < 20; ++I) {
    EXPECT_EQ(Records[1 + I]["t"], "T");
    EXPECT_EQ(Records[1 + I]["j"], nlohmann::json({{"speed", I}}));
    EXPECT_FALSE(Records[1 + I].contains("skipped"));
  }
  const nlohmann::json& After = Records[21];
  EXPECT_EQ(After["j"], nlohmann::json({{"speed", 99}}));
  EXPECT_EQ(After["skipped"], 30);
  EXPECT_GE(After["p"].get<int64_t>() - Records[1]["p"].get<int64_t>(), 1000000);
  EXPECT_EQ(Records[22]["j"], Long.substr(0, TCommunicationLog::MaxCarTextBytes)) << "cut, as a string";
  EXPECT_EQ(Records[22]["cut"], Long.size());
  EXPECT_FALSE(Records[22].contains("skipped"));
  EXPECT_EQ(Records[23]["j"], "car \"ready\"");
  EXPECT_EQ(Records[24]["j"], std::string(4095, 'a')) << "never half a letter";
}

TEST(FileStreamTest, AWriteThatFailsLeavesTheFileAsItWas) {
  test::TTempDir Dir;
  test::TFullDisk Disk(Dir.Path() / "disk", 4096);
  TFileStream File = TFileStream::Create((Dir.Path() / "disk" / "f").string());
  File.Write(std::string(3000, 'a'));
  EXPECT_THROW(File.Write(std::string(3000, 'b')), std::system_error);
  EXPECT_EQ(std::filesystem::file_size(Dir.Path() / "disk" / "f"), 3000u) << "cut back to the last whole write";
  File.Write(std::string(500, 'c'));  // what still fits goes on after it
  File.Close();
  EXPECT_EQ(test::ReadFileBytes((Dir.Path() / "disk" / "f").string()), std::string(3000, 'a') + std::string(500, 'c'));
}

}  // namespace
