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
  test::TTempDir Dir;
  TCommunicationLog Log;
};

TEST_F(RecordingTest, NamesAndTheFolder) {
  const TLocalTime Time{2024, 1, 31, 9, 15, 2, 120};
  EXPECT_EQ(RecordingBaseName("/x/rec/", Time), "/x/rec/20240131-091502120");
  EXPECT_TRUE(RecordingFolder().ends_with("/rec/")) << RecordingFolder();
}

TEST_F(RecordingTest, AnEmptyRecordingIsAnEmptyArray) {
  Log.Start(Base());  // the folder is made
  EXPECT_TRUE(Log.IsOpen());
  Log.Stop();
  EXPECT_FALSE(Log.IsOpen());
  EXPECT_EQ(Text(), "[\r\n\r\n]");
  EXPECT_EQ(nlohmann::json::parse(Text()), nlohmann::json::array());
  Log.AgentCommLog("F", R"({"f":1})", 0, 0);  // after the stop: nothing
  EXPECT_EQ(Text(), "[\r\n\r\n]");
}

TEST_F(RecordingTest, RecordsAsTheyAreWrittenAndWhatIsNotJson) {
  Log.Start(Base());
  Log.AgentCommLog("F", R"({"f":1})", 0, 0);
  Log.AgentCommLog("D", R"({"p":7,"c":1,"g":0,"s":0,"t":0,"b":0})", 0, 0);
  Log.AgentCommLog("D", "turn \"left\"", 0, 0);  // an AI program's text that is no JSON
  Log.Stop();
  const std::regex Expected(
      R"(\[\r\n\{"p":\d+,"t":"F","s":0,"d":0,"j":\{"f":1\}\},\r\n)"
      R"(\{"p":\d+,"t":"D","s":0,"d":0,"j":\{"p":7,"c":1,"g":0,"s":0,"t":0,"b":0\}\},\r\n)"
      R"(\{"p":\d+,"t":"D","s":0,"d":0,"j":"turn \\"left\\""\}\r\n\])");
  EXPECT_TRUE(std::regex_match(Text(), Expected)) << Text();
  EXPECT_EQ(nlohmann::json::parse(Text())[2]["j"], "turn \"left\"");
}

TEST_F(RecordingTest, ACommandNestedTooDeepForReadersGoesInAsAString) {
  // Valid JSON, but copying or printing it would take a reader's whole stack.
  const std::string Deep = std::string(60000, '[') + std::string(60000, ']');
  Log.Start(Base());
  Log.AgentCommLog("D", Deep, 1, 0);
  Log.Stop();
  const nlohmann::json Records = nlohmann::json::parse(Text());
  EXPECT_EQ(Records[0]["j"], Deep);
  EXPECT_EQ(Records[0]["s"], 1);
}

TEST_F(RecordingTest, TwoThreadsWriteWholeRecordsInOrderOfTime) {
  Log.Start(Base());
  constexpr int PerThread = 2000;
  std::thread Frames([&] {
    for (int I = 1; I <= PerThread; ++I) Log.AgentCommLog("F", "{\"f\":" + std::to_string(I) + "}", 0, 0);
  });
  for (int I = 0; I < PerThread; ++I) Log.AgentCommLog("D", R"({"p":1,"c":1,"g":0,"s":0,"t":0,"b":0})", 0, 0);
  Frames.join();
  // Cut short, as by a crash: the records are whole, and the closing bytes make an array.
  const nlohmann::json Records = nlohmann::json::parse(Text() + "\r\n]");
  ASSERT_EQ(Records.size(), 2u * PerThread);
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
  Log.Start(Base());
  for (int Record = 0; Record < 400 && Log.Error().empty(); ++Record) {
    Log.AgentCommLog("D", "{\"n\":\"" + std::string(static_cast<size_t>(Record * 37 % 300), 'x') + "\"}", 0, 0);
  }
  EXPECT_NE(Log.Error().find("Cannot write file"), std::string::npos) << Log.Error();
  EXPECT_FALSE(Log.IsOpen()) << "the log stopped";
  Log.AgentCommLog("D", "{}", 0, 0);  // dropped: nothing written after the stop
  std::string Text = this->Text();
  // Closed by the log when "]" still fitted, otherwise as a crash leaves it.
  if (!Text.ends_with("]")) Text += "\r\n]";
  const auto Records = nlohmann::json::parse(Text, nullptr, false);
  ASSERT_TRUE(Records.is_array()) << Text;
  EXPECT_GT(Records.size(), 10u);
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
